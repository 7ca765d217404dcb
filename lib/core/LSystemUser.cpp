// Users, privileges and the environment.
#include "lib/core/LSystemUser.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// The list ends with a null entry, which is what stops the loop in IsAdministratorGroup.
const char* const kDefaultAdministratorGroups[] = {"admin", "sudo", "wheel", nullptr};
std::atomic<const char* const*> gAdministratorGroups{kDefaultAdministratorGroups};

// The supplementary groups held before LSwitchToUser, restored by LSwitchToRoot.
std::vector<gid_t>& SavedGroups() {
  static std::vector<gid_t> groups;
  return groups;
}
bool gHaveSavedGroups = false;

// Asks for the count first, then fetches the ids; a failure of either call gives an empty list.
// The second resize drops the slots left over when fewer groups came back.
std::vector<gid_t> CurrentGroups() {
  int count = getgroups(0, nullptr);
  std::vector<gid_t> groups(size_t(count > 0 ? count : 0));
  if (count > 0) {
    count = getgroups(count, groups.data());
    groups.resize(size_t(count > 0 ? count : 0));
  }
  return groups;
}

bool IsAdministratorGroup(gid_t gid) {
  std::vector<char> buffer(16384);
  struct group entry {};
  struct group* found = nullptr;
  // getgrgid_r returns 0 with a null result when the id has no entry, so both are checked. A
  // failed lookup counts as not an administrator group.
  if (getgrgid_r(gid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) {
    return false;
  }
  for (const char* const* name = gAdministratorGroups.load(); *name != nullptr; ++name) {
    if (std::strcmp(found->gr_name, *name) == 0) return true;
  }
  return false;
}

// The strings in entry point into buffer, so the caller keeps buffer alive and unchanged while it
// reads names from entry.
bool LookUpUser(const char* name, uid_t uid, bool byName, struct passwd& entry, std::vector<char>& buffer) {
  struct passwd* found = nullptr;
  int rc = byName ? getpwnam_r(name, &entry, buffer.data(), buffer.size(), &found)
                  : getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
  return rc == 0 && found != nullptr;
}

}  // namespace

bool LIsUserRoot() { return getuid() == 0 || geteuid() == 0; }

bool LIsUserAdministrator() {
  if (LIsUserRoot()) return true;
  // getgroups need not report the effective group, so it is tested on its own.
  if (IsAdministratorGroup(getegid())) return true;
  for (gid_t gid : CurrentGroups()) {
    if (IsAdministratorGroup(gid)) return true;
  }
  return false;
}

bool LIsUserRunningAsAdministrator() { return LIsUserAdministrator(); }

void LSetAdministratorGroups(const char* const* names) {
  gAdministratorGroups.store(names != nullptr ? names : kDefaultAdministratorGroups);
}

bool LSwitchToUser() {
  std::vector<char> buffer(16384);
  struct passwd user {};
  bool known;
  if (getuid() != 0) {
    // A set-user-id program switches to whoever ran it; the environment has no say.
    known = LookUpUser(nullptr, getuid(), false, user, buffer);
  } else {
    const char* name = std::getenv("LOGNAME");
    // USER is read only when LOGNAME is unset or empty; a LOGNAME that names no user fails instead
    // of falling back.
    if (name == nullptr || name[0] == 0) name = std::getenv("USER");
    known = name != nullptr && name[0] != 0 && LookUpUser(name, 0, true, user, buffer);
  }
  if (!known) return false;
  // Already that user: nothing changes, and groups saved by an earlier switch are not overwritten.
  if (geteuid() == user.pw_uid) return true;
  std::vector<gid_t> before = CurrentGroups();
  gid_t groupBefore = getegid();
  // Setting the groups needs root's privilege, which seteuid gives up, so the user id comes last.
  if (initgroups(user.pw_name, user.pw_gid) != 0) return false;
  if (setegid(user.pw_gid) != 0) {
    setgroups(before.size(), before.data());
    return false;
  }
  if (seteuid(user.pw_uid) != 0) {
    setegid(groupBefore);
    setgroups(before.size(), before.data());
    return false;
  }
  SavedGroups() = before;
  gHaveSavedGroups = true;
  return true;
}

bool LSwitchToRoot() {
  // The reverse order of the switch: the user id comes first, because the later steps need the
  // privilege it brings back.
  if (seteuid(0) != 0) return false;
  if (setegid(0) != 0) return false;
  if (gHaveSavedGroups) {
    if (setgroups(SavedGroups().size(), SavedGroups().data()) != 0) return false;
    // Cleared only once the groups are restored, so a failed call can be repeated.
    gHaveSavedGroups = false;
  }
  return true;
}

bool LSetEnvironmentVariable(const char* name, const char* value) {
  if (name == nullptr || name[0] == 0 || std::strchr(name, '=') != nullptr) return false;
  return (value != nullptr ? setenv(name, value, 1) : unsetenv(name)) == 0;
}

size_t LGetEnvironmentVariable(const char* name, char* out, unsigned size) {
  const char* value = name != nullptr ? std::getenv(name) : nullptr;
  if (value == nullptr) value = "";
  size_t length = std::strlen(value);
  if (out != nullptr && size > 0) {
    // With size 4 and the value "abcdef", 3 characters are copied, out[3] ends the text and 6 is
    // returned.
    size_t copy = length < size - 1 ? length : size - 1;
    std::memcpy(out, value, copy);
    out[copy] = 0;
  }
  return length;
}
