// Preferences over one property-list file per domain; see CFPreferences.h for the rules.
#include <CoreFoundation/CFPreferences.h>

#include <CoreFoundation/CFDictionary.h>
#include <CoreFoundation/CFNumber.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "PreferencesFile.h"

using pelkin::cf::FileVersion;

// Keeps an in-memory copy of each addressed property-list file, plus a record of changes not yet
// written. A call turns its application, user and host into a path, takes the one store mutex and
// brings the copy up to date before reading or editing it. Edits go into both the copy and the
// pending record. They reach the disk when a synchronise locks the file, reads it again, lays the
// pending changes over it and replaces it. The constants below are compared by content, so a
// caller's own equal string works too.
const CFStringRef kCFPreferencesAnyApplication = CFStringMakeConstantString("kCFPreferencesAnyApplication");
const CFStringRef kCFPreferencesCurrentApplication = CFStringMakeConstantString("kCFPreferencesCurrentApplication");
const CFStringRef kCFPreferencesAnyHost = CFStringMakeConstantString("kCFPreferencesAnyHost");
const CFStringRef kCFPreferencesCurrentHost = CFStringMakeConstantString("kCFPreferencesCurrentHost");
const CFStringRef kCFPreferencesAnyUser = CFStringMakeConstantString("kCFPreferencesAnyUser");
const CFStringRef kCFPreferencesCurrentUser = CFStringMakeConstantString("kCFPreferencesCurrentUser");

