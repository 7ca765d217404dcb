/*
 * Loads drivers into slots, picks one device among them and keeps it for the host's life, and runs
 * an engine that plays the current source into it. Callers reach the device through requests that
 * choose it on first need. Driver change requests and volume changes from the source are only
 * queued by their callbacks, and one worker thread carries them out, taking the same mutex_ as the
 * callers. Loading comes before the other requests, because slots_ is filled without a lock.
 */
#include "tools/vad/host/AudioServerHost.h"

#include "tools/vad/host/CFText.h"
#include "tools/vad/host/ObjectListing.h"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <system_error>

namespace {
// Slots of drivers that were handed a host reference. Drivers stay loaded until the process
// ends, as in the audio server: their threads and queued work may still use the reference.
std::mutex gKeptSlotsMutex;
// Allocated and never deleted, so no destructor at process exit frees slots that driver threads
// may still reach.
std::vector<void*>* gKeptSlots = new std::vector<void*>();
void KeepForever(void* slot) {
  std::lock_guard lock(gKeptSlotsMutex);
  gKeptSlots->push_back(slot);
}
}  // namespace

AudioServerHost::AudioServerHost(Options options) : options_(std::move(options)) {
  // The thread runs before any driver is loaded, so a change requested from inside Initialize is
  // already served.
  changesThread_ = std::thread([this] { RunConfigurationChanges(); });
}

AudioServerHost::~AudioServerHost() {
  StopPlaying();
  {
    // No source callback may come once the change thread is gone.
    std::lock_guard lock(mutex_);
    if (source_) source_->Close();
  }
  {
    // Setting the flag under the lock keeps the thread from missing it between testing its wait
    // condition and going to sleep.
    std::lock_guard lock(changesMutex_);
    stopChanges_ = true;
  }
  changesReady_.notify_all();
  // The thread empties both queues before it ends, so this join can still wait for driver calls.
  changesThread_.join();
  for (auto& slot : slots_) KeepForever(slot.release());
}

// A bundle that fails at any step is reported and passed over, so the result can be smaller than
// the number of bundles found, down to 0.
size_t AudioServerHost::LoadPlugIns() {
  std::string error;
  const auto bundles = ListDriverBundles(options_.plugInFolder, error);
  if (!error.empty()) std::fprintf(stderr, "vad audio-server: %s\n", error.c_str());
  std::error_code code;
  std::filesystem::create_directories(options_.stateFolder, code);
  size_t loaded = 0;
  for (const auto& path : bundles) {
    // Each slot has its own heap allocation, so the addresses given to the driver and to queued
    // changes stay valid while slots_ grows.
    auto slot = std::make_unique<DriverSlot>();
    if (!LoadDriverBundle(path, slot->loaded, error)) {
      std::fprintf(stderr, "vad audio-server: skipping %s\n", error.c_str());
      continue;
    }
    std::string warning;
    // Storage, owner and block are all filled in before Initialize, since the driver may call back
    // through the host reference during that call.
    slot->storage =
        std::make_unique<HostStorage>(options_.stateFolder + "/" + slot->loaded.bundleID + ".plist", warning);
    if (!warning.empty()) std::fprintf(stderr, "vad audio-server: %s\n", warning.c_str());
    slot->owner = this;
    slot->block.table = {HostPropertiesChanged, HostCopyFromStorage, HostWriteToStorage, HostDeleteFromStorage,
                         HostRequestConfigurationChange};
    slot->block.slot = slot.get();
    AudioServerPlugInDriverRef driver = slot->loaded.driver;
    const OSStatus status = (*driver)->Initialize(driver, &slot->block.table);
    if (status != 0) {
      std::fprintf(stderr, "vad audio-server: skipping bundle %s: Initialize failed with %s\n", path.c_str(),
                   StatusText(status).c_str());
      // A driver that failed to initialise may still hold the host reference.
      KeepForever(slot.release());
      continue;
    }
    std::fprintf(stderr, "vad audio-server: loaded %s (%s)\n", slot->loaded.bundleID.c_str(), path.c_str());
    slots_.push_back(std::move(slot));
    ++loaded;
  }
  return loaded;
}

bool AudioServerHost::ChooseDevice(std::string& error) {
  std::lock_guard lock(mutex_);
  return ChooseDeviceLocked(error);
}

