// The settings stores: named string settings addressed by a section path and a key, kept in
// the user's preferences (one domain per program), in a shared XML file, in any XML file a
// caller names, or in a hidden XML file of the program's data folder.
//
// Addressing: the full key name is section + "/" + key (no second '/' when the section ends
// with one), cut to kLSettingFullKeySize bytes. Sections may hold '/' and so form a tree;
// a record has a key of its own whose name ends with '/'. Prefix tests on key names ignore
// ASCII case. Values read into fixed buffers are cut to kLSettingValueSize - 1 bytes.
// Passwords are stored as the settings cipher's text under "__" + field.
//
// Durability: every store replaces its file whole (temporary file, sync, rename) and holds
// the file's lock from the read it changes to the rename, so a kill or a full disk leaves the
// old file or the new one, and concurrent writers keep each other's changes. The preferences
// store is synchronised after every write or delete.
//
// Modes: the preferences files and the XML and hidden settings files (which may hold
// passwords) are created 0600. The shared settings file is created 0666 less the umask,
// because every program of the user that shares it must be able to rewrite it.
//
// Failures are reported only by the boolean results; a write that cannot be made leaves the
// old file as it was. Within one process, callers serialise their own use of one store.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <CoreFoundation/CFPreferences.h>

#include <cstddef>
#include <sys/types.h>

#include "lib/core/LString.h"

class LXMLDocument;

inline constexpr size_t kLSettingFullKeySize = 520;
inline constexpr size_t kLSettingValueSize = 260;
// How long a writer waits for another writer of the same XML store.
inline constexpr unsigned kLSettingLockTimeoutMs = 10000;
// An XML settings file larger than this is not loaded for a change (the change fails).
inline constexpr size_t kLSettingXMLFileMaxBytes = 64 * 1024 * 1024;
inline constexpr mode_t kLSettingPrivateFileMode = 0600;
inline constexpr mode_t kLSettingSharedFileMode = 0666;

// --- Configuration of the program (set once at start-up, before any setting is used) ---

// The preferences domain of the program (a reverse-DNS identifier); until set, the program's
// own name (kCFPreferencesCurrentApplication).
void LSettingSetPreferencesDomain(const char* domain);
CFStringRef LSettingGetPreferencesDomain();
// The hidden settings file's name; until set, the program name + ".xml".
void LSettingSetHiddenSettingsFileName(const char* name);

// --- Addressing ---

// out: kLSettingFullKeySize bytes.
void _LSettingGetFullKeyName(char* out, const char* section, const char* key);
// The last name of path, a trailing '/' ignored (out: kLSettingValueSize bytes).
void _LSettingMakePrimaryKeyFromPath(char* out, const char* path);

// --- Preferences store, any user ---

bool _LSettingGetString(CFStringRef user, const char* section, const char* key, const char* fallback, char* out);
bool _LSettingGetString(CFStringRef user, const char* section, const char* key, const char* fallback,
                        LStringLongTemplate<char>& out);
bool _LSettingSetString(CFStringRef user, const char* section, const char* key, const char* value);
// out: kLSettingValueSize wide characters.
bool _LSettingGetUnicodeString(CFStringRef user, const char* section, const char* key, const wchar_t* fallback,
                               wchar_t* out);
bool _LSettingSetUnicodeString(CFStringRef user, const char* section, const char* key, const wchar_t* value);
// Removes the key and its password key "__" + key.
bool _LSettingDeleteItem(CFStringRef user, const char* section, const char* key);
// Removes every key that begins, ignoring case, with section + "/".
bool _LSettingDeleteSection(CFStringRef user, const char* section);
// True when the full key name has a value.
bool _LSettingTestKeyExists(CFStringRef user, const char* fullKey);
// True when some key lies strictly below keyPath + "/".
bool _LSettingTestKeyHasValue(CFStringRef user, const char* keyPath);
// The next name one level below prefix after `after` (smallest first when after is empty),
// in case-insensitive order. out: kLSettingValueSize bytes.
bool _LSettingPlistGetNextKey(CFStringRef user, const char* prefix, const char* after, char* out);
// From position index of the domain's key list, the next key naming one record directly
// below section/subsection; outName (kLSettingValueSize bytes) receives the record's name and
// index stays at that key.
bool _LSettingFindRecord(CFStringRef user, char* outName, long& index, const char* section, const char* subsection);
// Creates each missing key of keyPath that ends at a '/', valued with its own last name.
void _LSettingMakeParentKeyPath(CFStringRef user, const char* keyPath);
// Renames the record at recordPath to newPrimary; outPath (kLSettingValueSize bytes)
// receives the new record path. Keys match by whole '/'-separated names: renaming "R/new"
// moves "R/new" and "R/new/..." and never "R/newer".
bool _LSettingChangePrimaryKey(CFStringRef user, const char* recordPath, const char* newPrimary, char* outPath);

