/*
 * Checks the device, channel, profile and layout repositories against a real store: nested
 * creates, updates, soft and hard deletes, and the events they publish. SetUp builds all four over
 * the same db_, session and notifier, so a row written through one is seen by the others. A device
 * carries its channels and these their profiles, while a layout only links to channels that exist
 * already. Events returns what was published since the last call and empties it, so tests call it
 * once after their set-up steps. Raw rows are read through Shell where a repository read would
 * hide deleted ones.
 */
#include <gtest/gtest.h>

#include <functional>

#include "database/errors.h"
#include "repo_test_support.h"
#include "repositories/channels_repository.h"
#include "repositories/device_repository.h"
#include "repositories/layout_repository.h"
#include "repositories/profiles_repository.h"

namespace brisol::repositories {
namespace {

using models::Channel;
using models::Device;
using models::Layout;
using models::Profile;

class CameraRepositories : public StoreTest {
 protected:
  // The base comes first, because the repositories are built from the db_, session_ and notifier_
  // it leaves ready.
  void SetUp() override {
    StoreTest::SetUp();
    devices_ = NewDeviceRepository(db_, *session_, notifier_);
    channels_ = NewChannelsRepository(db_, *session_, notifier_);
    profiles_ = NewProfilesRepository(db_, *session_, notifier_);
    layouts_ = NewLayoutRepository(db_, *session_, notifier_);
  }

  // Builds a device tree with ids derived from the parent: for "d1" with 2 channels and 2 profiles
  // the last profile is d1-c1-p1. The parent ids inside channels and profiles stay unset, so a
  // test can see that the create fills them in.
  static Device DeviceWith(const std::string& id, int channels, int profiles) {
    Device d;
    d.ID = id;
    d.Name = "Cam " + id;
    d.Username = "admin";
    d.Password = "pw-" + id;
    for (int c = 0; c < channels; ++c) {
      Channel ch;
      ch.ID = id + "-c" + std::to_string(c);
      ch.Name = "ch";
      for (int p = 0; p < profiles; ++p) {
        Profile pr;
        pr.ID = ch.ID + "-p" + std::to_string(p);
        pr.URL = "rtsp://cam/" + pr.ID;
        ch.Profiles.push_back(pr);
      }
      d.Channels.push_back(ch);
    }
    return d;
  }