// Needs mutex_ held. The first slot in load order with a playable device wins, and when a UID is
// configured the device found must also match it. On failure nothing is stored, so a later call
// searches again.
bool AudioServerHost::ChooseDeviceLocked(std::string& error) {
  // engine_ doubles as the mark that a device is chosen: it is set together with playSlot_ and
  // device_ and is not reset afterwards.
  if (engine_ != nullptr) return true;
  std::string why;
  for (auto& slot : slots_) {
    DriverCalls calls(slot->loaded.driver);
    DeviceFacts facts;
    if (!FindPlayableDevice(calls, facts, why)) {
      // Only the last driver's reason is kept, and it is shown only when no particular UID was
      // asked for.
      why = slot->loaded.bundleID + ": " + why;
      continue;
    }
    if (!options_.deviceUID.empty() && facts.uid != options_.deviceUID) continue;
    playSlot_ = slot.get();
    device_ = facts;
    engine_ = std::make_unique<IOEngine>(slot->loaded.driver, options_.periodFrames);
    return true;
  }
  if (!options_.deviceUID.empty()) {
    error = "no loaded driver has a device with UID " + options_.deviceUID;
  } else {
    error = "no loaded driver offers a stereo float32 output device" + (why.empty() ? "" : " (" + why + ")");
  }
  return false;
}

// Callers get copies, so a configuration change may refresh device_ while they talk to the driver.
// The slot pointer stays good because slots live as long as the host.
bool AudioServerHost::CurrentDevice(DriverSlot*& slot, DeviceFacts& facts, std::string& error) {
  std::lock_guard lock(mutex_);
  if (!ChooseDeviceLocked(error)) return false;
  slot = playSlot_;
  facts = device_;
  return true;
}

DeviceFacts AudioServerHost::Device() {
  std::lock_guard lock(mutex_);
  return device_;
}

bool AudioServerHost::Play(std::unique_ptr<AudioSource> source, const std::string& description, std::string& error) {
  std::lock_guard lock(mutex_);
  if (!ChooseDeviceLocked(error)) return false;
  // A volume change made at the source (a sound server's sink) is the device's volume change.
  // It arrives on the source's own thread, which may hold the source's lock while this host
  // holds mutex_ waiting for that lock (opening or closing a source): the change is set from
  // the host's change thread instead, in order.
  source->onVolumeChanged = [this](float scalar) {
    {
      std::lock_guard changes(changesMutex_);
      volumes_.push_back(scalar);
    }
    changesReady_.notify_one();
  };
  // The new source is opened before the old one is touched, so a failure here leaves the current
  // playback running.
  if (!source->Open(device_.nominalRate, options_.periodFrames, error)) return false;
  // The engine holds a plain pointer to the source, so it must stop before the old source is
  // closed and destroyed by the assignment below.
  engine_->Stop();
  if (source_) source_->Close();
  source_ = std::move(source);
  sourceName_ = description;
  // Counts calls that got as far as replacing the source; a restart after a configuration change
  // does not add to it.
  ++plays_;
  return StartEngineLocked(error);
}

// Needs mutex_ held, with engine_ and source_ set. Both Play and the restart after a configuration
// change come through here.
bool AudioServerHost::StartEngineLocked(std::string& error) {
  // Cleared before the start, so that a very short source that ends at once is not marked
  // unfinished again.
  finished_ = false;
  // The callback gets its own copy of the name and sets an atomic flag, so it needs neither mutex_
  // nor the guarded sourceName_.
  const std::string name = sourceName_;
  return engine_->Start(
      device_, source_.get(),
      [this, name] {
        finished_ = true;
        std::fprintf(stderr, "vad audio-server: finished playing %s\n", name.c_str());
      },
      error);
}

// The source stays open and in place; it is closed by the next Play or by the destructor.
void AudioServerHost::StopPlaying() {
  std::lock_guard lock(mutex_);
  if (engine_) engine_->Stop();
}

AudioServerHost::Status AudioServerHost::GetStatus() {
  std::lock_guard lock(mutex_);
  std::string notYet;
  // A status request also tries to choose a device, so one published late is picked up here.
  // Failure is no error: the device name and engine figures then keep their defaults.
  ChooseDeviceLocked(notYet);
  Status status;
  if (engine_) {
    status.running = engine_->Running();
    status.frames = engine_->FramesSent();
    status.realTime = engine_->RealTime();
  }
  status.finished = finished_;
  status.plays = plays_;
  status.source = sourceName_;
  status.device = device_.name;
  status.rate = device_.nominalRate;
  return status;
}

bool AudioServerHost::GetVolume(double& scalar, double& decibels, std::string& error) {
  DriverSlot* slot = nullptr;
  DeviceFacts facts;
  if (!CurrentDevice(slot, facts, error)) return false;
  if (facts.volumeControl == kAudioObjectUnknown) {
    error = "the device has no volume control";
    return false;
  }
  DriverCalls calls(slot->loaded.driver);
  Float32 value = 0, db = 0;
  OSStatus status = calls.Get(facts.volumeControl, kAudioLevelControlPropertyScalarValue, value);
  // The decibel value is read only if the scalar was, and the outputs are written only when both
  // reads succeed.
  if (status == 0) status = calls.Get(facts.volumeControl, kAudioLevelControlPropertyDecibelValue, db);
  if (status != 0) {
    error = "the driver does not give its volume: " + StatusText(status);
    return false;
  }
  scalar = value;
  decibels = db;
  return true;
}

