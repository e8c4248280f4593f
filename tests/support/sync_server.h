#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace ulvane::testing {

// A real HTTP server on 127.0.0.1 that plays the central server's sync endpoint. Each request is
// recorded; the answer comes from the handler (default: 200 with "{}").
class SyncServer {
 public:
  struct Request {
    std::string method;
    std::string path;
    std::string authorization;
    std::string content_type;
    std::string body;
  };
  struct Answer {
    int status = 200;
    std::string body = "{}";
  };
  using Handler = std::function<Answer(const Request&)>;

  SyncServer();
  ~SyncServer();

  // "http://127.0.0.1:<port>"
  std::string url() const;
  void SetHandler(Handler handler);
  // Answers the next requests in order, then repeats the last one.
  void SetAnswers(std::vector<Answer> answers);
  std::vector<Request> requests() const;
  // Waits up to `seconds` until at least `count` requests arrived.
  bool WaitForRequests(size_t count, double seconds) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Handler handler_;
  std::vector<Request> requests_;
};

}  // namespace ulvane::testing
