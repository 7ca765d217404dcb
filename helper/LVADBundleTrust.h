// Which files root may take from a peer's path: the rule the driver installer applies to an
// offered bundle, to every folder above it, and to everything inside it.
//
// Installing a bundle makes the audio server (root) run its code, so installing may grant
// nothing that the bundle's owners did not have already. A file or folder is trusted when it is
// owned by root or by the helper's own effective user (who could replace the helper itself as
// well) and writable by nobody else: no write bit for its group or for others. With a POSIX ACL
// the group bits are the ACL's mask, so a named user or group that may write shows there too.
// A folder above the bundle that others may write is acceptable only when it is owned by root
// and sticky (as /tmp): then nobody can rename or replace the next component, which must pass
// the rule itself. Folders on a FUSE file system are refused: their owners are what a user's
// program says, not what the kernel vouches for.
//
// The offered path is resolved once, one component at a time with openat and O_NOFOLLOW, each
// folder checked on its own descriptor; a link anywhere on the path is refused.
#pragma once

#include <sys/stat.h>

#include <string>

// Where a checked object stands: above the bundle (the sticky exception applies), or the
// bundle and what it holds (no exception).
enum class LVADTrustPlace { Above, Inside };

// True when `st` passes the rule for `place`; otherwise false with a short reason
// ("owned by uid 1000, neither root nor the helper's user", ...).
bool LVADIsTrustedObject(const struct stat& st, LVADTrustPlace place, std::string* reason);
// True when the file system of the opened descriptor reports owners the kernel vouches for.
bool LVADIsTrustedFileSystem(int fd, std::string* reason);

// Opens the offered bundle folder (O_RDONLY | O_DIRECTORY, close-on-exec) after checking "/"
// and every folder on the way with the rule. A relative path is taken from the working folder,
// whose folders are checked the same way. Returns -1 with a reason naming the failing
// component ("/home/u: writable by its group or others") when any check fails.
int LVADOpenTrustedBundle(const char* offeredPath, std::string* reason);
