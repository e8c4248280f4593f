#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "base/writer.h"

namespace ulvane::testing {

// A log that another thread (a daemon under test) writes while the test waits for lines in it.
class WatchedLog : public base::Writer {
 public:
  void Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    text_.append(bytes);
    cv_.notify_all();
  }

  // Waits until `done` holds for the text written so far; false when `limit` passed first.
  bool WaitUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::seconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return done(text_); });
  }
  bool WaitFor(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(10)) {
    return WaitUntil(
        [&](const std::string& text) { return text.find(needle) != std::string::npos; }, limit);
  }

  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
};

}  // namespace ulvane::testing
