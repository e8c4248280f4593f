// Hand-written because the protocol fixes the exact bytes (escapes, key order, [] against null)
// and no JSON library writes them.
#include "api/encode.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "api/json.h"
#include "base/quote.h"

namespace ulvane::api {
namespace {

using json::Path;
using json::RenderPath;

constexpr char kHex[] = "0123456789abcdef";

void AppendInt(std::string& out, int64_t value) {
  char buf[24];
  // 24 bytes hold any int64_t in decimal (the longest, the minimum, is 20 characters), so to_chars
  // always has room.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, end);
}

// Opens a member: the separating comma (except before the first member) and the quoted key.
// Keys are fixed ASCII names that need no escaping.
void Key(std::string& out, bool& first, std::string_view key) {
  // `first` belongs to one object, so a nested object needs its own flag, as fs_first shows.
  if (!first) out += ',';
  first = false;
  out += '"';
  out += key;
  out += "\":";
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's civil_from_days).
void CivilFromDays(int64_t days, int64_t& year, int& month, int& day) {
  // Shifts the epoch to 0000-03-01 so the leap day falls at the end of a year; an era is 400 years
  // of 146097 days, floored for negative z. For days = 0: z = 719468, era = 4, doe = 135080, yoe =
  // 369, doy = 306, mp = 10, giving day 1, month 1 and year 369 + 1600 + 1 = 1970.
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = yoe + era * 400 + (month <= 2 ? 1 : 0);
}

struct CivilTime {
  int64_t year;
  int month;
  int day;
  int64_t second_of_day;
};

CivilTime ToCivil(int64_t seconds) {
  // Floor division keeps times before 1970 on the right day.
  int64_t days = seconds / 86400;
  int64_t second_of_day = seconds % 86400;
  // C++ division truncates toward zero: seconds = -1 gives days 0 and remainder -1, and the fix-up
  // turns these into day -1 (1969-12-31) and second 86399 (23:59:59).
  if (second_of_day < 0) {
    second_of_day += 86400;
    --days;
  }
  CivilTime civil{.year = 0, .month = 0, .day = 0, .second_of_day = second_of_day};
  CivilFromDays(days, civil.year, civil.month, civil.day);
  return civil;
}

// Why `t` cannot be written, or nothing when it can: the one rule behind both EncodableTime and
// the encoder's errors.
std::optional<std::string> TimeProblem(const base::Timestamp& t) {
  // Nanoseconds are checked first, so a time wrong in both ways reports its nanoseconds; years
  // outside 0 to 9999 would not fill the four-digit year that AppendTime writes.
  if (t.nanos < 0 || t.nanos > 999'999'999) {
    return fmt::format("nanoseconds {} outside 0 to 999999999", t.nanos);
  }
  const int64_t year = ToCivil(t.seconds).year;
  if (year < 0 || year > 9999) return fmt::format("year {} outside 0 to 9999", year);
  return std::nullopt;
}

[[nodiscard]] base::Status AppendTime(std::string& out, const base::Timestamp& t,
                                      const Path& path) {
  if (auto problem = TimeProblem(t)) {
    return base::Fail(base::Errorf("{}: {}", RenderPath(&path), *problem));
  }
  const auto [year, month, day, second_of_day] = ToCivil(t.seconds);
  // The hour, minute and second come from second_of_day: 3725 gives 01:02:05.
  out += fmt::format("\"{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", year, month, day,
                     second_of_day / 3600, second_of_day / 60 % 60, second_of_day % 60);
  if (t.nanos != 0) {
    // A value of 120000000 prints as "120000000" and ends up as ".12" once trailing zeros are
    // stripped; the loop stops because a non-zero nanos has a non-zero digit, and whole seconds
    // get no fraction at all.
    std::string fraction = fmt::format("{:09}", t.nanos);
    while (fraction.back() == '0') fraction.pop_back();
    out += '.';
    out += fraction;
  }
  out += "Z\"";
  return {};
}

[[nodiscard]] base::Status AppendRepository(std::string& out, const ObservedRepository& repo,
                                            const Path& path) {
  bool first = true;
  out += '{';
  // directory and exists are written for every repository; size_bytes, last_activity_at and
  // borg_repo_id follow in this order only when set or non-empty.
  Key(out, first, "directory");
  AppendJsonString(out, repo.directory);
  Key(out, first, "exists");
  out += repo.exists ? "true" : "false";
  if (repo.size_bytes) {
    Key(out, first, "size_bytes");
    AppendInt(out, *repo.size_bytes);
  }
  if (repo.last_activity_at) {
    Key(out, first, "last_activity_at");
    // The child path lets the error name the member, e.g. repositories[2].last_activity_at.
    const Path child{&path, "last_activity_at"};
    // On failure `out` holds part of an object; both public encoders then return only the error.
    if (auto st = AppendTime(out, *repo.last_activity_at, child); !st) return st;
  }
  if (!repo.borg_repo_id.empty()) {
    Key(out, first, "borg_repo_id");
    AppendJsonString(out, repo.borg_repo_id);
  }
  out += '}';
  return {};
}

[[nodiscard]] base::Status AppendRepositoryList(
    std::string& out, const std::optional<std::vector<ObservedRepository>>& list,
    const Path& path) {
  // A missing list is written as null and an empty one as [], so the two stay distinct in the
  // output.
  if (!list) {
    out += "null";
    return {};
  }
  out += '[';
  for (size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    const Path child{&path, {}, static_cast<int64_t>(i)};
    if (auto st = AppendRepository(out, (*list)[i], child); !st) return st;
  }
  out += ']';
  return {};
}

[[nodiscard]] base::Status AppendObservedState(std::string& out, const ObservedState& state,
                                               bool with_capacity, const Path* parent) {
  bool first = true;
  out += '{';
  if (!state.hostname.empty()) {
    Key(out, first, "hostname");
    AppendJsonString(out, state.hostname);
  }
  if (state.filesystem) {
    const ObservedFilesystem& fs = *state.filesystem;
    Key(out, first, "filesystem");
    bool fs_first = true;
    out += '{';
    Key(out, fs_first, "path");
    AppendJsonString(out, fs.path);
    // With with_capacity false the output does not depend on total_bytes or free_bytes.
    if (with_capacity && fs.total_bytes) {
      Key(out, fs_first, "total_bytes");
      AppendInt(out, *fs.total_bytes);
    }
    if (with_capacity && fs.free_bytes) {
      Key(out, fs_first, "free_bytes");
      AppendInt(out, *fs.free_bytes);
    }
    out += '}';
  }
  // authorized_keys_drift, repositories and unmanaged are written in every case; hostname and
  // filesystem appear only when set.
  Key(out, first, "authorized_keys_drift");
  out += state.authorized_keys_drift ? "true" : "false";
  Key(out, first, "repositories");
  if (auto st = AppendRepositoryList(out, state.repositories, Path{parent, "repositories"}); !st) {
    return st;
  }
  Key(out, first, "unmanaged");
  if (auto st = AppendRepositoryList(out, state.unmanaged, Path{parent, "unmanaged"}); !st) {
    return st;
  }
  out += '}';
  return {};
}

}  // namespace

bool EncodableTime(const base::Timestamp& t) {
  // Shares TimeProblem with AppendTime, so a time accepted here is never refused by the encoders.
  return !TimeProblem(t).has_value();
}

void AppendJsonString(std::string& out, std::string_view text) {
  out += '"';
  size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b >= 0x80) {
      const base::Utf8Char ch = base::DecodeUtf8(text.substr(i));
      if (ch.code_point < 0) {
        out += "\\ufffd";
      } else if (ch.code_point == 0x2028) {
        out += "\\u2028";
      } else if (ch.code_point == 0x2029) {
        out += "\\u2029";
      } else {
        out.append(text.substr(i, ch.length));
      }
      i += ch.length;
      continue;
    }
    switch (b) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        if (b < 0x20) {
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
        } else {
          out += static_cast<char>(b);
        }
    }
    ++i;
  }
  out += '"';
}

