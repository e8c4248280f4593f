// A server on 127.0.0.1 that plays a script on each connection, for the answers no ordinary HTTP
// server gives: endless or trickled bytes, interim answers without end, a reset mid-body, an
// HTTP/0.9 reply, a TLS peer with a chosen certificate or one that never finishes its handshake.
#pragma once

#include <openssl/ssl.h>

#include <atomic>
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

#include "support/http_server.h"
#include "sys/unique_fd.h"

namespace ulvane::testing {

class ScriptedServer;

// One accepted connection, handed to the script on a thread of its own. Every call returns false
// (or gives up) once the peer went away or the server is being destroyed. When the script returns
// the connection is closed in order (FIN), unless it was reset.
class ScriptedConnection {
 public:
  ScriptedConnection(ScriptedServer& server, int fd, size_t index);
  ~ScriptedConnection();

  // The connection's number, from 0, in the order they were accepted.
  size_t index() const { return index_; }
  // Completes a TLS handshake as a server with the given PEM files; from then on every read and
  // write goes through TLS.
  bool StartTls(const std::string& cert_path, const std::string& key_path);
  // Reads one request: the head, then Content-Length bytes of body (at most `max_body` of them:
  // the rest is left unread). The server records it.
  bool ReadRequest(RawRequest* request = nullptr, size_t max_body = SIZE_MAX);
  bool Write(std::string_view bytes);
  // Writes `bytes` one byte at a time, `gap` apart.
  bool Trickle(std::string_view bytes, std::chrono::milliseconds gap);
  // Calls `next` for more bytes and writes them until `next` gives none or a write fails.
  void WriteEndlessly(const std::function<std::string()>& next);
  // Waits until the server is destroyed or `limit` passes; false in the first case.
  bool Pause(std::chrono::milliseconds limit);
  // Closes the connection so that the peer sees a reset, not an orderly end.
  void Reset();

 private:
  bool ReadSome(std::string* data);
  void Close(bool reset);

  ScriptedServer& server_;
  int fd_;
  size_t index_;
  SSL_CTX* tls_ctx_ = nullptr;
  SSL* tls_ = nullptr;
  std::string pending_;  // read past the end of the last request
};

using Script = std::function<void(ScriptedConnection&)>;

// Accepts connections on 127.0.0.1 and plays the current script on each, every connection on a
// thread of its own so that a held connection never blocks the next. Destruction wakes every
// script (their reads and writes fail, Pause returns) and waits for them to end. SIGPIPE is blocked
// on the server's threads: a write to a peer that left fails there with EPIPE, and never reaches
// the rest of the process.
class ScriptedServer {
 public:
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // The script for connections accepted from now on; those already open keep theirs.
  void SetScript(Script script);
  int port() const { return port_; }
  // "<scheme>://<host>:<port><path>"
  std::string Url(std::string_view path, bool tls = false,
                  std::string_view host = "127.0.0.1") const;
  size_t connections() const;
  std::vector<RawRequest> requests() const;

 private:
  friend class ScriptedConnection;
  void Serve();
  void Record(RawRequest request);
  bool stopping() const { return stopping_.load(); }

  int port_ = 0;
  sys::UniqueFd listener_;
  sys::UniqueFd stop_;  // eventfd, readable once the server is being destroyed
  std::atomic<bool> stopping_{false};
  mutable std::mutex mu_;
  std::condition_variable cv_;  // signalled when stopping
  Script script_;
  std::vector<RawRequest> requests_;
  std::vector<int> open_;  // descriptors of the connections being played
  size_t connections_ = 0;
  struct Player {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Player> players_;  // the finished ones are joined at the next accept
  std::thread acceptor_;
};

// The reply head for a status with the given extra header lines (each ending in "\r\n").
std::string ReplyHead(int status, std::string_view reason, std::string_view headers = "");
// A whole reply with a Content-Length and "Connection: close".
std::string Reply(int status, std::string_view reason, std::string_view body,
                  std::string_view headers = "");

}  // namespace ulvane::testing
