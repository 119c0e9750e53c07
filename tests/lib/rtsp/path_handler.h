// The request handler of the loopback tests' servers: one stream at one
// path, 404 for every other path (and before the stream is set).
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "lib/rtsp/server.h"

namespace brisol::rtsp {

class PathHandler : public ServerHandler {
 public:
  explicit PathHandler(std::string path = "/cam/main") : path_(std::move(path)) {}
  HandlerResult OnDescribe(const ServerRequestContext& ctx) override { return Find(ctx); }
  HandlerResult OnSetup(const ServerRequestContext& ctx) override { return Find(ctx); }
  std::shared_ptr<ServerStream> stream;

 private:
  HandlerResult Find(const ServerRequestContext& ctx) {
    if (ctx.path != path_ || !stream) return {Response{.status_code = 404}, nullptr};
    return {Response{.status_code = 200}, stream};
  }
  std::string path_;
};

}  // namespace brisol::rtsp
