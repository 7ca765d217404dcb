/*
 * Turns a user or group setting into an id: text that parses as a decimal number is taken without
 * a lookup, anything else goes to the system's account database as a name.
 */
#include "lib/core/LUserAccounts.h"

#include <grp.h>
#include <pwd.h>

#include <cstdlib>

namespace {

// A decimal id that fits the type and is not the "no id" value.
bool ParseId(const std::string& text, unsigned* id) {
  // Ten digits are enough for 4294967294, the largest id accepted; the first-character test keeps
  // out the blanks and signs strtoul would skip.
  if (text.empty() || text.size() > 10 || text[0] < '0' || text[0] > '9') return false;
  char* end = nullptr;
  unsigned long value = std::strtoul(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0' || value >= 0xFFFFFFFFul) return false;
  *id = static_cast<unsigned>(value);
  return true;
}

}  // namespace

bool LResolveUser(const std::string& text, uid_t* uid) {
  unsigned id = 0;
  if (ParseId(text, &id)) {
    *uid = id;
    return true;
  }
  if (text.empty()) return false;
  const passwd* entry = getpwnam(text.c_str());
  if (entry == nullptr) return false;
  *uid = entry->pw_uid;
  return true;
}

bool LResolveGroup(const std::string& text, gid_t* gid) {
  unsigned id = 0;
  if (ParseId(text, &id)) {
    *gid = id;
    return true;
  }
  if (text.empty()) return false;
  const group* entry = getgrnam(text.c_str());
  if (entry == nullptr) return false;
  *gid = entry->gr_gid;
  return true;
}
