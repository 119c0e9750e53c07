// Tables of calls on a generated API client that talks to a loopback server:
// what each call must put on the wire, what it must make of a canned reply,
// and how it must fail. The core and platform clients' tests share them.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "clients/httpclient/http.h"
#include "support/http_test_server.h"

namespace brisol::testing {

// Whether a call returned a reply; a failure is reported with its message.
template <typename R>
bool Replied(const R& result) {
  if (!result) ADD_FAILURE() << result.error().Message();
  return result.has_value();
}

// A call's outcome without its reply, for tables of calls that must fail.
template <typename R>
Status StatusOf(const R& result) {
  if (result) return {};
  return Unexpected(result.error());
}

inline CannedReply Json(int status, std::string body, std::string type = "application/json; charset=utf-8") {
  return CannedReply{.status = status, .headers = {{"Content-Type", std::move(type)}}, .body = std::move(body)};
}

// A request editor that adds `value` to the header "X-Order", to show the
// order in which editors run.
inline httpclient::RequestEditorFn AddOrderMark(std::string value) {
  return [value = std::move(value)](const Ctx&, httpclient::Request& r) -> Status {
    r.header.Add("X-Order", value);
    return {};
  };
}

// One call and the request it must send.
template <typename Client>
struct WireCase {
  std::string name;
  std::function<bool(Client&, const Ctx&)> call;  // true when the call returned a reply
  std::string method;
  std::string target;        // below the base path "/base"
  std::string content_type;  // "" when the request must carry none
  std::string body;
};

// Runs every case on `client`, whose base address is `server`'s with the
// path "/base", and checks the one request each sends.
template <typename Client>
void ExpectOnTheWire(HttpTestServer& server, Client& client, const std::vector<WireCase<Client>>& cases) {
  const Ctx ctx = Ctx::Background();
  for (const WireCase<Client>& c : cases) {
    SCOPED_TRACE(c.name);
    server.ClearRequests();
    ASSERT_TRUE(c.call(client, ctx));
    ASSERT_EQ(server.RequestCount(), 1u);
    RecordedRequest got = server.LastRequest();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/base" + c.target);
    EXPECT_EQ(got.Header("Content-Type"), c.content_type);
    EXPECT_EQ(got.HasHeader("Content-Type"), !c.content_type.empty());
    EXPECT_EQ(got.body, c.body);
  }
}

// One canned reply and the checks of what a call makes of it.
template <typename Client>
struct ReplyCase {
  std::string name;
  CannedReply reply;
  std::function<void(Client&, const Ctx&)> check;
};

template <typename Client>
void ExpectReplies(HttpTestServer& server, Client& client, const std::vector<ReplyCase<Client>>& cases) {
  for (const ReplyCase<Client>& c : cases) {
    SCOPED_TRACE(c.name);
    server.SetReply(c.reply);
    c.check(client, Ctx::Background());
  }
}

// A canned reply on which a call must fail with an error that begins with
// `want`.
struct FailingCase {
  CannedReply reply;
  std::function<Status()> call;
  std::string want;
};

inline void ExpectFailures(HttpTestServer& server, const std::vector<FailingCase>& cases) {
  for (const FailingCase& c : cases) {
    SCOPED_TRACE(c.want);
    server.SetReply(c.reply);
    Status st = c.call();
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message().rfind(c.want, 0), 0u) << st.error().Message();
  }
}

}  // namespace brisol::testing

// Fails the test unless the call returned a reply record; the record is then
// checked by the case.
#define REPLY_OR_RETURN(var, expr) \
  auto var = (expr);               \
  ASSERT_TRUE(var.has_value()) << var.error().Message();
