// Errors as values.
//
// An Error holds its full message, an optional cause (the error it wraps), an
// optional kind, an optional typed detail and the place in the source where it
// was made (ErrorLocations() lists the chain's places). Wrap() prefixes a step to a
// cause ("database migration failed: <cause>") and keeps the cause
// inspectable; Is() walks the chain looking for a kind; As<T>() finds a typed
// detail. Fixed error values are kinds, compared by identity:
//
//   inline constexpr ErrorKind kStreamNotExist{"stream does not exist"};
//   return Unexpected(kStreamNotExist);
//   if (Is(err, kStreamNotExist)) ...
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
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
  // The text as a string, made once per kind and kept for the process, so
  // that an error made from the kind alone allocates nothing.
  const std::string& String() const;

 private:
  std::string_view text_;
  mutable std::atomic<const std::string*> string_{nullptr};
};

// A compile-time format string that also records where it was used; the
// formatting helpers below and the logger take one.
template <typename... Args>
struct FormatAt {
  // Implicit, so that a call passes the format string as it stands.
  template <typename S>
  consteval FormatAt(const S& s, std::source_location where = std::source_location::current())
      : format(s), location(where) {}
  fmt::format_string<Args...> format;
  std::source_location location;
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
  explicit Error(std::string message, std::source_location where = std::source_location::current())
      : message_(std::move(message)), where_(where) {}
  // The fixed error value itself; its message is the kind's text (shared, not
  // copied). Implicit, so that a function returns the kind as its error.
  Error(const ErrorKind& kind, std::source_location where = std::source_location::current())
      : kind_(&kind), kind_text_(true), where_(where) {}
  // A fixed error value with a message of its own.
  Error(const ErrorKind& kind, std::string message, std::source_location where = std::source_location::current())
      : message_(std::move(message)), kind_(&kind), where_(where) {}

  const std::string& Message() const { return kind_text_ ? kind_->String() : message_; }
  const ErrorKind* Kind() const { return kind_; }
  const Error* Cause() const { return cause_.get(); }
  const std::vector<Error>& Joined() const;
  const ErrorDetail* Detail() const { return detail_.get(); }
  // Where the error was made; line() is 0 when nobody said.
  const std::source_location& Where() const { return where_; }

  // A new error with this message whose cause is `cause`.
  static Error WithCause(std::string message, Error cause,
                         std::source_location where = std::source_location::current());
  // An error that carries `detail`; `kind` may be null.
  static Error WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail,
                          const ErrorKind* kind = nullptr,
                          std::source_location where = std::source_location::current());
  // Several errors as one: their messages joined by a line feed, each still
  // found by Is() and As().
  static Error Joining(std::vector<Error> errors, std::source_location where = std::source_location::current());

 private:
  std::string message_;
  const ErrorKind* kind_ = nullptr;
  bool kind_text_ = false;  // the message is the kind's text
  std::source_location where_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::vector<Error>> joined_;
  std::shared_ptr<const ErrorDetail> detail_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline Status Ok() { return {}; }

inline std::unexpected<Error> Unexpected(Error err) { return std::unexpected<Error>(std::move(err)); }
inline std::unexpected<Error> Unexpected(const ErrorKind& kind,
                                         std::source_location where = std::source_location::current()) {
  return std::unexpected<Error>(Error(kind, where));
}

// "prefix: <cause message>", keeping the cause.
Error Wrap(Error cause, std::string_view prefix, std::source_location where = std::source_location::current());

// A formatted message; outside text is always an argument, never the format.
template <typename... Args>
Error Errorf(FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  return Error(fmt::format(format.format, std::forward<Args>(args)...), format.location);
}

// A formatted prefix wrapped around a cause: Wrapf(err, "open {}", path)
// reads "open /x: <cause>".
template <typename... Args>
Error Wrapf(Error cause, FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  return Wrap(std::move(cause), fmt::format(format.format, std::forward<Args>(args)...), format.location);
}

// A fixed error value with a detail: "<kind's text>: <detail>", still found
// by Is(err, kind).
template <typename... Args>
Error KindErrorf(const ErrorKind& kind, FormatAt<std::type_identity_t<Args>...> format, Args&&... args) {
  return Error(kind, fmt::format("{}: {}", kind.Text(), fmt::format(format.format, std::forward<Args>(args)...)),
               format.location);
}

// The places the chain's errors were made, outermost first, as
// "src/a.cpp:10 <- src/b.cpp:20" (joined errors in brackets); empty when none
// is known. Holds no message text, so it can be logged beside a redacted one.
std::string ErrorLocations(const Error& err);

// The message followed by its places: "<message> [at <ErrorLocations>]".
std::string ErrorTrace(const Error& err);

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
std::optional<Error> Join(std::vector<Error> errors, std::source_location where = std::source_location::current());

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