  std::unique_ptr<DeviceRepository> devices_;
  std::unique_ptr<ChannelsRepository> channels_;
  std::unique_ptr<ProfilesRepository> profiles_;
  std::unique_ptr<LayoutRepository> layouts_;
};

// Creating a device writes its whole tree in one go, and the events wait until the surrounding
// unit has been committed.
TEST_F(CameraRepositories, NestedCreatePublishesEveryRecordAfterCommit) {
  Device device = DeviceWith("d1", 2, 2);
  auto s = session_->Transaction(As("user"), [&](const Ctx& tx) -> Status {
    auto r = devices_->CreateOrUpdate(tx, device);
    EXPECT_TRUE(Events().empty());  // nothing before the commit
    return r;
  });
  ASSERT_TRUE(s) << s.error().Message();
  // The order is depth first: each channel is followed by its own profiles before the next channel
  // starts. The nested records carry the same source as the device.
  EXPECT_EQ(Events(), (std::vector<std::string>{"device CREATE user d1", "channel CREATE user d1-c0",
                                                "profile CREATE user d1-c0-p0", "profile CREATE user d1-c0-p1",
                                                "channel CREATE user d1-c1", "profile CREATE user d1-c1-p0",
                                                "profile CREATE user d1-c1-p1"}));
  // One device, 2 channels and 2 x 2 profiles make 7.
  EXPECT_EQ(Shell("SELECT (SELECT count(*) FROM devices) + (SELECT count(*) FROM channels) + "
                  "(SELECT count(*) FROM profiles)"),
            "7\n");
  EXPECT_EQ(Shell("SELECT device_id FROM channels WHERE id = 'd1-c1'"), "d1\n");

  // Nested records without ids get their own.
  Device fresh = DeviceWith("", 1, 1);
  // With an empty device id the helper still builds "-c0" and "-c0-p0", so both have to be cleared
  // to count as missing.
  fresh.Channels[0].ID.clear();
  fresh.Channels[0].Profiles[0].ID.clear();
  ASSERT_TRUE(devices_->Create(Ctx::Background(), fresh));
  EXPECT_EQ(fresh.ID.size(), 36u);
  // The new ids have to reach the children as well, or the channel and profile would point at no
  // parent.
  EXPECT_EQ(fresh.Channels[0].DeviceID, fresh.ID);
  EXPECT_EQ(fresh.Channels[0].Profiles[0].ChannelID, fresh.Channels[0].ID);
  // One event each for the device, the channel and the profile.
  EXPECT_EQ(Events().size(), 3u);
}

// Updating a device writes its own columns only. Channels and profiles in the record are neither
// stored nor removed, and the deleted flag is ignored.
TEST_F(CameraRepositories, UpdateWritesOnlyTheListedColumns) {
  Device device = DeviceWith("d1", 1, 1);
  ASSERT_TRUE(devices_->Create(Ctx::Background(), device));
  Events();

  Device changed = DeviceWith("d1", 0, 0);  // no channels: they must not be dropped
  changed.Name = "Renamed";
  // The password is among the written columns, so a record without one clears the stored value.
  changed.Password.reset();
  changed.Deleted = true;  // devices never write the flag
  // A channel without an id. If the update stored nested records, this one would show up as a
  // further event and as a second channel in the read below.
  changed.Channels.push_back(Channel{});
  ASSERT_TRUE(devices_->CreateOrUpdate(As("sync"), changed));
  EXPECT_EQ(Events(), std::vector<std::string>{"device UPDATE sync d1"});
  EXPECT_EQ(changed.Channels.size(), 1u);  // the record's lists stay

  auto back = devices_->GetByID(Ctx::Background(), "d1");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Name, "Renamed");
  EXPECT_FALSE(back->Password.has_value());
  EXPECT_FALSE(back->Deleted);
  ASSERT_EQ(back->Channels.size(), 1u);
  EXPECT_EQ(back->Channels[0].Profiles.size(), 1u);
}

// A record without an id is refused with a message that names its kind; an id that matches no row
// gives kRecordNotFound.
TEST_F(CameraRepositories, EmptyIdsAndMissingRowsAreRefusedWithoutEvents) {
  struct Case {
    const char* name;
    // Holds the call back until the loop runs it. The lambdas capture the locals by reference,
    // which works because these live until the test ends.
    std::function<Status()> call;
    const char* message;  // empty: the store's not-found error
  };
  Ctx ctx = As("user");
  Device device;
  Channel channel;
  Profile profile;
  Layout layout;
  // Has an id but no row, so it gets past the id check and fails on the lookup instead.
  Device ghost;
  ghost.ID = "ghost";
  const std::vector<Case> cases = {
      {"device update", [&] { return devices_->Update(ctx, device); }, "device ID is required for updates"},
      {"device create or update", [&] { return devices_->CreateOrUpdate(ctx, device); },
       "device ID is required for updates"},
      {"channel update", [&] { return channels_->Update(ctx, channel); }, "channel ID is required for updates"},
      {"profile update", [&] { return profiles_->Update(ctx, profile); }, "profile ID is required for updates"},
      {"layout update", [&] { return layouts_->Update(ctx, layout); }, "layout ID is required for updates"},
      {"layout create or update", [&] { return layouts_->CreateOrUpdate(ctx, layout); },
       "layout ID is required for updates"},
      {"update of a missing id", [&] { return devices_->Update(ctx, ghost); }, ""},
      {"soft delete of a missing id", [&] { return channels_->SoftDelete(ctx, "ghost"); }, ""},
      {"delete of a missing id", [&] { return profiles_->Delete(ctx, "ghost"); }, ""},
      {"layout soft delete of a missing id", [&] { return layouts_->SoftDelete(ctx, "ghost"); }, ""},
  };
  for (const Case& c : cases) {
    Status s = c.call();
    ASSERT_FALSE(s) << c.name;
    // Looks at the first character to see whether a message is expected.
    if (*c.message != 0) {
      EXPECT_EQ(s.error().Message(), c.message) << c.name;
    } else {
      EXPECT_TRUE(Is(s.error(), kRecordNotFound)) << c.name << ": " << s.error().Message();
    }
  }
  // Checked once after the loop, so an event from any of the calls above would show.
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Shell("SELECT count(*) FROM devices"), "0\n");
}

