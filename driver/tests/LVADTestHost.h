// A recording stand-in for the audio server's host interface, and the way tests reach the
// driver: through its factory and interface table, as an audio server does.
//
// The host keeps a storage map, records every PropertiesChanged call with the calling thread
// and whether the driver's state lock was free at that moment, and every configuration change
// request. Tests wait for recorded events with a deadline, never by sleeping.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct LVADTestAnnouncement {
  AudioObjectID object;
  std::vector<AudioObjectPropertySelector> selectors;  // in order; scope and element checked on record
  bool addressesGlobalMain;                            // every address had scope global, element 0
  std::thread::id thread;
  bool stateLockFree;  // a state-locked query from another thread completed
};

struct LVADTestConfigRequest {
  AudioObjectID device;
  UInt64 action;
  bool changeInfoNull;
  std::thread::id thread;
};

class LVADTestHost {
public:
  LVADTestHost();
  ~LVADTestHost();

  // The host of this process, never destroyed.
  static LVADTestHost& Shared();

  AudioServerPlugInHostRef Ref() const { return &slot.interface; }

  // The driver the lock probe queries; set once the driver reference is known.
  void SetDriver(AudioServerPlugInDriverRef driverRef) { driver = driverRef; }

  // Storage: values are retained by the host; Put(key, nullptr) removes.
  void Put(const std::string& key, CFPropertyListRef value);
  CFPropertyListRef Get(const std::string& key);  // borrowed; null when absent
  int WriteCount(const std::string& key);
  int DeleteCount(const std::string& key);

  std::vector<LVADTestAnnouncement> Announcements();
  std::vector<LVADTestConfigRequest> ConfigRequests();
  void ClearRecords();
  void Reset();  // records, storage and counters

  // Waits until the predicate over the records holds; false on the deadline.
  bool WaitFor(const std::function<bool(const std::vector<LVADTestAnnouncement>&,
                                        const std::vector<LVADTestConfigRequest>&)>& done,
               std::chrono::milliseconds deadline = std::chrono::seconds(10));

  // Runs the lock probe from PropertiesChanged (on by default).
  void SetProbeStateLock(bool on) { probeStateLock = on; }

private:
  static OSStatus PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                    const AudioObjectPropertyAddress addresses[]);
  static OSStatus CopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData);
  static OSStatus WriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data);
  static OSStatus DeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key);
  static OSStatus RequestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action,
                                                   void* changeInfo);
  static LVADTestHost* Self(AudioServerPlugInHostRef host);

  bool StateLockFree();

  // The host reference points at the interface; the owner pointer beside it leads back here.
  struct Slot {
    AudioServerPlugInHostInterface interface;
    LVADTestHost* owner;
  } slot;
  AudioServerPlugInDriverRef driver = nullptr;
  bool probeStateLock = true;
  std::mutex mtx;
  std::condition_variable changed;
  std::map<std::string, CFPropertyListRef> storage;
  std::map<std::string, int> writes;
  std::map<std::string, int> deletes;
  std::vector<LVADTestAnnouncement> announcements;
  std::vector<LVADTestConfigRequest> requests;
};

// The text of a string value, "" for null.
std::string LVADTestText(CFStringRef text);
std::string LVADTestFourCC(UInt32 code);
