// The update server's transport: plain GETs on libcurl whose bodies are
// handed on as they arrive (manifests into memory, artifacts onto disk).
//
// Downloaded code is only as trustworthy as the channel it came over, and
// the manifest carries no signature: addresses must be https, redirects may
// only lead to https, certificates are verified (a test server's authority
// through `CAFile`), and the environment's proxy variables are not read.
// Plain http is allowed only to a loopback host and only when
// `AllowLoopbackHTTP` says so (the "local" environment).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace brisol::updater {

struct HTTPOptions {
  // PEM file of the authorities to trust in place of the system's.
  std::string CAFile;
  // Plain http to 127.0.0.0/8, ::1 or "localhost".
  bool AllowLoopbackHTTP = false;
  // Limit for the whole exchange; zero means none.
  std::chrono::milliseconds Timeout{0};
  std::chrono::milliseconds ConnectTimeout{std::chrono::seconds(10)};
  // A transfer moving less than one byte a second for this long ends.
  std::chrono::milliseconds LowSpeedTime{std::chrono::seconds(30)};
};

// Refuses an address the updater may not fetch from: "refusing update
// address %q: only https is allowed" (the address without its query).
Status CheckUpdateURL(std::string_view url, bool allow_loopback_http);

struct FetchHandlers {
  // Called once, before any body bytes, with the final reply's status and
  // its length (-1 when the server gave none). An error ends the transfer
  // and is returned.
  std::function<Status(int status, int64_t length)> OnReply;
  // Called with each piece of the body; an error ends the transfer.
  std::function<Status(std::string_view data)> OnData;
};

// GETs `url` with the extra "Name: value" headers. Transport failures read
// "GET "address": reason"; a context that ends stops the transfer with the
// context's error.
Status Fetch(const Ctx& ctx, const HTTPOptions& options, const std::string& url,
             const std::vector<std::string>& headers, const FetchHandlers& handlers);

}  // namespace brisol::updater