bool AudioServerHost::SetVolume(double scalar, double& newScalar, double& decibels, std::string& error) {
  // Written as a negated range test so that NaN, for which both comparisons are false, is refused
  // too.
  if (!(scalar >= 0.0 && scalar <= 1.0)) {
    error = "a volume is a scalar from 0 to 1";
    return false;
  }
  DriverSlot* slot = nullptr;
  DeviceFacts facts;
  if (!CurrentDevice(slot, facts, error)) return false;
  if (facts.volumeControl == kAudioObjectUnknown) {
    error = "the device has no volume control";
    return false;
  }
  DriverCalls calls(slot->loaded.driver);
  const Float32 value = static_cast<Float32>(scalar);
  const OSStatus status = calls.Set(facts.volumeControl, kAudioLevelControlPropertyScalarValue, value);
  if (status != 0) {
    error = "the driver refused the volume: " + StatusText(status);
    return false;
  }
  {
    std::lock_guard lock(mutex_);
    // The source hears of the volume only after the driver has accepted it. The lock keeps source_
    // from being replaced during the call.
    if (source_) source_->SetVolume(value);
  }
  // The results are read back from the driver, so the caller sees the value it reports and not
  // merely the one requested.
  return GetVolume(newScalar, decibels, error);
}

// Success means the driver accepted the property. device_ is not updated here; its rate is
// refreshed when a configuration change for this device is performed.
bool AudioServerHost::SetNominalRate(double rate, std::string& error) {
  DriverSlot* slot = nullptr;
  DeviceFacts facts;
  if (!CurrentDevice(slot, facts, error)) return false;
  const Float64 value = rate;
  const OSStatus status =
      DriverCalls(slot->loaded.driver).Set(facts.device, kAudioDevicePropertyNominalSampleRate, value);
  if (status != 0) {
    error = "the device refused the rate " + std::to_string(static_cast<long>(rate)) + ": " + StatusText(status);
    return false;
  }
  return true;
}

// ---- Host interface --------------------------------------------------------------------------

AudioServerHost::DriverSlot* AudioServerHost::SlotOf(AudioServerPlugInHostRef host) {
  // The driver was given the address of block.table, the first member of HostBlock, so the same
  // address is that of the whole block. This holds only while the table stays first.
  return host != nullptr ? reinterpret_cast<const HostBlock*>(host)->slot : nullptr;
}

OSStatus AudioServerHost::HostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                                const AudioObjectPropertyAddress addresses[]) {
  DriverSlot* slot = SlotOf(host);
  // A null address list is accepted with a count of 0, as nothing is then read from it.
  if (slot == nullptr || (count > 0 && addresses == nullptr)) return kAudioHardwareIllegalOperationError;
  if (slot->owner->options_.verbose) {
    for (UInt32 i = 0; i < count; ++i)
      std::fprintf(stderr, "vad audio-server: %s: object %u changed '%s'\n", slot->loaded.bundleID.c_str(), object,
                   FourCCText(addresses[i].mSelector).c_str());
  }
  return 0;
}

OSStatus AudioServerHost::HostCopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out) {
  DriverSlot* slot = SlotOf(host);
  if (slot == nullptr || key == nullptr || out == nullptr) return kAudioHardwareIllegalOperationError;
  *out = slot->storage->Copy(key);
  return 0;
}

OSStatus AudioServerHost::HostWriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data) {
  DriverSlot* slot = SlotOf(host);
  if (slot == nullptr || key == nullptr || data == nullptr) return kAudioHardwareIllegalOperationError;
  // The driver learns only that the write failed, as an unspecified error; the same goes for a
  // failed delete.
  return slot->storage->Write(key, data) ? 0 : kAudioHardwareUnspecifiedError;
}

OSStatus AudioServerHost::HostDeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key) {
  DriverSlot* slot = SlotOf(host);
  if (slot == nullptr || key == nullptr) return kAudioHardwareIllegalOperationError;
  return slot->storage->Delete(key) ? 0 : kAudioHardwareUnspecifiedError;
}

OSStatus AudioServerHost::HostRequestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                                         UInt64 action, void* info) {
  DriverSlot* slot = SlotOf(host);
  if (slot == nullptr) return kAudioHardwareIllegalOperationError;
  AudioServerHost* self = slot->owner;
  {
    std::lock_guard lock(self->changesMutex_);
    // Returning 0 means queued, not done. The info pointer is kept as given and handed back to the
    // driver when the change is performed.
    self->changes_.push_back({slot, device, action, info});
  }
  self->changesReady_.notify_one();
  return 0;
}

