/*
 * Translates sync records between the store's models and the wire types, and reads a sync answer
 * so that one bad record costs only itself. On the way out, SyncRequestToDto runs each list
 * through the mapping of its kind. On the way in, SyncAnswerFromJSON first takes the record lists
 * and id lists out of the parsed object and decodes them piece by piece, then decodes what remains
 * in one go. SyncDtoToResponse turns that remainder into the response, and the lists taken earlier
 * are moved in last. That order matters: a list still in the object would be decoded with the
 * remainder, where one bad record fails the whole answer.
 */
#include "clients/sync_mapping.h"

#include <exception>
#include <unordered_set>

#include <fmt/format.h>

#include "clients/core_api/records_json.h"
#include "clients/httpclient/json_reader.h"

namespace brisol::clients {
namespace {

using httpclient::Uuid;
using models::Timestamp;

// Empty text and text that is no UUID both give an absent id, so callers cannot tell the two
// apart.
std::optional<Uuid> ParseID(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return Uuid::Parse(text);
}

// Undoes ParseID: an absent id becomes empty text, which ParseID reads as absent again, so a
// missing link survives a trip both ways.
std::string IDText(const std::optional<Uuid>& id) { return id ? id->String() : std::string(); }

// Keeps "no list" and "empty list" apart: an absent list stays absent, while a list without
// entries gives a present, empty vector.
std::optional<std::vector<std::string>> IDTexts(const std::optional<std::vector<Uuid>>& ids) {
  if (!ids) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(ids->size());
  for (const Uuid& id : *ids) out.push_back(id.String());
  return out;
}

// The ids of `order` (split at ",", empty pieces and repeats dropped) that
// are among `ids`, then the other `ids` in their order, each once.
std::vector<std::string> OrderedIDs(const std::optional<std::string>& order, const std::vector<std::string>& ids) {
  // This Layout exists only to borrow ChannelOrderIDs, so the splitting of an order text is not
  // written a second time here.
  models::Layout pieces;
  pieces.ChannelOrder = order;
  const std::unordered_set<std::string> known(ids.begin(), ids.end());
  // Shared by both loops, so an id placed by the order is not added again from `ids`. With order
  // "b,x,b" and ids a, b, c, the first loop yields b (x is unknown, the second b is taken) and the
  // second adds a and c: b, a, c.
  std::unordered_set<std::string> taken;
  std::vector<std::string> out;
  for (const std::string& piece : pieces.ChannelOrderIDs()) {
    // The test for a known id comes first, so an unknown piece never enters `taken`;
    // insert().second is false for a repeat.
    if (known.contains(piece) && taken.insert(piece).second) out.push_back(piece);
  }
  for (const std::string& id : ids) {
    if (taken.insert(id).second) out.push_back(id);
  }
  return out;
}

// No ids give empty text, not an absent one; NormalizeChannelOrder therefore tests for an empty
// list before it calls this.
std::string JoinIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += ids[i];
  }
  return out;
}

std::optional<int32_t> ToWire(const std::optional<int>& v) {
  return v ? std::optional<int32_t>(static_cast<int32_t>(*v)) : std::nullopt;
}
std::optional<int> FromWire(const std::optional<int32_t>& v) { return v; }

// Only an absent value gives the unset time. A 0 that was sent is a real moment, the Unix epoch,
// and goes through FromUnixMilli.
Timestamp TimeFromWire(const std::optional<int64_t>& ms) { return ms ? Timestamp::FromUnixMilli(*ms) : Timestamp(); }

// "id", "createdAt", "modifiedAt" and "deleted" of every kind.
template <typename Dto>
void BaseToDto(const models::Base& base, Dto& dto) {
  dto.Id = ParseID(base.ID);
  dto.CreatedAt = base.CreatedAt.UnixMilli();
  // A record created at 5000 and never modified sends 5000 for both times; without the fallback
  // its modified time would go out as a date in the year 1.
  dto.ModifiedAt = base.ModifiedAt.IsZero() ? base.CreatedAt.UnixMilli() : base.ModifiedAt.UnixMilli();
  dto.Deleted = base.Deleted;
}

