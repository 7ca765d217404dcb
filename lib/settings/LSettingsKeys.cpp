// The settings stores' addressing scheme, the program's settings configuration, and the
// preferences store access that every user-settings operation is built on.
#include <CoreFoundation/CFPreferences.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "lib/core/LCFString.h"
#include "lib/core/LFile.h"
#include "lib/settings/LSettings.h"
#include "lib/settings/LSettingsInternal.h"

namespace {

// A static inside a function is built on first use, so the settings can be configured even while
// another file's globals are being initialised.
std::mutex& ConfigMutex() {
  static std::mutex mutex;
  return mutex;
}
CFStringRef gDomain = nullptr;  // guarded by ConfigMutex(); never released once set

char FoldAscii(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

namespace {
// Empty means that no name was set and the program's own name is used.
std::string& HiddenFileName() {  // guarded by ConfigMutex()
  static std::string name;
  return name;
}
}  // namespace

// Returns a copy made under the lock, so a later change of the name cannot disturb the caller.
std::string LSettingGetHiddenSettingsFileName() {
  std::lock_guard<std::mutex> hold(ConfigMutex());
  if (!HiddenFileName().empty()) return HiddenFileName();
  return std::string(LGetProgramName()) + ".xml";
}

// Null or "" goes back to the current application's domain. The new string is made before the lock
// is taken, to keep the locked part short.
void LSettingSetPreferencesDomain(const char* domain) {
  CFStringRef fresh = domain != nullptr && domain[0] != 0 ? LMacNSStringFromString(domain) : nullptr;
  std::lock_guard<std::mutex> hold(ConfigMutex());
  // A previous domain may still be in a caller's hands (it is returned borrowed), so every
  // domain set stays alive; a program sets one, tests a few.
  static auto* kept = new std::vector<CFStringRef>();
  // The list takes over the reference that creating the string gave us, so there is no release
  // here.
  if (fresh != nullptr) kept->push_back(fresh);
  gDomain = fresh;
}

// The result is borrowed: callers pass it on to CFPreferences and must not release it.
CFStringRef LSettingGetPreferencesDomain() {
  std::lock_guard<std::mutex> hold(ConfigMutex());
  return gDomain != nullptr ? gDomain : kCFPreferencesCurrentApplication;
}

void LSettingSetHiddenSettingsFileName(const char* name) {
  std::lock_guard<std::mutex> hold(ConfigMutex());
  HiddenFileName() = name != nullptr ? name : "";
}

// Returns the difference of the first folded bytes that differ: "abc" against "AB" gives 'c' - 0 =
// 99. The bytes are compared unsigned, so UTF-8 beyond ASCII sorts after ASCII.
int LSettingCompareIgnoreCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char x = static_cast<unsigned char>(FoldAscii(*a));
    unsigned char y = static_cast<unsigned char>(FoldAscii(*b));
    if (x != y || x == 0) return int(x) - int(y);
  }
}

// An empty prefix fits any text. The match ends where the prefix does, so callers that want whole
// names pass it with its '/': "A/" fits "a/y" but not "AB/z".
bool LSettingStartsWithIgnoreCase(const char* text, const char* prefix) {
  for (; *prefix != 0; ++text, ++prefix) {
    if (*text == 0 || FoldAscii(*text) != FoldAscii(*prefix)) return false;
  }
  return true;
}

// Null text gives an empty string, and the result is terminated whenever size is at least 1.
void LSettingCopyCut(char* out, size_t size, const char* text) {
  if (out == nullptr || size == 0) return;
  size_t n = text != nullptr ? strlen(text) : 0;
  // The byte at n is the first one dropped; if it is a continuation byte, its character began
  // earlier and goes too. With size 260 and 258 letters before a two-byte character, n starts at
  // 259, finds the second byte and steps back to 258.
  if (n >= size) {
    n = size - 1;
    // Step back over continuation bytes so that no character is cut in half.
    size_t lead = n;
    while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
    n = lead;
  }
  // With n at 0 text may be null, which memcpy must not be given.
  if (n != 0) memcpy(out, text, n);
  out[n] = 0;
}

