// Walking a path the way the kernel resolves it, one component at a time and without letting
// the kernel follow any link, to decide whether anyone but root and the host's own user could
// have changed what the path leads to: someone who may write a folder on the way may put
// anything below it, and a link leads to its target's folders as much as to its own.
//
// The rule for every folder on the way (each folder above the final component, "/" included,
// and each folder above the target of every link met): owned by root or the host's user and
// writable by neither group nor others. A root-owned sticky folder (like /tmp) is the one
// exception: others may add entries there but not replace ours, so it passes and the component
// after it must pass on its own (a link there must belong to root or the host's user, and a
// component missing there is refused, since anyone could create it). Every link met must belong
// to root or the host's user; at most kMaxLinksOnPath links are followed.
//
// The walk works on descriptors (O_PATH, O_NOFOLLOW) so that what was checked is what the
// result names; its descriptor may be used to open or load the file checked.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

inline constexpr int kMaxLinksOnPath = 40;  // as the kernel's own limit for one lookup

enum class TrustedPathStatus {
  Trusted,    // every folder and link on the way passed; `fd` and `st` name the final component
  Missing,    // a component does not exist below folders that passed strictly: nothing is there
  Untrusted,  // `why` says which folder or link fails and how
};

struct TrustedPathResult {
  TrustedPathStatus status = TrustedPathStatus::Untrusted;
  int fd = -1;           // O_PATH descriptor of the final component, owned by the caller
  struct stat st {};     // its fstat
  std::string resolved;  // the path the walk took, links resolved
  std::string why;       // for Untrusted, the first offending folder or link and what is wrong
};

// Walks `path` (relative to the working folder when not absolute) for the host user `hostUser`,
// following a final link too. The final component itself is not judged here: its owner and
// mode are the caller's rule.
TrustedPathResult WalkTrustedPath(const std::string& path, uid_t hostUser);

// The rule for a file the host loads or reads code from: root's or the host user's, writable by
// neither group nor others. False with `why` naming it as `shownAs`.
bool IsOwnerAndModeTrusted(const struct stat& st, uid_t hostUser, const std::string& shownAs, std::string& why);
