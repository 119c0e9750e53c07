/*
 * Errors form a tree: one may hold a cause, a list of joined errors, or a kind that is compared by
 * address. The builders compose the message up front from the messages below, while the search for
 * a kind and the listing of source locations walk the tree recursively.
 */
#include "base/error.h"

#include <string_view>

namespace brisol {

// Made on first use without a lock. Threads may build the text at the same time, but one exchange
// succeeds; for the others it loads the winner's pointer into `made`, so all return the same
// string.
const std::string& ErrorKind::String() const {
  const std::string* made = string_.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  auto* fresh = new std::string(text_);  // kept for the process, like the kind
  if (string_.compare_exchange_strong(made, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;  // another thread made it first
  return *made;
}

const std::vector<Error>& Error::Joined() const {
  // An empty list to refer to, so that callers can loop without checking whether there is one.
  static const std::vector<Error> kNone;
  return joined_ ? *joined_ : kNone;
}

Error Error::WithCause(std::string message, Error cause, std::source_location where) {
  Error err(std::move(message), where);
  err.cause_ = std::make_shared<const Error>(std::move(cause));
  return err;
}

Error Error::WithDetail(std::string message, std::shared_ptr<const ErrorDetail> detail, const ErrorKind* kind,
                        std::source_location where) {
  Error err(std::move(message), where);
  err.detail_ = std::move(detail);
  err.kind_ = kind;
  return err;
}

Error Error::Joining(std::vector<Error> errors, std::source_location where) {
  std::string message;
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) message += '\n';
    message += errors[i].Message();
  }
  Error err(std::move(message), where);
  err.joined_ = std::make_shared<const std::vector<Error>>(std::move(errors));
  return err;
}

Error Wrap(Error cause, std::string_view prefix, std::source_location where) {
  std::string message;
  message.reserve(prefix.size() + 2 + cause.Message().size());
  // The message is complete before the cause is moved away in the next statement. "open" around
  // "no such file" reads "open: no such file".
  message.append(prefix).append(": ").append(cause.Message());
  return Error::WithCause(std::move(message), std::move(cause), where);
}

namespace {

// The path below the source tree: "src/base/error.cpp", not the build
// machine's absolute path.
std::string_view SourcePath(std::string_view file) {
#ifdef BRISOL_SOURCE_ROOT
  constexpr std::string_view kRoot = BRISOL_SOURCE_ROOT;
  // Exactly the root is cut off, so it has to end in a slash for the rest to begin with "src/".
  if (file.starts_with(kRoot)) return file.substr(kRoot.size());
#endif
  // Relative to the build folder (as a compiler cache may write it).
  while (file.starts_with("../")) file.remove_prefix(3);
  while (file.starts_with("./")) file.remove_prefix(2);
  return file;
}

void AppendLocations(const Error& err, std::string& out) {
  const std::source_location& at = err.Where();
  if (at.line() != 0) {
    if (!out.empty() && !out.ends_with('[')) out += " <- ";
    out += SourcePath(at.file_name());
    out += ':';
    out += std::to_string(at.line());
  }
  if (err.Cause() != nullptr) AppendLocations(*err.Cause(), out);
  if (!err.Joined().empty()) {
    if (!out.empty()) out += ' ';
    out += '[';
    bool first = true;
    for (const Error& e : err.Joined()) {
      if (!first) out += "; ";
      first = false;
      // Each joined error starts from an empty string, so its first location gets no arrow from
      // the text before it.
      std::string part;
      AppendLocations(e, part);
      out += part;
    }
    out += ']';
  }
}

}  // namespace

std::string ErrorLocations(const Error& err) {
  std::string out;
  AppendLocations(err, out);
  return out;
}

std::string ErrorTrace(const Error& err) {
  std::string where = ErrorLocations(err);
  if (where.empty()) return err.Message();
  return fmt::format("{} [at {}]", err.Message(), where);
}

// Kinds match by identity, not by text, at any depth of causes and joined errors.
bool Is(const Error& err, const ErrorKind& kind) {
  if (err.Kind() == &kind) return true;
  if (err.Cause() != nullptr && Is(*err.Cause(), kind)) return true;
  for (const Error& e : err.Joined()) {
    if (Is(e, kind)) return true;
  }
  return false;
}

std::optional<Error> Join(std::vector<Error> errors, std::source_location where) {
  // No errors means no error; a single one is still put in a list, under a new error with its
  // message.
  if (errors.empty()) return std::nullopt;
  return Error::Joining(std::move(errors), where);
}

}  // namespace brisol
