/*
 * Test servers on 127.0.0.1. TestHttpServer wraps cpp-httplib on its own thread and releases its
 * Gate before stopping. RawHttpServer runs one thread that accepts connections one at a time. It
 * either records a full request and writes a fixed reply, or records the first bytes and keeps the
 * connection open. An eventfd written by the destructor wakes every wait, which ends the thread.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace ulvane::testing {

bool Gate::Wait(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return released_; });
}

void Gate::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  // released_ is set under the lock, so a waiter checking the predicate cannot miss the release
  // even though notification happens after unlocking.
  cv_.notify_all();
}

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) {}

TestHttpServer::TestHttpServer(const std::string& cert_path, const std::string& key_path)
    : server_(std::make_unique<httplib::SSLServer>(cert_path.c_str(), key_path.c_str())),
      tls_(true) {
  EXPECT_TRUE(server_->is_valid()) << "TLS server rejected " << cert_path << " / " << key_path;
}

TestHttpServer::~TestHttpServer() {
  // Release comes first so that handlers blocked in Gate::Wait return; otherwise stop() and join
  // would wait for them.
  gate_.Release();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

void TestHttpServer::Start() {
  server_->set_tcp_nodelay(true);
  port_ = server_->bind_to_any_port("127.0.0.1");
  // ASSERT_GT returns from Start on failure, so no listening thread is started.
  ASSERT_GT(port_, 0) << "cannot bind a test server";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() does nothing to a server not yet running, so destruction must not come before this.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string TestHttpServer::Url(std::string_view path, std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" +
         std::to_string(port_) + std::string(path);
}

const std::string* RawRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) {
      return &value;
    }
  }
  return nullptr;
}

RawRequest ParseRequestHead(const std::string& head) {
  RawRequest request;
  size_t line_end = head.find("\r\n");
  // The first line is the request line; when there is no CRLF, the whole head is the request line
  // and no headers follow.
  request.request_line = head.substr(0, line_end);
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string line =
        head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    // Each header is split at its first colon, so a value like "host:8080" keeps its own colons. A
    // line without a colon becomes a name with an empty value.
    const size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    request.headers.emplace_back(line.substr(0, colon), value);
  }
  return request;
}

size_t RawRequest::ContentLength() const {
  const std::string* text = Header("Content-Length");
  // strtoull yields 0 for text that is not a number, the same as a missing header.
  return text != nullptr ? std::strtoull(text->c_str(), nullptr, 10) : 0;
}

namespace {

sys::UniqueFd Listen(int* port) {
  sys::UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port is left at zero, so the kernel picks a free port and getsockname reports which one.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (!fd.valid() || bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd.get(), 16) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return {};
  }
  *port = ntohs(addr.sin_port);
  return fd;
}

// Waits for `fd` to become readable; false when `stop` fired first or `timeout_ms` passed.
bool WaitReadable(int fd, int stop, int timeout_ms = 10000) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop, POLLIN, 0}};
  if (poll(fds, 2, timeout_ms) <= 0) return false;
  // A stop signal wins even when `fd` is also readable, so shutdown is never delayed by pending
  // data.
  return (fds[1].revents & POLLIN) == 0;
}

}  // namespace

RawHttpServer::RawHttpServer(std::string reply)
    : reply_(std::move(reply)),
      listener_(Listen(&port_)),
      stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  thread_ = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() {
  const uint64_t one = 1;
  // Adding 1 to the eventfd makes it readable, which ends the accept loop and any read wait in
  // progress; held connections close when held_ is destroyed after the join.
  [[maybe_unused]] ssize_t n = write(stop_.get(), &one, sizeof one);
  thread_.join();
}

std::vector<RawRequest> RawHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<std::string> RawHttpServer::first_bytes() const {
  std::lock_guard lock(mu_);
  return first_bytes_;
}

size_t RawHttpServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

void RawHttpServer::Serve() {
  // A timeout of -1 waits indefinitely, so only the stop signal or a poll error ends the loop.
  while (WaitReadable(listener_.get(), stop_.get(), -1)) {
    sys::UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    {
      std::lock_guard lock(mu_);
      ++connections_;
    }
    if (reply_.empty()) {
      char buffer[65536];
      ssize_t n = 0;
      // A single read of up to 64 KiB, after waiting at most 2 s; a timeout or a closed peer
      // records an empty string.
      if (WaitReadable(conn.get(), stop_.get(), 2000)) n = read(conn.get(), buffer, sizeof buffer);
      std::lock_guard lock(mu_);
      first_bytes_.emplace_back(buffer, n > 0 ? static_cast<size_t>(n) : 0);
      held_.push_back(std::move(conn));
      continue;
    }
    HandleConnection(conn.get());
  }
}

void RawHttpServer::HandleConnection(int fd) {
  std::string data;
  char buffer[65536];
  size_t head_end = std::string::npos;
  // Reads until the blank line ending the head; EOF, stop or the 10 s default timeout abandons the
  // connection without recording anything.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!WaitReadable(fd, stop_.get())) return;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    data.append(buffer, static_cast<size_t>(n));
  }
  RawRequest request = ParseRequestHead(data.substr(0, head_end));
  const size_t length = request.ContentLength();
  // Bytes read past the head already belong to the body, and the loop below only reads more until
  // Content-Length is reached.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    if (!WaitReadable(fd, stop_.get())) return;
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    request.body.append(buffer, static_cast<size_t>(n));
  }
  {
    std::lock_guard lock(mu_);
    requests_.push_back(std::move(request));
  }
  for (size_t sent = 0; sent < reply_.size();) {
    // MSG_NOSIGNAL turns a peer that has closed into an error return instead of SIGPIPE.
    const ssize_t n = send(fd, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  // Half-closing tells the client the reply is complete; the descriptor itself is closed by its
  // UniqueFd in Serve.
  shutdown(fd, SHUT_WR);
}

int UnusedPort() {
  int port = 0;
  // The listener closes when `fd` goes out of scope, so the port is returned with nothing bound to
  // it.
  sys::UniqueFd fd = Listen(&port);
  return port;
}

}  // namespace ulvane::testing