base::Result<std::string> EncodeSyncRequest(const SyncRequest& request) {
  std::string out;
  bool first = true;
  out += '{';
  Key(out, first, "agent_version");
  AppendJsonString(out, request.agent_version);
  Key(out, first, "applied_version");
  // applied_version is written even when unset, as null; observed_hash and observed appear only
  // when set.
  if (request.applied_version) {
    AppendInt(out, *request.applied_version);
  } else {
    out += "null";
  }
  if (!request.observed_hash.empty()) {
    Key(out, first, "observed_hash");
    AppendJsonString(out, request.observed_hash);
  }
  if (request.observed) {
    Key(out, first, "observed");
    // Error paths start at "observed", e.g. observed.repositories[0].last_activity_at.
    const Path observed{nullptr, "observed"};
    if (auto st = AppendObservedState(out, *request.observed, true, &observed); !st) {
      return base::Fail(st.error());
    }
  }
  out += '}';
  return out;
}

base::Result<std::string> EncodeObservedState(const ObservedState& state, bool with_capacity) {
  std::string out;
  // With a null parent the error paths have no prefix, e.g. unmanaged[1].last_activity_at.
  if (auto st = AppendObservedState(out, state, with_capacity, nullptr); !st) {
    return base::Fail(st.error());
  }
  return out;
}

}  // namespace ulvane::api
