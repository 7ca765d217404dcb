/*
 * Plays the audio server towards the driver: static callbacks fill the host interface, and each
 * finds its LVADTestHost through the owner pointer beside that interface. Storage calls work on a
 * map of retained values, while announcements and configuration requests are appended to lists.
 * One mutex guards the map, the counters and the lists, and a callback that records something
 * wakes WaitFor after releasing it. The lock probe needs SetDriver first; without a driver it
 * reports the lock as free.
 */
#include "driver/tests/LVADTestHost.h"

#include "lib/core/LCFString.h"

#include <future>
#include <memory>

LVADTestHost::LVADTestHost() {
  // The entries must stand in the order of the interface's function pointers.
  slot.interface = {PropertiesChanged, CopyFromStorage, WriteToStorage, DeleteFromStorage,
                    RequestDeviceConfigurationChange};
  slot.owner = this;
}

LVADTestHost::~LVADTestHost() {
  for (auto& [key, value] : storage) CFRelease(value);
}

LVADTestHost& LVADTestHost::Shared() {
  static LVADTestHost* shared = new LVADTestHost;
  return *shared;
}

void LVADTestHost::Reset() {
  std::lock_guard lock(mtx);
  for (auto& [key, value] : storage) CFRelease(value);
  storage.clear();
  writes.clear();
  deletes.clear();
  announcements.clear();
  requests.clear();
}

// The host reference is the address of slot.interface. As the first member of a standard-layout
// struct it shares the address of its Slot, so the cast holds only while interface stays first.
LVADTestHost* LVADTestHost::Self(AudioServerPlugInHostRef host) { return reinterpret_cast<const Slot*>(host)->owner; }

void LVADTestHost::Put(const std::string& key, CFPropertyListRef value) {
  std::lock_guard lock(mtx);
  auto it = storage.find(key);
  if (it != storage.end()) {
    CFRelease(it->second);
    storage.erase(it);
  }
  if (value != nullptr) storage[key] = CFRetain(value);
}

CFPropertyListRef LVADTestHost::Get(const std::string& key) {
  std::lock_guard lock(mtx);
  auto it = storage.find(key);
  // No extra reference is taken, so the value can go as soon as a Put, a driver write or delete,
  // or Reset replaces it.
  return it == storage.end() ? nullptr : it->second;
}

int LVADTestHost::WriteCount(const std::string& key) {
  std::lock_guard lock(mtx);
  return writes[key];
}

int LVADTestHost::DeleteCount(const std::string& key) {
  std::lock_guard lock(mtx);
  return deletes[key];
}

std::vector<LVADTestAnnouncement> LVADTestHost::Announcements() {
  std::lock_guard lock(mtx);
  return announcements;
}

std::vector<LVADTestConfigRequest> LVADTestHost::ConfigRequests() {
  std::lock_guard lock(mtx);
  return requests;
}

void LVADTestHost::ClearRecords() {
  std::lock_guard lock(mtx);
  announcements.clear();
  requests.clear();
}

bool LVADTestHost::WaitFor(const std::function<bool(const std::vector<LVADTestAnnouncement>&,
                                                    const std::vector<LVADTestConfigRequest>&)>& done,
                           std::chrono::milliseconds deadline) {
  std::unique_lock lock(mtx);
  // The predicate runs with mtx held, so it must use the lists passed to it: calling
  // Announcements() or Put() from it would deadlock.
  return changed.wait_for(lock, deadline, [&] { return done(announcements, requests); });
}

// The state lock is a plain mutex: a thread of our own that asks for a state-locked property
// finishes only when nobody holds it. Asking on this thread instead would deadlock when the
// driver calls with the lock held, which is exactly the fault to see.
bool LVADTestHost::StateLockFree() {
  if (!probeStateLock || driver == nullptr) return true;
  // Shared ownership lets the detached thread set the promise even after the five-second wait has
  // given up and this function has returned.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  AudioServerPlugInDriverRef probed = driver;
  std::thread([probed, done] {
    const AudioObjectPropertyAddress address{kAudioBoxPropertyAcquired, kAudioObjectPropertyScopeGlobal, 0};
    UInt32 value = 0;
    UInt32 size = 0;
    (*probed)->GetPropertyData(probed, 2, 0, &address, 0, nullptr, sizeof(value), &size, &value);
    done->set_value();
  }).detach();
  return finished.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
}

OSStatus LVADTestHost::PropertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count,
                                         const AudioObjectPropertyAddress addresses[]) {
  LVADTestHost* self = Self(host);
  // The probe runs here, before mtx is taken: it can last five seconds, and holding mtx meanwhile
  // would block the other callbacks and the readers.
  LVADTestAnnouncement record{object, {}, true, std::this_thread::get_id(), self->StateLockFree()};
  for (UInt32 i = 0; i < count; ++i) {
    record.selectors.push_back(addresses[i].mSelector);
    if (addresses[i].mScope != kAudioObjectPropertyScopeGlobal || addresses[i].mElement != 0) {
      record.addressesGlobalMain = false;
    }
  }
  {
    std::lock_guard lock(self->mtx);
    self->announcements.push_back(std::move(record));
  }
  self->changed.notify_all();
  return 0;
}

// Hands out a new reference that the caller must release. An absent key gives null and still
// returns 0.
OSStatus LVADTestHost::CopyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* outData) {
  LVADTestHost* self = Self(host);
  std::lock_guard lock(self->mtx);
  auto it = self->storage.find(LVADTestText(key));
  *outData = it == self->storage.end() ? nullptr : CFRetain(it->second);
  return 0;
}

OSStatus LVADTestHost::WriteToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data) {
  LVADTestHost* self = Self(host);
  const std::string name = LVADTestText(key);
  {
    std::lock_guard lock(self->mtx);
    auto it = self->storage.find(name);
    if (it != self->storage.end()) CFRelease(it->second);
    self->storage[name] = CFRetain(data);
    ++self->writes[name];
  }
  self->changed.notify_all();
  return 0;
}

OSStatus LVADTestHost::DeleteFromStorage(AudioServerPlugInHostRef host, CFStringRef key) {
  LVADTestHost* self = Self(host);
  const std::string name = LVADTestText(key);
  {
    std::lock_guard lock(self->mtx);
    auto it = self->storage.find(name);
    if (it != self->storage.end()) {
      CFRelease(it->second);
      self->storage.erase(it);
    }
    // Counts the call even when the key was absent.
    ++self->deletes[name];
  }
  self->changed.notify_all();
  return 0;
}

// Only records the request; the change itself is neither performed nor aborted here.
OSStatus LVADTestHost::RequestDeviceConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                                        UInt64 action, void* changeInfo) {
  LVADTestHost* self = Self(host);
  {
    std::lock_guard lock(self->mtx);
    self->requests.push_back({device, action, changeInfo == nullptr, std::this_thread::get_id()});
  }
  self->changed.notify_all();
  return 0;
}

std::string LVADTestText(CFStringRef text) { return LUTF8FromCFString(text).value_or("<unconvertible>"); }

std::string LVADTestFourCC(UInt32 code) {
  std::string text = "'";
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = static_cast<char>((code >> shift) & 0xFF);
    text += (c >= 32 && c < 127) ? c : '?';
  }
  return text + "'";
}
