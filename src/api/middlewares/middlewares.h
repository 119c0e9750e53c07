// Router-wide middleware of the local API and the request source tag.
#pragma once

#include <string>
#include <string_view>

#include "api/router.h"

namespace brisol::api::middlewares {

// Sets "Cache-Control" "no-cache, no-store, must-revalidate", "Pragma"
// "no-cache" and "Expires" "0" on the answer and drops "Last-Modified".
void SetNoCacheHeaders(api::Context& c);
// Every answer carries the no-cache headers (set before the rest runs, so
// that handlers that serve files may replace them).
api::Handler NoCache();
// Development builds: any origin may call (OPTIONS answered 204 at once);
// release builds pass the request on.
api::Handler CORSMiddleware(bool development);
// A failure that escapes a handler: logged, 500 with an empty body.
api::Handler Recovery();

// The request's source ("ui" or "cli"), in its context (where the analytics
// layer reads it).
void TagSource(api::Context& c, std::string_view source);

}  // namespace brisol::api::middlewares
