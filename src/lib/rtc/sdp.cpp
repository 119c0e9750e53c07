/*
 * Parses SDP text into a session of media sections and picks from one section the codec to send
 * with. ParseSDP walks the text once, line by line: an m-line opens a section with one bare codec
 * entry per payload type, and the a-lines after it fill those entries in by payload type. Codecs
 * still unnamed at the end get their static definitions. ChooseCodec then works on a parsed
 * section, reading format parameters through FMTPValue. Structural errors in the text fail the
 * parse, while attributes for unlisted payload types are kept as text but change no codec.
 */
#include "lib/rtc/sdp.h"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "base/strings.h"

namespace brisol::rtc {
namespace {

// The whole text must be the number: an empty string, a trailing character or an overflow gives
// nullopt. A minus sign is accepted for signed types, so callers check the range themselves.
template <typename T>
std::optional<T> ParseNumber(std::string_view s) {
  T v{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') i++;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') j++;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Compares as int, so "300" matches nothing instead of wrapping to 44. The pointer refers into
// m.codecs and lasts only while that vector does not grow.
SDPCodec* FindCodec(SDPMedia& m, std::string_view pt_text) {
  auto pt = ParseNumber<int>(pt_text);
  if (!pt) return nullptr;
  for (auto& c : m.codecs) {
    if (c.payload_type == *pt) return &c;
  }
  return nullptr;
}

// "a=rtpmap:96 H264/90000" or "a=fmtp:96 ..." split at the first blank.
std::pair<std::string_view, std::string_view> SplitPT(std::string_view value) {
  const size_t sp = value.find(' ');
  if (sp == std::string_view::npos) return {value, {}};
  return {value.substr(0, sp), TrimSpace(value.substr(sp + 1))};
}

}  // namespace

// Takes one "key=value" item per turn: with "packetization-mode=1; profile-level-id=42e01f", the
// key "profile-level-id" gives "42e01f". Keys compare without case, the first match wins, and
// items without "=" are skipped.
std::optional<std::string> SDPCodec::FMTPValue(std::string_view key) const {
  std::string_view rest = fmtp;
  while (!rest.empty()) {
    const size_t semi = rest.find(';');
    std::string_view item = TrimSpace(rest.substr(0, semi));
    rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    if (EqualFold(TrimSpace(item.substr(0, eq)), key)) return std::string(TrimSpace(item.substr(eq + 1)));
  }
  return std::nullopt;
}

std::string SDPCodec::MimeType(std::string_view kind) const { return std::string(kind) + "/" + encoding; }

bool SDPMedia::HasAttribute(std::string_view key) const {
  return std::ranges::any_of(attributes, [&](const auto& a) { return a.first == key; });
}

namespace {

// An m-line's value: kind, port, protocol and the payload types it lists.
Result<SDPMedia> ParseMediaLine(std::string_view value, size_t line_no) {
  auto f = Fields(value);
  if (f.size() < 3) return Unexpected(Errorf("invalid SDP: m-line {} is incomplete", line_no));
  SDPMedia m;
  m.kind = std::string(f[0]);
  // The port may carry a count, as in "9/2"; only the 9 is used.
  auto port_text = f[1].substr(0, f[1].find('/'));
  auto port = ParseNumber<int>(port_text);
  if (!port || *port < 0 || *port > 65535) return Unexpected(Errorf("invalid SDP: m-line {} has a bad port", line_no));
  m.port = *port;
  m.protocol = std::string(f[2]);
  for (size_t i = 3; i < f.size(); i++) {
    auto pt = ParseNumber<int>(f[i]);
    if (!pt || *pt < 0 || *pt > 127) continue;  // "webrtc-datachannel" and the like
    // Only the payload type is known here. The order of the m-line is kept, and ChooseCodec relies
    // on it to break ties.
    m.codecs.push_back(SDPCodec{.payload_type = static_cast<uint8_t>(*pt)});
  }
  return m;
}

// An a-line's value of the media it follows.
void AddAttribute(SDPMedia& media, std::string_view value) {
  const size_t colon = value.find(':');
  std::string key(value.substr(0, colon));
  std::string_view val = colon == std::string_view::npos ? std::string_view{} : value.substr(colon + 1);
  // Every attribute is kept as text, flags with an empty value, because HasAttribute looks here
  // for ones such as "bundle-only" that have no field.
  media.attributes.emplace_back(key, std::string(val));
  if (key == "mid") {
    media.mid = std::string(TrimSpace(val));
  } else if (key == "sendrecv" || key == "sendonly" || key == "recvonly" || key == "inactive") {
    media.direction = key;
  } else if (key == "rtpmap") {
    auto [pt, desc] = SplitPT(val);
    SDPCodec* c = FindCodec(media, pt);
    // A payload type that the m-line did not list has no entry to fill, so its mapping is dropped.
    if (c == nullptr) return;
    // encoding/clock[/channels]
    const size_t s1 = desc.find('/');
    c->encoding = std::string(desc.substr(0, s1));
    if (s1 != std::string_view::npos) {
      std::string_view rest = desc.substr(s1 + 1);
      const size_t s2 = rest.find('/');
      // For "opus/48000/2", rest is "48000/2": the clock rate becomes 48000 and channels 2. An
      // unreadable number becomes 0 and does not fail the parse.
      c->clock_rate = ParseNumber<int>(rest.substr(0, s2)).value_or(0);
      if (s2 != std::string_view::npos) c->channels = ParseNumber<int>(rest.substr(s2 + 1)).value_or(0);
    }
  } else if (key == "fmtp") {
    auto [pt, params] = SplitPT(val);
    if (SDPCodec* c = FindCodec(media, pt)) c->fmtp = std::string(params);
  } else if (key == "rtcp-fb") {
    auto [pt, fb] = SplitPT(val);
    if (pt == "*") {
      // The wildcard reaches every codec whatever the order of the a-lines, since the m-line has
      // already created all entries.
      for (auto& c : media.codecs) c.feedback.emplace_back(fb);
    } else if (SDPCodec* c = FindCodec(media, pt)) {
      c->feedback.emplace_back(fb);
    }
  }
}

// Static payload types need no rtpmap.
void NameStaticCodecs(SDPSession& session) {
  for (auto& m : session.media) {
    for (auto& c : m.codecs) {
      // A name given by an rtpmap wins over the static one, so this must run after all a-lines are
      // read.
      if (!c.encoding.empty()) continue;
      if (c.payload_type == 0)
        c = SDPCodec{.payload_type = 0,
                     .encoding = "PCMU",
                     .clock_rate = 8000,
                     .channels = 1,
                     .fmtp = c.fmtp,
                     .feedback = c.feedback};
      if (c.payload_type == 8)
        c = SDPCodec{.payload_type = 8,
                     .encoding = "PCMA",
                     .clock_rate = 8000,
                     .channels = 1,
                     .fmtp = c.fmtp,
                     .feedback = c.feedback};
    }
  }
}

}  // namespace

Result<SDPSession> ParseSDP(std::string_view text) {
  SDPSession session;
  bool first = true;
  SDPMedia* media = nullptr;
  size_t line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // Lines may end in CRLF or in a bare LF.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Blank lines count too, so the numbers in error messages match the text.
    line_no++;
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=') return Unexpected(Errorf("invalid SDP: line {} is not a field", line_no));
    const char type = line[0];
    std::string_view value = line.substr(2);
    if (first) {
      if (type != 'v' || value != "0") return Unexpected(Errorf("invalid SDP: it does not start with v=0"));
      first = false;
      continue;
    }
    if (type == 'm') {
      auto m = ParseMediaLine(value, line_no);
      if (!m) return Unexpected(m.error());
      session.media.push_back(std::move(*m));
      // Taken anew after each push_back, which may move the sections and leave the earlier pointer
      // dangling.
      media = &session.media.back();
    } else if (type == 'a' && media != nullptr) {
      AddAttribute(*media, value);
    }
  }
  if (first) return Unexpected(Errorf("invalid SDP: empty text"));
  NameStaticCodecs(session);
  return session;
}

// Returns a copy of the best match, or nullopt when the kind differs, the section is rejected or
// no codec fits. Encodings other than H.264 all rank 0, so the first one listed wins.
std::optional<SDPCodec> ChooseCodec(const SDPMedia& media, std::string_view mime) {
  const size_t slash = mime.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view kind = mime.substr(0, slash);
  const std::string_view encoding = mime.substr(slash + 1);
  // Port 0 rejects the m-line, unless it only waits to join the bundle.
  if (!EqualFold(media.kind, kind) || (media.port == 0 && !media.HasAttribute("bundle-only"))) return std::nullopt;
  const bool h264 = EqualFold(encoding, "H264");
  std::optional<SDPCodec> best;
  int best_rank = 1000;
  for (const auto& c : media.codecs) {
    if (!EqualFold(c.encoding, encoding)) continue;
    int rank = 0;
    if (h264) {
      // A missing packetization-mode counts as "0", so such an entry is passed over like an
      // explicit mode 0.
      if (c.FMTPValue("packetization-mode").value_or("0") != "1") continue;
      std::string plid = c.FMTPValue("profile-level-id").value_or("");
      // Hex digits may come in either case; "42E01F" must match as "42e01f" does.
      for (auto& ch : plid) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      if (plid == "42e01f") {
        rank = 0;
      } else if (plid.starts_with("42e0") || plid.starts_with("42c0")) {
        rank = 1;
      } else {
        rank = 2;
      }
    }
    // Lower is better, and the strict comparison keeps the earlier entry on a tie. If 96 has
    // profile 640032 (rank 2) and 97 has 42e01f (rank 0), both in mode 1, 96 is taken first and
    // then replaced by 97.
    if (rank < best_rank) {
      best = c;
      best_rank = rank;
    }
  }
  return best;
}

}  // namespace brisol::rtc
