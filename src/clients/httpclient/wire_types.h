// Value types of the cloud APIs' JSON records and parameters: UUIDs, times
// with their zone offset, raw JSON values, files, and e-mail addresses.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/gotext.h"

namespace brisol::httpclient {

// A UUID; the default value is the nil UUID (all zeros). Its text is the
// 36-character 8-4-4-4-12 form in lower case.
class Uuid {
 public:
  Uuid() = default;
  // Reads the 36-character form in either case.
  static std::optional<Uuid> Parse(std::string_view text);
  std::string String() const;
  bool IsNil() const;
  const std::array<uint8_t, 16>& Bytes() const { return bytes_; }

  auto operator<=>(const Uuid&) const = default;

 private:
  std::array<uint8_t, 16> bytes_{};
};

// A point in time with the zone offset it was written or read with; the text
// form is RFC 3339 in that offset ("Z" for a zero offset), with the fraction
// of a second written only when it is not zero. Any year from 0 to 9999 is
// kept (services use "0001-01-01T00:00:00Z" as a "never" mark), which is
// wider than SysTime's range.
struct DateTime {
  std::chrono::sys_seconds seconds{};  // the instant in whole seconds
  int32_t nanos = 0;                   // and its fraction, 0 to 999999999
  std::chrono::minutes offset{0};      // the zone offset of its text

  static DateTime FromTime(SysTime t, std::chrono::minutes offset = std::chrono::minutes(0));
  // The instant, or nothing when it lies outside SysTime's range (years 1678
  // to 2261).
  std::optional<SysTime> Time() const;
  // Fails for text that is not RFC 3339.
  static std::optional<DateTime> Parse(std::string_view text);
  // Fails for a local year outside 0 to 9999, which RFC 3339 cannot write.
  Result<std::string> Format() const;

  bool operator==(const DateTime&) const = default;
};

// One JSON value kept as its compact text ("{"a":1}", "12", "\"x\""). The
// empty text stands for null. Values of members typed "any JSON value".
struct RawJson {
  std::string text;
  bool operator==(const RawJson&) const = default;
};

// A JSON object of any values, keys in ascending byte order.
using JsonObject = std::map<std::string, RawJson>;

// A file carried in a JSON body as Base64 text.
struct File {
  std::string content;
  std::string file_name;
  bool operator==(const File&) const = default;
};

// The bare address ("user@example.com") of a text that holds exactly one RFC
// 5322 mailbox, with or without a display name and angle brackets
// ("Ann <ann@example.com>"); nothing for anything else.
std::optional<std::string> ParseMailAddress(std::string_view text);

// Standard Base64 with padding (line breaks are ignored); nothing for text
// that is not Base64.
std::optional<std::string> DecodeBase64(std::string_view text);
std::string EncodeBase64(std::string_view bytes);

// An optional value held on the heap, for a record that contains itself.
// Copies are deep, so a chain of boxes can never loop back on itself.
template <typename T>
class Box {
 public:
  Box() = default;
  // Implicit, as an optional is: a record's member is set from a value.
  Box(const T& value) : ptr_(std::make_unique<T>(value)) {}
  Box(T&& value) : ptr_(std::make_unique<T>(std::move(value))) {}
  Box(const Box& other) : ptr_(other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr) {}
  Box(Box&&) noexcept = default;
  Box& operator=(const Box& other) {
    if (this != &other) ptr_ = other.ptr_ ? std::make_unique<T>(*other.ptr_) : nullptr;
    return *this;
  }
  Box& operator=(Box&&) noexcept = default;
  Box& operator=(std::nullopt_t) {
    ptr_.reset();
    return *this;
  }

  bool has_value() const { return ptr_ != nullptr; }
  explicit operator bool() const { return has_value(); }
  T& operator*() { return *ptr_; }
  const T& operator*() const { return *ptr_; }
  T* operator->() { return ptr_.get(); }
  const T* operator->() const { return ptr_.get(); }
  T& emplace() {
    ptr_ = std::make_unique<T>();
    return *ptr_;
  }
  void reset() { ptr_.reset(); }

  friend bool operator==(const Box& a, const Box& b) {
    if (a.has_value() != b.has_value()) return false;
    return !a.has_value() || *a == *b;
  }

 private:
  std::unique_ptr<T> ptr_;
};

}  // namespace brisol::httpclient
