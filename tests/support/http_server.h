// Real servers on 127.0.0.1 for the HTTP transport's tests: a cpp-httplib server (plain or TLS)
// for ordinary exchanges, and a raw socket server that records requests byte for byte and answers
// with fixed bytes (it also plays a proxy, or a peer that never answers).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "sys/unique_fd.h"

namespace ulvane::testing {

// Holds slow handlers until the test releases them, so that stopping a server never waits for a
// sleep to end.
class Gate {
 public:
  // True once released; false when `limit` passed first.
  bool Wait(std::chrono::milliseconds limit = std::chrono::seconds(30));
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
};

// A cpp-httplib server on 127.0.0.1 at a free port. Register handlers on server(), then Start();
// it listens on its own thread until destruction, which first releases gate().
class TestHttpServer {
 public:
  TestHttpServer();
  // TLS with the given PEM files.
  TestHttpServer(const std::string& cert_path, const std::string& key_path);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  httplib::Server& server() { return *server_; }
  Gate& gate() { return gate_; }
  void Start();
  int port() const { return port_; }
  // "<scheme>://<host>:<port><path>"
  std::string Url(std::string_view path, std::string_view host = "127.0.0.1") const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  Gate gate_;
  std::thread thread_;
  int port_ = 0;
};

// One request as the raw server read it.
struct RawRequest {
  std::string request_line;                                  // "POST /x HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::string body;                                          // by Content-Length

  // The value of the first header named `name` (any case), or nothing.
  const std::string* Header(std::string_view name) const;
  // The Content-Length header's value, 0 without one.
  size_t ContentLength() const;
};

// The request line and headers of `head`: the bytes before the blank line that ends them.
RawRequest ParseRequestHead(const std::string& head);

// Accepts connections on 127.0.0.1 one at a time. For each request it reads the head and a body of
// Content-Length bytes, records them, writes `reply` and closes the connection. With an empty
// `reply` it records what the client sends first (waiting up to 2 s for it), answers nothing and
// keeps each connection open until destruction.
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string reply);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int port() const { return port_; }
  std::vector<RawRequest> requests() const;
  size_t connections() const;
  // What clients sent first on each connection, with an empty `reply` only.
  std::vector<std::string> first_bytes() const;

 private:
  void Serve();
  void HandleConnection(int fd);

  std::string reply_;
  int port_ = 0;  // before listener_: set while it is made
  sys::UniqueFd listener_;
  sys::UniqueFd stop_;  // eventfd, readable once the server is being destroyed
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<RawRequest> requests_;
  size_t connections_ = 0;
  std::vector<sys::UniqueFd> held_;
  std::vector<std::string> first_bytes_;
};

// A local port that nothing listens on (bound, then closed).
int UnusedPort();

}  // namespace ulvane::testing
