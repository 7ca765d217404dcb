// LVADHelperXPCServer: the helper's event interface and endpoint broker.
//
// It keeps the recorder's endpoint, remembers the peer that last asked for it, hands the one to
// the other, and runs the driver installer on request. Values arrive in list form.
//
// Every message is first checked against the role it needs (LVADHelperRoles.h). A refused
// "NEW_ENDPOINT" is answered "NEW_ENDPOINT_REPLY" = false and the endpoint is not kept; a
// refused "REQUEST_ENDPOINT" is answered with no endpoint and its sender is not remembered; a
// refused "LOAD_DRIVER" installs nothing and is answered as every "LOAD_DRIVER" is, with the
// refusal in "LOAD_DRIVER_OUTCOME". Each refusal is one log line.
//
// State: the endpoint (one owned reference) and the requester (a plain handle of a peer in
// the server's list) live for the whole process; the requester is forgotten when its peer is
// removed, so nothing is ever sent to a removed peer.
//
// Threads: every handler runs its work on the server's serial queue, which is also where the
// peers list changes, so the broker's two fields need no lock. Installs run on a queue of
// their own, one at a time and in order, so that a long copy holds up no other peer; each
// replies when it is done, through the server's guard (no reply once the server is gone).
// The destructor stops a copy in progress and waits for the install queue.
#pragma once

#include "helper/LVADDriverInstaller.h"
#include "helper/LVADHelperRoles.h"
#include "helper/LXPCServerEventNotify.h"

#include <xpc/xpc.h>

#include <dispatch/dispatch.h>

#include <functional>

class LXPCBase;
class LXPCServer;

class LVADHelperXPCServer final : public LXPCServerEventNotify {
public:
  // Runs the driver installer with the offered bundle path.
  using Installer = std::function<LVADInstallResult(const char* bundlePath)>;

  LVADHelperXPCServer();
  ~LVADHelperXPCServer();
  LVADHelperXPCServer(const LVADHelperXPCServer&) = delete;
  LVADHelperXPCServer& operator=(const LVADHelperXPCServer&) = delete;

  void EvConnectionError(long connection, LXPCErrorType type) override;
  void EvMessageSent(long connection) override;
  void EvMessageListReceived(long connection, long message, LList<LXPCDataListable>& values) override;
  void EvReplyListReceived(long connection, LList<LXPCDataListable>& values) override;
  void EvMessageReceived(long connection, long message, const LXPCData* values, unsigned long count) override;
  void EvReplyReceived(long connection, const LXPCData* values, unsigned long count) override;
  void EvPeerRejected() override;

  // Replaces the installer (tests use a recording one); the default is LVADInstallDriver.
  void SetInstaller(Installer installer) { fnInstaller = std::move(installer); }
  // Who holds which role; set before the server listens. The default admits root only, and
  // the package's user and groups where they exist.
  void SetRolePolicy(LVADRolePolicy policy) { rolePolicy = std::move(policy); }

  LXPCServer* pServer = nullptr;
  xpc_object_t hEndpoint = nullptr;
  long hRequester = 0;  // 0: none

private:
  void HandleMessage(long connection, long message, const LList<LXPCDataListable>& values);
  bool Admitted(long connection, const char* key);
  void Reply(long connection, long message, const LXPCData& value);
  void ReplyLoadDriver(LXPCBase& server, long connection, long message, const std::string& outcome);
  void StartInstall(long connection, long message, std::string path);

  Installer fnInstaller;
  LVADRolePolicy rolePolicy;
  dispatch_queue_t qInstall;
};
