/*
 * Serves the development sync endpoint. HandleSync checks the bearer token, parses the request,
 * reloads the desired-state file under the mutex, then answers with the current version, the full
 * desired state when the agent is behind, and a report request when the agent's digest differs
 * from the last one reported. Reload turns each change of file content into a new version number
 * and keeps the last good state when the file breaks; the version becomes 1 at the first
 * successful load. FormatReport and HumanBytes turn a received observed state into readable lines
 * for the output writer.
 */
#include "devserver/dev_server.h"

#include <openssl/crypto.h>

#include <array>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "sys/atomic_file.h"

namespace ulvane::devserver {

namespace {

using nlohmann::json;

// The prefix must be exactly "Bearer ", case included. The length check runs first because
// CRYPTO_memcmp compares a fixed byte count and needs both buffers at least that long.
bool TokenMatches(std::string_view authorization, const std::string& token) {
  constexpr std::string_view kPrefix = "Bearer ";
  if (!authorization.starts_with(kPrefix)) return false;
  const std::string_view given = authorization.substr(kPrefix.size());
  // Constant-time comparison: the dev server still should not leak its token by timing.
  return given.size() == token.size() &&
         CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

// Readers that never throw: a report with a value of the wrong kind shows as unknown.
std::string Text(const json& object, const char* key) {
  const auto it = object.find(key);
  // A missing key and a value that is not a string both give "", which the report lines show as
  // unknown or blank.
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<int64_t> Int(const json& object, const char* key) {
  const auto it = object.find(key);
  // is_number_integer refuses floats, so a size of 1.5 reads as absent and prints as "size ?".
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<int64_t>();
}

// Only a JSON true gives true; a missing or non-boolean value reads as false.
bool Bool(const json& object, const char* key) {
  const auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

std::string Dump(const json& value, int indent = -1) {
  // error_handler_t::replace writes invalid UTF-8 as U+FFFD instead of throwing, so dumping an
  // agent's report cannot abort the handler; ensure_ascii false leaves other non-ASCII text as it
  // is.
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string ErrorBody(std::string_view code, std::string_view message) {
  return Dump(json{{"error", code}, {"message", message}});
}

}  // namespace

DevServer::DevServer(Options options, base::Writer& out)
    : options_(std::move(options)), out_(out) {}

base::Status DevServer::Start() {
  // Takes the same lock as HandleSync because Reload changes the shared state.
  std::lock_guard lock(mu_);
  return Reload();
}

int64_t DevServer::desired_version() const {
  std::lock_guard lock(mu_);
  return desired_version_;
}

base::Status DevServer::Reload() {
  std::ifstream file(options_.desired_path, std::ios::binary);
  if (!file) return base::Fail(base::Errorf("read {}: cannot open", options_.desired_path));
  std::ostringstream buffer;
  buffer << file.rdbuf();
  std::string content = buffer.str();
  // Byte-identical content returns early, so rereading at every request moves the version only
  // when the file itself changed.
  if (content == last_content_) return {};

  json parsed = json::parse(content, nullptr, /*allow_exceptions=*/false);
  // With exceptions off, a parse failure yields a discarded value. Arrays and scalars parse but
  // are refused too, since the served state must be an object.
  if (parsed.is_discarded() || !parsed.is_object()) {
    auto err = base::Errorf("{}: not a JSON object; keeping desired version {}",
                            options_.desired_path, desired_version_);
    // Printed once per distinct broken content: the same broken file on every sync stays quiet,
    // while each new broken edit prints again.
    if (content != last_error_) out_.Write(fmt::format("dev-server: {}\n", err.message()));
    last_error_ = content;
    return base::Fail(err);
  }
  // The overrides go into the parsed value only; last_content_ keeps the raw file, so change
  // detection stays unaffected by them.
  if (!options_.repo_root.empty()) parsed["repo_root"] = options_.repo_root;
  if (!options_.authorized_keys.empty()) parsed["authorized_keys_path"] = options_.authorized_keys;
  last_content_ = std::move(content);
  last_error_.clear();
  desired_ = std::move(parsed);
  // Start gives 1, and two later edits of the file give 3.
  ++desired_version_;
  // The count shows 0 when "repositories" is missing or not an array.
  out_.Write(fmt::format("dev-server: desired version {} loaded from {} ({} repositories)\n",
                         desired_version_, options_.desired_path,
                         desired_.contains("repositories") && desired_["repositories"].is_array()
                             ? desired_["repositories"].size()
                             : 0));
  return {};
}

DevServer::Answer DevServer::HandleSync(std::string_view authorization, std::string_view body) {
  // Checked before the body is parsed or the lock taken, so a request with a wrong token never
  // reloads the file or touches state.
  if (!TokenMatches(authorization, options_.token)) {
    out_.Write("dev-server: rejected a request with a wrong or missing token\n");
    return {401, ErrorBody("unauthorized", "unknown agent token")};
  }
  const json request = json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (request.is_discarded() || !request.is_object()) {
    return {400, ErrorBody("bad_request", "body is not a JSON object")};
  }

  // Held to the end, so the reload, the report bookkeeping and the answer all see one version.
  std::lock_guard lock(mu_);
  (void)Reload();  // a broken file keeps the last good state; the reason is printed

  // "" when the request carries no string digest.
  const std::string hash = Text(request, "observed_hash");
  if (const auto it = request.find("observed"); it != request.end() && it->is_object()) {
    out_.Write(FormatReport(*it, hash));
    // Recording the digest keeps later requests with the same digest from being asked for a
    // report, including this one at the check below.
    reported_hash_ = hash;
    if (!options_.report_path.empty()) {
      // Written like the agent writes authorized_keys: readers never see half a report.
      if (auto written = sys::WriteFileAtomic(options_.report_path, Dump(*it, 2) + "\n", 0644);
          !written) {
        out_.Write(fmt::format("dev-server: {}\n", written.error().message()));
      }
    }
  }

  json answer = {{"desired_version", desired_version_}};
  const auto applied = request.find("applied_version");
  // A missing or non-integer applied_version counts as behind. With desired version 3, applied 2
  // gets the full state and applied 3 gets only the version.
  const bool behind = applied == request.end() || !applied->is_number_integer() ||
                      applied->get<int64_t>() < desired_version_;
  if (behind) answer["desired"] = desired_;
  // No report is asked for when the agent sent no digest, even if it never reported.
  if (!hash.empty() && hash != reported_hash_) answer["want_report"] = true;
  return {200, Dump(answer)};
}

std::string HumanBytes(int64_t bytes) {
  static constexpr std::array<const char*, 6> kUnits = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  // Below 1024 the exact count is printed, negatives included: 512 gives "512 B".
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  size_t unit = 0;
  // 1536 divides once to 1.5, giving "1.5 KiB"; anything past the last unit stays in PiB with a
  // larger number.
  while (value >= 1024 && unit + 1 < kUnits.size()) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string FormatReport(const json& observed, std::string_view digest) {
  std::string out =
      fmt::format("dev-server: report from host {} ({})\n",
                  Text(observed, "hostname").empty() ? "(unknown)" : Text(observed, "hostname"),
                  digest.empty() ? "no digest" : digest);
  if (const auto fs = observed.find("filesystem"); fs != observed.end() && fs->is_object()) {
    const auto total = Int(*fs, "total_bytes");
    const auto free = Int(*fs, "free_bytes");
    // Both counts are needed; if either is missing or not an integer, the line says capacity
    // unknown.
    if (total && free) {
      out += fmt::format("  filesystem {}: {} free of {}\n", Text(*fs, "path"), HumanBytes(*free),
                         HumanBytes(*total));
    } else {
      out += fmt::format("  filesystem {}: capacity unknown\n", Text(*fs, "path"));
    }
  }
  // Appends one titled section per list. A missing, non-array or empty list prints "(none)", and
  // entries that are not objects are skipped.
  const auto list = [&](const char* key, const char* title) {
    out += fmt::format("  {}:\n", title);
    const auto it = observed.find(key);
    if (it == observed.end() || !it->is_array() || it->empty()) {
      out += "    (none)\n";
      return;
    }
    for (const auto& repo : *it) {
      if (!repo.is_object()) continue;
      // A repository not marked as existing prints only as missing, with no size or activity.
      if (!Bool(repo, "exists")) {
        out += fmt::format("    {:<20} missing\n", Text(repo, "directory"));
        continue;
      }
      const auto size = Int(repo, "size_bytes");
      // Names are padded to 20 and sizes right-aligned in 10, so the columns line up while names
      // stay short.
      std::string line = fmt::format("    {:<20} {:>10}", Text(repo, "directory"),
                                     size ? HumanBytes(*size) : std::string("size ?"));
      const std::string activity = Text(repo, "last_activity_at");
      line += fmt::format("  last activity {}", activity.empty() ? "unknown" : activity);
      if (const std::string id = Text(repo, "borg_repo_id"); !id.empty()) {
        // Shows at most the first 16 characters; a shorter id is shown whole.
        line += fmt::format("  borg id {}", id.substr(0, 16));
      }
      out += line + "\n";
    }
  };
  list("repositories", "repositories");
  list("unmanaged", "unmanaged borg repositories");
  out += fmt::format("  authorized_keys drift: {}\n",
                     Bool(observed, "authorized_keys_drift") ? "yes, corrected" : "no");
  return out;
}

}  // namespace ulvane::devserver
