/*
 * Reads an SDP body into a Description, writes one back, and resolves a media's control address.
 * ParseSDP works in two steps: it first gathers the raw lines of each m= section, and builds the
 * formats only once the whole text is read, because the rtpmap and fmtp lines that describe a
 * payload type come after the m= line that lists it. A single format that cannot be built fails
 * the whole description. WriteSDP takes the same structures the other way and keeps no state.
 */
#include "lib/rtsp/description.h"

#include <charconv>

#include "base/strings.h"

namespace brisol::rtsp {

namespace {

// The whole text must be a number: "96x", "+96", an empty text and a value too big for int all
// give none. A minus sign is accepted, so a caller that needs a range checks it.
std::optional<int> ParseInt(std::string_view s) {
  int v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// One m= section as read. The maps are keyed by payload type, so attribute lines may come in any
// order, and a repeated one replaces the earlier.
struct PendingMedia {
  std::string type;
  std::vector<int> payload_types;
  std::map<int, std::string> rtpmap;
  std::map<int, std::string> fmtp;
  std::string control;
  std::string id;
};

Result<MediaPtr> BuildMedia(const PendingMedia& pm) {
  auto m = std::make_shared<Media>();
  m->type = pm.type;
  m->control = pm.control;
  m->id = pm.id;
  for (int pt : pm.payload_types) {
    // A payload type may lack either line: static ones such as 0 (PCMU) need no rtpmap, so
    // NewFormat then gets an empty text.
    auto rm = pm.rtpmap.find(pt);
    auto fm = pm.fmtp.find(pt);
    auto f = rtp::NewFormat(static_cast<uint8_t>(pt), pm.type, rm == pm.rtpmap.end() ? "" : rm->second,
                            fm == pm.fmtp.end() ? rtp::FMTPMap{} : rtp::ParseFMTP(fm->second));
    if (!f) return Unexpected(Wrapf(f.error(), "media {} payload type {}", pm.type, pt));
    m->formats.push_back(std::move(*f));
  }
  return m;
}

}  // namespace

// When two formats share a payload type the first wins. The pointer belongs to `formats` and must
// not outlive its entry there.
rtp::Format* Media::FindFormat(uint8_t payload_type) const {
  for (const auto& f : formats) {
    if (f->PayloadType() == payload_type) return f.get();
  }
  return nullptr;
}

Result<Url> Media::ControlURL(const Url& base) const {
  // Without a control of its own, or with "*", the media is set up at the base address itself.
  if (control.empty() || control == "*") return base;
  if (control.size() > 7 && (control.compare(0, 7, "rtsp://") == 0 || control.compare(0, 8, "rtsps://") == 0)) {
    auto u = Url::Parse(control);
    if (!u) return Unexpected(u.error());
    // Keep the user information of the base for authentication.
    if (base.HasUser() && !u->HasUser()) {
      if (auto pw = base.Password())
        u->SetUserPassword(base.Username(), *pw);
      else
        u->SetUser(base.Username());
    }
    return u;
  }
  std::string b = base.String();
  if (!b.empty() && b.back() != '/') b += '/';
  return Url::Parse(b + control);
}

Result<Description> ParseSDP(std::string_view text) {
  Description desc;
  std::vector<PendingMedia> medias;
  bool in_media = false;
  while (!text.empty()) {
    size_t e = text.find('\n');
    std::string_view line = TrimHeaderValue(text.substr(0, e));
    text = e == std::string_view::npos ? std::string_view() : text.substr(e + 1);
    if (line.size() < 2 || line[1] != '=') continue;
    const char kind = line[0];
    std::string_view value = line.substr(2);
    // Only an s= line before the first m= names the session; later ones are ignored.
    if (kind == 's' && !in_media) {
      desc.title = std::string(value);
    } else if (kind == 'm') {
      PendingMedia pm;
      size_t s1 = value.find(' ');
      pm.type = std::string(value.substr(0, s1));
      if (s1 == std::string_view::npos) return Unexpected(Errorf("invalid media line ({})", value));
      std::string_view rest = value.substr(s1 + 1);
      size_t s2 = rest.find(' ');  // port
      if (s2 == std::string_view::npos) return Unexpected(Errorf("invalid media line ({})", value));
      rest = rest.substr(s2 + 1);
      size_t s3 = rest.find(' ');  // protocol
      // A line that ends after the protocol leaves the payload list empty. The section is still
      // kept for now, so that its attributes do not land on the media before it.
      rest = s3 == std::string_view::npos ? std::string_view() : rest.substr(s3 + 1);
      while (!rest.empty()) {
        size_t sp = rest.find(' ');
        std::string_view tok = TrimHeaderValue(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
        if (tok.empty()) continue;
        auto pt = ParseInt(tok);
        // One token that is not a payload type, such as "128" or "abc", fails the whole
        // description rather than its media alone.
        if (!pt || *pt < 0 || *pt > 127) return Unexpected(Errorf("invalid payload type ({})", tok));
        pm.payload_types.push_back(*pt);
      }
      medias.push_back(std::move(pm));
      in_media = true;
    } else if (kind == 'a' && in_media) {
      PendingMedia& pm = medias.back();
      size_t colon = value.find(':');
      std::string_view key = value.substr(0, colon);
      // A flag without a colon, such as "recvonly", becomes a key with an empty value and matches
      // nothing below.
      std::string_view v =
          colon == std::string_view::npos ? std::string_view() : TrimHeaderValue(value.substr(colon + 1));
      if (key == "rtpmap" || key == "fmtp") {
        // "96 H264/90000" splits into payload type 96 and the parameter "H264/90000".
        size_t sp = v.find_first_of(" \t");
        auto pt = ParseInt(v.substr(0, sp));
        if (!pt) continue;
        std::string_view param = sp == std::string_view::npos ? std::string_view() : TrimHeaderValue(v.substr(sp + 1));
        (key == "rtpmap" ? pm.rtpmap : pm.fmtp)[*pt] = std::string(param);
      } else if (key == "control") {
        pm.control = std::string(v);
      } else if (key == "mid") {
        pm.id = std::string(v);
      }
    }
  }
  for (const auto& pm : medias) {
    // Sections without payload types go here, so an index into desc.medias can be lower than the
    // position of the m= line in the text.
    if (pm.payload_types.empty()) continue;
    auto m = BuildMedia(pm);
    if (!m) return Unexpected(m.error());
    desc.medias.push_back(std::move(*m));
  }
  if (desc.medias.empty()) return Unexpected(Error("no media in the session description"));
  return desc;
}

std::string WriteSDP(const Description& desc, bool control_by_index) {
  std::string out =
      "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=" + (desc.title.empty() ? std::string("Stream") : desc.title) +
      "\r\nc=IN IP4 0.0.0.0\r\nt=0 0\r\n";
  for (size_t i = 0; i < desc.medias.size(); i++) {
    const Media& m = *desc.medias[i];
    // The port is written as 0 because SETUP agrees on the transport later.
    out += "m=" + m.type + " 0 RTP/AVP";
    for (const auto& f : m.formats) out += " " + std::to_string(f->PayloadType());
    out += "\r\n";
    for (const auto& f : m.formats) {
      std::string rtpmap = f->RTPMap();
      // A format without an rtpmap text gets no line, which ParseSDP reads back as the same empty
      // text.
      if (!rtpmap.empty()) out += "a=rtpmap:" + std::to_string(f->PayloadType()) + " " + rtpmap + "\r\n";
      auto fmtp = f->FMTP();
      if (!fmtp.empty()) out += "a=fmtp:" + std::to_string(f->PayloadType()) + " " + rtp::WriteFMTP(fmtp) + "\r\n";
    }
    if (!m.id.empty()) out += "a=mid:" + m.id + "\r\n";
    // The index takes precedence over the media's own control: the second media is announced as
    // "trackID=1" whatever its control says.
    if (control_by_index) {
      out += "a=control:trackID=" + std::to_string(i) + "\r\n";
    } else if (!m.control.empty()) {
      out += "a=control:" + m.control + "\r\n";
    }
  }
  return out;
}

}  // namespace brisol::rtsp