// Not an exact inverse of BaseToDto: an absent modified time stays unset here and is not filled
// from the created time. A record sent without a modified time therefore comes back, if echoed,
// with one equal to its created time.
template <typename Dto>
void DtoToBase(const Dto& dto, models::Base& base) {
  base.ID = IDText(dto.Id);
  base.CreatedAt = TimeFromWire(dto.CreatedAt);
  base.ModifiedAt = TimeFromWire(dto.ModifiedAt);
  base.Deleted = dto.Deleted.value_or(false);
}

// Out has to be named at the call because it appears only in the result; In and Fn are deduced.
// The order of the input is kept, one result for each item.
template <typename Out, typename In, typename Fn>
std::vector<Out> MapAll(const std::vector<In>& in, Fn fn) {
  std::vector<Out> out;
  out.reserve(in.size());
  for (const In& item : in) out.push_back(fn(item));
  return out;
}

// Chosen when the list itself is optional. An absent list and an empty one both give an empty
// vector, so code that needs the difference must look at the DTO.
template <typename Out, typename In, typename Fn>
std::vector<Out> MapAll(const std::optional<std::vector<In>>& in, Fn fn) {
  return in ? MapAll<Out>(*in, fn) : std::vector<Out>();
}

}  // namespace

// ---- devices ----

core_api::DeviceDtoV2 DeviceToDto(const models::Device& d) {
  core_api::DeviceDtoV2 dto;
  BaseToDto(d, dto);
  dto.Name = d.Name;
  dto.Url = d.URL;
  dto.DeviceType = d.DeviceType;
  dto.Scheme = d.Scheme;
  dto.Host = d.Host;
  // Width, height and port are the numbers that pass through ToWire and FromWire; an absent one
  // stays absent in both directions and never turns into 0.
  dto.Port = ToWire(d.Port);
  dto.Path = d.Path;
  dto.Model = d.Model;
  dto.Manufacturer = d.Manufacturer;
  dto.Firmware = d.Firmware;
  dto.HardwareId = d.HardwareID;
  dto.Urn = d.URN;
  dto.MacAddress = d.MAC;
  dto.SerialNumber = d.SerialNumber;
  dto.Username = d.Username;
  dto.Password = d.Password;
  dto.IsDemo = d.IsDemo;
  dto.Color = d.Color;
  dto.Icon = d.Icon;
  return dto;
}

models::Device DeviceDtoToModel(const core_api::DeviceDtoV2& dto) {
  models::Device d;
  DtoToBase(dto, d);
  // Name, URL and DeviceType are plain texts in the model, so an absent one becomes "" and is sent
  // as present, empty text the next time. The optional fields below are copied as they came and
  // keep the difference.
  d.Name = dto.Name.value_or("");
  d.URL = dto.Url.value_or("");
  d.DeviceType = dto.DeviceType.value_or("");
  d.Scheme = dto.Scheme;
  d.Host = dto.Host;
  d.Port = FromWire(dto.Port);
  d.Path = dto.Path;
  d.Model = dto.Model;
  d.Manufacturer = dto.Manufacturer;
  d.Firmware = dto.Firmware;
  d.HardwareID = dto.HardwareId;
  d.URN = dto.Urn;
  d.MAC = dto.MacAddress;
  d.SerialNumber = dto.SerialNumber;
  d.Username = dto.Username;
  d.Password = dto.Password;
  d.IsDemo = dto.IsDemo;
  d.Color = dto.Color;
  d.Icon = dto.Icon;
  return d;
}

// ---- channels ----

core_api::ChannelDtoV2 ChannelToDto(const models::Channel& c) {
  core_api::ChannelDtoV2 dto;
  BaseToDto(c, dto);
  dto.Name = c.Name;
  dto.SourceToken = c.SourceToken;
  // A channel whose device id is empty or no UUID is still sent, just without the link;
  // ChannelDtoToModel reads that back as an empty DeviceID.
  dto.DeviceId = ParseID(c.DeviceID);
  return dto;
}

