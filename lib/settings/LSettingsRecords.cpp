// Records in the preferences store: enumeration of one level of the key tree, record lookup,
// parent keys, renaming, and LSharedSettingsRecord on top of them.
#include <cstring>
#include <string>
#include <vector>

#include "lib/settings/LSettingCipher.h"
#include "lib/settings/LSettings.h"
#include "lib/settings/LSettingsInternal.h"

namespace {

// Treats a flat list of preference keys as a tree in which '/' separates the levels: a key ending
// in '/' stands for a record, and longer keys starting with it are its contents. Lookups and
// renames work on a fresh copy of the key list and compare without regard to case.
// LSharedSettingsRecord holds a user, a record path and a primary key, and passes calls on with
// that path as the section. Its setters create missing parents first.
std::string Text(const char* text) { return text != nullptr ? text : ""; }

std::string WithoutTrailingSlash(std::string path) {
  if (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::string FullKey(const char* section, const char* key) {
  char full[kLSettingFullKeySize];
  _LSettingGetFullKeyName(full, section, key);
  return full;
}

}  // namespace

// With the slash appended, "Net" is matched by "Net/port" but not by "Network". The size test
// leaves out the record's own key "Net/".
bool _LSettingTestKeyHasValue(CFStringRef user, const char* keyPath) {
  std::string prefix = Text(keyPath) + "/";
  for (const std::string& key : LSettingCopyKeys(user)) {
    if (key.size() > prefix.size() && LSettingStartsWithIgnoreCase(key.c_str(), prefix.c_str())) {
      return true;
    }
  }
  return false;
}

// Keeps no cursor: each call scans the keys for the smallest name above after, so their order does
// not matter. With prefix "A/" and keys "A/c", "A/b/x" and "A/b/y", an empty after gives "b", "b"
// gives "c", and "c" gives false with out untouched. The prefix must bring its own '/'.
bool _LSettingPlistGetNextKey(CFStringRef user, const char* prefix, const char* after, char* out) {
  std::string start = Text(prefix);
  std::string previous = Text(after);
  std::string best;
  bool found = false;
  for (const std::string& key : LSettingCopyKeys(user)) {
    if (!LSettingStartsWithIgnoreCase(key.c_str(), start.c_str())) continue;
    std::string name = key.substr(start.size());
    name = name.substr(0, name.find('/'));
    if (name.empty()) continue;
    if (!previous.empty() && LSettingCompareIgnoreCase(name.c_str(), previous.c_str()) <= 0) continue;
    if (!found || LSettingCompareIgnoreCase(name.c_str(), best.c_str()) < 0) {
      best = name;
      found = true;
    }
  }
  if (found && out != nullptr) LSettingCopyCut(out, kLSettingValueSize, best.c_str());
  return found;
}

// index goes in as the list position to start from and comes out as the position of the match
// itself, so going on to the next record takes index + 1. The list is copied anew in each call, so
// positions hold only while no keys come or go.
bool _LSettingFindRecord(CFStringRef user, char* outName, long& index, const char* section, const char* subsection) {
  std::string base = Text(section);
  if (subsection != nullptr && subsection[0] != 0) base += "/" + Text(subsection);
  base += "/";
  std::vector<std::string> keys = LSettingCopyKeys(user);
  for (long i = index < 0 ? 0 : index; i < long(keys.size()); ++i) {
    const std::string& key = keys[size_t(i)];
    if (!LSettingStartsWithIgnoreCase(key.c_str(), base.c_str())) continue;
    std::string name = WithoutTrailingSlash(key.substr(base.size()));
    // One level only: below "A/", both "A/b/" and "A/b" give "b", while "A/b/c" and "A/" itself
    // are passed over.
    if (name.empty() || name.find('/') != std::string::npos) continue;
    if (outName != nullptr) LSettingCopyCut(outName, kLSettingValueSize, name.c_str());
    index = i;
    return true;
  }
  return false;
}

// For "A/B/c" this writes "A/" with the value "A" and "A/B/" with the value "B". The last part has
// no slash after it and is left to the caller; existing keys keep their values.
void _LSettingMakeParentKeyPath(CFStringRef user, const char* keyPath) {
  std::string path = Text(keyPath);
  bool changed = false;
  size_t begin = 0;
  while (begin < path.size()) {
    while (begin < path.size() && path[begin] == '/') ++begin;  // leading and repeated '/'
    size_t slash = path.find('/', begin);
    if (slash == std::string::npos) break;
    std::string key = path.substr(0, slash + 1);
    if (!_LSettingTestKeyExists(user, key.c_str())) {
      LSettingPutString(user, key.c_str(), path.substr(begin, slash - begin).c_str());
      changed = true;
    }
    begin = slash + 1;
  }
  if (changed) LSettingSynchronize(user);
}

// Renaming "Net/old" to "home" turns "Net/old/" into "Net/home/" with the value "home", and
// "Net/old/port" into "Net/home/port" with its value kept. A path without '/' is refused, as is an
// empty name.
bool _LSettingChangePrimaryKey(CFStringRef user, const char* recordPath, const char* newPrimary, char* outPath) {
  std::string record = WithoutTrailingSlash(Text(recordPath));
  size_t lastSlash = record.find_last_of('/');
  if (newPrimary == nullptr || newPrimary[0] == 0 || lastSlash == std::string::npos) return false;
  std::string parent = record.substr(0, lastSlash + 1);
  std::string below = record + "/";
  std::vector<std::string> keys = LSettingCopyKeys(user);
  for (const std::string& key : keys) {
    // Whole names only: "R/new" owns "R/new" and "R/new/...", not "R/newer".
    bool isRecord = LSettingCompareIgnoreCase(key.c_str(), record.c_str()) == 0 ||
                    LSettingCompareIgnoreCase(key.c_str(), below.c_str()) == 0;
    if (!isRecord && !LSettingStartsWithIgnoreCase(key.c_str(), below.c_str())) continue;
    LStringLongTemplate<char> value;
    if (isRecord)
      value = newPrimary;
    else
      LSettingCopyValue(user, key.c_str(), value);
    // Clearing comes before writing: when the new name equals the old one, both are the same key,
    // and the reverse order would leave it cleared.
    LSettingPutValue(user, key.c_str(), nullptr);
    std::string moved = parent + newPrimary + key.substr(record.size());
    LSettingPutString(user, moved.c_str(), value.GetString());
  }
  LSettingSynchronize(user);
  if (outPath != nullptr) LSettingCopyCut(outPath, kLSettingValueSize, (parent + newPrimary).c_str());
  return !keys.empty();
}

// --- LSharedSettingsRecord ---

LSharedSettingsRecord::LSharedSettingsRecord(CFStringRef user, const char* recordPath, const char* primaryKey)
    : pUser(user) {
  LSettingCopyCut(szPrimaryKey, sizeof szPrimaryKey, primaryKey);
  LSettingCopyCut(szRecordPath, sizeof szRecordPath, recordPath);
}

bool LSharedSettingsRecord::SetString(const char* field, const char* value) {
  // The record's own key ends with '/', so that it is created with the parents.
  _LSettingMakeParentKeyPath(pUser, (WithoutTrailingSlash(szRecordPath) + "/").c_str());
  return _LSettingSetString(pUser, szRecordPath, field, value);
}

bool LSharedSettingsRecord::GetString(const char* field, const char* fallback, char* out) const {
  return _LSettingGetString(pUser, szRecordPath, field, fallback, out);
}

bool LSharedSettingsRecord::GetString(const char* field, const char* fallback, LStringLongTemplate<char>& out) const {
  return _LSettingGetString(pUser, szRecordPath, field, fallback, out);
}

// The cipher text goes under the field name with "__" in front, so "pw" is stored as "__pw" beside
// any plain field "pw".
bool LSharedSettingsRecord::SetPassword(const char* field, const char* password) {
  LStringLongTemplate<char> cipher;
  LSettingEncrypt(cipher, password);
  return SetString(("__" + Text(field)).c_str(), cipher.GetString());
}

bool LSharedSettingsRecord::GetPassword(const char* field, const char*, char* out) const {
  LStringLongTemplate<char> password;
  bool found = GetString(("__" + Text(field)).c_str(), "", password);
  // A missing password is asked for with an empty fallback, which is no cipher text. The whole
  // string is deciphered before the cut to out.
  if (!password.IsEmpty()) LSettingDecrypt(password);
  LSettingCopyCut(out, kLSettingValueSize, password.GetString());
  return found;
}

bool LSharedSettingsRecord::SetPrimaryKey(const char* primaryKey) {
  std::string record = WithoutTrailingSlash(szRecordPath);
  // A record may show as a plain key, as a key ending in '/', or only through the keys below it,
  // so all three are tried.
  bool exists = _LSettingTestKeyExists(pUser, record.c_str()) ||
                _LSettingTestKeyExists(pUser, (record + "/").c_str()) ||
                _LSettingTestKeyHasValue(pUser, record.c_str());
  if (!exists) {
    LSettingCopyCut(szPrimaryKey, sizeof szPrimaryKey, primaryKey);
    return true;
  }
  char renamed[kLSettingValueSize];
  // The store is renamed first, so a refusal leaves both members describing the record as it still
  // is.
  if (!_LSettingChangePrimaryKey(pUser, szRecordPath, primaryKey, renamed)) return false;
  LSettingCopyCut(szPrimaryKey, sizeof szPrimaryKey, primaryKey);
  LSettingCopyCut(szRecordPath, sizeof szRecordPath, renamed);
  return true;
}

bool LSharedSettingsRecord::TestFieldExists(const char* field) const {
  return _LSettingTestKeyExists(pUser, FullKey(szRecordPath, field).c_str());
}

bool LSharedSettingsRecord::DeleteField(const char* field) { return _LSettingDeleteItem(pUser, szRecordPath, field); }

bool LSharedSettingsRecord::TestSubRecordExists(const char* name) const {
  long index = 0;
  char found[kLSettingValueSize];
  return _LSettingFindRecord(pUser, found, index, szRecordPath, name);
}

// The object keeps its path, so a later SetString creates the record and its parents anew.
bool LSharedSettingsRecord::DeleteRecord() { return _LSettingDeleteSection(pUser, szRecordPath); }

bool LSharedSettingsRecord::DeleteSubRecord(const char* name) {
  return _LSettingDeleteSection(pUser, (WithoutTrailingSlash(szRecordPath) + "/" + Text(name)).c_str());
}