// Exactly one '/' is added unless the section already ends in one, so "Recorder" and "Recorder/"
// address the same "Recorder/Volume". An empty key gives the record's own key, "R/item/", and an
// empty section gives "/k". out must hold kLSettingFullKeySize bytes.
void _LSettingGetFullKeyName(char* out, const char* section, const char* key) {
  if (out == nullptr) return;
  const char* s = section != nullptr ? section : "";
  const char* k = key != nullptr ? key : "";
  size_t n = strlen(s);
  const char* separator = n != 0 && s[n - 1] == '/' ? "" : "/";
  std::string full = std::string(s) + separator + k;
  LSettingCopyCut(out, kLSettingFullKeySize, full.c_str());
}

// "R/item/" loses its last '/' and then everything up to the remaining one, leaving "item"; "/"
// leaves "". Only one trailing '/' is taken off. out must hold kLSettingValueSize bytes.
void _LSettingMakePrimaryKeyFromPath(char* out, const char* path) {
  if (out == nullptr) return;
  std::string p = path != nullptr ? path : "";
  if (!p.empty() && p.back() == '/') p.pop_back();
  size_t slash = p.find_last_of('/');
  LSettingCopyCut(out, kLSettingValueSize, slash == std::string::npos ? p.c_str() : p.c_str() + slash + 1);
}

// The names are copied out, so a caller may remove keys while it walks the result. A domain
// without keys gives an empty list.
std::vector<std::string> LSettingCopyKeys(CFStringRef user) {
  std::vector<std::string> keys;
  CFArrayRef list = CFPreferencesCopyKeyList(LSettingGetPreferencesDomain(), user, kCFPreferencesCurrentHost);
  if (list == nullptr) return keys;
  CFIndex count = CFArrayGetCount(list);
  keys.reserve(static_cast<size_t>(count));
  for (CFIndex i = 0; i < count; ++i) {
    // The array owns its elements, so the key is not released here and is read before the array
    // goes.
    auto key = static_cast<CFStringRef>(CFArrayGetValueAtIndex(list, i));
    LStringLongTemplate<char> text;
    LCFString(key).GetString(text);
    keys.emplace_back(text.GetString());
  }
  CFRelease(list);
  return keys;
}

// out is left as it was when nothing is found, so a caller with a fallback has to fill it in
// itself.
bool LSettingCopyValue(CFStringRef user, const char* key, LStringLongTemplate<char>& out) {
  CFStringRef name = LMacNSStringFromString(key);
  CFPropertyListRef value =
      CFPreferencesCopyValue(name, LSettingGetPreferencesDomain(), user, kCFPreferencesCurrentHost);
  CFRelease(name);
  bool found = value != nullptr && CFGetTypeID(value) == CFStringGetTypeID();
  if (found) LCFString(static_cast<CFStringRef>(value)).GetString(out);
  if (value != nullptr) CFRelease(value);
  return found;
}

void LSettingPutValue(CFStringRef user, const char* key, CFStringRef value) {
  CFStringRef name = LMacNSStringFromString(key);
  // Domain, user and host together select the store, so reading, listing and synchronising use the
  // same three. The change may stay in this process until LSettingSynchronize.
  CFPreferencesSetValue(name, value, LSettingGetPreferencesDomain(), user, kCFPreferencesCurrentHost);
  CFRelease(name);
}

// A null value is stored as an empty string, while a null given to LSettingPutValue removes the
// key.
void LSettingPutString(CFStringRef user, const char* key, const char* value) {
  CFStringRef text = LMacNSStringFromString(value != nullptr ? value : "");
  LSettingPutValue(user, key, text);
  CFRelease(text);
}

// Writes this process's pending changes and picks up those other processes have saved.
bool LSettingSynchronize(CFStringRef user) {
  return CFPreferencesSynchronize(LSettingGetPreferencesDomain(), user, kCFPreferencesCurrentHost);
}