namespace {

// One domain of the current user as this process sees it.
struct Domain {
  // The file's contents as last read, with this process's pending changes applied.
  CFMutableDictionaryRef values = nullptr;
  // This process's changes since its last successful synchronise: key to value, or to kCFNull
  // for a removal.
  CFMutableDictionaryRef pending = nullptr;
  // Version of the file that values was last read from or written as; a different version on disk
  // makes Refreshed read again.
  FileVersion version;
  // Needed beside version: a missing file also has the default version, so without this flag a new
  // domain with no file would look up to date while values is still null.
  bool loaded = false;
};

// Guards the domain map and the dictionaries in it. It is not recursive: the public functions take
// it once the path is known, and the helpers below them must not lock it again.
std::mutex& StoreMutex() {
  static std::mutex mutex;
  return mutex;
}

// REQUIRES: StoreMutex() held.
std::map<std::string, Domain>& Domains() {
  // Keyed by file path. Map nodes do not move on insertion, so a Domain& stays valid while other
  // domains are added.
  static auto* domains = new std::map<std::string, Domain>();  // lives until exit, never freed
  return *domains;
}

CFMutableDictionaryRef NewDictionary() {
  return CFDictionaryCreateMutable(nullptr, 0, &kCFTypeDictionaryKeyCallBacks, &kCFTypeDictionaryValueCallBacks);
}

// Gives an empty string for null, for a non-string and when no direct UTF-8 pointer is offered;
// callers treat empty as no usable name.
std::string Utf8(CFStringRef text) {
  if (text == nullptr || CFGetTypeID(text) != CFStringGetTypeID()) return {};
  const char* inner = CFStringGetCStringPtr(text, kCFStringEncodingUTF8);
  return inner != nullptr ? std::string(inner) : std::string();
}

// Looks up the effective user, the same identity that file ownership is checked against. The name
// is copied out before the local buffer holding it goes away; a failed lookup gives an empty
// string.
std::string CurrentUserName() {
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buffer[4096];
  if (getpwuid_r(geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return {};
}

bool IsCurrentUser(CFStringRef user) {
  if (user == nullptr) return false;
  if (CFEqual(user, kCFPreferencesCurrentUser)) return true;
  if (CFEqual(user, kCFPreferencesAnyUser)) return false;
  std::string name = Utf8(user);
  // The empty check keeps a failed name conversion from matching a failed account lookup, which is
  // an empty string as well.
  return !name.empty() && name == CurrentUserName();
}

// Both host constants lead to the same file, because the host plays no part in the path.
bool IsKnownHost(CFStringRef host) {
  return host != nullptr && (CFEqual(host, kCFPreferencesCurrentHost) || CFEqual(host, kCFPreferencesAnyHost));
}

// The file of a domain, or "" when the arguments address no store.
std::string DomainFile(CFStringRef application, CFStringRef user, CFStringRef host) {
  if (!IsCurrentUser(user) || !IsKnownHost(host) || application == nullptr) return {};
  if (CFEqual(application, kCFPreferencesAnyApplication)) return {};
  std::string domain = CFEqual(application, kCFPreferencesCurrentApplication)
                           ? std::string(program_invocation_short_name)
                           : Utf8(application);
  // The length counts UTF-8 bytes, not characters. Refusing a slash keeps the file directly in the
  // folder, and refusing a leading dot keeps out hidden names: "org.example.a" passes, "a/b" does
  // not.
  if (domain.empty() || domain.size() > kCFPreferencesMaxDomainLength || domain[0] == '.' ||
      domain.find('/') != std::string::npos) {
    return {};
  }
  std::string folder = pelkin::cf::PreferencesFolder();
  if (folder.empty()) return {};
  return folder + "/" + domain + ".plist";
}

// The dictionary a file's bytes hold; an empty one for an empty, broken or foreign file.
CFMutableDictionaryRef ParseContents(const std::vector<uint8_t>& bytes) {
  if (bytes.empty()) return NewDictionary();
  CFDataRef data = CFDataCreate(nullptr, bytes.data(), CFIndex(bytes.size()));
  CFPropertyListRef list = CFPropertyListCreateWithData(nullptr, data, kCFPropertyListImmutable, nullptr, nullptr);
  CFRelease(data);
  CFMutableDictionaryRef result = nullptr;
  if (list != nullptr && CFGetTypeID(list) == CFDictionaryGetTypeID()) {
    // The copy is shallow: its top level can be edited, while nested containers stay immutable as
    // parsed.
    result = CFDictionaryCreateMutableCopy(nullptr, 0, static_cast<CFDictionaryRef>(list));
  }
  if (list != nullptr) CFRelease(list);
  return result != nullptr ? result : NewDictionary();
}

// Replays recorded changes over target: {a:1, b:2} with pending {b:kCFNull, c:3} becomes {a:1,
// c:3}. Pending is not changed, so it can be replayed after a later read.
void ApplyPending(CFMutableDictionaryRef target, CFDictionaryRef pending) {
  CFIndex count = CFDictionaryGetCount(pending);
  std::vector<const void*> keys(static_cast<size_t>(count)), values(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(pending, keys.data(), values.data());
  for (CFIndex i = 0; i < count; ++i) {
    // Comparing pointers is enough for the single kCFNull object. It cannot be a caller's value,
    // since CFPreferencesSetValue refuses what the property-list writer cannot hold.
    if (values[size_t(i)] == kCFNull) {
      CFDictionaryRemoveValue(target, keys[size_t(i)]);
    } else {
      CFDictionarySetValue(target, keys[size_t(i)], values[size_t(i)]);
    }
  }
}

// Takes over the caller's reference to values and releases the dictionary it replaces.
void ReplaceValues(Domain& domain, CFMutableDictionaryRef values) {
  if (domain.values != nullptr) CFRelease(domain.values);
  domain.values = values;
}

// Brings the domain's copy up to date with its file. REQUIRES: StoreMutex() held.
Domain& Refreshed(const std::string& path) {
  Domain& domain = Domains()[path];
  if (domain.pending == nullptr) domain.pending = NewDictionary();
  if (domain.loaded && pelkin::cf::CurrentPreferencesFileVersion(path) == domain.version) {
    return domain;
  }
  std::vector<uint8_t> bytes;
  FileVersion version;
  // A refused file counts as empty, but its version stays at size -1. That differs from what the
  // path shows, so the next call tries the file again.
  if (!pelkin::cf::ReadPreferencesFile(path, kCFPreferencesMaxFileBytes, bytes, version)) {
    bytes.clear();
  }
  CFMutableDictionaryRef values = ParseContents(bytes);
  // Without this step, rereading a file that another process replaced would hide changes made here
  // and not yet written.
  ApplyPending(values, domain.pending);
  ReplaceValues(domain, values);
  domain.version = version;
  domain.loaded = true;
  return domain;
}

bool SynchronizeLocked(const std::string& path) {
  Domain& domain = Refreshed(path);
  // With nothing to write, success is reported before a folder or lock file is created.
  if (CFDictionaryGetCount(domain.pending) == 0) return true;
  pelkin::cf::LockedPreferencesFile file;
  // Must come before the read below. The lock lasts until file is destroyed at return, so no other
  // writer using the lock can slip in between the read and the rename.
  if (!file.Lock(path, kCFPreferencesLockTimeoutMs)) return false;
  // What other processes wrote since we last looked is in the file now; only our own changes
  // go over it.
  std::vector<uint8_t> bytes;
  // A file we may not read (too large, not ours) is not overwritten with our keys alone.
  if (!file.Read(kCFPreferencesMaxFileBytes, bytes)) return false;
  CFMutableDictionaryRef merged = ParseContents(bytes);
  ApplyPending(merged, domain.pending);
  CFDataRef data = CFPropertyListCreateData(nullptr, merged, kCFPropertyListXMLFormat_v1_0, 0, nullptr);
  bool ok = false;
  FileVersion version;
  if (data != nullptr) {
    const UInt8* start = CFDataGetBytePtr(data);
    std::vector<uint8_t> out(start, start + CFDataGetLength(data));
    CFRelease(data);
    ok = file.Replace(out, version);
  }
  // On failure pending is left alone, so the next synchronise tries the same changes again.
  if (!ok) {
    CFRelease(merged);
    return false;
  }
  // The merged dictionary is what was just written, so it becomes the copy; with the version from
  // Replace, the next call need not reread the file.
  ReplaceValues(domain, merged);
  CFDictionaryRemoveAllValues(domain.pending);
  domain.version = version;
  return true;
}

}  // namespace

CFPropertyListRef CFPreferencesCopyValue(CFStringRef key, CFStringRef applicationID, CFStringRef userName,
                                         CFStringRef hostName) {
  if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID()) return nullptr;
  std::string path = DomainFile(applicationID, userName, hostName);
  if (path.empty()) return nullptr;
  std::lock_guard<std::mutex> hold(StoreMutex());
  const void* value = CFDictionaryGetValue(Refreshed(path).values, key);
  // Retained while the mutex is held: after that, another thread may replace the dictionary and
  // drop the value's last reference.
  return value != nullptr ? CFRetain(value) : nullptr;
}

CFPropertyListRef CFPreferencesCopyAppValue(CFStringRef key, CFStringRef applicationID) {
  return CFPreferencesCopyValue(key, applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

void CFPreferencesSetValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID, CFStringRef userName,
                           CFStringRef hostName) {
  if (key == nullptr || CFGetTypeID(key) != CFStringGetTypeID()) return;
  if (value != nullptr && !CFPropertyListIsValid(value, kCFPropertyListXMLFormat_v1_0)) return;
  std::string path = DomainFile(applicationID, userName, hostName);
  if (path.empty()) return;
  std::lock_guard<std::mutex> hold(StoreMutex());
  Domain& domain = Refreshed(path);
  if (value != nullptr) {
    CFDictionarySetValue(domain.values, key, value);
    CFDictionarySetValue(domain.pending, key, value);
  } else {
    CFDictionaryRemoveValue(domain.values, key);
    // The removal is recorded as a marker. Merely dropping the key from pending would let the
    // merge bring it back from the file.
    CFDictionarySetValue(domain.pending, key, kCFNull);
  }
}

void CFPreferencesSetAppValue(CFStringRef key, CFPropertyListRef value, CFStringRef applicationID) {
  CFPreferencesSetValue(key, value, applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

Boolean CFPreferencesSynchronize(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName) {
  std::string path = DomainFile(applicationID, userName, hostName);
  if (path.empty()) return false;
  std::lock_guard<std::mutex> hold(StoreMutex());
  return SynchronizeLocked(path);
}

Boolean CFPreferencesAppSynchronize(CFStringRef applicationID) {
  return CFPreferencesSynchronize(applicationID, kCFPreferencesCurrentUser, kCFPreferencesAnyHost);
}

CFArrayRef CFPreferencesCopyKeyList(CFStringRef applicationID, CFStringRef userName, CFStringRef hostName) {
  std::string path = DomainFile(applicationID, userName, hostName);
  if (path.empty()) return nullptr;
  std::lock_guard<std::mutex> hold(StoreMutex());
  CFDictionaryRef values = Refreshed(path).values;
  CFIndex count = CFDictionaryGetCount(values);
  std::vector<const void*> keys(static_cast<size_t>(count));
  CFDictionaryGetKeysAndValues(values, keys.data(), nullptr);
  // The array retains the keys before the mutex is released. A store without keys gives an empty
  // array; null means the address has no store.
  return CFArrayCreate(nullptr, keys.data(), count, &kCFTypeArrayCallBacks);
}