models::Channel ChannelDtoToModel(const core_api::ChannelDtoV2& dto) {
  models::Channel c;
  DtoToBase(dto, c);
  c.Name = dto.Name.value_or("");
  c.SourceToken = dto.SourceToken;
  c.DeviceID = IDText(dto.DeviceId);
  return c;
}

// ---- profiles ----

core_api::ProfileDtoV2 ProfileToDto(const models::Profile& p) {
  core_api::ProfileDtoV2 dto;
  BaseToDto(p, dto);
  dto.Name = p.Name;
  dto.Url = p.URL;
  dto.Transport = p.Transport;
  dto.Token = p.Token;
  dto.SnapshotUrl = p.SnapshotURL;
  dto.Width = ToWire(p.Width);
  dto.Height = ToWire(p.Height);
  dto.ChannelId = ParseID(p.ChannelID);
  return dto;
}

models::Profile ProfileDtoToModel(const core_api::ProfileDtoV2& dto) {
  models::Profile p;
  DtoToBase(dto, p);
  p.Name = dto.Name.value_or("");
  p.URL = dto.Url.value_or("");
  p.Transport = dto.Transport.value_or("");
  p.Token = dto.Token;
  p.SnapshotURL = dto.SnapshotUrl;
  p.Width = FromWire(dto.Width);
  p.Height = FromWire(dto.Height);
  p.ChannelID = IDText(dto.ChannelId);
  return p;
}

// ---- layouts ----

std::vector<std::string> LayoutChannelIDs(const models::Layout& layout) {
  // A layout without a Channels list counts as one with no channels. The result is then empty
  // whatever ChannelOrder says, because OrderedIDs keeps only pieces found among these ids.
  std::vector<std::string> channel_ids;
  if (layout.Channels) {
    for (const auto& c : *layout.Channels) channel_ids.push_back(c.ID);
  }
  return OrderedIDs(layout.ChannelOrder, channel_ids);
}

std::optional<std::string> NormalizeChannelOrder(const std::optional<std::string>& order,
                                                 const std::vector<std::string>& ids) {
  // With order "c,zz,a" and ids a, b, c this gives "c,a,b": zz names no channel and b, missing
  // from the order, goes to the end. Without ids nothing can be taken, and the result is absent
  // rather than empty text.
  std::vector<std::string> ordered = OrderedIDs(order, ids);
  if (ordered.empty()) return std::nullopt;
  return JoinIDs(ordered);
}

core_api::LayoutDtoV2 LayoutToDto(const models::Layout& l) {
  core_api::LayoutDtoV2 dto;
  BaseToDto(l, dto);
  dto.Name = l.Name;
  dto.Color = l.Color;
  dto.Icon = l.Icon;
  dto.Role = l.Role;
  dto.IsDemo = l.IsDemo;
  dto.PreferHDStream = l.PreferHDStream;
  // The two lists grow together, so the order built below names exactly the ids that are sent. The
  // texts come from the parsed UUID and not from the stored id, which gives both the same
  // spelling.
  std::vector<Uuid> ids;
  std::vector<std::string> id_texts;
  for (const std::string& id : LayoutChannelIDs(l)) {
    if (auto parsed = ParseID(id)) {
      ids.push_back(*parsed);
      id_texts.push_back(parsed->String());
    }
  }
  // Set even when no id was left, because the two cases differ on reading: LayoutDtoToModel takes
  // an empty list as "no channels" and an absent one as "links unchanged".
  dto.ChannelIds = std::move(ids);
  // A stored order goes out word for word, including pieces that name none of the channels. Only a
  // layout without an order gets one made from its ids: channels a and b send "a,b".
  dto.ChannelOrder = l.ChannelOrder ? *l.ChannelOrder : JoinIDs(id_texts);
  return dto;
}

