// User settings over the preferences store: strings, wide strings, passwords, deletion and
// the existence tests. Every write or delete is followed by a synchronise.
#include <string>
#include <vector>

#include "lib/core/LCFString.h"
#include "lib/settings/LSettingCipher.h"
#include "lib/settings/LSettings.h"
#include "lib/settings/LSettingsInternal.h"

namespace {

// Reads, writes and deletions by section and key build the name here, so a name too long for the
// buffer is cut the same way in each of them.
std::string FullKey(const char* section, const char* key) {
  char full[kLSettingFullKeySize];
  _LSettingGetFullKeyName(full, section, key);
  return full;
}

// Field "pw" is kept under "__pw", so a password and a plain setting of the same name can exist
// side by side.
std::string PasswordKey(const char* field) { return std::string("__") + (field != nullptr ? field : ""); }

}  // namespace

// --- Any user ---

bool _LSettingGetString(CFStringRef user, const char* section, const char* key, const char* fallback,
                        LStringLongTemplate<char>& out) {
  // A stored empty string counts as found, so the fallback replaces only a missing key or a value
  // that is not a string. A null fallback gives "".
  if (LSettingCopyValue(user, FullKey(section, key).c_str(), out)) return true;
  out = fallback != nullptr ? fallback : "";
  return false;
}

// Reads the value whole through the overload above and then cuts it, fallback included, to
// kLSettingValueSize - 1 bytes. The result still says found when the text was cut.
bool _LSettingGetString(CFStringRef user, const char* section, const char* key, const char* fallback, char* out) {
  LStringLongTemplate<char> value;
  bool found = _LSettingGetString(user, section, key, fallback, value);
  LSettingCopyCut(out, kLSettingValueSize, value.GetString());
  return found;
}

// The result is that of the synchronise, so true means the value was handed to the store and not
// merely set in this process.
bool _LSettingSetString(CFStringRef user, const char* section, const char* key, const char* value) {
  LSettingPutString(user, FullKey(section, key).c_str(), value);
  return LSettingSynchronize(user);
}

// Reads the stored string straight into wide characters instead of going through the UTF-8
// readers, whose cut counts bytes.
bool _LSettingGetUnicodeString(CFStringRef user, const char* section, const char* key, const wchar_t* fallback,
                               wchar_t* out) {
  if (out == nullptr) return false;
  CFStringRef name = LMacNSStringFromString(FullKey(section, key).c_str());
  CFPropertyListRef value =
      CFPreferencesCopyValue(name, LSettingGetPreferencesDomain(), user, kCFPreferencesCurrentHost);
  CFRelease(name);
  bool found = value != nullptr && CFGetTypeID(value) == CFStringGetTypeID();
  if (found) {
    LCFString(static_cast<CFStringRef>(value)).GetString(out, kLSettingValueSize);
  } else {
    size_t n = 0;
    // Leaves room for the terminator, so at most kLSettingValueSize - 1 characters of the fallback
    // are copied. A null fallback gives an empty string.
    for (; fallback != nullptr && fallback[n] != 0 && n + 1 < kLSettingValueSize; ++n) out[n] = fallback[n];
    out[n] = 0;
  }
  if (value != nullptr) CFRelease(value);
  return found;
}

bool _LSettingSetUnicodeString(CFStringRef user, const char* section, const char* key, const wchar_t* value) {
  // Stored as UTF-16 text; code points that cannot be text are dropped.
  std::vector<UniChar> units;
  // A null value runs no round and is stored as an empty string, as in the narrow setter.
  for (const wchar_t* p = value; p != nullptr && *p != 0; ++p) {
    auto c = static_cast<uint32_t>(*p);
    // Lone surrogates are skipped and the text on either side is joined; values above 0x10FFFF
    // fall through both branches below and are dropped too.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    if (c < 0x10000) {
      units.push_back(UniChar(c));
    } else if (c <= 0x10FFFF) {
      // Characters beyond 16 bits become a surrogate pair: U+1F3B5 less 0x10000 is 0xF3B5, its
      // upper bits 0x3C give 0xD83C and its lower ten bits 0x3B5 give 0xDFB5.
      c -= 0x10000;
      units.push_back(UniChar(0xD800 + (c >> 10)));
      units.push_back(UniChar(0xDC00 + (c & 0x3FF)));
    }
  }
  CFStringRef text = CFStringCreateWithCharacters(nullptr, units.data(), CFIndex(units.size()));
  // Leaves before the store is touched: passing null on to LSettingPutValue would delete the old
  // value.
  if (text == nullptr) return false;
  LSettingPutValue(user, FullKey(section, key).c_str(), text);
  CFRelease(text);
  return LSettingSynchronize(user);
}

// Removes the plain value and the password of the same name, "S/pw" and "S/__pw", whichever exist,
// and synchronises once for both.
bool _LSettingDeleteItem(CFStringRef user, const char* section, const char* key) {
  LSettingPutValue(user, FullKey(section, key).c_str(), nullptr);
  LSettingPutValue(user, FullKey(section, PasswordKey(key).c_str()).c_str(), nullptr);
  return LSettingSynchronize(user);
}

