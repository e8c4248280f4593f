// Error values. A failure is never an exception on an ordinary path: functions return
// `Result<T>` (or `Status` when there is nothing else to return) and the error carries a message,
// an optional cause and an optional typed detail. Wrapping adds a short lowercase context in front
// of the cause's message ("post sync: ..."), and callers ask for the kind of the root cause through
// the whole chain: an errno value, cancellation, or any detail type (an API error, say).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace ulvane::base {

// Typed information attached to an error, found again with Error::As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

// The errno value of a failed system call.
class ErrnoDetail : public ErrorDetail {
 public:
  explicit ErrnoDetail(int errno_code) : code(errno_code) {}
  int code;
};

// Marks an error caused by a cancelled Context.
class CancelledDetail : public ErrorDetail {};

class Error {
 public:
  // A leaf error with the given message and no detail.
  explicit Error(std::string message);
  // A leaf error with a detail that callers can find with As<T>().
  Error(std::string message, std::shared_ptr<const ErrorDetail> detail);

  // An error for errno `code`, its message the system's description in lower case
  // ("no such file or directory").
  static Error FromErrno(int code);
  // Same, with `what` in front: "open /x: no such file or directory".
  static Error FromErrno(int code, std::string_view what);
  // The error of an operation stopped by a cancelled Context.
  static Error Cancelled();

  // A new error whose message is "context: <this message>" and whose cause is this error.
  Error Wrap(std::string_view context) const;

  const std::string& message() const { return node_->message; }
  // The wrapped error, or nullptr for a leaf.
  const Error* cause() const { return node_->cause ? &*node_->cause : nullptr; }

  // The first detail of type T along the chain, starting with this error.
  template <class T>
  const T* As() const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const auto* d = dynamic_cast<const T*>(e->node_->detail.get())) return d;
    }
    return nullptr;
  }

  // The errno value found along the chain, or 0.
  int errno_code() const;
  bool IsErrno(int code) const { return errno_code() == code; }
  bool IsCancelled() const { return As<CancelledDetail>() != nullptr; }

 private:
  struct Node {
    std::string message;
    std::shared_ptr<const ErrorDetail> detail;
    std::shared_ptr<const Error> cause;
  };
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A leaf error with a formatted message.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// Wraps `cause` under a formatted context: Wrapf(err, "stat {}", path) gives "stat /x: <cause>".
template <class... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return cause.Wrap(fmt::format(format, std::forward<Args>(args)...));
}

inline std::unexpected<Error> Fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace ulvane::base

template <>
struct fmt::formatter<ulvane::base::Error> : fmt::formatter<std::string_view> {
  auto format(const ulvane::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
