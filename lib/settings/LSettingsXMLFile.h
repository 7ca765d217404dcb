// One change of an XML settings file, from the read it is based on to the rename that
// publishes it, under the file's exclusive lock. Internal to the settings stores.
//
// Open takes the exclusive lock of the file's lock file ".NAME.lock" beside it (created with
// the file's mode, and kept) and loads the file (a missing one is an empty document); Save
// writes the document to a temporary file beside it, syncs it and renames it over the file
// (created with the given mode less the umask). The lock is held until the object is
// destroyed, so another writer's change is either wholly before this one (and read by it) or
// wholly after it. Readers take no lock: every version of the file they can open is whole.
#pragma once

#include <sys/types.h>

#include <string>

#include "lib/settings/LXMLElement.h"

class LSettingsXMLFileChange {
public:
  LSettingsXMLFileChange() = default;
  ~LSettingsXMLFileChange();
  LSettingsXMLFileChange(const LSettingsXMLFileChange&) = delete;
  LSettingsXMLFileChange& operator=(const LSettingsXMLFileChange&) = delete;

  // False when the file could not be locked within kLSettingLockTimeoutMs, is not a regular
  // file, or is larger than kLSettingXMLFileMaxBytes; nothing is changed then.
  bool Open(const char* path, mode_t createMode);
  LXMLDocument& Document() { return mDocument; }
  // Publishes the document; false (the file unchanged) when it could not be written.
  bool Save();
  // Publishes another document under the lock held (the shared store's whole-file save).
  bool Save(const LXMLDocument& document);

private:
  int nFile = -1;
  mode_t nMode = 0600;
  std::string sPath;
  LXMLDocument mDocument;
};

// The lock file of a settings file.
std::string LSettingsLockFilePath(const std::string& path);

// Loads a settings file for reading: false (document untouched) when it is missing, not a
// regular file, or larger than kLSettingXMLFileMaxBytes.
bool LSettingsLoadXMLFile(const char* path, LXMLDocument& document);

// True when name can be written as an element name and read back as the same name.
bool LSettingIsWritableElementName(const char* name);