// Plain reads skip soft-deleted rows and the IncludeDeleted ones return them, at each level of a
// nested read too.
TEST_F(CameraRepositories, SoftDeleteHidesRowsFromLiveReads) {
  Device device = DeviceWith("d1", 1, 3);
  ASSERT_TRUE(devices_->Create(Ctx::Background(), device));
  Events();
  ASSERT_TRUE(profiles_->SoftDelete(As("user"), "d1-c0-p1"));
  ASSERT_TRUE(profiles_->SoftDelete(As("user"), "d1-c0-p1"));  // found by id alone: succeeds again
  // A soft delete sets a flag on the row, so it is published as an UPDATE, and again when the row
  // was already deleted.
  EXPECT_EQ(Events(), (std::vector<std::string>{"profile UPDATE user d1-c0-p1", "profile UPDATE user d1-c0-p1"}));

  auto gone = profiles_->GetByID(Ctx::Background(), "d1-c0-p1");
  ASSERT_FALSE(gone);
  // GetByID on a profile has its own error, which does not match kRecordNotFound. The
  // IncludeDeleted read below does use kRecordNotFound, so callers must test for the right one.
  EXPECT_TRUE(Is(gone.error(), kProfileNotFound));
  EXPECT_FALSE(Is(gone.error(), kRecordNotFound));
  EXPECT_EQ(gone.error().Message(), "profile not found");
  auto kept = profiles_->GetByIDIncludeDeleted(Ctx::Background(), "d1-c0-p1");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->Deleted);
  auto missing = profiles_->GetByIDIncludeDeleted(Ctx::Background(), "ghost");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kRecordNotFound));
  EXPECT_EQ(profiles_->GetAll(Ctx::Background())->size(), 2u);
  EXPECT_EQ(profiles_->GetAllIncludeDeleted(Ctx::Background())->size(), 3u);

  // The channel's first live profile by id, not the soft-deleted one.
  ASSERT_TRUE(profiles_->SoftDelete(Ctx::Background(), "d1-c0-p0"));
  // With p0 and p1 deleted, p2 is the first live profile; counting deleted ones, it is p0.
  EXPECT_EQ(profiles_->GetByChannelID(Ctx::Background(), "d1-c0")->ID, "d1-c0-p2");
  EXPECT_EQ(profiles_->GetByChannelIDIncludeDeleted(Ctx::Background(), "d1-c0")->ID, "d1-c0-p0");

  // Nested reads follow the same rules.
  auto live = devices_->GetByID(Ctx::Background(), "d1");
  ASSERT_TRUE(live);
  // Of the three profiles only p2 is still live.
  EXPECT_EQ(live->Channels[0].Profiles.size(), 1u);
  auto all = devices_->GetByIDIncludeDeleted(Ctx::Background(), "d1");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->Channels[0].Profiles.size(), 3u);
  EXPECT_EQ(all->Password, "pw-d1");
  auto with = channels_->GetByIDWithDeviceAndProfiles(Ctx::Background(), "d1-c0");
  // The first test is for the read itself, the second for whether it found a channel.
  ASSERT_TRUE(with && *with);
  EXPECT_EQ((*with)->Profiles.size(), 1u);
  ASSERT_TRUE((*with)->Device.has_value());
  EXPECT_EQ((*with)->Device->Password, "pw-d1");

  // Marks the device row alone. Its channel stays live and can still be read, only without a
  // device.
  ASSERT_TRUE(devices_->SoftDelete(Ctx::Background(), "d1"));
  EXPECT_TRUE(Is(devices_->GetByID(Ctx::Background(), "d1").error(), kRecordNotFound));
  EXPECT_TRUE(devices_->GetAll(Ctx::Background())->empty());
  EXPECT_EQ(devices_->GetAllIncludeDeleted(Ctx::Background())->size(), 1u);
  with = channels_->GetByIDWithDeviceAndProfiles(Ctx::Background(), "d1-c0");
  ASSERT_TRUE(with && *with);
  EXPECT_FALSE((*with)->Device.has_value());  // its device is soft-deleted

  ASSERT_TRUE(channels_->SoftDelete(Ctx::Background(), "d1-c0"));
  with = channels_->GetByIDWithDeviceAndProfiles(Ctx::Background(), "d1-c0");
  // A soft-deleted channel and an unknown id look the same here: the read succeeds and holds no
  // value.
  ASSERT_TRUE(with);
  EXPECT_FALSE(with->has_value());
  with = channels_->GetByIDWithDeviceAndProfiles(Ctx::Background(), "ghost");
  ASSERT_TRUE(with);
  EXPECT_FALSE(with->has_value());
  EXPECT_TRUE(channels_->GetByDeviceID(Ctx::Background(), "d1")->empty());
  EXPECT_EQ(channels_->GetByDeviceIDIncludeDeleted(Ctx::Background(), "d1")->size(), 1u);
}

