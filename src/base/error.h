// Errors as values.
//
// An Error holds its full message, an optional cause (the error it wraps), an
// optional kind and an optional typed detail. Wrap() prefixes a step to a
// cause ("database migration failed: <cause>") and keeps the cause
// inspectable; Is() walks the chain looking for a kind; As<T>() finds a typed
// detail. Fixed error values are kinds, compared by identity:
//
//   inline constexpr ErrorKind kStreamNotExist{"stream does not exist"};
//   return Unexpected(kStreamNotExist);
//   if (Is(err, kStreamNotExist)) ...
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace brisol {

// A fixed error value. Identity is the object's address; the text is what the
// error reads when it stands alone.
class ErrorKind {
 public:
  constexpr explicit ErrorKind(std::string_view text) : text_(text) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;
  constexpr std::string_view Text() const { return text_; }

 private:
  std::string_view text_;
};

// Typed data an error may carry (for example the running instance's record of
// a lock conflict). Find it again with As<T>().
class ErrorDetail {
 public:
  virtual ~ErrorDetail() = default;
};

class Error {
 public:
  // A plain error with a message.
  explicit Error(std::string message) : message_(std::move(message)) {}
  // The fixed error value itself; its message is the kind's text.
  Error(const ErrorKind& kind) : message_(kind.Text()), kind_(&kind) {}  // NOLINT
  // A fixed error value with a message of its own.
  Error(const ErrorKind& kind, std::string message) : message_(std::move(message)), kind_(&kind) {}

  const std::string& Message() const { return message_; }
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }
  const std::vector<Error>& Joined() const;
  const ErrorDetail* Detail() const { return detail_.get(); }

  // A new error with this message whose cause is `cause`.
  static Error WithCause(std::string message, Error cause);
  // An error that carries `detail`; `kind` may be null.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          const ErrorKind* kind = nullptr);
  // Several errors as one: their messages joined by a line feed, each still
  // found by Is() and As().
  static Error Joining(std::vector<Error> errors);

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::vector<Error>> joined_;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Unexpected(const ErrorKind& kind) { return std::unexpected<Error>(Error(kind)); }

// "prefix: <cause message>", keeping the cause.
Error Wrap(Error cause, std::string_view prefix);

// A formatted message; outside text is always an argument, never the format.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error(fmt::format(format, std::forward<Args>(args)...));
}

// A formatted prefix wrapped around a cause: Wrapf(err, "open {}", path)
// reads "open /x: <cause>".
template <typename... Args>
Error Wrapf(Error cause, fmt::format_string<Args...> format, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(format, std::forward<Args>(args)...));
}

// A fixed error value with a detail: "<kind's text>: <detail>", still found
// by Is(err, kind).
template <typename... Args>
Error KindErrorf(const ErrorKind& kind, fmt::format_string<Args...> format, Args&&... args) {
  return Error(kind, fmt::format("{}: {}", kind.Text(), fmt::format(format, std::forward<Args>(args)...)));
}

// Whether `err` or any error it wraps or joins is of `kind`.
bool Is(const Error& err, const ErrorKind& kind);

// The first detail of type T in the chain, or null.
template <typename T>
const T* As(const Error& err) {
  if (auto* d = dynamic_cast<const T*>(err.Detail())) return d;
  if (err.Cause() != nullptr) {
    if (auto* d = As<T>(*err.Cause())) return d;
  }
  for (const Error& e : err.Joined()) {
    if (auto* d = As<T>(e)) return d;
  }
  return nullptr;
}

// Joins the failures of several independent steps; none when all succeeded.
std::optional<Error> Join(std::vector<Error> errors);

// Kinds shared across layers.
inline constexpr ErrorKind kCanceled{"context canceled"};
inline constexpr ErrorKind kDeadlineExceeded{"context deadline exceeded"};
// The store's "no such row" condition; the database logger and every
// repository caller compare with it.
inline constexpr ErrorKind kRecordNotFound{"record not found"};

}  // namespace brisol

template <>
struct fmt::formatter<brisol::Error> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <typename FormatContext>
  auto format(const brisol::Error& err, FormatContext& ctx) const {
    return fmt::format_to(ctx.out(), "{}", err.Message());
  }
};
