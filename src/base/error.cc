#include "base/error.h"

#include <cctype>
#include <cstring>

namespace ulvane::base {

Error::Error(std::string message)
    : node_(std::make_shared<const Node>(Node{std::move(message), nullptr, nullptr})) {}

Error::Error(std::string message, std::shared_ptr<const ErrorDetail> detail)
    : node_(std::make_shared<const Node>(Node{std::move(message), std::move(detail), nullptr})) {}

Error Error::FromErrno(int code) {
  // strerrordesc_np is thread-safe and locale-independent, unlike strerror.
  const char* desc = strerrordesc_np(code);
  std::string text = desc != nullptr ? desc : fmt::format("errno {}", code);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error(std::move(text), std::make_shared<const ErrnoDetail>(code));
}

Error Error::FromErrno(int code, std::string_view what) {
  return FromErrno(code).Wrap(what);
}

Error Error::Cancelled() {
  return Error("operation cancelled", std::make_shared<const CancelledDetail>());
}

Error Error::Wrap(std::string_view context) const {
  std::string text;
  text.reserve(context.size() + 2 + message().size());
  text.append(context).append(": ").append(message());
  return Error(std::make_shared<const Node>(
      Node{std::move(text), nullptr, std::make_shared<const Error>(*this)}));
}

int Error::errno_code() const {
  const auto* d = As<ErrnoDetail>();
  return d != nullptr ? d->code : 0;
}

}  // namespace ulvane::base