// There is no cascade: deleting a device leaves its channel row behind and publishes a single
// event.
TEST_F(CameraRepositories, DeleteRemovesOnlyTheRow) {
  Device device = DeviceWith("d1", 1, 1);
  ASSERT_TRUE(devices_->Create(Ctx::Background(), device));
  Events();
  ASSERT_TRUE(devices_->Delete(As("sync"), "d1"));
  EXPECT_EQ(Events(), std::vector<std::string>{"device DELETE sync d1"});
  EXPECT_EQ(Shell("SELECT count(*) FROM devices"), "0\n");
  EXPECT_EQ(Shell("SELECT count(*) FROM channels"), "1\n");
  EXPECT_EQ(devices_->GetByType(Ctx::Background(), "onvif")->size(), 0u);
}

// The channel list of a layout is optional, and an update treats its three states differently: no
// list keeps the links, a filled list replaces them, and an empty list removes them all.
TEST_F(CameraRepositories, LayoutLinksFollowTheChannelList) {
  Device device = DeviceWith("d1", 3, 0);
  ASSERT_TRUE(devices_->Create(Ctx::Background(), device));
  // Deleted before the layout exists, so that the create meets a channel that is stored but not
  // live.
  ASSERT_TRUE(channels_->SoftDelete(Ctx::Background(), "d1-c1"));
  Events();

  // Only the id is filled in, which is enough for linking.
  auto channel = [](const std::string& id) {
    Channel c;
    c.ID = id;
    return c;
  };
  Layout layout;
  layout.ID = "l1";
  layout.Name = "Yard";
  // A live channel, a soft-deleted one, an unknown id, a repeat and one
  // without id: only the live channel is linked.
  layout.Channels =
      std::vector<Channel>{channel("d1-c0"), channel("d1-c1"), channel("nope"), channel("d1-c0"), channel("")};
  ASSERT_TRUE(layouts_->Create(As("user"), layout));
  EXPECT_EQ(Events(), std::vector<std::string>{"layout CREATE user l1"});
  // Five entries go in and one link comes out. The unusable ones are passed over without failing
  // the create.
  EXPECT_EQ(Shell("SELECT channel_id FROM channels_layouts WHERE layout_id = 'l1'"), "d1-c0\n");

  // No list keeps the links; a list replaces them.
  layout.Channels.reset();
  layout.Name = "Yard 2";
  ASSERT_TRUE(layouts_->Update(Ctx::Background(), layout));
  EXPECT_EQ(Shell("SELECT count(*) FROM channels_layouts"), "1\n");
  // c2 is new and c0 was linked before. After the update both are there once, so replacing leaves
  // no duplicates.
  layout.Channels = std::vector<Channel>{channel("d1-c2"), channel("d1-c0")};
  ASSERT_TRUE(layouts_->Update(Ctx::Background(), layout));
  EXPECT_EQ(Shell("SELECT channel_id FROM channels_layouts ORDER BY channel_id"), "d1-c0\nd1-c2\n");

  // A read lists a channel soft-deleted after it was linked.
  ASSERT_TRUE(channels_->SoftDelete(Ctx::Background(), "d1-c2"));
  auto read = layouts_->GetByID(Ctx::Background(), "l1");
  ASSERT_TRUE(read) << read.error().Message();
  ASSERT_TRUE(read->Channels.has_value());
  // Whether a channel is live matters when the link is written, not when the layout is read, so
  // both are listed.
  EXPECT_EQ(read->Channels->size(), 2u);
  EXPECT_EQ(read->Name, "Yard 2");

  // An empty list, not a missing one: it takes away both links.
  layout.Channels = std::vector<Channel>{};
  ASSERT_TRUE(layouts_->Update(Ctx::Background(), layout));
  EXPECT_EQ(Shell("SELECT count(*) FROM channels_layouts"), "0\n");
  read = layouts_->GetByID(Ctx::Background(), "l1");
  ASSERT_TRUE(read);
  // A layout without links reads as an empty list. Were it missing instead, writing the record
  // back would mean "keep the links".
  ASSERT_TRUE(read->Channels.has_value());
  EXPECT_TRUE(read->Channels->empty());
  Events();

  // The layout update writes the deleted flag: a deleted record soft-deletes.
  layout.Deleted = true;
  // The deletion arrives through an ordinary update, so the event is an UPDATE and the row stays
  // for the IncludeDeleted read.
  ASSERT_TRUE(layouts_->CreateOrUpdate(As("sync"), layout));
  EXPECT_EQ(Events(), std::vector<std::string>{"layout UPDATE sync l1"});
  EXPECT_TRUE(Is(layouts_->GetByID(Ctx::Background(), "l1").error(), kRecordNotFound));
  EXPECT_EQ(layouts_->GetAllIncludeDeleted(Ctx::Background())->size(), 1u);
  EXPECT_TRUE(layouts_->GetAll(Ctx::Background())->empty());
}

