/*
 * The acceptor thread polls the listener and an eventfd; each accepted socket gets a player thread
 * that wraps it in a ScriptedConnection and runs the script current at accept time. Connections
 * list their descriptors in open_ under mu_, and every blocking call checks stopping_. Destruction
 * sets stopping_, wakes reads, writes, pauses and the poll, then joins the acceptor before the
 * players.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

namespace ulvane::testing {
namespace {

// Blocking SIGPIPE turns a write to a departed peer into an EPIPE error, including writes inside
// OpenSSL, where MSG_NOSIGNAL cannot be passed.
void BlockSigpipeOnThisThread() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

// ReplyHead(200, "OK", "X: y\r\n") gives "HTTP/1.1 200 OK\r\nX: y\r\n\r\n".
std::string ReplyHead(int status, std::string_view reason, std::string_view headers) {
  return fmt::format("HTTP/1.1 {} {}\r\n{}\r\n", status, reason, headers);
}

std::string Reply(int status, std::string_view reason, std::string_view body,
                  std::string_view headers) {
  return ReplyHead(
             status, reason,
             fmt::format("{}Content-Length: {}\r\nConnection: close\r\n", headers, body.size())) +
         std::string(body);
}

ScriptedConnection::ScriptedConnection(ScriptedServer& server, int fd, size_t index)
    : server_(server), fd_(fd), index_(index) {}

ScriptedConnection::~ScriptedConnection() {
  if (tls_ != nullptr) SSL_free(tls_);
  if (tls_ctx_ != nullptr) SSL_CTX_free(tls_ctx_);
  Close(false);
}

void ScriptedConnection::Reset() {
  Close(true);
}

void ScriptedConnection::Close(bool reset) {
  // Holding mu_ keeps the destructor's shutdown loop from reaching a descriptor already closed and
  // reused. Once fd_ is -1, a second close (the destructor after Reset) does nothing.
  std::lock_guard lock(server_.mu_);
  if (fd_ < 0) return;
  if (reset) {
    // Linger with a zero timeout makes close discard unsent data and send a RST.
    const linger abort_on_close{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
  }
  std::erase(server_.open_, fd_);
  close(fd_);
  fd_ = -1;
}

bool ScriptedConnection::StartTls(const std::string& cert_path, const std::string& key_path) {
  if (fd_ < 0) return false;
  tls_ctx_ = SSL_CTX_new(TLS_server_method());
  if (tls_ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(tls_ctx_, cert_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(tls_ctx_, key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    ADD_FAILURE() << "TLS setup failed for " << cert_path;
    return false;
  }
  tls_ = SSL_new(tls_ctx_);
  SSL_set_fd(tls_, fd_);
  // A client that refuses the certificate ends the handshake here: not a failure of the server.
  const bool ok = SSL_accept(tls_) == 1;
  // Empties this thread's OpenSSL error queue so a refused handshake leaves nothing for later
  // calls.
  ERR_clear_error();
  return ok;
}

bool ScriptedConnection::ReadSome(std::string* data) {
  if (fd_ < 0 || server_.stopping()) return false;
  char buffer[65536];
  ssize_t n = 0;
  if (tls_ != nullptr) {
    n = SSL_read(tls_, buffer, sizeof buffer);
    ERR_clear_error();
  } else {
    n = recv(fd_, buffer, sizeof buffer, 0);
  }
  if (n <= 0) return false;
  data->append(buffer, static_cast<size_t>(n));
  return true;
}

bool ScriptedConnection::ReadRequest(RawRequest* out, size_t max_body) {
  // Bytes read past the previous request come first; clear() gives a defined empty state after the
  // move.
  std::string data = std::move(pending_);
  pending_.clear();
  size_t head_end = std::string::npos;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!ReadSome(&data)) return false;
  }
  RawRequest request = ParseRequestHead(data.substr(0, head_end));
  // A head followed by "abcdefg" with Content-Length 5 gives body "abcde" and pending_ "fg". With
  // max_body smaller, bytes already received beyond the cut also go to pending_.
  const size_t length = std::min(request.ContentLength(), max_body);
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    if (!ReadSome(&request.body)) return false;
  }
  if (request.body.size() > length) {
    pending_ = request.body.substr(length);
    request.body.resize(length);
  }
  if (out != nullptr) *out = request;
  server_.Record(std::move(request));
  return true;
}

bool ScriptedConnection::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0 || server_.stopping()) return false;
    ssize_t n = 0;
    if (tls_ != nullptr) {
      // SSL_write takes an int length, so at most 1 MiB goes per call and the loop sends the rest.
      n = SSL_write(tls_, bytes.data(), static_cast<int>(std::min<size_t>(bytes.size(), 1 << 20)));
      ERR_clear_error();
    } else {
      n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ScriptedConnection::Trickle(std::string_view bytes, std::chrono::milliseconds gap) {
  for (char c : bytes) {
    // Pause fails once the server stops, so the remaining bytes are dropped; it also pauses after
    // the last byte.
    if (!Write(std::string_view(&c, 1)) || !Pause(gap)) return false;
  }
  return true;
}

void ScriptedConnection::WriteEndlessly(const std::function<std::string()>& next) {
  for (std::string chunk = next(); !chunk.empty() && Write(chunk); chunk = next()) {
  }
}

bool ScriptedConnection::Pause(std::chrono::milliseconds limit) {
  std::unique_lock lock(server_.mu_);
  // wait_for returns true when stopping_ became true, which this turns into false.
  return !server_.cv_.wait_for(lock, limit, [&] { return server_.stopping(); });
}

ScriptedServer::ScriptedServer(Script script)
    : stop_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), script_(std::move(script)) {
  listener_ = sys::UniqueFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is 0, so the kernel picks one and getsockname reads it back; on failure port_ stays 0
  // and no acceptor starts.
  if (!listener_.valid() ||
      bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener_.get(), 64) != 0 ||
      getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "cannot listen on 127.0.0.1";
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Serve(); });
}

ScriptedServer::~ScriptedServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    // Wakes scripts blocked in a read or a write; each closes its own descriptor.
    for (int fd : open_) shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(stop_.get(), &one, sizeof one);
  // Only the acceptor adds to players_, so once it is joined the list can be walked without the
  // lock.
  if (acceptor_.joinable()) acceptor_.join();
  for (Player& player : players_) player.thread.join();
}

void ScriptedServer::SetScript(Script script) {
  std::lock_guard lock(mu_);
  script_ = std::move(script);
}

std::string ScriptedServer::Url(std::string_view path, bool tls, std::string_view host) const {
  return fmt::format("{}://{}:{}{}", tls ? "https" : "http", host, port_, path);
}

size_t ScriptedServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<RawRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedServer::Record(RawRequest request) {
  std::lock_guard lock(mu_);
  requests_.push_back(std::move(request));
}

void ScriptedServer::Serve() {
  BlockSigpipeOnThisThread();
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
    const int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    // Disabling Nagle lets Trickle's single bytes go out one by one.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard lock(mu_);
    // A socket accepted during destruction missed the shutdown loop, so it is closed instead of
    // played.
    if (stopping_) {
      close(fd);
      return;
    }
    open_.push_back(fd);
    std::erase_if(players_, [](Player& player) {
      if (!player.done->load()) return false;
      player.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    // script_ is copied under mu_, so SetScript reaches only later connections.
    players_.push_back({std::thread([this, fd, done, index = connections_++, script = script_] {
                          BlockSigpipeOnThisThread();
                          {
                            ScriptedConnection connection(*this, fd, index);
                            script(connection);
                          }
                          // Set after the connection's destructor closed the descriptor, so the
                          // join at the next accept returns promptly.
                          done->store(true);
                        }),
                        done});
  }
}

}  // namespace ulvane::testing
