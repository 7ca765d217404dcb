// The audio server host: loads every driver bundle of the plug-in folder, initialises each
// with a host interface of its own (storage in the state folder, property notices, device
// configuration changes), and plays a source into one device through an IOEngine.
//
// Threads: drivers call the host interface from any thread. Playback state (engine and
// source) is guarded by `mutex_`; configuration changes run on a worker thread of their own,
// because a driver asks for them from its own threads and the change stops and restarts I/O.
// Property reads and writes go to the driver without the host's lock: the driver serialises
// them itself, and a driver may call PropertiesChanged from inside a set.
#pragma once

#include "tools/vad/AudioSource.h"
#include "tools/vad/host/DeviceProperties.h"
#include "tools/vad/host/HostStorage.h"
#include "tools/vad/host/IOEngine.h"
#include "tools/vad/host/PluginBundle.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class AudioServerHost {
public:
  struct Options {
    std::string plugInFolder;
    std::string stateFolder;
    uint32_t periodFrames = 512;
    std::string deviceUID;  // empty: the first playable device
    bool verbose = false;
  };

  explicit AudioServerHost(Options options);
  ~AudioServerHost();

  // Loads and initialises every bundle; a broken one is reported on stderr and skipped.
  // Returns the number of drivers that initialised.
  size_t LoadPlugIns();
  // Picks the device to play into. False with a message when no driver offers one (yet: a
  // driver whose box is not acquired publishes none); every later request tries again.
  bool ChooseDevice(std::string& error);

  // Starts playing `source` afresh (replacing what plays). False with a message, and nothing
  // changed, when the source cannot serve the device's format.
  bool Play(std::unique_ptr<AudioSource> source, const std::string& description, std::string& error);
  void StopPlaying();

  struct Status {
    bool running = false, finished = false, realTime = false;
    uint64_t frames = 0, plays = 0;
    std::string source, device;
    double rate = 0;
  };
  Status GetStatus();

  bool GetVolume(double& scalar, double& decibels, std::string& error);
  bool SetVolume(double scalar, double& newScalar, double& decibels, std::string& error);
  bool SetNominalRate(double rate, std::string& error);
  std::vector<std::string> DescribeObjects();
  // Sets a numeric property of an object of the device's driver (see SetNumericProperty).
  bool SetProperty(AudioObjectID object, const std::string& selector, double value, std::string& error);

  // The device played into, as far as one is chosen.
  DeviceFacts Device();

private:
  struct DriverSlot;
  // The host reference handed to a driver: the interface table first, so that the driver's
  // pointer leads back to its slot.
  struct HostBlock {
    AudioServerPlugInHostInterface table;
    DriverSlot* slot;
  };
  struct DriverSlot {
    HostBlock block{};
    AudioServerHost* owner = nullptr;
    LoadedDriver loaded;
    std::unique_ptr<HostStorage> storage;
  };
  struct ConfigurationChange {
    DriverSlot* slot;
    AudioObjectID device;
    UInt64 action;
    void* info;
  };

  static DriverSlot* SlotOf(AudioServerPlugInHostRef host);
  static OSStatus HostPropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                        const AudioObjectPropertyAddress addresses[]);
  static OSStatus HostCopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out);
  static OSStatus HostWriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
  static OSStatus HostDeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key);
  static OSStatus HostRequestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                                 void* info);

  void RunConfigurationChanges();
  void PerformConfigurationChange(const ConfigurationChange& change);
  bool StartEngineLocked(std::string& error);
  bool ChooseDeviceLocked(std::string& error);
  // The chosen device (choosing one if none is yet) and its driver, copied under the lock so
  // that the driver is then called without it.
  bool CurrentDevice(DriverSlot*& slot, DeviceFacts& facts, std::string& error);

  Options options_;
  std::vector<std::unique_ptr<DriverSlot>> slots_;
  std::mutex mutex_;  // playSlot_, device_, engine_, source_, sourceName_, plays_
  DriverSlot* playSlot_ = nullptr;
  DeviceFacts device_;
  std::unique_ptr<IOEngine> engine_;
  std::unique_ptr<AudioSource> source_;
  std::string sourceName_;
  uint64_t plays_ = 0;
  std::atomic<bool> finished_{false};

  std::mutex changesMutex_;
  std::condition_variable changesReady_;
  std::deque<ConfigurationChange> changes_;
  std::deque<float> volumes_;  // changesMutex_: volume changes made at the source, in order
  bool stopChanges_ = false;
  std::thread changesThread_;
};
