#include "streaming/url_pull.h"

#include <memory>
#include <mutex>

#include "base/url.h"
#include "lib/rtsp/client.h"
#include "streaming/rtsp_source.h"

namespace brisol::streaming {

Result<HeldStream> PullURL(const std::string& url, const PullOptions& options) {
  auto parsed = Url::Parse(url);
  if (!parsed) return Unexpected(Error(RedactUserinfoPasswords(parsed.error().Message())));
  auto client =
      std::make_shared<rtsp::Client>(rtsp::ClientOptions{.ca_file = options.CAFile, .allow_basic = options.AllowBasic});
  auto fail = [&](std::string_view step, const Error& err) -> Result<HeldStream> {
    client->Close();
    return Unexpected(Errorf("{}: {}", step, RedactUserinfoPasswords(err.Message())));
  };
  if (auto st = client->Start(parsed->Scheme(), parsed->Host()); !st) return fail("connect", st.error());
  auto desc = client->Describe(*parsed);
  if (!desc) return fail("describe", desc.error());
  auto stream = std::make_shared<Stream>();
  stream->Desc = *desc;
  if (auto st = stream->Initialize(); !st) return fail("stream", st.error());
  for (const auto& m : desc->medias) {
    if (auto st = client->Setup(*desc->base_url, m); !st) return fail("setup", st.error());
  }
  BindRTSPSource(*client, desc->medias, stream);
  client->OnEnd([weak = std::weak_ptr<Stream>(stream)](const Error&) {
    if (auto s = weak.lock()) s->Close();
  });
  if (auto st = client->Play(); !st) {
    stream->Close();
    return fail("play", st.error());
  }
  auto once = std::make_shared<std::once_flag>();
  return HeldStream{.Stream = stream, .Release = [client, stream, once] {
                      std::call_once(*once, [&] {
                        client->Close();
                        stream->Close();
                      });
                    }};
}

}  // namespace brisol::streaming
