// Replacing a file so that a crash, a kill or a full disk leaves the old contents or the new
// ones, never a mix: the new contents go to a temporary file in the same folder, which is
// synced and then renamed over the old file; the folder is synced after the rename.
//
// The temporary file is named ".NAME.XXXXXX" beside the target, and is deleted again by
// Abort or the destructor unless Commit succeeded. One owner, one replacement at a time.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>

class LFileReplacement {
public:
  LFileReplacement() = default;
  ~LFileReplacement() { Abort(); }
  LFileReplacement(const LFileReplacement&) = delete;
  LFileReplacement& operator=(const LFileReplacement&) = delete;

  // Makes the temporary file for path. A target that is a symbolic link is resolved, so that
  // the link stays and its target is replaced. The new file gets mode (less the umask), or the
  // mode (and, when we are root, the owner) of the file it replaces. False with errno set.
  bool Begin(const char* path, mode_t mode = 0666);
  // The temporary file's descriptor, for writers that need one (-1 before Begin).
  int GetDescriptor() const { return nFile; }
  // Writes all bytes, through short writes and interruptions; false with errno set.
  bool Write(const void* data, size_t size);
  // Syncs, closes and renames over the target; false with errno set (the target is then
  // unchanged and the temporary file gone).
  bool Commit();
  // Drops the temporary file; the target is unchanged.
  void Abort();

private:
  int nFile = -1;
  std::string sTarget;
  std::string sTemporary;
};

// Removes the temporary files ".NAME.XXXXXX" (six letters or digits) that replacements of path
// left behind when their process was killed before Commit or Abort; links and anything but
// regular files stay. REQUIRES: the lock that every writer of path takes before its
// replacement held, so that no live writer's temporary file can be among them.
void LRemoveOrphanedReplacements(const std::string& path);

// Writes all of size bytes to fd, through short writes and interruptions.
bool LWriteAll(int fd, const void* data, size_t size);
// Reads until size bytes or the end of the file; returns the bytes read, or -1 on an error.
// A single read(2) stops short of 2 GiB on Linux, so large files need the loop.
long long LReadAll(int fd, void* data, size_t size);
