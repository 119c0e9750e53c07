#include "services/onvif/device_address_resolver.h"

#include <charconv>
#include <unordered_map>
#include <utility>

#include "base/gotext.h"
#include "base/strings.h"
#include "logger/logger.h"

namespace brisol::services::onvif {
namespace {

constexpr std::string_view kTag = "device_address_resolver";

}  // namespace

const models::Device* MatchDiscoveredDevice(const std::vector<models::Device>& devices,
                                            const discovery::Onvif& report) {
  for (const models::Device& d : devices) {
    if (d.Deleted || d.DeviceType != models::kDeviceTypeOnvif) continue;
    const std::string urn = d.URN.value_or("");
    const std::string mac = d.MAC.value_or("");
    if (!urn.empty()) {
      if (urn == report.URN) return &d;
    } else if (!mac.empty() && EqualFold(mac, report.MAC)) {
      return &d;
    }
  }
  return nullptr;
}

DeviceAddressResolver::DeviceAddressResolver(DeviceAddressResolverDeps deps) : deps_(std::move(deps)) {}

DeviceAddressResolver::~DeviceAddressResolver() { Stop(); }

Status DeviceAddressResolver::Start(const Ctx& ctx) {
  MutexLock lock(run_mu_);
  if (started_) return Unexpected(Error("device address resolver is already running"));
  started_ = true;
  auto [worker_ctx, cancel] = WithCancel(ctx);
  cancel_ = cancel;
  worker_.Go(
      [this, worker_ctx] {
        while (auto report = queue_.Recv(worker_ctx)) Resolve(worker_ctx, *report);
      },
      "device_address_resolver");
  return Ok();
}

void DeviceAddressResolver::Stop() {
  CancelFunc cancel;
  {
    MutexLock lock(run_mu_);
    cancel = cancel_;
  }
  if (cancel) cancel();
  // A worker that never ran leaves reports only, which the next scan sends again.
  (void)worker_.Wait();
}

void DeviceAddressResolver::HandleDeviceFound(const discovery::Onvif& report) {
  if (!queue_.TrySend(report)) logger::Debug(kTag, "Queue full, dropping discovery report for {}", report.URN);
}

DeviceAddressResolver::Asking::~Asking() {
  MutexLock lock(resolver_->mu_);
  resolver_->asking_.erase(device_id_);
  resolver_->asked_.notify_all();
}

std::unique_ptr<DeviceAddressResolver::Asking> DeviceAddressResolver::TryAsk(const std::string& device_id) {
  MutexLock lock(mu_);
  if (!asking_.insert(device_id).second) return nullptr;
  return std::make_unique<Asking>(this, device_id);
}

Result<std::unique_ptr<DeviceAddressResolver::Asking>> DeviceAddressResolver::AwaitAsk(const Ctx& ctx,
                                                                                       const std::string& device_id) {
  // Wakes the wait when the caller's context ends (at once, here, when it
  // has ended meanwhile: the lock is not held yet).
  const CtxRegistration wake = ctx.OnDone([this] {
    MutexLock lock(mu_);
    asked_.notify_all();
  });
  MutexLock lock(mu_);
  ++waiting_[device_id];
  asked_.wait(lock.Native(), [&]() REQUIRES(mu_) { return ctx.Done() || !asking_.contains(device_id); });
  if (--waiting_[device_id] == 0) waiting_.erase(device_id);
  if (ctx.Done()) return Unexpected(ctx.Err());
  asking_.insert(device_id);
  return std::make_unique<Asking>(this, device_id);
}

size_t DeviceAddressResolver::Waiting(const std::string& device_id) {
  MutexLock lock(mu_);
  auto it = waiting_.find(device_id);
  return it == waiting_.end() ? 0 : it->second;
}

bool DeviceAddressResolver::ClaimAttempt(const std::string& key) {
  MutexLock lock(mu_);
  const auto now = deps_.clock->Monotonic();
  if (auto it = attempts_.find(key); it != attempts_.end() && now - it->second < kRetryInterval) return false;
  std::erase_if(attempts_, [&](const auto& entry) { return now - entry.second >= kRetryInterval; });
  attempts_[key] = now;
  return true;
}

namespace {

// Why the camera that told `seen` is not the stored one; none when it is.
// Only a stored serial number can tell a camera (discovery answers are
// anyone's to give), and a stored hardware id must match as well.
std::optional<std::string_view> NotTheStoredCamera(const models::Device& stored, const DeviceIdentity& seen) {
  if (seen.SerialNumber.empty()) return "reports no serial number";
  if (seen.SerialNumber != stored.SerialNumber.value_or("")) return "has another serial number";
  const std::string hardware = stored.HardwareID.value_or("");
  if (!hardware.empty() && seen.HardwareId != hardware) return "has another hardware id";
  return std::nullopt;
}

}  // namespace

void DeviceAddressResolver::EaseAttempt(const std::string& key) {
  MutexLock lock(mu_);
  attempts_[key] = deps_.clock->Monotonic() - (kRetryInterval - kSilenceConfirmAfter);
}

DeviceAddressResolver::Silence DeviceAddressResolver::NoteSilence(const std::string& key) {
  MutexLock lock(mu_);
  const auto now = deps_.clock->Monotonic();
  std::erase_if(silent_, [&](const auto& entry) { return now - entry.second.last >= kSilenceMemory; });
  auto [it, first] = silent_.try_emplace(key, SilentRun{.first = now, .last = now});
  if (first) return Silence::kFirst;
  it->second.last = now;
  return now - it->second.first >= kSilenceConfirmAfter ? Silence::kConfirmed : Silence::kSameScan;
}

bool DeviceAddressResolver::FirstWarning(const std::string& key) {
  MutexLock lock(mu_);
  const auto now = deps_.clock->Monotonic();
  std::erase_if(warned_, [&](const auto& entry) { return now - entry.second >= kWarningMemory; });
  auto [it, first] = warned_.try_emplace(key, now);
  it->second = now;
  return first;
}

void DeviceAddressResolver::Resolve(const Ctx& ctx, const discovery::Onvif& report) {
  auto devices = deps_.devices->GetByType(ctx, std::string(models::kDeviceTypeOnvif));
  if (!devices) {
    logger::Error(kTag, "Failed to load ONVIF cameras: {}", devices.error());
    return;
  }
  const models::Device* found = MatchDiscoveredDevice(*devices, report);
  if (found == nullptr) return;
  const models::Device& stored = *found;

  const std::string stored_host = stored.Host.value_or("");
  const std::string stored_port = stored.Port ? std::to_string(*stored.Port) : "80";
  const std::string new_port = report.Port.empty() ? "80" : report.Port;
  if (report.Hostname.empty()) return;
  const std::string stored_address = JoinHostPort(stored_host, stored_port);
  if (report.Hostname == stored_host && new_port == stored_port) {
    SeenWhereStored(ctx, stored, stored_address);
    return;
  }
  const std::string new_address = JoinHostPort(report.Hostname, new_port);
  const Sighting seen{.stored = stored,
                      .report = report,
                      .stored_host = stored_host,
                      .stored_port = stored_port,
                      .new_port = new_port,
                      .stored_address = stored_address,
                      .new_address = new_address,
                      .key = stored.ID + "|" + new_address};
  if (!ClaimAttempt(seen.key)) return;

  // Discovery answers are unauthenticated: any host can claim a camera's
  // reference. Only a camera stored with a serial number can be told from
  // an impostor.
  if (stored.SerialNumber.value_or("").empty()) {
    if (FirstWarning(seen.key)) {
      logger::Warning(kTag,
                      "Camera {} seen at {} (stored {}) but it is stored without a serial number to recognise it by, "
                      "keeping the stored address",
                      GoQuote(stored.Name), new_address, stored_address);
    }
    return;
  }

  // A save asking the camera now: the claim is looked at again at a later
  // scan.
  const auto asking = TryAsk(stored.ID);
  if (!asking) {
    EaseAttempt(seen.key);
    return;
  }
  if (StoredAddressGone(ctx, seen)) FollowSighting(ctx, seen);
}

void DeviceAddressResolver::SeenWhereStored(const Ctx& ctx, const models::Device& stored,
                                            const std::string& stored_address) {
  // Another host's claim is over.
  if (stored.ClaimedAddress) {
    if (auto s = deps_.devices->SetClaimedAddress(ctx, stored.ID, std::nullopt); !s) {
      logger::Error(kTag, "Failed to clear the claim on camera {}: {}", GoQuote(stored.Name), s.error());
    }
  }
  // Found where the user put it: a camera whose streams did not follow it
  // there yet is asked again (one its record names as not answering there
  // also after a restart).
  bool unfollowed = stored.UnreachedAddress == models::DeviceAddress(stored);
  {
    MutexLock lock(mu_);
    auto it = unfollowed_.find(stored.ID);
    unfollowed = unfollowed || (it != unfollowed_.end() && it->second == stored_address);
  }
  if (!unfollowed) return;
  // A save asking it now asks what this would.
  const auto asking = TryAsk(stored.ID);
  if (asking && ClaimAttempt(stored.ID + "|" + stored_address)) (void)FollowStoredAddress(ctx, stored, false);
}

bool DeviceAddressResolver::StoredAddressGone(const Ctx& ctx, const Sighting& seen) {
  const models::Device& stored = seen.stored;
  // A camera moves only when it no longer answers where it is stored: while
  // something still answers there (as that camera, or in a way that cannot
  // tell it apart: a fault, a challenge, any status), a second host claiming
  // it is an impostor or a duplicate.
  const OnvifDeviceDTO at_stored{.Name = stored.Name,
                                 .Hostname = seen.stored_host,
                                 .Port = seen.stored_port,
                                 .URN = stored.URN.value_or(""),
                                 .MAC = stored.MAC.value_or(""),
                                 .Username = stored.Username.value_or(""),
                                 .Password = stored.Password.value_or(""),
                                 .Path = stored.Path.value_or("")};
  auto there = deps_.identities->GetDeviceIdentity(ctx, at_stored);
  if (ctx.Done()) return false;
  if (there && !there->SignedIn && NotTheStoredCamera(stored, *there)) {
    // What a camera tells without credentials proves nothing against it:
    // it is asked again with its own (digests only).
    there = deps_.identities->GetSignedDeviceIdentity(ctx, at_stored);
    if (ctx.Done()) return false;
  }
  const std::string silence_key = stored.ID + "|" + seen.stored_address;
  if (!there && Is(there.error(), ErrNoCameraThere)) {
    // Nothing answers at all; a camera rebooting or a cable pulled for a
    // moment looks the same, so it is looked at again at the next scan.
    switch (NoteSilence(silence_key)) {
      case Silence::kFirst:
        EaseAttempt(seen.key);
        logger::Info(kTag, "Camera {} does not answer at {}, looking again at the next scan before following it to {}",
                     GoQuote(stored.Name), seen.stored_address, seen.new_address);
        return false;
      case Silence::kSameScan:
        EaseAttempt(seen.key);
        return false;
      case Silence::kConfirmed:
        return true;
    }
  }
  {
    MutexLock lock(mu_);
    silent_.erase(silence_key);
  }
  // Only a camera that took the stored credentials and then named another
  // serial number shows that another camera has the address now.
  const bool another_camera = there && there->SignedIn && !there->SerialNumber.empty() &&
                              there->SerialNumber != stored.SerialNumber.value_or("");
  if (!another_camera && FirstWarning(seen.key)) {
    logger::Warning(kTag, "Camera {} is claimed by {} while it still answers at {}, keeping the stored address",
                    GoQuote(stored.Name), seen.new_address, seen.stored_address);
  }
  return another_camera;
}

void DeviceAddressResolver::FollowSighting(const Ctx& ctx, const Sighting& seen) {
  const models::Device& stored = seen.stored;
  // The camera at the new address tells who it is without credentials;
  // nothing signed goes there (a digest of the password could be guessed
  // from offline) unless it is the stored camera.
  const OnvifDeviceDTO dto{.Name = stored.Name,
                           .Hostname = seen.report.Hostname,
                           .Port = seen.new_port,
                           .URN = seen.report.URN,
                           .MAC = seen.report.MAC,
                           .Username = stored.Username.value_or(""),
                           .Password = stored.Password.value_or(""),
                           .Path = seen.report.Path};
  auto not_it = [&](const DeviceIdentity& identity) {
    auto reason = NotTheStoredCamera(stored, identity);
    if (reason) {
      logger::Warning(kTag, "Camera {} seen at {} (stored {}) but the camera there {}, keeping the stored address",
                      GoQuote(stored.Name), seen.new_address, seen.stored_address, *reason);
    }
    return reason.has_value();
  };
  auto identity = deps_.identities->GetAnonymousDeviceIdentity(ctx, dto);
  if (!identity && Is(identity.error(), ErrIdentityWithheld)) {
    NoteWithheldClaim(ctx, seen);
    return;
  }
  if (identity && not_it(*identity)) return;
  auto queried = identity ? deps_.onvif->GetDevice(ctx, dto) : Result<models::Device>(Unexpected(identity.error()));
  if (!queried) {
    logger::Warning(kTag,
                    "Camera {} seen at {} (stored {}) but signing in there failed, keeping the stored address: {}",
                    GoQuote(stored.Name), seen.new_address, seen.stored_address, queried.error());
    return;
  }
  if (not_it({.SerialNumber = queried->SerialNumber.value_or(""), .HardwareId = queried->HardwareID.value_or("")})) {
    return;
  }
  if (ctx.Done()) return;

  if (auto s = Persist(ctx, stored, seen.report.Hostname, seen.new_port, *queried, AddressOf::kHub); !s) {
    logger::Error(kTag, "Failed to store new address {} for camera {}: {}", seen.new_address, GoQuote(stored.Name),
                  s.error());
    return;
  }
  Followed(stored.ID);
  logger::Info(kTag, "Camera {} moved from {} to {}, address updated", GoQuote(stored.Name), seen.stored_address,
               seen.new_address);
  ReloadStreams(stored);
}

void DeviceAddressResolver::NoteWithheldClaim(const Ctx& ctx, const Sighting& seen) {
  const models::Device& stored = seen.stored;
  // It may be the camera, which the user's address edit moves there; the
  // hub does not send it the credentials to find out.
  if (FirstWarning(seen.key)) {
    logger::Warning(kTag,
                    "Camera {} is claimed by {} (stored {}, where nothing answers), which tells who it is only to "
                    "a signed request: not following it there; saving that address in the camera's settings "
                    "moves it",
                    GoQuote(stored.Name), seen.new_address, seen.stored_address);
  }
  if (stored.ClaimedAddress != seen.new_address && !ctx.Done()) {
    if (auto s = deps_.devices->SetClaimedAddress(ctx, stored.ID, seen.new_address); !s) {
      logger::Error(kTag, "Failed to note that {} claims camera {}: {}", seen.new_address, GoQuote(stored.Name),
                    s.error());
    }
  }
}

void DeviceAddressResolver::Followed(const std::string& device_id) {
  MutexLock lock(mu_);
  std::erase_if(warned_, [&](const auto& entry) { return entry.first.starts_with(device_id + "|"); });
  std::erase_if(silent_, [&](const auto& entry) { return entry.first.starts_with(device_id + "|"); });
  unfollowed_.erase(device_id);
}

void DeviceAddressResolver::ReloadStreams(const models::Device& device) {
  if (deps_.streams == nullptr) return;
  if (auto s = deps_.streams->LoadCurrentHubStreams(); !s) {
    logger::Error(kTag, "Failed to reload streams after camera {} moved: {}", GoQuote(device.Name), s.error());
  }
}

Status DeviceAddressResolver::FollowUserAddress(const Ctx& ctx, const std::string& device_id) {
  auto stored = deps_.devices->GetByID(ctx, device_id);
  if (!stored) return Unexpected(Wrapf(stored.error(), "loading camera {}", device_id));
  if (stored->DeviceType != models::kDeviceTypeOnvif) return Ok();
  // One question at a time: a report's question ends first, and the camera
  // is read again after it (the report may have moved it).
  auto asking = AwaitAsk(ctx, device_id);
  if (!asking) return Unexpected(asking.error());
  stored = deps_.devices->GetByID(ctx, device_id);
  if (!stored) return Unexpected(Wrapf(stored.error(), "loading camera {}", device_id));
  {
    // Until its streams follow, discovery finding it there asks it again.
    MutexLock lock(mu_);
    unfollowed_.insert_or_assign(device_id, models::DeviceAddress(*stored));
  }
  auto followed = FollowStoredAddress(ctx, *stored, true);
  if (!followed && Is(followed.error(), ErrInvalidCredentials)) {
    return Unexpected(Error(ErrCameraLoginRefused, followed.error().Message()));
  }
  return followed;
}

Status DeviceAddressResolver::FollowStoredAddress(const Ctx& ctx, const models::Device& stored, bool users_save) {
  const std::string host = stored.Host.value_or("");
  const std::string port = std::to_string(stored.Port.value_or(80));
  const std::string address = JoinHostPort(host, port);
  const OnvifDeviceDTO dto{.Name = stored.Name,
                           .Hostname = host,
                           .Port = port,
                           .URN = stored.URN.value_or(""),
                           .MAC = stored.MAC.value_or(""),
                           .Username = stored.Username.value_or(""),
                           .Password = stored.Password.value_or(""),
                           .Path = stored.Path.value_or("")};
  auto queried = deps_.onvif->GetDevice(ctx, dto);
  if (!queried) {
    // Once per camera and address: discovery tries it again at every scan.
    if (FirstWarning(stored.ID + "|" + address + "|user")) {
      logger::Warning(kTag, "Camera {} could not be asked for its streams at {}, they keep their addresses: {}",
                      GoQuote(stored.Name), address, queried.error());
    }
    // A refused login came from a camera there; anything else is what the
    // save answers as not reached.
    if (users_save && !ctx.Done()) {
      NoteUnreached(
          ctx, stored,
          Is(queried.error(), ErrInvalidCredentials) ? std::nullopt : std::optional(models::DeviceAddress(stored)));
    }
    return Unexpected(queried.error());
  }
  if (ctx.Done()) return Unexpected(ctx.Err());
  if (auto s = Persist(ctx, stored, host, port, *queried, AddressOf::kUser); !s) {
    logger::Error(kTag, "Failed to store the stream addresses of camera {} at {}: {}", GoQuote(stored.Name), address,
                  s.error());
    return s;
  }
  Followed(stored.ID);
  if (stored.UnreachedAddress && deps_.reached_changed) deps_.reached_changed();
  logger::Info(kTag, "Camera {} answers at {}, its streams follow", GoQuote(stored.Name), address);
  ReloadStreams(stored);
  return Ok();
}

void DeviceAddressResolver::NoteUnreached(const Ctx& ctx, const models::Device& stored,
                                          const std::optional<std::string>& address) {
  if (stored.UnreachedAddress == address) return;
  if (auto s = deps_.devices->SetUnreachedAddress(ctx, stored.ID, address); !s) {
    logger::Error(kTag, "Failed to note whether camera {} answers at {}: {}", GoQuote(stored.Name),
                  models::DeviceAddress(stored), s.error());
    return;
  }
  if (deps_.reached_changed) deps_.reached_changed();
}

Status DeviceAddressResolver::Persist(const Ctx& ctx, models::Device device, const std::string& new_host,
                                      const std::string& new_port, const models::Device& queried, AddressOf owner) {
  int port = 0;
  auto [ptr, ec] = std::from_chars(new_port.data(), new_port.data() + new_port.size(), port);
  if (ec != std::errc() || ptr != new_port.data() + new_port.size()) {
    return Unexpected(Errorf("parsing port {}: invalid syntax", GoQuote(new_port)));
  }

  std::unordered_map<std::string, const models::Profile*> by_token;
  for (const models::Channel& c : queried.Channels) {
    for (const models::Profile& p : c.Profiles) {
      if (p.Token && !p.Token->empty()) by_token.emplace(*p.Token, &p);
    }
  }
  std::vector<models::Profile> changed;
  for (const models::Channel& c : device.Channels) {
    for (const models::Profile& p : c.Profiles) {
      if (!p.Token || p.Token->empty()) continue;
      auto it = by_token.find(*p.Token);
      if (it == by_token.end()) {
        logger::Warning(kTag, "Camera {} no longer reports profile {}, leaving its URLs unchanged",
                        GoQuote(device.Name), GoQuote(p.Name));
        continue;
      }
      const models::Profile& q = *it->second;
      // A camera that faults on one address query answers it empty; an empty
      // answer never replaces an address we have.
      models::Profile updated = p;
      if (!q.URL.empty()) updated.URL = q.URL;
      if (!q.SnapshotURL.value_or("").empty()) updated.SnapshotURL = q.SnapshotURL;
      if (updated.URL == p.URL && updated.SnapshotURL == p.SnapshotURL) continue;
      changed.push_back(std::move(updated));
    }
  }

  // A camera the hub follows by itself moves here; one the user moved is
  // stored at the user's address already.
  const bool move = owner == AddressOf::kHub;
  // The address being left is the user's unless the hub chose it too: from
  // now on the camera's credentials go to it only through digests.
  const std::optional<std::string> user_address =
      device.UserAddress || !move ? device.UserAddress : std::optional<std::string>(models::DeviceAddress(device));
  if (move) {
    const std::string old_host = device.Host.value_or("");
    device.Host = new_host;
    device.Port = port;
    models::FollowDeviceURL(device, old_host);
  }

  return deps_.session->Transaction(deps_.session->WithUserOrigin(ctx), [&](const Ctx& tx) -> Status {
    if (move) {
      if (auto s = deps_.devices->Update(tx, device); !s) {
        return Unexpected(Wrapf(s.error(), "updating device {}", device.ID));
      }
    }
    if (move && device.ClaimedAddress) {
      if (auto s = deps_.devices->SetClaimedAddress(tx, device.ID, std::nullopt); !s) {
        return Unexpected(Wrapf(s.error(), "updating device {}", device.ID));
      }
    }
    if (user_address != device.UserAddress) {
      if (auto s = deps_.devices->SetUserAddress(tx, device.ID, user_address); !s) {
        return Unexpected(Wrapf(s.error(), "updating device {}", device.ID));
      }
    }
    // Its streams follow it now.
    if (device.UnreachedAddress) {
      if (auto s = deps_.devices->SetUnreachedAddress(tx, device.ID, std::nullopt); !s) {
        return Unexpected(Wrapf(s.error(), "updating device {}", device.ID));
      }
    }
    for (models::Profile& p : changed) {
      if (auto s = deps_.profiles->Update(tx, p); !s) {
        return Unexpected(Wrapf(s.error(), "updating profile {}", p.ID));
      }
    }
    return Ok();
  });
}

}  // namespace brisol::services::onvif
