// The JSON hub protocol spoken on the cloud's sockets: every record is one
// JSON object ended by the byte 0x1E; the client opens with a handshake
// record; "type" numbers the kind of record (1 invocation, 3 completion,
// 6 ping, 7 close).
//
//   conn->WriteText(ws::EncodeHandshake(), 10s);
//   auto records = ws::DecodeRecords(message, "command record");
//   for (const auto& r : *records) if (r.type == ws::kInvocation) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace brisol::ws {

inline constexpr char kRecordSeparator = '\x1e';

// Record types.
inline constexpr int kInvocation = 1;
inline constexpr int kCompletion = 3;
inline constexpr int kPing = 6;
inline constexpr int kClose = 7;

// One received record. Absent members stay empty or zero; the arguments
// stay undecoded (each argument's JSON text).
struct HubRecord {
  int type = 0;
  std::string target;
  std::string invocationId;
  std::vector<std::string> arguments;
  std::string error;
};

// {"protocol":"json","version":1} and the separator.
std::string EncodeHandshake();
// {"type":6} and the separator.
std::string EncodePing();

// The records of one WebSocket message in order; blank pieces between
// separators are skipped, so a message ending in one or more separators is
// one record. A record that does not decode (or is not an object) fails the
// whole message with "unmarshal <what> (N bytes): <decoder's complaint>";
// the record's text is never quoted, it may hold credentials.
Result<std::vector<HubRecord>> DecodeRecords(std::string_view message, std::string_view what);

// A JSON decoder's error text without the input it quotes.
std::string DecoderError(std::string_view what);

}  // namespace brisol::ws
