// Who may ask the helper for what.
//
// The service socket is open to every local user: the recorder and the audio server run as
// users of their own. What a peer may ask is decided per message by its role, on the
// credentials the kernel gave with the socket (uid, gid and supplementary groups at connect
// time), never by what program it runs: any user can run an admitted program with any
// arguments or a preloaded library.
//
//   message            role            admitted
//   "REQUEST_ENDPOINT" audio server    root and the audio server's system user
//   "NEW_ENDPOINT"     recorder        root and the members of the recording group
//   "LOAD_DRIVER"      administrator   root and the members of the administrators' group
//
// The user and the groups are settings with package-made defaults; a name that does not
// exist on the machine admits nobody beyond root. A foreground run (tests, the demo) may also
// admit the helper's own user to every role, which grants that user nothing it does not have.
//
// Threads: a policy is built once at start and only read afterwards.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

enum class LVADRole { AudioServer, Recorder, Administrator };

inline constexpr const char* kVADDefaultAudioServerUser = "pelkines-audio";
inline constexpr const char* kVADDefaultRecorderGroup = "pelkines-record";
inline constexpr const char* kVADDefaultAdministratorGroup = "pelkines-admin";

// One row of the table above.
struct LVADRoleRule {
  const char* szKey;  // the protocol key that needs the role
  LVADRole eRole;
  const char* szName;  // for log lines: "audio server", ...
  bool bByGroup;       // admitted by group membership (else by user)
};

// The rule for a message key, or null for keys that need no role (the helper ignores them).
const LVADRoleRule* LVADRoleRuleForKey(const char* key);
const LVADRoleRule& LVADRoleRuleFor(LVADRole role);

struct LVADRoleSettings {
  std::string sAudioServerUser = kVADDefaultAudioServerUser;  // name or number
  std::string sRecorderGroup = kVADDefaultRecorderGroup;
  std::string sAdministratorGroup = kVADDefaultAdministratorGroup;
  bool bAdmitOwnUser = false;  // foreground runs only
};

// What the kernel says of a peer.
struct LVADPeerCredentials {
  pid_t nPid = 0;
  uid_t nUid = static_cast<uid_t>(-1);
  gid_t nGid = static_cast<gid_t>(-1);
  std::vector<gid_t> arGroups;  // supplementary groups
};

class LVADRolePolicy {
public:
  // Resolves the names once. `self` is the helper's own effective uid.
  LVADRolePolicy(const LVADRoleSettings& settings, uid_t self);
  LVADRolePolicy();  // the defaults, resolved now

  // True when the peer holds the role; otherwise `why` says what the role needs.
  bool Admits(LVADRole role, const LVADPeerCredentials& peer, std::string* why) const;

  // One line per role, for the log at start: who holds it.
  std::vector<std::string> Describe() const;

private:
  struct Holder {
    std::string sName;       // the setting as given
    bool bResolved = false;  // the user or group exists
    unsigned nId = 0;        // its uid or gid
  };
  const Holder& HolderFor(LVADRole role) const;

  Holder audioServer_, recorders_, administrators_;
  bool bAdmitOwnUser_ = false;
  uid_t nSelf_ = 0;
};
