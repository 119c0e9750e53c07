#include "base/error.h"

namespace brisol {

const std::vector<Error>& Error::Joined() const {
  static const std::vector<Error> kNone;
  return joined_ ? *joined_ : kNone;
}

Error Error::WithCause(std::string message, Error cause) {
  Error err(std::move(message));
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                        const ErrorKind* kind) {
  Error err(std::move(message));
  err.detail_ = std::move(detail);
  err.kind_ = kind;
  return err;
}

Error Error::Joining(std::vector<Error> errors) {
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += '\n';
    message += errors[i].Message();
  }
  Error err(std::move(message));
  err.joined_ = std::make_shared<const std::vector<Error>>(std::move(errors));
  return err;
}

Error Wrap(Error cause, std::string_view prefix) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.Message().size());
  message.append(prefix).append(": ").append(cause.Message());
  return Error::WithCause(std::move(message), std::move(cause));
}

bool Is(const Error& err, const ErrorKind& kind) {
  if (err.Kind() == &kind) return true;
  if (err.Cause() != nullptr && Is(*err.Cause(), kind)) return true;
  for (const Error& e : err.Joined()) {
    if (Is(e, kind)) return true;
  }
  return false;
}

std::optional<Error> Join(std::vector<Error> errors) {
  if (errors.empty()) return std::nullopt;
  return Error::Joining(std::move(errors));
}

}  // namespace brisol