models::Layout LayoutDtoToModel(const core_api::LayoutDtoV2& dto) {
  models::Layout l;
  DtoToBase(dto, l);
  l.Name = dto.Name.value_or("");
  l.Color = dto.Color;
  l.Icon = dto.Icon;
  l.Role = dto.Role;
  l.IsDemo = dto.IsDemo.value_or(false);
  l.PreferHDStream = dto.PreferHDStream.value_or(false);
  if (dto.ChannelIds) {
    // The dereference holds because IDTexts returns an absent value only for an absent list, which
    // the test above has excluded.
    std::vector<std::string> ids = *IDTexts(dto.ChannelIds);
    std::vector<models::Channel> channels;
    channels.reserve(ids.size());
    for (const std::string& id : ids) {
      // Only ID is filled and the other fields keep their defaults, so these entries serve as
      // links to channels and must not be taken for full channel records.
      models::Channel c;
      c.ID = id;
      channels.push_back(std::move(c));
    }
    l.Channels = std::move(channels);
    // Cleaned against the ids of this same answer, so the stored order names each linked channel
    // once and nothing else. An empty list leaves the order absent.
    l.ChannelOrder = NormalizeChannelOrder(dto.ChannelOrder, ids);
  } else {
    // No list: the links stay as they are and the order as it came.
    l.ChannelOrder = dto.ChannelOrder;
  }
  return l;
}

// ---- hubs ----

core_api::HubDtoV2 HubToDto(const models::Hub& h) {
  core_api::HubDtoV2 dto;
  BaseToDto(h, dto);
  dto.Name = h.Name;
  dto.HubChannelOrder = h.HubChannelOrder;
  dto.Role = h.Role;
  return dto;
}

models::Hub HubDtoToModel(const core_api::HubDtoV2& dto) {
  models::Hub h;
  DtoToBase(dto, h);
  h.Name = dto.Name.value_or("");
  // Unlike a layout's order, this text is passed on unchecked in both directions: pieces are
  // neither compared with known channels nor added.
  h.HubChannelOrder = dto.HubChannelOrder.value_or("");
  h.Role = dto.Role.value_or("");
  return h;
}

// ---- hub channels ----

core_api::HubChannelDtoV2 HubChannelToDto(const models::HubChannel& hc) {
  core_api::HubChannelDtoV2 dto;
  BaseToDto(hc, dto);
  dto.Name = hc.Name;
  dto.HubId = ParseID(hc.HubID);
  dto.ChannelId = ParseID(hc.ChannelID);
  dto.AllowRemoteAccess = hc.AllowRemoteAccess;
  dto.IsDeviceRecordingEnabled = hc.IsDeviceRecordingEnabled;
  dto.IsMotionDetectionEnabled = hc.IsMotionDetectionEnabled;
  dto.IsEventAnalysisNotificationEnabled = hc.IsEventAnalysisNotificationEnabled;
  dto.IsMotionDetectionNotificationEnabled = hc.IsMotionDetectionNotificationEnabled;
  // The wire has a list of workflows and the model a single one. An empty id or one that is no
  // UUID leaves the list absent instead of sending an empty one.
  if (auto workflow = ParseID(hc.ExternalWorkflowId)) dto.ExternalWorkflowIds = std::vector<Uuid>{*workflow};
  return dto;
}

models::HubChannel HubChannelDtoToModel(const core_api::HubChannelDtoV2& dto) {
  models::HubChannel hc;
  DtoToBase(dto, hc);
  hc.Name = dto.Name.value_or("");
  hc.HubID = IDText(dto.HubId);
  hc.ChannelID = IDText(dto.ChannelId);
  hc.AllowRemoteAccess = dto.AllowRemoteAccess.value_or(false);
  hc.IsDeviceRecordingEnabled = dto.IsDeviceRecordingEnabled.value_or(false);
  hc.IsMotionDetectionEnabled = dto.IsMotionDetectionEnabled.value_or(false);
  hc.IsEventAnalysisNotificationEnabled = dto.IsEventAnalysisNotificationEnabled.value_or(false);
  hc.IsMotionDetectionNotificationEnabled = dto.IsMotionDetectionNotificationEnabled.value_or(false);
  // front() on an empty vector is undefined, hence the second test. Only the first entry is kept:
  // a list of w1 and w2 reads as w1.
  if (dto.ExternalWorkflowIds && !dto.ExternalWorkflowIds->empty()) {
    hc.ExternalWorkflowId = dto.ExternalWorkflowIds->front().String();
  }
  // Local settings, never synchronised: the sync round keeps the stored ones.
  hc.SnapshotAnalysisEnabled = false;
  hc.SnapshotIntervalSeconds = 0;
  return hc;
}

