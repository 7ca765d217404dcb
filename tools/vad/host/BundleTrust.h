// Whether the audio server may load a bundle's code: the host runs whatever a bundle's
// executable holds, so a bundle that someone else could have changed is refused. Every file of
// the bundle (the folder itself included, and the targets of its symbolic links) must belong to
// root or to the host's own user and be writable by neither group nor others.
#pragma once

#include <sys/types.h>

#include <string>

// True when the bundle may be loaded; otherwise `why` names the first offending file and what
// is wrong with it. A bundle that does not exist holds no code and passes (loading it fails).
bool IsBundleTrusted(const std::string& bundlePath, uid_t hostUser, std::string& why);

// Takes write permission from group and others on a folder and everything in it (not through
// links): for copies of a bundle that are made under a permissive umask.
void RemoveGroupAndOtherWrite(const std::string& path);
