#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "support/sync_server.h"

namespace ulvane::testing {

// Holds a SyncServer answer until released, so a request stays in flight while the test acts.
// Hold() is called from the server's handler; the destructor releases it.
class AnswerGate {
 public:
  ~AnswerGate() { Release(); }
  SyncServer::Answer Hold() {
    std::unique_lock lock(mu_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return released_; });
    return {};
  }
  bool WaitEntered(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool entered_ = false;
  bool released_ = false;
};

}  // namespace ulvane::testing
