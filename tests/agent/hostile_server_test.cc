// The agent against servers that misbehave on purpose: each row plays one hostile answer to a
// poll, checks the poll's error and the memory it took, then lets the same server answer well and
// checks that the next poll applies that state.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "support/agent_config.h"
#include "support/compress.h"
#include "support/http_env.h"
#include "support/http_test_ca.h"
#include "support/scripted_server.h"
#include "support/temp_dir.h"

namespace ulvane::agent {
namespace {

using namespace std::chrono_literals;
using testing::Coding;
using testing::Compress;
using testing::RawRequest;
using testing::Reply;
using testing::ReplyHead;
using testing::Script;
using testing::ScriptedConnection;
using testing::ScriptedServer;
using testing::TempDir;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t{1} << 20;
// The most a row may add to the peak resident size: the 8 MiB of decoded answer kept, the string
// growing to hold it, the decoder's and libcurl's working memory. Without the cap an endless body
// grows by about 1 GiB before the time-out. Under AddressSanitizer every freed block waits in
// quarantine, so each step of the string's growth stays resident.
#ifdef ULVANE_SANITIZED
constexpr size_t kPeakBound = 160 * kMiB;
#else
constexpr size_t kPeakBound = 40 * kMiB;
#endif
constexpr char kSyncPath[] = "/api/backup/sync";
// The version a hostile answer's state carries when the row expects it applied, and the one of
// the good answer after it.
constexpr int kHostileVersion = 9;
constexpr int kGoodVersion = 10;

// Bytes, from /proc/self/status.
size_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.starts_with(prefix)) return std::stoul(line.substr(prefix.size())) * 1024;
  }
  ADD_FAILURE() << "no " << field << " in /proc/self/status";
  return 0;
}

// Starts counting the peak resident size (VmHWM) afresh from the current one.
void ResetPeakResidentSize() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// A server certificate's files.
struct CertFiles {
  std::string cert;
  std::string key;
};

struct Row {
  std::string name;
  Script hostile;
  // The poll's error, with "{url}" for the sync URL; empty when the poll succeeds and applies
  // version kHostileVersion.
  std::string failure;
  // The failure text ends there: the rest (a count, a library's wording) is not asserted.
  bool prefix = false;
  bool tls = false;
  base::Duration timeout = 3s;
  std::function<void()> check = nullptr;  // more to assert after the hostile poll
};

class HostileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY",
                             "no_proxy", "ALL_PROXY", "all_proxy", "SSL_CERT_DIR"}) {
      env_.Unset(name);
    }
    certs_ = testing::MakeTestCertificates(certs_dir_.path(), {"localhost"});
    env_.Set("SSL_CERT_FILE", certs_.ca_cert);
    // Large blocks come from mmap and go back to the system when freed, so that the peak
    // resident size of a row is its own and not hidden by heap memory an earlier row left.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  }

  // The state every answer here carries: one repository with one key under the row's directory.
  std::string Desired(int version, std::string_view extra_member = "",
                      std::string_view key_name = "laptop") const {
    return fmt::format(
        R"({{"desired_version":{},{}"desired":{{"repo_root":"{}","authorized_keys_path":"{}",)"
        R"("repositories":[{{"directory":"web-01","state":"active","keys":[{{"name":"{}",)"
        R"("access_mode":"append_only","public_key":"ssh-ed25519 AAAAC3 me@laptop"}}]}}]}}}})",
        version, extra_member, root(), keys(), key_name);
  }
  std::string root() const { return work_ / "repos"; }
  std::string keys() const { return work_ / "authorized_keys"; }

  // Answers one request with `body` as JSON, over TLS when `tls`.
  Script Answer(std::string body, bool tls = false) const {
    return [this, body = std::move(body), tls](ScriptedConnection& c) {
      if (tls && !c.StartTls(certs_.server_cert, certs_.server_key)) return;
      if (c.ReadRequest()) c.Write(Reply(200, "OK", body, "Content-Type: application/json\r\n"));
    };
  }

  // Plays the row: the hostile poll, then a good answer from the same server.
  void Play(const Row& row) {
    SCOPED_TRACE(row.name);
    // Each row starts with nothing applied.
    std::filesystem::remove_all(root());
    std::filesystem::remove(keys());
    ScriptedServer server(row.hostile);
    const std::string host = row.tls ? "localhost" : "127.0.0.1";
    const std::string base = server.Url("", row.tls, host);
    const std::string url = base + kSyncPath;
    base::StringWriter log;
    config::Config config = ulvane::testing::AgentTestConfig(base);
    config.timeout = row.timeout;
    Agent agent(config, log);

    // The peak right after its reset is the resident size then, and it never falls from there,
    // even when the poll gives memory back.
    ResetPeakResidentSize();
    const size_t resident_before = StatusBytes("VmHWM");
    const Clock::time_point started = Clock::now();
    const base::Status first = agent.Poll(ctx_);
    const auto took = Clock::now() - started;
    // The kernel's resident counters are updated lazily: a poll that gave memory back can show a
    // peak a few pages below the figure read at the reset.
    const size_t peak = StatusBytes("VmHWM");
    const size_t peak_growth = peak > resident_before ? peak - resident_before : 0;
    if (row.failure.empty()) {
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ(agent.applied_version(), kHostileVersion);
    } else {
      ASSERT_FALSE(first);
      std::string expected = row.failure;
      if (const size_t at = expected.find("{url}"); at != std::string::npos) {
        expected.replace(at, 5, url);
      }
      const std::string& message = first.error().message();
      EXPECT_EQ(row.prefix ? message.substr(0, expected.size()) : message, expected);
      EXPECT_FALSE(agent.applied_version().has_value());
    }
    EXPECT_LT(peak_growth, kPeakBound) << "peak resident size grew by " << peak_growth;
    EXPECT_LT(took, row.timeout + 1s);
    if (row.check) row.check();

    server.SetScript(Answer(Desired(kGoodVersion), row.tls));
    const base::Status second = agent.Poll(ctx_);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(agent.applied_version(), kGoodVersion);
    EXPECT_TRUE(std::filesystem::is_directory(root() + "/web-01"));
    fmt::print("{:<44} {:>5} ms, peak +{:>3} MiB  {}\n", row.name,
               std::chrono::duration_cast<std::chrono::milliseconds>(took).count(),
               peak_growth / kMiB, first ? "applied" : first.error().message().substr(0, 110));
  }

  testing::ScopedEnv env_;
  TempDir certs_dir_;
  testing::TestCertificates certs_;
  TempDir work_;  // holds the repository root and authorized_keys of the row being played
  base::Context ctx_;
};

// The error of an answer whose JSON would be valid whole but is cut by the 8 MiB cap.
const std::string kCutAtTheCap = "decode sync response: unexpected end of input at offset 8388608";

// The start of a 200 answer whose JSON goes on with a string that never ends in time.
const std::string kPadStart = R"({"desired_version":9,"pad":")";

