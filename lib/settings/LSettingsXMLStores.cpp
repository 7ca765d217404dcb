// The XML settings stores: any XML file a caller names, the shared file and the hidden file.
//
// Format: top-level elements are sections (named by the section string), their children are
// keys, and each key holds its value in the attribute "value". A section or key name that
// could not be read back as the same element name (empty, or holding a space, '/', '<', '>',
// '&', a quote, '=', '!' or '?') is refused rather than written into a file it would break.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "lib/core/LFile.h"
#include "lib/core/LProcessInterface.h"
#include "lib/settings/LSettingCipher.h"
#include "lib/settings/LSettings.h"
#include "lib/settings/LSettingsInternal.h"
#include "lib/settings/LSettingsXMLFile.h"

namespace {

// Reads and writes single values, passwords and whole documents in XML settings files. Each store
// works out its path and file mode, and single values then go through SetInFile or GetFromFile. A
// write uses LSettingsXMLFileChange, which holds the file's lock from loading to saving, so that
// writers follow one another. A read loads the file afresh without a lock and uses the fallback
// when the value is missing; nothing is cached between calls.
constexpr char kValueAttribute[] = "value";
constexpr char kSharedFolderName[] = "Shared";
constexpr char kSharedFileName[] = "SharedSettings.xml";
constexpr char kHiddenFolderName[] = ".tarvelsoftware";
constexpr mode_t kHiddenFolderMode = 0700;

// A password for "pw" lives under "__pw", which leaves "pw" free for a plain value; a null field
// gives "__".
std::string PasswordKey(const char* field) { return std::string("__") + (field != nullptr ? field : ""); }

// The first top-level element named section (strcmp), appended when missing and asked for.
LXMLElement* FindSection(LXMLDocument& document, const char* section, bool append) {
  LXMLElement* found = document.GetElement(section);
  return found != nullptr || !append ? found : document.AddElement(section);
}

bool SetInFile(const char* path, mode_t mode, const char* section, const char* key, const char* value) {
  // Names are checked before Open, so a refused one touches neither the file nor its lock file.
  if (!LSettingIsWritableElementName(section) || !LSettingIsWritableElementName(key)) return false;
  // The lock is taken in Open and released when change is destroyed on return, after Save, so
  // loading, editing and saving are one step to other writers.
  LSettingsXMLFileChange change;
  if (!change.Open(path, mode)) return false;
  LXMLElement* sectionElement = FindSection(change.Document(), section, true);
  LXMLElement* keyElement = sectionElement->GetElement(key);
  if (keyElement == nullptr) keyElement = sectionElement->AddElement(key);
  keyElement->SetAttribute(kValueAttribute, value != nullptr ? value : "");
  return change.Save();
}

// The value attribute of section/key of a loaded document, or null.
const char* FindValue(const LXMLDocument& document, const char* section, const char* key) {
  if (section == nullptr || key == nullptr) return nullptr;
  const LXMLElement* sectionElement = document.GetElement(section);
  const LXMLElement* keyElement = sectionElement != nullptr ? sectionElement->GetElement(key) : nullptr;
  return keyElement != nullptr ? keyElement->GetAttribute(kValueAttribute) : nullptr;
}

void LoadFile(const char* path, LXMLDocument& document) {
  LSettingsLoadXMLFile(path, document);  // a missing or broken file: empty or partial
}

bool GetFromFile(const char* path, const char* section, const char* key, const char* fallback,
                 LStringLongTemplate<char>& out) {
  LXMLDocument document;
  LoadFile(path, document);
  const char* value = FindValue(document, section, key);
  // An empty stored value counts as found and hides the fallback. Only null brings the fallback
  // in, or "" when that is null too.
  out = value != nullptr ? value : (fallback != nullptr ? fallback : "");
  return value != nullptr;
}

// out must hold kLSettingValueSize characters; a longer value is cut, and the result still says
// only whether it was found.
bool GetFromFile(const char* path, const char* section, const char* key, const char* fallback, char* out) {
  LStringLongTemplate<char> value;
  bool found = GetFromFile(path, section, key, fallback, value);
  LSettingCopyCut(out, kLSettingValueSize, value.GetString());
  return found;
}

bool SharedPath(char* out) {
  LSharedSettingsGetPath(out);
  return out[0] != 0;
}

bool HiddenPath(char* out) {
  LUserHiddenSettingsGetPath(out);
  return out[0] != 0;
}

}  // namespace

// --- XML settings ---

bool LXMLSettingSetString(const char* path, const char* section, const char* key, const char* value) {
  return SetInFile(path, kLSettingPrivateFileMode, section, key, value);
}

bool LXMLSettingGetString(const char* path, const char* section, const char* key, const char* fallback, char* out) {
  return GetFromFile(path, section, key, fallback, out);
}

// --- Shared settings ---

void LSharedSettingsGetPath(char* out) {
  if (out == nullptr) return;
  char folder[kLFilePathSize];
  LFile::GetUserDataFolderAppSubFolder(kSharedFolderName, folder);
  // Asking for the path creates the folder, so even a read can leave an empty one behind.
  if (!LFile::TestFolderExists(folder)) LFile::CreateFolderTree(folder);
  LFile::_MakeFilePath(out, folder, kSharedFileName, "");
}

// A missing file is no error, hence the constant true. The document is then left as it came in, so
// a caller who expects an empty one must pass an empty one.
bool LSharedSettingsLoad(LXMLDocument& document) {
  char path[kLFilePathSize];
  if (SharedPath(path)) LoadFile(path, document);
  return true;
}