// ---- hub profiles ----

core_api::HubProfileDtoV2 HubProfileToDto(const models::HubProfile& hp) {
  core_api::HubProfileDtoV2 dto;
  BaseToDto(hp, dto);
  dto.Name = hp.Name;
  dto.HubChannelId = ParseID(hp.HubChannelID);
  dto.ProfileId = ParseID(hp.ProfileID);
  dto.WebRtcUrl = hp.WebRtcUrl;
  dto.RtspUrl = hp.RtspUrl;
  dto.HlsUrl = hp.HlsUrl;
  return dto;
}

models::HubProfile HubProfileDtoToModel(const core_api::HubProfileDtoV2& dto) {
  models::HubProfile hp;
  DtoToBase(dto, hp);
  hp.Name = dto.Name.value_or("");
  hp.HubChannelID = IDText(dto.HubChannelId);
  hp.ProfileID = IDText(dto.ProfileId);
  hp.WebRtcUrl = dto.WebRtcUrl;
  hp.RtspUrl = dto.RtspUrl;
  hp.HlsUrl = dto.HlsUrl;
  return hp;
}

// ---- the exchange ----

core_api::SyncRequestModelV2 SyncRequestToDto(const SyncRequest& r) {
  // The lists go through the same per-kind functions that can be called alone, so a rule changed
  // in one of them changes the exchange too. An empty list is sent as a present, empty list.
  core_api::SyncRequestModelV2 dto;
  dto.Devices = MapAll<core_api::DeviceDtoV2>(r.Devices, DeviceToDto);
  dto.Channels = MapAll<core_api::ChannelDtoV2>(r.Channels, ChannelToDto);
  dto.Profiles = MapAll<core_api::ProfileDtoV2>(r.Profiles, ProfileToDto);
  dto.Layouts = MapAll<core_api::LayoutDtoV2>(r.Layouts, LayoutToDto);
  dto.Hubs = MapAll<core_api::HubDtoV2>(r.Hubs, HubToDto);
  dto.HubChannels = MapAll<core_api::HubChannelDtoV2>(r.HubChannels, HubChannelToDto);
  dto.HubProfiles = MapAll<core_api::HubProfileDtoV2>(r.HubProfiles, HubProfileToDto);
  dto.Timestamp = r.Timestamp;
  return dto;
}

SyncResponse SyncDtoToResponse(const core_api::SyncDtoV2& dto) {
  SyncResponse r;
  r.Timestamp = dto.Timestamp.value_or(0);
  r.Devices = MapAll<models::Device>(dto.Devices, DeviceDtoToModel);
  r.Channels = MapAll<models::Channel>(dto.Channels, ChannelDtoToModel);
  r.Profiles = MapAll<models::Profile>(dto.Profiles, ProfileDtoToModel);
  r.Layouts = MapAll<models::Layout>(dto.Layouts, LayoutDtoToModel);
  r.Hubs = MapAll<models::Hub>(dto.Hubs, HubDtoToModel);
  r.HubChannels = MapAll<models::HubChannel>(dto.HubChannels, HubChannelDtoToModel);
  r.HubProfiles = MapAll<models::HubProfile>(dto.HubProfiles, HubProfileDtoToModel);
  // The id lists keep "not sent" apart from "sent empty", which the record lists above do not: an
  // absent list of devices is an empty vector, but absent DeviceIds stay absent.
  r.DeviceIds = IDTexts(dto.DeviceIds);
  r.ChannelIds = IDTexts(dto.ChannelIds);
  r.ProfileIds = IDTexts(dto.ProfileIds);
  r.LayoutIds = IDTexts(dto.LayoutIds);
  r.HubIds = IDTexts(dto.HubIds);
  r.HubChannelIds = IDTexts(dto.HubChannelIds);
  r.HubProfileIds = IDTexts(dto.HubProfileIds);
  if (dto.Errors) {
    for (const auto& e : *dto.Errors) {
      // An error is kept even when parts of it are missing: code 0 and empty text stand in for
      // them, so the number of errors matches what was sent.
      r.Errors.push_back({.Code = e.ErrorCode.value_or(0),
                          .Message = e.ErrorMessage.value_or(""),
                          .AdditionalInfo = e.AdditionalInfo});
    }
  }
  return r;
}