std::string Chunk(std::string_view data) {
  return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

Script Endless(std::string head, std::function<std::string()> next) {
  return [head = std::move(head), next = std::move(next)](ScriptedConnection& c) {
    if (c.ReadRequest() && c.Write(head)) c.WriteEndlessly(next);
  };
}

Script Raw(std::string bytes) {
  return [bytes = std::move(bytes)](ScriptedConnection& c) {
    if (c.ReadRequest()) c.Write(bytes);
  };
}

// An answer with the given Content-Encoding (codings in the order applied, the outermost last) and
// an already encoded body. For the bombs that body wraps a JSON text that would be valid whole but
// is cut by the cap, since one string in it decodes to 128 MiB.
Script Bomb(const std::string& content_encoding, const std::string& body) {
  return Raw(ReplyHead(200, "OK",
                       fmt::format("Content-Type: application/json\r\nContent-Encoding: {}\r\n"
                                   "Content-Length: {}\r\nConnection: close\r\n",
                                   content_encoding, body.size())) +
             body);
}

TEST_F(HostileServerTest, EachHostileAnswerFailsClearlyAndTheNextPollApplies) {
  const std::string a64k(64 * 1024, 'a');
  const size_t bomb_size = 128 * kMiB;
  const std::string gzip_bomb = Compress(Coding::kGzip, kPadStart, 'a', bomb_size, "\"}");
  const std::string gzip_of_gzip = Compress(Coding::kGzip, gzip_bomb);
  std::string stacked = Desired(kHostileVersion);
  for (int i = 0; i < 6; ++i) stacked = Compress(Coding::kGzip, stacked);
  std::string five_stacked = Desired(kHostileVersion);
  for (int i = 0; i < 5; ++i) five_stacked = Compress(Coding::kGzip, five_stacked);
  ASSERT_LT(gzip_of_gzip.size(), gzip_bomb.size());

  // The target of the redirects to another host: a second server, reached by another name.
  ScriptedServer other(nullptr);
  const auto other_requests = [&] { return other.requests(); };
  other.SetScript([&](ScriptedConnection& c) {
    if (c.ReadRequest()) {
      c.Write(Reply(200, "OK", Desired(kHostileVersion), "Content-Type: application/json\r\n"));
    }
  });
  const auto redirect = [](int status, std::string location) {
    return Raw(Reply(status, "Moved", "", fmt::format("Location: {}\r\n", location)));
  };
  const auto no_token_at_other_host = [&] {
    const std::vector<RawRequest> got = other_requests();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().Header("Authorization"), nullptr) << "the token reached another host";
    EXPECT_EQ(got.back().request_line, "POST /elsewhere HTTP/1.1");
  };
  const auto tls_with = [this](CertFiles files) -> Script {
    return [this, files](ScriptedConnection& c) {
      if (c.StartTls(files.cert, files.key) && c.ReadRequest()) {
        c.Write(Reply(200, "OK", Desired(kHostileVersion), "Content-Type: application/json\r\n"));
      }
    };
  };
  const auto issue = [&](const std::string& name, std::vector<std::string> names,
                         testing::ServerCertificateFlaws flaws) {
    auto [cert, key] =
        testing::IssueServerCertificate(certs_, certs_dir_.path(), name, names, flaws);
    return CertFiles{cert, key};
  };
  // The decoder takes a broken sequence as U+FFFD, and the key line's comment keeps only safe
  // characters: neither the raw bytes nor the replacement reach authorized_keys.
  const auto replaced_in_key_name = [&] {
    const std::string lines = testing::ReadFile(keys());
    EXPECT_NE(lines.find(" ulvane-backup:web-01/lap-top\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("\xff"), std::string::npos);
    EXPECT_EQ(lines.find("\xEF\xBF\xBD"), std::string::npos);
  };
  TempDir stranger_dir;
  const testing::TestCertificates stranger =
      testing::MakeTestCertificates(stranger_dir.path(), {"localhost"});

  const std::vector<Row> rows = {
      {"endless body",
       Endless(ReplyHead(200, "OK", "Content-Type: application/json\r\n") + kPadStart,
               [&] { return a64k; }),
       kCutAtTheCap},
      {"endless chunked body",
       Endless(ReplyHead(200, "OK",
                         "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n") +
                   Chunk(kPadStart),
               [&] { return Chunk(a64k); }),
       kCutAtTheCap},
      {"body trickled a byte a second",
       [&](ScriptedConnection& c) {
         const std::string body = Desired(kHostileVersion);
         if (c.ReadRequest() &&
             c.Write(ReplyHead(200, "OK", fmt::format("Content-Length: {}\r\n", body.size())))) {
           c.Trickle(body, 1s);
         }
       },
       "read sync response: timeout exceeded while reading body", false, false, 1500ms},
      {"headers trickled a byte a second",
       [&](ScriptedConnection& c) {
         if (c.ReadRequest()) c.Trickle(Reply(200, "OK", Desired(kHostileVersion)), 1s);
       },
       "post sync: Post \"{url}\": timeout exceeded while awaiting headers", false, false, 1500ms},
      {"gzip bomb", Bomb("gzip", gzip_bomb), kCutAtTheCap},
      {"deflate bomb",
       Bomb("deflate", Compress(Coding::kDeflate, kPadStart, 'a', bomb_size, "\"}")), kCutAtTheCap},
      {"br bomb", Bomb("br", Compress(Coding::kBrotli, kPadStart, 'a', bomb_size, "\"}")),
       kCutAtTheCap},
      {"zstd bomb", Bomb("zstd", Compress(Coding::kZstd, kPadStart, 'a', bomb_size, "\"}")),
       kCutAtTheCap},
      {"gzip-of-gzip bomb", Bomb("gzip, gzip", gzip_of_gzip), kCutAtTheCap},
      {"five stacked encodings", Bomb("gzip, gzip, gzip, gzip, gzip", five_stacked), ""},
      {"six stacked encodings", Bomb("gzip, gzip, gzip, gzip, gzip, gzip", stacked),
       "post sync: Post \"{url}\": reject response due to more than 5 content encodings"},
      {"100k [ nesting", Raw(Reply(200, "OK", std::string(100'000, '['))),
       "decode sync response: unexpected end of input at offset 100000"},
      {"100k [ nesting in a member the agent skips",
       Raw(Reply(200, "OK",
                 Desired(kHostileVersion, R"("future":)" + std::string(100'000, '[') +
                                              std::string(100'000, ']') + ","))),
       ""},
      {"huge number",
       Raw(Reply(200, "OK", R"({"desired_version":1)" + std::string(400, '0') + "}")),
       "decode sync response: desired_version: integer 1000000000000000000000000000000000000000... "
       "out of 64-bit range"},
      {"out-of-range exponent", Raw(Reply(200, "OK", R"({"desired_version":1e400})")),
       "decode sync response: desired_version: expected integer, got number 1e400"},
      {"integer past 64 bits", Raw(Reply(200, "OK", R"({"desired_version":9223372036854775808})")),
       "decode sync response: desired_version: integer 9223372036854775808 out of 64-bit range"},
      {"invalid UTF-8 in a key name",
       Raw(Reply(200, "OK", Desired(kHostileVersion, "", "lap\xfftop"))), "", false, false, 3s,
       replaced_in_key_name},
      {"lone surrogate in a key name",
       Raw(Reply(200, "OK", Desired(kHostileVersion, "", "lap\\ud800top"))), "", false, false, 3s,
       replaced_in_key_name},
      {"redirect loop", redirect(302, kSyncPath),
       "post sync: Post \"{url}\": stopped after 10 redirects"},
      {"chain of exactly 10 redirects",
       [&](ScriptedConnection& c) {
         RawRequest request;
         if (!c.ReadRequest(&request)) return;
         // /api/backup/sync, then /hop/1 ... /hop/10, which answers.
         const size_t at = request.request_line.find("/hop/");
         const int hop =
             at == std::string::npos ? 0 : std::stoi(request.request_line.substr(at + 5));
         c.Write(hop == 10
                     ? Reply(200, "OK", Desired(kHostileVersion))
                     : Reply(307, "Again", "", fmt::format("Location: /hop/{}\r\n", hop + 1)));
       },
       ""},
      {"redirect to file://", redirect(307, "file:///etc/passwd"),
       "post sync: Post \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"redirect to ftp://", redirect(307, "ftp://127.0.0.1/x"),
       "post sync: Post \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"redirect to gopher://", redirect(307, "gopher://127.0.0.1/x"),
       "post sync: Post \"gopher://127.0.0.1/x\": unsupported protocol scheme \"gopher\""},
      {"redirect to another host", redirect(307, other.Url("/elsewhere", false, "localhost")), "",
       false, false, 3s, no_token_at_other_host},
      {"redirect from https to http",
       [&](ScriptedConnection& c) {
         if (c.StartTls(certs_.server_cert, certs_.server_key) && c.ReadRequest()) {
           c.Write(
               Reply(307, "Down", "",
                     fmt::format("Location: {}\r\n", other.Url("/elsewhere", false, "localhost"))));
         }
       },
       "", false, true, 3s, no_token_at_other_host},
      {"endless 100 Continue",
       Endless("", [] { return std::string("HTTP/1.1 100 Continue\r\n\r\n"); }),
       "post sync: Post \"{url}\": too large response headers: ", true},
      {"endless headers",
       Endless(ReplyHead(200, "OK").substr(0, 17),
               [&] { return "X-Filler: " + std::string(1000, 'f') + "\r\n"; }),
       "post sync: Post \"{url}\": too large response headers: ", true},
      {"101 Switching Protocols",
       Raw(ReplyHead(101, "Switching Protocols", "Upgrade: websocket\r\nConnection: Upgrade\r\n")),
       "post sync: Post \"{url}\": empty reply from server"},
      {"101 Switching Protocols, then an answer",
       [&](ScriptedConnection& c) {
         if (c.ReadRequest()) {
           c.Write(ReplyHead(101, "Switching Protocols", "Upgrade: websocket\r\n") +
                   Reply(200, "OK", Desired(kHostileVersion)));
         }
       },
       "http 101"},
      {"204 No Content", Raw(ReplyHead(204, "No Content")), "http 204"},
      {"304 Not Modified", Raw(ReplyHead(304, "Not Modified")), "http 304"},
      {"HTTP/0.9 reply", Raw(Desired(kHostileVersion)),
       "post sync: Post \"{url}\": received HTTP/0.9 when not allowed"},
      {"connection cut mid-body", Raw(ReplyHead(200, "OK", "Content-Length: 1000\r\n") + kPadStart),
       "read sync response: transfer closed with 972 bytes remaining to read"},
      {"connection reset mid-body",
       [&](ScriptedConnection& c) {
         if (c.ReadRequest() &&
             c.Write(ReplyHead(200, "OK", "Content-Length: 100000\r\n") + kPadStart + a64k)) {
           c.Pause(200ms);
           c.Reset();
         }
       },
       "read sync response: recv failure: connection reset by peer"},
      {"TLS certificate from an untrusted authority",
       tls_with({stranger.server_cert, stranger.server_key}),
       "post sync: Post \"{url}\": SSL certificate problem: unable to get local issuer certificate",
       false, true},
      {"TLS certificate expired", tls_with(issue("expired", {"localhost"}, {.expired = true})),
       "post sync: Post \"{url}\": SSL certificate problem: certificate has expired", false, true},
      {"TLS certificate self-signed",
       tls_with(issue("self-signed", {"localhost"}, {.self_signed = true})),
       "post sync: Post \"{url}\": SSL certificate problem: self-signed certificate", false, true},
      {"TLS certificate for another name", tls_with(issue("wrong-name", {"other.example"}, {})),
       "post sync: Post \"{url}\": SSL: no alternative certificate subject name matches target "
       "host name 'localhost'",
       false, true},
      {"TLS peer that never finishes the handshake", [](ScriptedConnection& c) { c.Pause(30s); },
       "post sync: Post \"{url}\": timeout exceeded while awaiting headers", false, true, 1500ms},
  };
  for (const Row& row : rows) Play(row);
}

// A server that resets the connection while a large report is still being uploaded: the write
// fails as an error, never as a SIGPIPE that would end the process, and the next exchange works.
TEST_F(HostileServerTest, ResetDuringALargeReportUploadIsAnErrorNotASignal) {
  struct sigaction pipe_action {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &pipe_action), 0);
  ASSERT_EQ(pipe_action.sa_handler, SIG_DFL) << "a SIGPIPE must be able to end this test";
  sigset_t blocked;
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, nullptr, &blocked), 0);
  ASSERT_FALSE(sigismember(&blocked, SIGPIPE));

  auto observed = std::make_shared<api::ObservedState>();
  observed->hostname = "storage-01";
  observed->repositories.emplace();
  for (int i = 0; i < 400'000; ++i) {
    api::ObservedRepository repository;
    repository.directory = fmt::format("repository-{:06}", i);
    repository.exists = true;
    repository.size_bytes = i;
    observed->repositories->push_back(std::move(repository));
  }
  api::SyncRequest report;
  report.agent_version = "v0";
  report.observed_hash = "sha256:x";
  report.observed = observed;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "https" : "http");
    size_t uploaded = 0;
    ScriptedServer server([&](ScriptedConnection& c) {
      if (tls && !c.StartTls(certs_.server_cert, certs_.server_key)) return;
      RawRequest request;
      if (!c.ReadRequest(&request, 64 * 1024)) return;
      uploaded = std::stoul(*request.Header("Content-Length"));
      c.Reset();
    });
    const std::string base = server.Url("", tls, tls ? "localhost" : "127.0.0.1");
    auto client = api::NewClient(base, "secret-token-for-tests", 5s);
    auto failed = client->Sync(ctx_, report);
    ASSERT_FALSE(failed);
    const std::string prefix = "post sync: Post \"" + base + kSyncPath + "\": ";
    EXPECT_EQ(failed.error().message().substr(0, prefix.size()), prefix);
    fmt::print("reset while uploading {} bytes ({}): {}\n", uploaded, tls ? "https" : "http",
               failed.error().message());
    EXPECT_GT(uploaded, 16 * kMiB);  // far more than the socket buffers hold

    server.SetScript(Answer(R"({"desired_version":11})", tls));
    auto next = client->Sync(ctx_, report);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(next->desired_version, 11);
    EXPECT_EQ(server.requests().back().body.size(), uploaded);
  }
}

}  // namespace
}  // namespace ulvane::agent