// --- User settings (preferences store, current user) ---

bool LUserSettingSetString(const char* section, const char* key, const char* value);
bool _LUserSettingGetString(const char* section, const char* key, const char* fallback, char* out);
bool _LUserSettingGetString(const char* section, const char* key, const char* fallback, LStringLongTemplate<char>& out);
bool LUserSettingSetPassword(const char* section, const char* field, const char* password);
bool LUserSettingSetPassword(const char* section, const char* field, const LStringLongTemplate<char>& password);
// The fallback is not used: a missing password reads as empty.
bool LUserSettingGetPassword(const char* section, const char* field, const char* fallback, char* out);
bool LUserSettingGetPassword(const char* section, const char* field, const char* fallback,
                             LStringLongTemplate<char>& out);
bool LUserSettingDeleteItem(const char* section, const char* key);
bool LUserSettingDeleteSection(const char* section);
bool LUserSettingTestKeyExists(const char* keyPath);
bool LUserSettingTestKeyExists(CFStringRef user, const char* keyPath);
bool LUserSettingTestExists(const char* section, const char* key);
bool LUserSettingTestExists(CFStringRef user, const char* section, const char* key);
bool LUserSettingTestKeyFullPathExists(CFStringRef user, const char* fullKey);
bool LSettingGetUnicodeString(const char* section, const char* key, const wchar_t* fallback, wchar_t* out);
bool LSettingSetUnicodeString(const char* section, const char* key, const wchar_t* value);

// --- Shared settings ---

// The shared file's path (kLSettingValueSize bytes), its folder created when missing.
void LSharedSettingsGetPath(char* out);
bool LSharedSettingsLoad(LXMLDocument& document);
bool LSharedSettingsSave(const LXMLDocument& document);
bool LSharedSettingSetString(const char* section, const char* key, const char* value);
bool _LSharedSettingGetString(const char* section, const char* key, const char* fallback, char* out);
bool _LSharedSettingGetString(const char* section, const char* key, const char* fallback,
                              LStringLongTemplate<char>& out);
bool LSharedSettingSetPassword(const char* section, const char* field, const char* password);
bool LSharedSettingSetPassword(const char* section, const char* field, const LStringLongTemplate<char>& password);
bool LSharedSettingGetPassword(const char* section, const char* field, const char* fallback, char* out);
bool LSharedSettingGetPassword(const char* section, const char* field, const char* fallback,
                               LStringLongTemplate<char>& out);
bool LSharedSettingDeleteItem(const char* section, const char* key);
bool LSharedSettingDeleteSection(const char* section);
bool LSharedSettingTestKeyExists(const char* section);
bool LSharedSettingTestExists(const char* section, const char* key);

// --- XML settings and hidden settings ---

bool LXMLSettingSetString(const char* path, const char* section, const char* key, const char* value);
bool LXMLSettingGetString(const char* path, const char* section, const char* key, const char* fallback, char* out);
// The hidden file's path (kLSettingValueSize bytes), its folder created when missing.
void LUserHiddenSettingsGetPath(char* out);
bool LUserHiddenSettingSetString(const char* section, const char* key, const char* value);
bool _LUserHiddenSettingGetString(const char* section, const char* key, const char* fallback, char* out);

// --- Records on the preferences store ---

class LSharedSettingsRecord {
public:
  // user is borrowed and must outlive the record.
  LSharedSettingsRecord(CFStringRef user, const char* recordPath, const char* primaryKey = "");

  const char* GetPrimaryKey() const { return szPrimaryKey; }
  const char* GetRecordPath() const { return szRecordPath; }

  bool SetString(const char* field, const char* value);
  bool GetString(const char* field, const char* fallback, char* out) const;
  bool GetString(const char* field, const char* fallback, LStringLongTemplate<char>& out) const;
  bool GetString(const char* field, char* out) const { return GetString(field, "", out); }
  bool SetPassword(const char* field, const char* password);
  bool GetPassword(const char* field, const char* fallback, char* out) const;
  bool SetPrimaryKey(const char* primaryKey);
  bool TestFieldExists(const char* field) const;
  bool DeleteField(const char* field);
  bool TestSubRecordExists(const char* name) const;
  bool DeleteRecord();
  bool DeleteSubRecord(const char* name);

private:
  CFStringRef pUser;
  char szPrimaryKey[kLSettingValueSize];
  char szRecordPath[kLSettingValueSize];
};