namespace {

// An unreadable record's id as the answer sent it, for a log line: a text
// cut to a readable length, anything else as its JSON.
std::string SentID(const httpclient::Json& record) {
  constexpr size_t kShown = 64;
  if (!record.is_object()) return {};
  auto id = record.find("id");
  if (id == record.end() || id->is_null()) return {};
  // Quotes appear only for values that are not text, since text is taken as it is: "abc" gives abc
  // and the number 42 gives 42. A missing or null id has already returned empty text.
  std::string text = id->is_string() ? id->get<std::string>() : id->dump();
  // A text of 70 bytes becomes its first 64 and "...", 67 in all; one of exactly 64 is left whole.
  // Dumped JSON is cut in the same way.
  if (text.size() > kShown) text = text.substr(0, kShown) + "...";
  return text;
}

// Takes the list `key` out of `answer` and reads it record by record into
// `out`; a record that cannot be read is named in `unread`.
template <typename Dto, typename Model>
void TakeRecords(httpclient::Json& answer, std::string_view key, std::string_view kind, Model (*to_model)(const Dto&),
                 std::vector<Model>& out, std::vector<UnreadRecord>& unread) {
  auto it = answer.find(key);
  if (it == answer.end()) return;
  // Moved out before the erase, which destroys the element and invalidates `it`. The key has to
  // go, or the later decoding of the whole answer would meet the same records again.
  const httpclient::Json list = std::move(*it);
  answer.erase(it);
  // A null list is treated like a missing one: no records and no complaint.
  if (list.is_null()) return;
  if (!list.is_array()) {
    // The whole list counts as one unread entry without an ID, as there is no single record to
    // name.
    unread.push_back({.Kind = std::string(kind), .Why = fmt::format("{} is not a list", key)});
    return;
  }
  for (const httpclient::Json& record : list) {
    // A new DTO and a new state for each record, so that neither fields nor a failure of one
    // record can leak into the next. Of three devices with a bad second one, two reach `out` in
    // their order and one reaches `unread`.
    Dto dto;
    httpclient::DecodeState state;
    state.lenient_extras = true;
    bool read = false;
    try {
      read = record.is_object() ? ReadValue(record, dto, state) : state.Mismatch(record, "an object");
    } catch (const std::exception& e) {
      // An exception during decoding becomes this record's failure and the loop goes on. `read` is
      // still false then, because the assignment did not complete.
      state.FailAs(e.what());
    }
    if (read) {
      out.push_back(to_model(dto));
    } else {
      // The reason comes from the decoding state when it recorded one; the fixed text covers a
      // refusal without a recorded failure.
      unread.push_back({.Kind = std::string(kind),
                        .ID = SentID(record),
                        .Why = state.Failure() ? state.Failure()->Message() : "cannot be read"});
    }
  }
}

// Takes the id list `key` out of `answer`: its UUIDs (an id that is none
// names no record here); none when the answer left it out or sent no list.
std::optional<std::vector<std::string>> TakeIDs(httpclient::Json& answer, std::string_view key) {
  auto it = answer.find(key);
  if (it == answer.end()) return std::nullopt;
  const httpclient::Json list = std::move(*it);
  answer.erase(it);
  // Null or any other value that is no list counts as not sent. An empty list passes and gives a
  // present, empty result, so the two stay distinct for the caller.
  if (!list.is_array()) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(list.size());
  for (const httpclient::Json& id : list) {
    // Entries that are not text are skipped before get<std::string>(), which throws on any other
    // JSON type. The ids are returned as Uuid::String spells them, the same form the record
    // mappings use, so they can be compared as text.
    if (!id.is_string()) continue;
    if (auto uuid = Uuid::Parse(id.get<std::string>())) ids.push_back(uuid->String());
  }
  return ids;
}

}  // namespace

