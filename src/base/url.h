// Url: parses and writes addresses the way the rest of the hub expects:
// scheme lower-cased, user information unescaped when read and escaped when
// written, path and query kept as they were written.
//
//   auto u = Url::Parse("rtsp://cam.local:554/stream1");
//   u->SetUserPassword("admin", "p@ss:word");
//   u->String();   // "rtsp://admin:p%40ss%3Aword@cam.local:554/stream1"
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace brisol {

// Where the parts of an address stand in its text, as written: the one
// reading of addresses that the parser, the redaction of passwords and the
// checks of a form share, so that what one takes for a password the others
// do too.
//
// For the schemes rtsp, rtsps, http and https (in any case) the user
// information runs to the last "@" of the address while its user name (up
// to its first ":") holds no "/", "?" or "#": a password pasted unencoded,
// with any of "/?#@:" or white space in it, is read whole. Otherwise (and
// for other schemes) the authority ends at the first "/", "?" or "#". The
// host ends at its first ":" outside brackets: a doubled colon or a second
// port is a bad port, never part of a host.
struct AddressParts {
  std::string_view scheme;
  std::optional<std::string_view> user;
  std::optional<std::string_view> password;
  // Brackets of an IPv6 host kept.
  std::string_view host;
  // The text after the host's ":", whatever it holds.
  std::optional<std::string_view> port;
  // Path, query and fragment.
  std::string_view rest;
};
// None when `address` does not start with a scheme and "://".
std::optional<AddressParts> SplitAddress(std::string_view address);

class Url {
 public:
  // Parses an absolute or relative address (its user information as
  // SplitAddress reads it). Errors read `parse "<address>": <reason>` with
  // any password in the address hidden.
  static Result<Url> Parse(std::string_view raw);

  std::string String() const;

  const std::string& Scheme() const { return scheme_; }
  void SetScheme(std::string scheme);

  bool HasUser() const { return has_user_; }
  const std::string& Username() const { return username_; }
  std::optional<std::string> Password() const {
    return has_password_ ? std::optional<std::string>(password_) : std::nullopt;
  }
  void SetUser(std::string username);
  void SetUserPassword(std::string username, std::string password);
  void ClearUser();

  // host[:port] as written (IPv6 hosts keep their brackets).
  const std::string& Host() const { return host_; }
  void SetHost(std::string host_and_port) { host_ = std::move(host_and_port); }
  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, empty when there is none.
  std::string Port() const;

  // The decoded path; EscapedPath() is its written form.
  const std::string& Path() const { return path_; }
  std::string EscapedPath() const;
  void SetPath(std::string decoded_path);

  const std::string& RawQuery() const { return raw_query_; }
  void SetRawQuery(std::string raw_query) { raw_query_ = std::move(raw_query); }
  const std::string& Fragment() const { return fragment_; }

 private:
  // The steps of Parse: each takes its part off the front of `rest` (`raw`
  // is the whole address, for the error text).
  Status TakeScheme(std::string_view& rest, std::string_view raw);
  Status TakeFragmentAndQuery(std::string_view& rest, std::string_view raw);
  Status TakeAuthority(std::string_view& rest, std::string_view raw);
  Status SetUserinfo(std::string_view userinfo, bool pasted_passwords, std::string_view raw);

  std::string scheme_;
  std::string opaque_;
  bool has_user_ = false;
  bool has_password_ = false;
  std::string username_;
  std::string password_;
  std::string host_;
  bool has_authority_ = false;
  std::string path_;
  std::string raw_path_;  // the path as written, when that differs from the default escaping
  bool force_query_ = false;
  std::string raw_query_;
  std::string fragment_;
};

// Percent-encoding in the manner of query values (space becomes "+").
std::string QueryEscape(std::string_view s);
std::optional<std::string> QueryUnescape(std::string_view s);
// Percent-encoding of one path segment ("/" is escaped).
std::string PathEscape(std::string_view s);
std::optional<std::string> PathUnescape(std::string_view s);
// "a=1&b=x+y": pairs encoded in key order (stable for equal keys).
std::string EncodeQuery(std::vector<std::pair<std::string, std::string>> values);
// Splits a raw query into decoded pairs; malformed pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

// Replaces the password of every address with credentials inside `text`
// (schemes rtsp, rtsps, http and https, in any case) by "REDACTED". An
// address ends at white space or a quote; its password is what SplitAddress
// reads in it, so a password pasted unencoded ("/", "?", "#", "@" in it) is
// hidden whole. An address with a user name and no password is left as it
// is.
std::string RedactUserinfoPasswords(std::string_view text);
// The same for one raw address: the whole text is the address, so white
// space in a pasted password does not end it. Use it wherever an address is
// quoted on its own.
std::string RedactAddressPassword(std::string_view address);

}  // namespace brisol
