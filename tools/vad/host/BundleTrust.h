// Whether the audio server may load a bundle's code: the host runs whatever a bundle's
// executable holds, so a bundle that someone else could have changed is refused. Every file of
// the bundle (the folder itself included, and the targets of its symbolic links) must belong to
// root or to the host's own user and be writable by neither group nor others; so must every
// folder above the bundle up to /, and every folder above each link's target, under the rule of
// TrustedPath.h (a root-owned sticky folder such as /tmp passes; what is below it must pass).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

// True when the bundle may be loaded; otherwise `why` names the first offending file or folder
// and what is wrong with it. A bundle that does not exist holds no code and passes (loading it
// fails).
bool IsBundleTrusted(const std::string& bundlePath, uid_t hostUser, std::string& why);

// A bundle file checked for loading: its folder's descriptor (O_PATH, owned by the holder) and
// its name in that folder, so that it is loaded as "/proc/self/fd/N/name" from the very folder
// that was checked. The folder, not the file, is what the load goes through: a driver finds its
// libraries relative to its own folder ($ORIGIN), which a file's descriptor would not give.
struct CheckedBundleFile {
  int folderFd = -1;
  std::string name;
  struct stat st {};  // the file's, as checked
  std::string LoadPath() const { return "/proc/self/fd/" + std::to_string(folderFd) + "/" + name; }
};

// Checks a file of a bundle for loading: the path is walked and checked as IsBundleTrusted
// checks it, the file itself must be a regular file under the same owner and mode rule, and the
// entry found in the checked folder must be that same file (device and inode). False with `why`.
bool CheckBundleFileForLoading(const std::string& path, uid_t hostUser, CheckedBundleFile& out, std::string& why);

// Takes write permission from group and others on a folder and everything in it (not through
// links): for copies of a bundle that are made under a permissive umask.
void RemoveGroupAndOtherWrite(const std::string& path);