Result<SyncResponse> SyncAnswerFromJSON(std::string_view text) {
  httpclient::Json answer;
  if (auto st = httpclient::ParseJsonText(text, answer); !st) return Unexpected(Wrap(st.error(), "decode sync answer"));
  // The JSON literal null gets its own message; other values that are no object, such as a list,
  // fail in the next check. Both must come before TakeRecords, which looks up and erases keys.
  if (answer.is_null()) return Unexpected(Error("sync response missing body"));
  if (!answer.is_object()) return Unexpected(Error("decode sync answer: the answer is not a JSON object"));
  // One list collects the failures of all kinds, in the order of the calls below; the Kind text in
  // each entry tells them apart.
  std::vector<UnreadRecord> unread;
  std::vector<models::Device> devices;
  std::vector<models::Channel> channels;
  std::vector<models::Profile> profiles;
  std::vector<models::Layout> layouts;
  std::vector<models::Hub> hubs;
  std::vector<models::HubChannel> hub_channels;
  std::vector<models::HubProfile> hub_profiles;
  // The DTO and model types are deduced from the mapping function, which must therefore fit the
  // vector passed after it. A new kind of record needs a call here as well as a move into the
  // response at the end.
  TakeRecords(answer, "devices", "device", DeviceDtoToModel, devices, unread);
  TakeRecords(answer, "channels", "channel", ChannelDtoToModel, channels, unread);
  TakeRecords(answer, "profiles", "profile", ProfileDtoToModel, profiles, unread);
  TakeRecords(answer, "layouts", "layout", LayoutDtoToModel, layouts, unread);
  TakeRecords(answer, "hubs", "hub", HubDtoToModel, hubs, unread);
  TakeRecords(answer, "hubChannels", "hub channel", HubChannelDtoToModel, hub_channels, unread);
  TakeRecords(answer, "hubProfiles", "hub profile", HubProfileDtoToModel, hub_profiles, unread);
  auto device_ids = TakeIDs(answer, "deviceIds");
  auto channel_ids = TakeIDs(answer, "channelIds");
  auto profile_ids = TakeIDs(answer, "profileIds");
  auto layout_ids = TakeIDs(answer, "layoutIds");
  auto hub_ids = TakeIDs(answer, "hubIds");
  auto hub_channel_ids = TakeIDs(answer, "hubChannelIds");
  auto hub_profile_ids = TakeIDs(answer, "hubProfileIds");

  // The taken keys are gone from `answer`, so this decoding is left with members such as the
  // timestamp and the errors. A failure here, unlike a bad record, rejects the whole answer along
  // with the records already read.
  core_api::SyncDtoV2 rest;
  httpclient::DecodeState state;
  state.lenient_extras = true;
  bool read = false;
  try {
    read = ReadValue(answer, rest, state);
  } catch (const std::exception& e) {
    state.FailAs(e.what());
  }
  if (!read) {
    return Unexpected(Wrap(state.Failure() ? *state.Failure() : Error("invalid JSON value"), "decode sync answer"));
  }
  SyncResponse r = SyncDtoToResponse(rest);
  // SyncDtoToResponse found no lists in `rest` and left these fields empty or absent; the lists
  // read one by one above now replace them.
  r.Devices = std::move(devices);
  r.Channels = std::move(channels);
  r.Profiles = std::move(profiles);
  r.Layouts = std::move(layouts);
  r.Hubs = std::move(hubs);
  r.HubChannels = std::move(hub_channels);
  r.HubProfiles = std::move(hub_profiles);
  r.DeviceIds = std::move(device_ids);
  r.ChannelIds = std::move(channel_ids);
  r.ProfileIds = std::move(profile_ids);
  r.LayoutIds = std::move(layout_ids);
  r.HubIds = std::move(hub_ids);
  r.HubChannelIds = std::move(hub_channel_ids);
  r.HubProfileIds = std::move(hub_profile_ids);
  r.Unreadable = std::move(unread);
  return r;
}

}  // namespace brisol::clients
