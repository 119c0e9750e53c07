// The tables of the store's records, each declared once, and the schema of
// the whole database in the order in which it is brought up to date.
#pragma once

#include <vector>

#include "database/table.h"
#include "models/account.h"
#include "models/records.h"
#include "models/settings.h"

namespace brisol::database {

const Table<models::User>& UserTable();
const Table<models::Device>& DeviceTable();
const Table<models::Layout>& LayoutTable();
const Table<models::Channel>& ChannelTable();
const Table<models::Profile>& ProfileTable();
const Table<models::Auth>& AuthTable();
const Table<models::SyncState>& SyncStateTable();
const Table<models::SyncItem>& SyncItemTable();
const Table<models::Hub>& HubTable();
const Table<models::HubChannel>& HubChannelTable();
const Table<models::HubProfile>& HubProfileTable();
const Table<models::RemoteHubProfile>& RemoteHubProfileTable();
const Table<models::Installation>& InstallationTable();
const Table<models::Config>& ConfigTable();
const Table<models::EventRecordingConfig>& EventRecordingConfigTable();
const Table<models::FrameCaptureConfig>& FrameCaptureConfigTable();
const Table<models::FrameProcessingConfig>& FrameProcessingConfigTable();
const Table<models::HubChannelConfig>& HubChannelConfigTable();
const Table<models::CliToken>& CliTokenTable();

// Join tables: hubs and devices, layouts and channels.
inline constexpr std::string_view kHubDevicesTable = "hub_devices";
inline constexpr std::string_view kChannelsLayoutsTable = "channels_layouts";

// The 19 record tables and the two join tables, each join table right after
// the first record that names it, and the revision counter (store.h).
std::vector<TableSchema> AllSchemas();

}  // namespace brisol::database