// Handles one item per turn and holds changesMutex_ only while taking it. The work itself takes
// mutex_ and calls drivers and sources, whose callbacks need changesMutex_ to queue more.
void AudioServerHost::RunConfigurationChanges() {
  for (;;) {
    ConfigurationChange change{};
    std::optional<float> volume;
    {
      std::unique_lock lock(changesMutex_);
      changesReady_.wait(lock, [this] { return stopChanges_ || !changes_.empty() || !volumes_.empty(); });
      // Volumes go before configuration changes, each queue in its own order. With both empty the
      // wait can only have ended through stopChanges_, so the thread returns.
      if (!volumes_.empty()) {
        volume = volumes_.front();
        volumes_.pop_front();
      } else if (changes_.empty()) {
        return;
      } else {
        change = changes_.front();
        changes_.pop_front();
      }
    }
    if (volume) {
      double now = 0, decibels = 0;
      std::string ignored;
      // A refused volume is dropped silently, since nobody is waiting for the answer.
      SetVolume(*volume, now, decibels, ignored);
      continue;
    }
    PerformConfigurationChange(change);
  }
}

void AudioServerHost::PerformConfigurationChange(const ConfigurationChange& change) {
  // I/O stops around the change, as the audio server does: the driver may change its format.
  std::lock_guard lock(mutex_);
  // A change for another driver or device is still performed, but playback goes on through it.
  const bool ours = change.slot == playSlot_ && change.device == device_.device;
  const bool wasRunning = ours && engine_ && engine_->Running();
  if (wasRunning) engine_->Stop();
  AudioServerPlugInDriverRef driver = change.slot->loaded.driver;
  const OSStatus status =
      (*driver)->PerformDeviceConfigurationChange(driver, change.device, change.action, change.info);
  // A failed change is only reported; the format is read again and playback resumes as after a
  // successful one.
  if (status != 0) {
    std::fprintf(stderr, "vad audio-server: configuration change %llu of device %u failed: %s\n",
                 static_cast<unsigned long long>(change.action), change.device, StatusText(status).c_str());
  }
  if (!ours) return;
  std::string error;
  const double before = device_.nominalRate;
  if (!RefreshDeviceFormat(DriverCalls(driver), device_, error)) {
    std::fprintf(stderr, "vad audio-server: after a configuration change: %s\n", error.c_str());
    return;
  }
  if (device_.nominalRate != before)
    std::fprintf(stderr, "vad audio-server: device rate is now %.0f Hz\n", device_.nominalRate);
  if (!wasRunning) return;
  // A source is opened for one rate. If the device goes from 44100 to 48000 Hz, it is closed and
  // opened again at 48000; at an unchanged rate it stays open and just continues.
  if (source_ && device_.nominalRate != before) {
    source_->Close();
    if (!source_->Open(device_.nominalRate, options_.periodFrames, error)) {
      std::fprintf(stderr, "vad audio-server: stopped playing %s: %s\n", sourceName_.c_str(), error.c_str());
      // The engine was stopped above and is not started again, so playback stays off until the
      // next Play.
      return;
    }
  }
  if (!StartEngineLocked(error)) std::fprintf(stderr, "vad audio-server: %s\n", error.c_str());
}

// Asks each driver afresh, so the listing shows its objects as they are now, indented under the
// line of their driver.
std::vector<std::string> AudioServerHost::DescribeObjects() {
  std::vector<std::string> lines;
  for (auto& slot : slots_) {
    lines.push_back("driver " + slot->loaded.bundleID + " (" + slot->loaded.bundlePath + ")");
    for (auto& line : ListObjects(DriverCalls(slot->loaded.driver))) lines.push_back("  " + line);
  }
  return lines;
}

bool AudioServerHost::SetProperty(AudioObjectID object, const std::string& selector, double value, std::string& error) {
  // Any loaded driver's objects: a driver whose box is not acquired has no device to choose,
  // and acquiring its box is what this is for.
  DriverSlot* slot = nullptr;
  {
    std::lock_guard lock(mutex_);
    // Before a device is chosen the first loaded driver is addressed. The lock covers only this
    // choice, so the driver is called without it.
    slot = playSlot_ != nullptr ? playSlot_ : (slots_.empty() ? nullptr : slots_.front().get());
  }
  if (slot == nullptr) {
    error = "no driver is loaded";
    return false;
  }
  return SetNumericProperty(DriverCalls(slot->loaded.driver), object, selector, value, error);
}