// A zero ModifiedAt in an update means "leave it": the stored 5000 ms stays while the name
// changes.
TEST_F(CameraRepositories, LayoutModifiedTimeIsWrittenOnlyWhenSet) {
  Layout layout;
  layout.ID = "l1";
  layout.ModifiedAt = models::Timestamp::FromUnixMilli(5000);
  ASSERT_TRUE(layouts_->Create(Ctx::Background(), layout));
  layout.ModifiedAt = models::Timestamp();
  layout.Name = "renamed";
  ASSERT_TRUE(layouts_->Update(Ctx::Background(), layout));
  auto read = layouts_->GetByID(Ctx::Background(), "l1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->ModifiedAt, models::Timestamp::FromUnixMilli(5000));
  EXPECT_EQ(read->Name, "renamed");
}

// Events belong to the unit that wrote the rows. When it fails, both are gone, whether the caller
// returned the error or an insert did.
TEST_F(CameraRepositories, RolledBackUnitsPublishNothing) {
  Device device = DeviceWith("d1", 1, 1);
  auto s = session_->Transaction(As("user"), [&](const Ctx& tx) -> Status {
    // This create succeeds; it is the error on the next line that undoes it and drops its events.
    if (auto r = devices_->Create(tx, device); !r) return r;
    return Unexpected(Error("changed my mind"));
  });
  ASSERT_FALSE(s);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(Shell("SELECT count(*) FROM devices"), "0\n");

  // Outside a unit of work the event is out when the call returns.
  Device other = DeviceWith("d2", 0, 0);
  ASSERT_TRUE(devices_->Create(Ctx::Background(), other));
  // A context that names no source is reported as background.
  EXPECT_EQ(Events(), std::vector<std::string>{"device CREATE background d2"});

  // A nested record that collides rolls the whole create back.
  Device clash = DeviceWith("d3", 1, 0);
  clash.Channels[0].ID = "d1-c0";
  // Stores the channel by itself first, so that its id is taken when the device create reaches its
  // nested copy.
  ASSERT_TRUE(channels_->Create(Ctx::Background(), clash.Channels[0]));
  Events();
  auto collided = devices_->Create(Ctx::Background(), clash);
  ASSERT_FALSE(collided);
  EXPECT_TRUE(Is(collided.error(), database::kDuplicatedKey));
  EXPECT_TRUE(Events().empty());
  // The device id was free, and only its channel collided. Without the rollback a device could be
  // left behind without its channel.
  EXPECT_EQ(Shell("SELECT count(*) FROM devices WHERE id = 'd3'"), "0\n");
}

}  // namespace
}  // namespace brisol::repositories
