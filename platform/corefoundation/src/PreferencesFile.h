// The file side of the preferences store: where a domain's file lives, reading it, and
// replacing it under its lock. Internal to the value layer.
//
// A domain's file is only ever replaced whole (a temporary file beside it, synced, renamed
// over it, the folder synced), so a reader that opens it sees one complete version. Writers
// exclude each other with an flock(2) lock on the lock file ".<file>.lock" beside it (0600,
// never removed), held from the moment they read the contents they merge into until their
// rename is done.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelkin::cf {

// The identity of one version of a file: a replacement gives a new inode.
struct FileVersion {
  dev_t device = 0;
  ino_t inode = 0;
  int64_t size = -1;
  int64_t modified_ns = 0;
  bool operator==(const FileVersion&) const = default;
};

// The current user's configuration folder: $XDG_CONFIG_HOME when it is absolute, else
// ~/.config. Empty when neither can be found.
std::string PreferencesFolder();

// Reads the whole file at path into bytes. A missing file reads as empty (true); a file that
// is not a regular file, not owned by the caller's user, or larger than max_bytes is refused
// (false). version receives the identity of what was read (size -1 when missing).
bool ReadPreferencesFile(const std::string& path, size_t max_bytes, std::vector<uint8_t>& bytes, FileVersion& version);

// The identity of the file at path now (size -1 when missing).
FileVersion CurrentPreferencesFileVersion(const std::string& path);

// The exclusive lock of the file at path, creating the folder (0700) and the lock file (0600)
// when missing; released by the destructor. Refused when something other than a regular file
// stands where the file should be.
class LockedPreferencesFile {
public:
  LockedPreferencesFile() = default;
  ~LockedPreferencesFile();
  LockedPreferencesFile(const LockedPreferencesFile&) = delete;
  LockedPreferencesFile& operator=(const LockedPreferencesFile&) = delete;

  // Waits at most timeout_ms for the lock. False when it could not be had.
  bool Lock(const std::string& path, unsigned timeout_ms);
  // The locked file's contents (bounded as ReadPreferencesFile).
  bool Read(size_t max_bytes, std::vector<uint8_t>& bytes);
  // Replaces the file with bytes (mode 0600); the lock stays held until destruction.
  bool Replace(const std::vector<uint8_t>& bytes, FileVersion& version);

private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace pelkin::cf
