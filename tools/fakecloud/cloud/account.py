"""The account's synchronised records (devices, channels, profiles, layouts,
hubs, hub channels, hub profiles) with a change counter, and the sync
exchange: pushed records are applied, the answer carries every record
changed after the client's timestamp and the complete id list of each kind."""
from . import util

KINDS = ["devices", "channels", "profiles", "layouts", "hubs", "hubChannels", "hubProfiles"]
ID_LISTS = {k: k[:-1] + "Ids" for k in KINDS}
# Members that hold ids; a value that is not a UUID fails the whole request,
# as a typed server's model binding would.
ID_MEMBERS = ["id", "deviceId", "channelId", "hubId", "hubChannelId", "profileId"]
ID_LIST_MEMBERS = ["channelIds", "deviceIds", "externalWorkflowIds"]
SYNC_SCRIPT_KEYS = {"omitIdLists", "rejectIds", "errors", "extraRecords", "times"}


class Account:
    def __init__(self):
        self.records = {k: {} for k in KINDS}  # kind -> id -> (stamp, record)
        self.stamp = util.now_ms()
        self.sync_scripts = []

    def next_stamp(self):
        # Unix milliseconds that never repeat nor go back.
        self.stamp = max(self.stamp + 1, util.now_ms())
        return self.stamp

    def put(self, kind, record):
        check_kind(kind)
        if not isinstance(record, dict):
            raise ValueError("a record is a JSON object")
        bad = bad_ids(record)
        if bad:
            raise ValueError(bad)
        if "id" not in record:
            raise ValueError("a record needs an id")
        self.records[kind][record["id"].lower()] = (self.next_stamp(), dict(record))
        return record["id"]

    def delete(self, kind, record_id, tombstone=False):
        """Deletes a record cloud-side: it leaves the id lists; with
        `tombstone` it is also sent once more, marked deleted."""
        check_kind(kind)
        key = (record_id or "").lower()
        if key not in self.records[kind]:
            return False
        if tombstone:
            _, record = self.records[kind][key]
            record = dict(record, deleted=True, modifiedAt=util.now_ms())
            self.records[kind][key] = (self.next_stamp(), record)
        else:
            del self.records[kind][key]
        return True

    def get(self, kind, record_id):
        entry = self.records[kind].get((record_id or "").lower())
        return entry[1] if entry else None

    def snapshot(self):
        out = {k: [r for _, r in self.records[k].values()] for k in KINDS}
        out["timestamp"] = self.stamp
        return out

    def state(self):
        return {"records": {k: list(self.records[k].values()) for k in KINDS}, "stamp": self.stamp}

    def load(self, state):
        for kind in KINDS:
            self.records[kind] = {record["id"].lower(): (stamp, record)
                                  for stamp, record in state.get("records", {}).get(kind, [])}
        self.stamp = max(self.stamp, int(state.get("stamp", 0)))

    def add_sync_script(self, script):
        unknown = set(script) - SYNC_SCRIPT_KEYS
        if unknown:
            raise ValueError(f"unknown sync script keys: {sorted(unknown)}")
        for name in script.get("omitIdLists", []):
            if name not in ID_LISTS.values():
                raise ValueError(f"unknown id list {name!r}")
        for kind, records in script.get("extraRecords", {}).items():
            check_kind(kind)
            if not isinstance(records, list):
                raise ValueError(f"extraRecords[{kind!r}] is not a list")
        times = script.get("times", 1)
        self.sync_scripts.append({"script": script, "left": None if times == 0 else int(times)})

    def take_sync_script(self):
        if not self.sync_scripts:
            return {}
        entry = self.sync_scripts[0]
        if entry["left"] is not None:
            entry["left"] -= 1
            if entry["left"] <= 0:
                self.sync_scripts.pop(0)
        return entry["script"]

    def sync(self, body, user):
        """One exchange; returns the answer (a JSON value) or raises a 400."""
        if not isinstance(body, dict):
            raise util.HttpError(util.problem(400, "One or more validation errors occurred.",
                                              errors={"$": ["The body is not a JSON object."]}))
        since = body.get("timestamp") or 0
        if not isinstance(since, int):
            raise util.HttpError(util.problem(400, "One or more validation errors occurred.",
                                              errors={"timestamp": ["Not an integer."]}))
        invalid = {}
        for kind in KINDS:
            items = body.get(kind)
            if items is None:
                continue
            if not isinstance(items, list):
                invalid[kind] = ["Not a list."]
                continue
            for i, record in enumerate(items):
                problem_text = "Not an object." if not isinstance(record, dict) else bad_ids(record)
                if problem_text:
                    invalid[f"{kind}[{i}]"] = [problem_text]
        if invalid:
            raise util.HttpError(util.problem(400, "One or more validation errors occurred.", errors=invalid))

        script = self.take_sync_script()
        reject = {i.lower() for i in script.get("rejectIds", [])}
        errors = list(script.get("errors", []))
        for kind in KINDS:
            for record in body.get(kind) or []:
                record_id = record.get("id")
                if not record_id:
                    errors.append({"additionalInfo": {"kind": kind}, "errorCode": 400,
                                   "errorMessage": f"{kind[:-1]} without an id"})
                elif record_id.lower() in reject:
                    errors.append({"additionalInfo": {"id": record_id, "kind": kind}, "errorCode": 409,
                                   "errorMessage": f"{kind[:-1]} {record_id} was rejected"})
                else:
                    self.records[kind][record_id.lower()] = (self.next_stamp(), dict(record))

        answer = {}
        for kind in KINDS:
            answer[kind] = [r for stamp, r in self.records[kind].values() if stamp > since]
            answer[ID_LISTS[kind]] = [r["id"] for _, r in self.records[kind].values() if not r.get("deleted")]
        # A misbehaving cloud: records sent as they are, whatever they hold,
        # their ids listed as they are too.
        for kind, records in script.get("extraRecords", {}).items():
            answer[kind] = answer[kind] + records
            answer[ID_LISTS[kind]] = answer[ID_LISTS[kind]] + [
                r["id"] for r in records if isinstance(r, dict) and isinstance(r.get("id"), str)]
        for name in script.get("omitIdLists", []):
            answer.pop(name, None)
        answer["errors"] = errors or None
        answer["resourceUserIds"] = []
        answer["resourceUsers"] = []
        answer["timestamp"] = self.stamp
        answer["user"] = {"address": None, "city": None, "country": None, "createdAt": user["createdAt"],
                          "email": user["email"], "id": user["id"], "modifiedAt": user["createdAt"],
                          "name": user["name"], "phoneNumber": None, "pictureUrl": None}
        return answer

    def add_hub(self, name, cameras=1, width=1920, height=1080, hub_id=None):
        """Another hub of the account with `cameras` cameras, each a device,
        channel, profile, hub channel and hub profile."""
        hub_id = hub_id or util.new_id()
        now = util.now_ms()
        common = {"createdAt": now, "modifiedAt": now, "deleted": False}
        out = {"hubId": hub_id, "deviceIds": [], "channelIds": [], "profileIds": [], "hubChannelIds": [],
               "hubProfileIds": []}
        hub_channel_ids = []
        for n in range(1, cameras + 1):
            device, channel, profile, hub_channel, hub_profile = (util.new_id() for _ in range(5))
            self.put("devices", dict(common, id=device, name=f"{name} camera {n}", deviceType="camera",
                                     url=f"rtsp://192.0.2.{n}:554/stream", scheme="rtsp", host=f"192.0.2.{n}",
                                     port=554, path="/stream"))
            self.put("channels", dict(common, id=channel, name=f"{name} camera {n}", deviceId=device))
            self.put("profiles", dict(common, id=profile, name="main", channelId=channel, width=width,
                                      height=height, url=f"rtsp://192.0.2.{n}:554/stream", transport="tcp"))
            self.put("hubChannels", dict(common, id=hub_channel, name=f"{name} camera {n}", hubId=hub_id,
                                         channelId=channel, allowRemoteAccess=True, isDeviceRecordingEnabled=False,
                                         isMotionDetectionEnabled=False,
                                         isEventAnalysisNotificationEnabled=False,
                                         isMotionDetectionNotificationEnabled=False))
            self.put("hubProfiles", dict(common, id=hub_profile, name="main", hubChannelId=hub_channel,
                                         profileId=profile, rtspUrl=None, hlsUrl=None, webRtcUrl=None))
            for key, value in (("deviceIds", device), ("channelIds", channel), ("profileIds", profile),
                               ("hubChannelIds", hub_channel), ("hubProfileIds", hub_profile)):
                out[key].append(value)
            hub_channel_ids.append(hub_channel)
        self.put("hubs", dict(common, id=hub_id, name=name, hubChannelOrder=",".join(hub_channel_ids), role="owner"))
        return out


def check_kind(kind):
    if kind not in KINDS:
        raise ValueError(f"unknown kind {kind!r}; one of {', '.join(KINDS)}")


def bad_ids(record):
    for member in ID_MEMBERS:
        value = record.get(member)
        if value is not None and not util.is_uuid(value):
            return f"{member} is not a UUID"
    for member in ID_LIST_MEMBERS:
        values = record.get(member)
        if values is not None and (not isinstance(values, list) or not all(util.is_uuid(v) for v in values)):
            return f"{member} is not a list of UUIDs"
    return None
