/*
 * Decides whether a peer may send a given message. A key leads through kRoleTable to a role, and
 * LVADRolePolicy compares the peer's credentials with the user or group that its constructor
 * resolved for that role. Names are looked up once, so an account created later counts only for a
 * policy built after it.
 */
#include "helper/LVADHelperRoles.h"

#include "lib/core/LUserAccounts.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// Each role has one row, which LVADRoleRuleFor depends on. A key without a row is taken by
// LVADHelperXPCServer::Admitted as needing no role.
constexpr LVADRoleRule kRoleTable[] = {
    {kVADKeyRequestEndpoint, LVADRole::AudioServer, "audio server", false},
    {kVADKeyNewEndpoint, LVADRole::Recorder, "recorder", true},
    {kVADKeyLoadDriver, LVADRole::Administrator, "administrator", true},
};

}  // namespace

const LVADRoleRule* LVADRoleRuleForKey(const char* key) {
  for (const LVADRoleRule& rule : kRoleTable) {
    if (key != nullptr && std::strcmp(rule.szKey, key) == 0) return &rule;
  }
  return nullptr;
}

const LVADRoleRule& LVADRoleRuleFor(LVADRole role) {
  for (const LVADRoleRule& rule : kRoleTable) {
    if (rule.eRole == role) return rule;
  }
  return kRoleTable[0];
}

LVADRolePolicy::LVADRolePolicy() : LVADRolePolicy(LVADRoleSettings(), ::geteuid()) {}

LVADRolePolicy::LVADRolePolicy(const LVADRoleSettings& settings, uid_t self)
    : bAdmitOwnUser_(settings.bAdmitOwnUser), nSelf_(self) {
  audioServer_.sName = settings.sAudioServerUser;
  uid_t uid = 0;
  audioServer_.bResolved = LResolveUser(settings.sAudioServerUser, &uid);
  audioServer_.nId = uid;
  // Both group lookups share this variable, so after a failed one nId may hold 0 or the other
  // group's number. It means nothing unless bResolved is set.
  gid_t gid = 0;
  recorders_.sName = settings.sRecorderGroup;
  recorders_.bResolved = LResolveGroup(settings.sRecorderGroup, &gid);
  recorders_.nId = gid;
  administrators_.sName = settings.sAdministratorGroup;
  administrators_.bResolved = LResolveGroup(settings.sAdministratorGroup, &gid);
  administrators_.nId = gid;
}

const LVADRolePolicy::Holder& LVADRolePolicy::HolderFor(LVADRole role) const {
  switch (role) {
    case LVADRole::AudioServer:
      return audioServer_;
    case LVADRole::Recorder:
      return recorders_;
    case LVADRole::Administrator:
      return administrators_;
  }
  return administrators_;
}

bool LVADRolePolicy::Admits(LVADRole role, const LVADPeerCredentials& peer, std::string* why) const {
  if (peer.nUid == 0) return true;
  if (bAdmitOwnUser_ && peer.nUid == nSelf_) return true;
  const LVADRoleRule& rule = LVADRoleRuleFor(role);
  const Holder& holder = HolderFor(role);
  // An unresolved holder must be passed over because its nId may be 0, which would match a peer in
  // root's group. With a resolved group 985, a peer with gid 1000 and groups {27, 985} is admitted
  // by the search.
  if (holder.bResolved) {
    if (!rule.bByGroup && peer.nUid == holder.nId) return true;
    if (rule.bByGroup && (peer.nGid == holder.nId ||
                          std::find(peer.arGroups.begin(), peer.arGroups.end(), holder.nId) != peer.arGroups.end())) {
      return true;
    }
  }
  if (why != nullptr) {
    *why = std::string("the ") + rule.szName + " role needs root or " +
           (rule.bByGroup ? "a member of group " : "user ") + holder.sName +
           (holder.bResolved ? "" : " (which does not exist here)");
  }
  return false;
}

// A group that does not exist gives, for instance, "NEW_ENDPOINT (recorder): root only (no group
// pelkines-record here)".
std::vector<std::string> LVADRolePolicy::Describe() const {
  std::vector<std::string> lines;
  for (const LVADRoleRule& rule : kRoleTable) {
    const Holder& holder = HolderFor(rule.eRole);
    std::string line = std::string(rule.szKey) + " (" + rule.szName + "): root";
    if (holder.bResolved) {
      line +=
          std::string(rule.bByGroup ? ", group " : ", user ") + holder.sName + " (" + std::to_string(holder.nId) + ")";
    } else {
      line += std::string(" only (no ") + (rule.bByGroup ? "group " : "user ") + holder.sName + " here)";
    }
    if (bAdmitOwnUser_) line += ", and this helper's own user " + std::to_string(nSelf_);
    lines.push_back(line);
  }
  return lines;
}