bool _LSettingDeleteSection(CFStringRef user, const char* section) {
  // The section's own '/' is not doubled: "R/item/" covers "R/item/..." as "R/item" does.
  std::string prefix = FullKey(section, "");
  // Walks a copied list, so the removals do not disturb it. With section "A" the prefix is "A/":
  // "a/y" and "A/b/c" go, "AB/z" and "Top/A" stay.
  for (const std::string& key : LSettingCopyKeys(user)) {
    if (LSettingStartsWithIgnoreCase(key.c_str(), prefix.c_str())) {
      // Removes the key in its stored spelling, since the store tells upper from lower case and
      // the section as given might name nothing.
      LSettingPutValue(user, key.c_str(), nullptr);
    }
  }
  return LSettingSynchronize(user);
}

// Existing means having a string value, which may be empty; a number or an array under the key
// counts as absent.
bool _LSettingTestKeyExists(CFStringRef user, const char* fullKey) {
  LStringLongTemplate<char> ignored;
  return fullKey != nullptr && LSettingCopyValue(user, fullKey, ignored);
}

// --- Current user ---

bool LUserSettingSetString(const char* section, const char* key, const char* value) {
  return _LSettingSetString(kCFPreferencesCurrentUser, section, key, value);
}

bool _LUserSettingGetString(const char* section, const char* key, const char* fallback, char* out) {
  return _LSettingGetString(kCFPreferencesCurrentUser, section, key, fallback, out);
}

bool _LUserSettingGetString(const char* section, const char* key, const char* fallback,
                            LStringLongTemplate<char>& out) {
  return _LSettingGetString(kCFPreferencesCurrentUser, section, key, fallback, out);
}

// The cipher text is saved as an ordinary string under the "__" key, and a plain value under the
// field's own name is left alone.
bool LUserSettingSetPassword(const char* section, const char* field, const char* password) {
  LStringLongTemplate<char> cipher;
  LSettingEncrypt(cipher, password);
  return LUserSettingSetString(section, PasswordKey(field).c_str(), cipher.GetString());
}

bool LUserSettingSetPassword(const char* section, const char* field, const LStringLongTemplate<char>& password) {
  return LUserSettingSetPassword(section, field, password.GetString());
}

bool LUserSettingGetPassword(const char* section, const char* field, const char* fallback, char* out) {
  // Deciphered whole and then cut: a cipher text cut to the buffer would not decipher.
  LStringLongTemplate<char> password;
  bool found = LUserSettingGetPassword(section, field, fallback, password);
  LSettingCopyCut(out, kLSettingValueSize, password.GetString());
  return found;
}

// The fallback has no name because it is not used: a missing password gives false and an empty
// out. The result tells whether a string is stored, and an empty one is not passed to
// LSettingDecrypt.
bool LUserSettingGetPassword(const char* section, const char* field, const char*, LStringLongTemplate<char>& out) {
  bool found = _LUserSettingGetString(section, PasswordKey(field).c_str(), "", out);
  if (!out.IsEmpty()) LSettingDecrypt(out);
  return found;
}

bool LUserSettingDeleteItem(const char* section, const char* key) {
  return _LSettingDeleteItem(kCFPreferencesCurrentUser, section, key);
}

bool LUserSettingDeleteSection(const char* section) {
  return _LSettingDeleteSection(kCFPreferencesCurrentUser, section);
}

// Accepts a plain value at keyPath or a record's own key, so "R" is found as "R" or "R/". Keys
// further down, such as "R/x", do not count.
bool LUserSettingTestKeyExists(CFStringRef user, const char* keyPath) {
  if (keyPath == nullptr) return false;
  return _LSettingTestKeyExists(user, keyPath) || _LSettingTestKeyExists(user, (std::string(keyPath) + "/").c_str());
}

bool LUserSettingTestKeyExists(const char* keyPath) {
  return LUserSettingTestKeyExists(kCFPreferencesCurrentUser, keyPath);
}

// Looks for this one key only, without the second try with a '/' that LUserSettingTestKeyExists
// makes.
bool LUserSettingTestExists(CFStringRef user, const char* section, const char* key) {
  return _LSettingTestKeyExists(user, FullKey(section, key).c_str());
}

bool LUserSettingTestExists(const char* section, const char* key) {
  return LUserSettingTestExists(kCFPreferencesCurrentUser, section, key);
}

// Takes the full name as it stands, with no separator added and nothing cut; null gives false.
bool LUserSettingTestKeyFullPathExists(CFStringRef user, const char* fullKey) {
  return _LSettingTestKeyExists(user, fullKey);
}

bool LSettingGetUnicodeString(const char* section, const char* key, const wchar_t* fallback, wchar_t* out) {
  return _LSettingGetUnicodeString(kCFPreferencesCurrentUser, section, key, fallback, out);
}

bool LSettingSetUnicodeString(const char* section, const char* key, const wchar_t* value) {
  return _LSettingSetUnicodeString(kCFPreferencesCurrentUser, section, key, value);
}
