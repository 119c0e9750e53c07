#include "app/change_listeners.h"

#include "models/base.h"

namespace brisol::app {

namespace {

using namespace models;

const std::vector<std::string_view> kCameraRecords = {kObjectTypeHub,     kObjectTypeHubChannel, kObjectTypeHubProfile,
                                                      kObjectTypeChannel, kObjectTypeProfile,    kObjectTypeDevice};

}  // namespace

const ChangeListener& PagesListener() {
  static const ChangeListener pages{
      .Listener = "push hub of the web pages (WSHub)",
      .Families = {kObjectTypeHub, kObjectTypeHubChannel, kObjectTypeHubProfile, kObjectTypeChannel, kObjectTypeProfile,
                   kObjectTypeDevice, kObjectTypeLayout},
      .Origin = "*",
      .Does =
          "a \"sync\" notice to every open page (coalesced, at most one a second): a camera renamed, "
          "switched or regrouped anywhere shows at once",
  };
  return pages;
}

const std::vector<ChangeListener>& ChangeListeners() {
  static const std::vector<ChangeListener> listeners = {
      {
          .Listener = "sync service",
          .Families = {kObjectTypeDevice, kObjectTypeChannel, kObjectTypeProfile, kObjectTypeLayout, kObjectTypeUser,
                       kObjectTypeHub, kObjectTypeHubChannel, kObjectTypeHubProfile},
          .Origin = "user",
          .Does = "records the change as unsent and starts a round 2 s after the first of a burst",
      },
      {
          .Listener = "media service",
          .Families = {kObjectTypeHubChannel, kObjectTypeHubProfile, kObjectTypeProfile, kObjectTypeDevice},
          .Origin = "*",
          .Does = "loads the stream set again after a burst: the pulls whose address, login or recording changed "
                  "restart, the pipelines follow the switches",
      },
      {
          .Listener = "event recording manager",
          .Families = {kObjectTypeHubChannel},
          .Origin = "*",
          .Does = "follows the motion switch of the channels it records and lets go of a deleted channel's "
                  "recorders",
      },
      {
          .Listener = "thumbnail service",
          .Families = kCameraRecords,
          .Origin = "*",
          .Does = "reconciles its per-camera jobs 2 s after the first of a burst",
      },
      {
          .Listener = "snapshot analysis service",
          .Families = kCameraRecords,
          .Origin = "*",
          .Does = "reconciles its per-channel jobs 2 s after the first of a burst",
      },
      PagesListener(),
  };
  return listeners;
}

}  // namespace brisol::app
