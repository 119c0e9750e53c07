/*
 * Wraps a request's handler chain with behaviour the routes share: the handlers built here set
 * response headers, answer a preflight, or catch what later handlers throw, and otherwise pass
 * control on through Next(). Recovery guards just what runs inside its own Next(), so it has to be
 * registered ahead of the handlers it is meant to cover.
 */
#include "api/middlewares/middlewares.h"

#include <exception>

#include "analytics/analytics.h"
#include "logger/logger.h"

namespace brisol::api::middlewares {

void SetNoCacheHeaders(api::Context& c) {
  c.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
  c.SetHeader("Pragma", "no-cache");
  c.SetHeader("Expires", "0");
  c.DelHeader("Last-Modified");
}

api::Handler NoCache() {
  return [](api::Context& c) {
    c.SetHeader("Cache-Control", "no-cache, no-store, must-revalidate");
    c.SetHeader("Pragma", "no-cache");
    c.SetHeader("Expires", "0");
    c.Next();
  };
}

api::Handler CORSMiddleware(bool development) {
  if (!development) return [](api::Context& c) { c.Next(); };
  return [](api::Context& c) {
    c.SetHeader("Access-Control-Allow-Origin", "*");
    c.SetHeader("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    c.SetHeader("Access-Control-Allow-Headers", "Content-Type, Authorization, X-Requested-With");
    c.SetHeader("Access-Control-Allow-Credentials", "true");
    c.SetHeader("Access-Control-Max-Age", "86400");
    if (c.Method() == "OPTIONS") {
      // The abort keeps a preflight from reaching the rest of the chain.
      c.AbortWithStatus(204);
      return;
    }
    c.Next();
  };
}

api::Handler Recovery() {
  return [](api::Context& c) {
    try {
      c.Next();
    } catch (const std::exception& e) {
      logger::Error("api_server", "Panic recovered: {}", e.what());
      // index_ has already moved past the handler that threw, so without the abort an outer Next()
      // loop would carry on with the handlers after it.
      c.Abort();
      if (!c.Streaming() && !c.Hijacked()) c.Data(500, "text/plain; charset=utf-8", "");
    } catch (...) {
      logger::Error("api_server", "Panic recovered: {}", "unknown failure");
      c.Abort();
      if (!c.Streaming() && !c.Hijacked()) c.Data(500, "text/plain; charset=utf-8", "");
    }
  };
}

void TagSource(api::Context& c, std::string_view source) {
  c.SetRequestCtx(analytics::WithSource(c.RequestCtx(), std::string(source)));
}

}  // namespace brisol::api::middlewares
