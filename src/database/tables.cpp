/*
 * Declares the database tables and ties their columns to record members, with one accessor per
 * record type. Each accessor hands a builder lambda to Declare, which runs it on the first call
 * and returns the same const Table from then on. The order of the Col calls is the column order
 * that SelectList writes and ReadRow expects, so the two stay in step only while both come from
 * the same Table. AllSchemas gathers the schemas and adds two join tables and the revision
 * counter, which have no Table of their own.
 */
#include "database/tables.h"

#include "database/store.h"

namespace brisol::database {

using namespace models;

namespace {

// A table built once, on first use.
template <typename T, typename F>
const Table<T>& Declare(F build) {
  // Each builder lambda has its own type F, so each accessor gets its own static here. The
  // language runs the initialization once even when threads race to the first call. A builder must
  // not call its own accessor, since entering the initialization again is undefined behavior.
  static const Table<T> table = build();
  return table;
}

// Links two tables by id. The primary key spans both columns, so a pair can be stored once while
// either id may repeat: one device with two hubs takes two rows. Both column names are needed
// twice, for the column and for the key, so they are copied, while the other strings are moved.
TableSchema JoinTable(std::string name, const std::string& first, std::string first_table, const std::string& second,
                      std::string second_table) {
  TableSchema s;
  s.name = std::move(name);
  s.columns.push_back({first, "uuid", "", std::move(first_table)});
  s.columns.push_back({second, "uuid", "", std::move(second_table)});
  s.primary_key = {first, second};
  return s;
}

// One row (id 1) holding the number of the latest local record write.
TableSchema RevisionCounterSchema() {
  // Built by hand without Col, so the types are spelled out instead of following from a member.
  // The default of value is SQL text like any other default_sql: a row inserted with only its id
  // starts at 0.
  TableSchema s;
  s.name = std::string(kRevisionCounterTable);
  s.columns.push_back({"id", "integer"});
  s.columns.push_back({"value", "integer", "0"});
  s.primary_key = {"id"};
  return s;
}

}  // namespace

// Uses the plain base columns, so there is no revision column and HasRevision() is false for
// users.
const Table<User>& UserTable() {
  return Declare<User>([] {
    Table<User> t("users");
    AddBaseColumns(t);
    t.Col("email", &User::Email);
    t.Col("password", &User::Password);
    t.Col("name", &User::Name);
    t.Col("first_name", &User::FirstName);
    t.Col("last_name", &User::LastName);
    t.Col("profile_image", &User::ProfileImage);
    t.Col("country", &User::Country);
    t.Col("city", &User::City);
    t.Col("address", &User::Address);
    t.Col("phone_number", &User::PhoneNumber);
    // A member pointer cannot reach into the embedded Storage, so these columns use ColWith. The
    // generic lambda serves both the const record when reading a member and the mutable one when
    // filling it. The "-> auto&" matters: without it the lambda would return a copy, and FromValue
    // would have no member to write to.
    t.ColWith("storage_used_mb", [](auto& u) -> auto& { return u.Storage.UsedMB; });
    t.ColWith("storage_limit_mb", [](auto& u) -> auto& { return u.Storage.LimitMB; });
    t.ColWith("storage_available_mb", [](auto& u) -> auto& { return u.Storage.AvailableMB; });
    return t;
  });
}

// The synced base columns come first: the five of Base take indexes 0 to 4 and revision takes 5,
// which is what RevisionIndex() returns. The device's own columns start at 6.
const Table<Device>& DeviceTable() {
  return Declare<Device>([] {
    Table<Device> t("devices");
    AddSyncedBaseColumns(t);
    t.Col("name", &Device::Name);
    t.Col("url", &Device::URL);
    t.Col("scheme", &Device::Scheme);
    t.Col("host", &Device::Host);
    t.Col("port", &Device::Port);
    t.Col("path", &Device::Path);
    t.Col("model", &Device::Model);
    t.Col("manufacturer", &Device::Manufacturer);
    t.Col("firmware", &Device::Firmware);
    t.Col("hardware_id", &Device::HardwareID);
    t.Col("urn", &Device::URN);
    t.Col("mac", &Device::MAC);
    t.Col("serial_number", &Device::SerialNumber);
    t.Col("username", &Device::Username);
    // WriteValue seals this text and ReadRow opens it, both passing "devices.password" to the
    // cipher. Renaming the table or the column changes that string for values already stored. A
    // NULL skips the cipher both ways.
    t.Col("password", &Device::Password, {.encrypted = true});
    t.Col("device_type", &Device::DeviceType);
    // A default serves the schema and, if the member is optional, also gives Col a fill_default
    // that replaces an absent value before an insert.
    t.Col("is_demo", &Device::IsDemo, {.default_sql = "false"});
    t.Col("color", &Device::Color);
    t.Col("icon", &Device::Icon);
    t.Col("user_address", &Device::UserAddress);
    t.Col("claimed_address", &Device::ClaimedAddress);
    t.Col("unreached_address", &Device::UnreachedAddress);
    return t;
  });
}

// The pairs of layouts and channels are rows of a join table added in AllSchemas, so no column
// here declares a reference to channels.
const Table<Layout>& LayoutTable() {
  return Declare<Layout>([] {
    Table<Layout> t("layouts");
    AddSyncedBaseColumns(t);
    t.Col("name", &Layout::Name);
    t.Col("channel_order", &Layout::ChannelOrder);
    // Unlike the column of the same name in devices, this one has no default, so no fill_default
    // is set for it.
    t.Col("is_demo", &Layout::IsDemo);
    t.Col("color", &Layout::Color);
    t.Col("icon", &Layout::Icon);
    t.Col("role", &Layout::Role);
    t.Col("resource_users", &Layout::ResourceUsers);
    t.Col("prefer_hd_stream", &Layout::PreferHDStream);
    return t;
  });
}

const Table<Channel>& ChannelTable() {
  return Declare<Channel>([] {
    Table<Channel> t("channels");
    AddSyncedBaseColumns(t);
    t.Col("name", &Channel::Name);
    t.Col("source_token", &Channel::SourceToken);
    // The reference names only the table; the column it points to is that table's id. The index
    // option adds "idx_channels_device_id", built from the table and column names.
    t.Col("device_id", &Channel::DeviceID, {.index = true, .references = "devices"});
    // Declared without a reference. Profiles already refer to channels through channel_id, so a
    // reference here would make the two tables depend on each other.
    t.Col("default_profile_id", &Channel::DefaultProfileID);
    return t;
  });
}

const Table<Profile>& ProfileTable() {
  return Declare<Profile>([] {
    Table<Profile> t("profiles");
    AddSyncedBaseColumns(t);
    t.Col("name", &Profile::Name);
    t.Col("url", &Profile::URL);
    t.Col("token", &Profile::Token);
    t.Col("snapshot_url", &Profile::SnapshotURL);
    t.Col("width", &Profile::Width);
    t.Col("height", &Profile::Height);
    // The owning side of the link: many profiles can carry the same channel_id, as the index is
    // not unique.
    t.Col("channel_id", &Profile::ChannelID, {.index = true, .references = "channels"});
    t.Col("transport", &Profile::Transport);
    return t;
  });
}

// Each token column is sealed with its own string, such as "auths.access_token" or
// "auths.refresh_token". A sealed value copied into another column would be opened with a
// different string from the one it was sealed with.
const Table<Auth>& AuthTable() {
  return Declare<Auth>([] {
    Table<Auth> t("auths");
    AddBaseColumns(t);
    t.Col("access_token", &Auth::AccessToken, {.encrypted = true});
    t.Col("refresh_token", &Auth::RefreshToken, {.encrypted = true});
    t.Col("local_access_token", &Auth::LocalAccessToken, {.encrypted = true});
    return t;
  });
}

// Carries no revision column, so RevisionOf and SetRevision must not be called for this table: its
// revision index is -1.
const Table<SyncState>& SyncStateTable() {
  return Declare<SyncState>([] {
    Table<SyncState> t("sync_states");
    AddBaseColumns(t);
    t.Col("last_update_time", &SyncState::LastUpdateTime);
    t.Col("last_local_synced_time", &SyncState::LastLocalSyncedTime);
    return t;
  });
}

// The updated_at column comes from AddBaseColumns, which passes no index option, so the index is
// added by a separate Index call. Index does not check the name against the declared columns, so a
// misspelled one goes straight into the schema.
const Table<SyncItem>& SyncItemTable() {
  return Declare<SyncItem>([] {
    Table<SyncItem> t("sync_items");
    AddBaseColumns(t);
    t.Col("object_id", &SyncItem::ObjectId);
    t.Col("object_type", &SyncItem::ObjectType);
    t.Col("retry_count", &SyncItem::RetryCount, {.default_sql = "0"});
    t.Col("retry_at", &SyncItem::RetryAt);
    // The rounds read the items after a time, and each item written looks
    // up the newest time.
    t.Index("updated_at");
    return t;
  });
}

// Devices are tied to hubs through a join table added in AllSchemas, not through a column here.
const Table<Hub>& HubTable() {
  return Declare<Hub>([] {
    Table<Hub> t("hubs");
    AddSyncedBaseColumns(t);
    t.Col("name", &Hub::Name);
    t.Col("hub_channel_order", &Hub::HubChannelOrder);
    t.Col("role", &Hub::Role);
    return t;
  });
}

const Table<HubChannel>& HubChannelTable() {
  return Declare<HubChannel>([] {
    Table<HubChannel> t("hub_channels");
    AddSyncedBaseColumns(t);
    // Has a reference but no index, whereas channel_id below has both; declaring a reference does
    // not add an index by itself.
    t.Col("hub_id", &HubChannel::HubID, {.references = "hubs"});
    t.Col("name", &HubChannel::Name);
    t.Col("channel_id", &HubChannel::ChannelID, {.index = true, .references = "channels"});
    t.Col("is_device_recording_enabled", &HubChannel::IsDeviceRecordingEnabled, {.default_sql = "false"});
    t.Col("is_motion_detection_enabled", &HubChannel::IsMotionDetectionEnabled, {.default_sql = "false"});
    // The one switch in this table that defaults to on. LiteralValue maps the bare word true to a
    // boolean value; in single quotes it would become text.
    t.Col("allow_remote_access", &HubChannel::AllowRemoteAccess, {.default_sql = "true"});
    t.Col("external_workflow_id", &HubChannel::ExternalWorkflowId);
    t.Col("is_event_analysis_notification_enabled", &HubChannel::IsEventAnalysisNotificationEnabled,
          {.default_sql = "false"});
    t.Col("is_motion_detection_notification_enabled", &HubChannel::IsMotionDetectionNotificationEnabled,
          {.default_sql = "false"});
    t.Col("snapshot_analysis_enabled", &HubChannel::SnapshotAnalysisEnabled, {.default_sql = "false"});
    t.Col("snapshot_interval_seconds", &HubChannel::SnapshotIntervalSeconds, {.default_sql = "60"});
    return t;
  });
}

// Joins a hub channel to a profile and carries columns of its own, so it is a full record with an
// id instead of a JoinTable pair.
const Table<HubProfile>& HubProfileTable() {
  return Declare<HubProfile>([] {
    Table<HubProfile> t("hub_profiles");
    AddSyncedBaseColumns(t);
    t.Col("name", &HubProfile::Name);
    t.Col("hub_channel_id", &HubProfile::HubChannelID, {.references = "hub_channels"});
    t.Col("profile_id", &HubProfile::ProfileID, {.index = true, .references = "profiles"});
    t.Col("web_rtc_url", &HubProfile::WebRtcUrl);
    t.Col("rtsp_url", &HubProfile::RtspUrl);
    t.Col("hls_url", &HubProfile::HlsUrl);
    return t;
  });
}

// The three ids are indexed but declare no references, so the schema does not tie these rows to
// local hubs, hub_channels or channels.
const Table<RemoteHubProfile>& RemoteHubProfileTable() {
  return Declare<RemoteHubProfile>([] {
    Table<RemoteHubProfile> t("remote_hub_profiles");
    AddBaseColumns(t);
    t.Col("hub_id", &RemoteHubProfile::HubID, {.index = true});
    t.Col("hub_name", &RemoteHubProfile::HubName);
    t.Col("hub_channel_id", &RemoteHubProfile::HubChannelID, {.index = true});
    t.Col("channel_id", &RemoteHubProfile::ChannelID, {.index = true});
    t.Col("camera_name", &RemoteHubProfile::CameraName);
    t.Col("width", &RemoteHubProfile::Width);
    t.Col("height", &RemoteHubProfile::Height);
    return t;
  });
}

// The user_id column is a plain value here: it declares neither a reference to users nor an index.
const Table<Installation>& InstallationTable() {
  return Declare<Installation>([] {
    Table<Installation> t("installations");
    AddBaseColumns(t);
    t.Col("platform", &Installation::Platform);
    t.Col("language", &Installation::Language);
    t.Col("locale", &Installation::Locale);
    t.Col("os_version", &Installation::OSVersion);
    t.Col("device_model", &Installation::DeviceModel);
    t.Col("app_version", &Installation::AppVersion);
    t.Col("ud_id", &Installation::UDID);
    t.Col("user_id", &Installation::UserID);
    return t;
  });
}

// None of these columns beyond the base ones has a default, so Col sets no fill_default for them
// and an absent optional member is written as NULL.
const Table<Config>& ConfigTable() {
  return Declare<Config>([] {
    Table<Config> t("configs");
    AddBaseColumns(t);
    t.Col("is_onboarding_completed", &Config::IsOnboardingCompleted);
    t.Col("auto_update_enabled", &Config::AutoUpdateEnabled);
    t.Col("auto_update_time", &Config::AutoUpdateTime);
    t.Col("update_channel", &Config::UpdateChannel);
    t.Col("time_format", &Config::TimeFormat);
    t.Col("analytics_opt_out", &Config::AnalyticsOptOut);
    t.Col("analytics_device_id", &Config::AnalyticsDeviceID);
    t.Col("last_run_version", &Config::LastRunVersion);
    return t;
  });
}

const Table<EventRecordingConfig>& EventRecordingConfigTable() {
  return Declare<EventRecordingConfig>([] {
    using E = EventRecordingConfig;
    // The name comes from the model, so changing it there renames the table here. The constructor
    // is explicit and takes a std::string, hence the conversion.
    Table<E> t{std::string(E::TableName())};
    AddBaseColumns(t);
    t.Col("enabled", &E::Enabled, {.default_sql = "true"});
    t.Col("pre_buffer_duration_seconds", &E::PreBufferDurationSeconds, {.default_sql = "5"});
    t.Col("post_buffer_duration_seconds", &E::PostBufferDurationSeconds, {.default_sql = "5"});
    t.Col("debounce_timeout_seconds", &E::DebounceTimeoutSeconds, {.default_sql = "5"});
    t.Col("min_clip_duration_seconds", &E::MinClipDurationSeconds, {.default_sql = "3"});
    t.Col("max_clip_duration_seconds", &E::MaxClipDurationSeconds, {.default_sql = "300"});
    // The single quotes belong to the SQL literal. LiteralValue strips them, so a record filled
    // from the default holds ./event_clips without quotes.
    t.Col("output_path", &E::OutputPath, {.default_sql = "'./event_clips'"});
    t.Col("upload_path", &E::UploadPath, {.default_sql = "'./upload_clips'"});
    t.Col("segment_duration_seconds", &E::SegmentDurationSeconds, {.default_sql = "5"});
    t.Col("max_segments", &E::MaxSegments, {.default_sql = "5"});
    t.Col("delete_after_upload", &E::DeleteAfterUpload, {.default_sql = "true"});
    return t;
  });
}

// The defaults are unquoted, so LiteralValue yields integers: "320" becomes 320, not text.
const Table<FrameCaptureConfig>& FrameCaptureConfigTable() {
  return Declare<FrameCaptureConfig>([] {
    using F = FrameCaptureConfig;
    Table<F> t("frame_capture_configs");
    AddBaseColumns(t);
    t.Col("max_concurrent_streams", &F::MaxConcurrentStreams, {.default_sql = "10"});
    t.Col("circular_buffer_size", &F::CircularBufferSize, {.default_sql = "10"});
    t.Col("channel_buffer_size", &F::ChannelBufferSize, {.default_sql = "50"});
    t.Col("default_frame_rate", &F::DefaultFrameRate, {.default_sql = "2"});
    t.Col("default_target_width", &F::DefaultTargetWidth, {.default_sql = "320"});
    return t;
  });
}

const Table<FrameProcessingConfig>& FrameProcessingConfigTable() {
  return Declare<FrameProcessingConfig>([] {
    using F = FrameProcessingConfig;
    Table<F> t("frame_processing_configs");
    AddBaseColumns(t);
    t.Col("channel_buffer_size", &F::ChannelBufferSize, {.default_sql = "10"});
    t.Col("max_processors_per_stream", &F::MaxProcessorsPerStream, {.default_sql = "3"});
    // For an optional member, fill_default tests only whether a value is present, so an explicit
    // false is kept and not replaced by this true.
    t.Col("enable_performance_monitoring", &F::EnablePerformanceMonitoring, {.default_sql = "true"});
    t.Col("use_gpu", &F::UseGPU, {.default_sql = "true"});
    return t;
  });
}

const Table<HubChannelConfig>& HubChannelConfigTable() {
  return Declare<HubChannelConfig>([] {
    using H = HubChannelConfig;
    Table<H> t{std::string(H::TableName())};
    AddBaseColumns(t);
    // The unique option creates an index even without index = true, and it keeps two rows from
    // holding the same hub channel id.
    t.Col("hub_channel_id", &H::HubChannelID, {.unique = true, .references = "hub_channels"});
    t.Col("frame_rate", &H::FrameRate);
    t.Col("target_width", &H::TargetWidth);
    t.Col("motion_detection_enabled", &H::MotionDetectionEnabled, {.default_sql = "true"});
    t.Col("max_processing_time_ms", &H::MaxProcessingTimeMs, {.default_sql = "200"});
    t.Col("frame_skip_count", &H::FrameSkipCount, {.default_sql = "0"});
    t.Col("history", &H::History, {.default_sql = "500"});
    // The decimal point makes the fallback value a real; "16" would give an integer.
    t.Col("var_threshold", &H::VarThreshold, {.default_sql = "16.0"});
    t.Col("motion_detection_mask", &H::MotionDetectionMask);
    return t;
  });
}

const Table<CliToken>& CliTokenTable() {
  return Declare<CliToken>([] {
    Table<CliToken> t("cli_tokens");
    AddBaseColumns(t);
    // No two rows can hold the same hash, and the unique index also serves lookups by it.
    t.Col("token_hash", &CliToken::TokenHash, {.unique = true});
    t.Col("user_id", &CliToken::UserID);
    t.Col("name", &CliToken::Name);
    return t;
  });
}

// Returns copies of the schemas, building any table not used before. A new table has to be added
// here to be part of the list. The order does not follow the references: the first join table
// names hubs and the second names channels, and both of those come later, so code that walks the
// list must cope with references to tables it has not reached yet.
std::vector<TableSchema> AllSchemas() {
  return {
      UserTable().Schema(),
      DeviceTable().Schema(),
      JoinTable(std::string(kHubDevicesTable), "device_id", "devices", "hub_id", "hubs"),
      LayoutTable().Schema(),
      JoinTable(std::string(kChannelsLayoutsTable), "layout_id", "layouts", "channel_id", "channels"),
      ChannelTable().Schema(),
      ProfileTable().Schema(),
      AuthTable().Schema(),
      SyncStateTable().Schema(),
      SyncItemTable().Schema(),
      HubTable().Schema(),
      HubChannelTable().Schema(),
      HubProfileTable().Schema(),
      RemoteHubProfileTable().Schema(),
      InstallationTable().Schema(),
      ConfigTable().Schema(),
      EventRecordingConfigTable().Schema(),
      FrameCaptureConfigTable().Schema(),
      FrameProcessingConfigTable().Schema(),
      HubChannelConfigTable().Schema(),
      CliTokenTable().Schema(),
      RevisionCounterSchema(),
  };
}

}  // namespace brisol::database
