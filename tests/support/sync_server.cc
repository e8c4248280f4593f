/*
 * Runs a real HTTP server on a loopback port, in a background thread, that takes POSTs to the sync
 * path. It records each one as a Request and answers it from a handler that can be swapped. The
 * handler and the recorded list share one mutex, and the condition variable wakes WaitForRequests
 * after each recording. The constructor returns only once the server is running.
 */
#include "support/sync_server.h"

#include <httplib.h>

#include <chrono>

namespace ulvane::testing {

SyncServer::SyncServer() : server_(std::make_unique<httplib::Server>()) {
  server_->set_tcp_nodelay(true);
  handler_ = [](const Request&) { return Answer{}; };
  server_->Post("/api/backup/sync", [this](const httplib::Request& req, httplib::Response& res) {
    Request r{req.method, req.path, req.get_header_value("Authorization"),
              req.get_header_value("Content-Type"), req.body};
    Handler handler;
    {
      std::lock_guard lock(mu_);
      handler = handler_;
    }
    // The handler runs without the lock held, using the copy taken above. SetHandler can therefore
    // replace it meanwhile without blocking, and this request still keeps the handler it started
    // with.
    const Answer answer = handler(r);
    {
      std::lock_guard lock(mu_);
      // The request is recorded only after the handler has returned, so a waiter woken by
      // WaitForRequests sees requests whose answers are already chosen.
      requests_.push_back(std::move(r));
    }
    cv_.notify_all();
    res.status = answer.status;
    res.set_content(answer.body, "application/json");
  });
  // Binding happens before the thread starts, so port_, and with it url(), is valid as soon as the
  // constructor ends.
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

SyncServer::~SyncServer() {
  // stop() makes listen_after_bind return in the server thread; only then can join finish.
  server_->stop();
  thread_.join();
}

std::string SyncServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

void SyncServer::SetHandler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

void SyncServer::SetAnswers(std::vector<Answer> answers) {
  auto queue = std::make_shared<std::vector<Answer>>(std::move(answers));
  auto next = std::make_shared<size_t>(0);
  SetHandler([queue, next](const Request&) {
    // The counter keeps growing while min clamps the index to the last answer. For example, {A, B}
    // answers A, B, B, B for four requests.
    const size_t i = std::min(*next, queue->size() - 1);
    ++*next;
    return (*queue)[i];
  });
}

std::vector<SyncServer::Request> SyncServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

bool SyncServer::WaitForRequests(size_t count, double seconds) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::duration<double>(seconds),
                      [&] { return requests_.size() >= count; });
}

}  // namespace ulvane::testing