// Open is needed here for the lock; the document it loads is not used. The given document replaces
// the whole file, including anything stored since the caller loaded its copy.
bool LSharedSettingsSave(const LXMLDocument& document) {
  char path[kLFilePathSize];
  LSettingsXMLFileChange change;
  return SharedPath(path) && change.Open(path, kLSettingSharedFileMode) && change.Save(document);
}

bool LSharedSettingSetString(const char* section, const char* key, const char* value) {
  char path[kLFilePathSize];
  return SharedPath(path) && SetInFile(path, kLSettingSharedFileMode, section, key, value);
}

bool _LSharedSettingGetString(const char* section, const char* key, const char* fallback, char* out) {
  char path[kLFilePathSize];
  // A failed path is empty, which the loader refuses, so the caller gets the fallback without a
  // check here.
  SharedPath(path);
  return GetFromFile(path, section, key, fallback, out);
}

bool _LSharedSettingGetString(const char* section, const char* key, const char* fallback,
                              LStringLongTemplate<char>& out) {
  char path[kLFilePathSize];
  SharedPath(path);
  return GetFromFile(path, section, key, fallback, out);
}

bool LSharedSettingSetPassword(const char* section, const char* field, const char* password) {
  LStringLongTemplate<char> cipher;
  LSettingEncrypt(cipher, password);
  return LSharedSettingSetString(section, PasswordKey(field).c_str(), cipher.GetString());
}

bool LSharedSettingSetPassword(const char* section, const char* field, const LStringLongTemplate<char>& password) {
  return LSharedSettingSetPassword(section, field, password.GetString());
}

// Asks for "" as the fallback, so a missing password stays empty and is not passed to the cipher.
bool LSharedSettingGetPassword(const char* section, const char* field, const char*, LStringLongTemplate<char>& out) {
  bool found = _LSharedSettingGetString(section, PasswordKey(field).c_str(), "", out);
  if (!out.IsEmpty()) LSettingDecrypt(out);
  return found;
}

bool LSharedSettingGetPassword(const char* section, const char* field, const char* fallback, char* out) {
  // Deciphered whole and then cut: a cipher text cut to the buffer would not decipher.
  LStringLongTemplate<char> password;
  bool found = LSharedSettingGetPassword(section, field, fallback, password);
  LSettingCopyCut(out, kLSettingValueSize, password.GetString());
  return found;
}

bool LSharedSettingDeleteItem(const char* section, const char* key) {
  char path[kLFilePathSize];
  LSettingsXMLFileChange change;
  if (!SharedPath(path) || !change.Open(path, kLSettingSharedFileMode)) return false;
  LXMLElement* sectionElement = FindSection(change.Document(), section, false);
  // A missing section gives false without saving, while a missing key in an existing section goes
  // on to Save and returns its result.
  if (sectionElement == nullptr || key == nullptr) return false;
  sectionElement->DeleteElement(key);
  // The password kept for the same field goes too: deleting "pw" also removes "__pw".
  sectionElement->DeleteElement(PasswordKey(key).c_str());
  return change.Save();
}

bool LSharedSettingDeleteSection(const char* section) {
  char path[kLFilePathSize];
  LSettingsXMLFileChange change;
  if (section == nullptr || !SharedPath(path) || !change.Open(path, kLSettingSharedFileMode)) {
    return false;
  }
  change.Document().DeleteElement(section);
  return change.Save();
}

bool LSharedSettingTestKeyExists(const char* section) {
  LXMLDocument document;
  LSharedSettingsLoad(document);
  return section != nullptr && document.GetElement(section) != nullptr;
}

bool LSharedSettingTestExists(const char* section, const char* key) {
  LXMLDocument document;
  LSharedSettingsLoad(document);
  const LXMLElement* sectionElement = section != nullptr ? document.GetElement(section) : nullptr;
  // Looks for the element alone, with or without a value. A password is found only under its
  // stored name, such as "__pw".
  return key != nullptr && sectionElement != nullptr && sectionElement->GetElement(key) != nullptr;
}

// --- Hidden settings ---

void LUserHiddenSettingsGetPath(char* out) {
  if (out == nullptr) return;
  char data[kLFilePathSize];
  char folder[kLFilePathSize];
  LFile::GetUserDataFolderApp(data);
  LFile::_MakeFilePath(folder, data, kHiddenFolderName, "");
  // mkdir makes one level, so the data folder has to exist by now. EEXIST is accepted because
  // another process may create the folder between the test and the call.
  if (!LFile::TestFolderExists(folder) && mkdir(folder, kHiddenFolderMode) != 0 && errno != EEXIST) {
    out[0] = 0;
    return;
  }
  // The file name can be set by the program, and this variant keeps the result inside the folder:
  // "../escape.xml" ends up as "escape.xml" in it.
  LFile::_MakeFilePathSecure(out, folder, LSettingGetHiddenSettingsFileName().c_str(), "");
}

bool LUserHiddenSettingSetString(const char* section, const char* key, const char* value) {
  char path[kLFilePathSize];
  return HiddenPath(path) && SetInFile(path, kLSettingPrivateFileMode, section, key, value);
}

bool _LUserHiddenSettingGetString(const char* section, const char* key, const char* fallback, char* out) {
  char path[kLFilePathSize];
  // When the folder could not be made the path is empty, the load fails and the caller gets the
  // fallback.
  HiddenPath(path);
  return GetFromFile(path, section, key, fallback, out);
}
