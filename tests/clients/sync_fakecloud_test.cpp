// The sync exchange against the fake cloud: pushed records come back as
// they went, id lists the cloud leaves out stay absent, rejections are
// entries of the answer, failures are errors.
#include <gtest/gtest.h>

#include "base/uuid.h"
#include "clients/cloud_fixture.h"
#include "clients/sync_client.h"

namespace brisol::clients {
namespace {

// Pushes devices, layouts and hub channels through SyncClient and checks the answer the fake cloud
// gives back. One test makes two exchanges in a row, feeding the timestamp of the first into the
// second and relying on the cloud to remember what was pushed. The other scripts an error status,
// an unusable body and a dropped connection, and checks that they surface as errors rather than as
// an answer.
class SyncIntegration : public CloudIntegration {};

TEST_F(SyncIntegration, PushedRecordsComeBackAndOmittedIdListsStayAbsent) {
  models::Device device;
  device.ID = NewUUID();
  device.Name = "Porch";
  device.URL = "rtsp://192.0.2.10:554/s1";
  device.DeviceType = "onvif";
  device.Password = "cam-pass";
  device.Port = 554;
  // ModifiedAt is left unset; the record that comes back is expected to carry this creation time
  // in its place.
  device.CreatedAt = models::Timestamp::FromUnixMilli(1700000000000);
  models::HubChannel hub_channel;
  hub_channel.ID = NewUUID();
  hub_channel.Name = "Porch";
  hub_channel.HubID = NewUUID();
  hub_channel.ChannelID = NewUUID();
  hub_channel.ExternalWorkflowId = NewUUID();
  hub_channel.IsDeviceRecordingEnabled = true;
  models::Layout layout;
  layout.ID = NewUUID();
  layout.Name = "Front";
  layout.Channels = std::vector<models::Channel>{};

  SyncClient sync(clients_->Core());
  auto first =
      sync.Sync(ctx_, {.Timestamp = 0, .Devices = {device}, .Layouts = {layout}, .HubChannels = {hub_channel}});
  ASSERT_TRUE(first) << first.error().Message();
  ASSERT_EQ(first->Devices.size(), 1u);
  EXPECT_EQ(first->Devices[0].ID, device.ID);
  EXPECT_EQ(first->Devices[0].Password, "cam-pass");
  EXPECT_EQ(first->Devices[0].Port, 554);
  EXPECT_EQ(first->Devices[0].ModifiedAt, device.CreatedAt);
  ASSERT_EQ(first->HubChannels.size(), 1u);
  EXPECT_EQ(first->HubChannels[0].ExternalWorkflowId, hub_channel.ExternalWorkflowId);
  EXPECT_TRUE(first->HubChannels[0].IsDeviceRecordingEnabled);
  EXPECT_EQ(first->DeviceIds, std::vector<std::string>{device.ID});
  // Present but empty: the cloud did send the hub list and it has no entries, because no hub was
  // pushed. That differs from the absent list tested below.
  ASSERT_TRUE(first->HubIds);
  EXPECT_TRUE(first->HubIds->empty());
  EXPECT_TRUE(first->Errors.empty());
  EXPECT_GT(first->Timestamp, 0);

  // Makes the next answer leave out two ID lists and reject the layout.
  ASSERT_TRUE(cloud_->ScriptSync(R"({"omitIdLists": ["deviceIds", "hubIds"], "rejectIds": [")" + layout.ID + R"("]})"));
  auto second = sync.Sync(ctx_, {.Timestamp = first->Timestamp, .Layouts = {layout}});
  ASSERT_TRUE(second) << second.error().Message();
  // Absent must stay distinguishable from empty, since an omitted list says nothing about which
  // records exist.
  EXPECT_FALSE(second->DeviceIds);
  EXPECT_FALSE(second->HubIds);
  // The channel was pushed only in the first exchange, so the list reflects what the cloud holds,
  // not what this request contained.
  EXPECT_EQ(second->HubChannelIds, std::vector<std::string>{hub_channel.ID});
  // The rejected layout does not fail the call; it arrives as an entry whose text names the
  // record, the code and the kind.
  ASSERT_EQ(second->Errors.size(), 1u);
  EXPECT_EQ(second->Errors[0].String(),
            "layout " + layout.ID + " was rejected (code 409): id=" + layout.ID + ", kind=layouts");
}

TEST_F(SyncIntegration, FailedExchanges) {
  SyncClient sync(clients_->Core());
  ASSERT_TRUE(cloud_->Script({.op = "PostApiV2Sync", .status = 500, .body = "try later"}));
  EXPECT_EQ(sync.Sync(ctx_, {}).error().Message(), "sync failed with status 500: try later");
  ASSERT_TRUE(cloud_->Script({.op = "PostApiV2Sync", .status = 200, .body = "ok", .content_type = "text/plain"}));
  // A 200 answered as text/plain is reported as having no body, even though it contains "ok".
  EXPECT_EQ(sync.Sync(ctx_, {}).error().Message(), "sync response missing body");
  // Every attempt: libcurl sends once more on a fresh connection when a
  // reused one dies before the reply.
  ASSERT_TRUE(cloud_->Script({.op = "PostApiV2Sync", .times = 0, .reset = true}));
  // Only the start of the message is compared, since the transport's own error detail follows it.
  auto reset = sync.Sync(ctx_, {});
  ASSERT_FALSE(reset);
  EXPECT_TRUE(reset.error().Message().starts_with("sync request failed: POST ")) << reset.error().Message();
}

}  // namespace
}  // namespace brisol::clients
