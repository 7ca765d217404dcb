/*
 * Passes a recorder's endpoint on to the requester and installs drivers on request. Messages
 * arrive in EvMessageListReceived and reach HandleMessage through the server's RunSerial, which
 * the removal of connections also goes through, so the two do not overlap on hEndpoint and
 * hRequester. A key that needs a role is checked against the policy before it is acted on.
 * Installs go to a serial queue of their own and answer later through a guard on the server.
 * pServer has to be set after construction; until then incoming messages are dropped.
 */
#include "helper/LVADHelperXPCServer.h"

#include "helper/LVADBundleTree.h"
#include "helper/LVADDriverInstaller.h"
#include "helper/LVADHelperLog.h"
#include "helper/LXPCServer.h"
#include "lib/xpc/LVADHelperMessages.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// What the kernel said of the peer when it connected.
LVADPeerCredentials CredentialsOf(long connection) {
  auto handle = reinterpret_cast<xpc_connection_t>(connection);
  LVADPeerCredentials peer;
  peer.nPid = xpc_connection_get_pid(handle);
  peer.nUid = xpc_connection_get_euid(handle);
  peer.nGid = xpc_connection_get_egid(handle);
  gid_t groups[kXPCMaxPeerGroups];
  size_t count = xpc_connection_get_peer_groups(handle, groups, kXPCMaxPeerGroups);
  // The minimum keeps the copy inside the array should the reported count exceed
  // kXPCMaxPeerGroups.
  peer.arGroups.assign(groups, groups + std::min(count, kXPCMaxPeerGroups));
  return peer;
}

std::string OutcomeText(const LVADInstallResult& result) {
  switch (result.eOutcome) {
    case LVADInstallOutcome::Installed:
      return kVADOutcomeInstalled;
    case LVADInstallOutcome::AlreadyCurrent:
      return kVADOutcomeAlreadyCurrent;
    case LVADInstallOutcome::Refused:
      break;
  }
  return kVADOutcomeRefusedPrefix + (result.sReason.empty() ? std::string("not installed") : result.sReason);
}

}  // namespace

LVADHelperXPCServer::LVADHelperXPCServer()
    : fnInstaller([](const char* path) { return LVADInstallDriver(path); }),
      qInstall(dispatch_queue_create("com.pelkines.helper.install", DISPATCH_QUEUE_SERIAL)) {
  bArrayForm = false;
  bEnabled = true;
}

LVADHelperXPCServer::~LVADHelperXPCServer() {
  // A copy in progress gives up at its next block; what is queued after it finds copies
  // stopped at once. Then nothing of this object is in use any more.
  LVADStopBundleCopies();
  // The serial queue runs this empty block only after those queued before it, which use this
  // object. main deletes the server first, so those blocks must reply through their guard and not
  // through pServer. Running the destructor on qInstall itself would deadlock here.
  dispatch_sync(qInstall, [] {});
  dispatch_release(qInstall);
  LVADResumeBundleCopies();
  if (hEndpoint != nullptr) xpc_release(hEndpoint);
}

void LVADHelperXPCServer::EvConnectionError(long connection, LXPCErrorType type) {
  // An interrupted connection stays registered and keeps its place as requester; other errors
  // remove it.
  if (type == LXPCErrorConnectionInterrupted || pServer == nullptr) return;
  pServer->RunSerial([&] {
    pServer->RemoveConnection(connection);
    // Without this, the next stored endpoint would be pushed to a connection already removed.
    if (hRequester == connection) {
      hRequester = 0;
      LVADLog(LVADLogLevel::Debug, "requester removed");
    }
  });
}

void LVADHelperXPCServer::EvMessageSent(long) {}
void LVADHelperXPCServer::EvReplyListReceived(long, LList<LXPCDataListable>&) {}
void LVADHelperXPCServer::EvMessageReceived(long, long, const LXPCData*, unsigned long) {}
void LVADHelperXPCServer::EvReplyReceived(long, const LXPCData*, unsigned long) {}
void LVADHelperXPCServer::EvPeerRejected() {}

void LVADHelperXPCServer::EvMessageListReceived(long connection, long message, LList<LXPCDataListable>& values) {
  if (pServer == nullptr) return;
  pServer->RunSerial([&] { HandleMessage(connection, message, values); });
}

void LVADHelperXPCServer::Reply(long connection, long message, const LXPCData& value) {
  LList<LXPCDataListable> reply;
  reply.AddHead(LVADNewValue(value));
  pServer->SendReply(connection, message, reply);
}

void LVADHelperXPCServer::ReplyLoadDriver(LXPCBase& server, long connection, long message, const std::string& outcome) {
  LList<LXPCDataListable> reply;
  // AddHead puts each value in front, so the list reads reply first, outcome second.
  reply.AddHead(LVADNewValue(LVADLoadDriverOutcome(outcome.c_str())));
  reply.AddHead(LVADNewValue(LVADLoadDriverReply()));
  server.SendReply(connection, message, reply);
}

void LVADHelperXPCServer::StartInstall(long connection, long message, std::string path) {
  // The connection and the message stay alive for the reply, whatever becomes of the peer.
  xpc_retain(reinterpret_cast<xpc_object_t>(connection));
  xpc_retain(reinterpret_cast<xpc_object_t>(message));
  LXPCGuard server = pServer->Guard();
  // The install runs outside RunSerial, so a long copy does not hold up other messages, and the
  // serial queue takes one install at a time.
  dispatch_async(qInstall, [this, connection, message, path = std::move(path), server] {
    LVADInstallResult result;
    // Stays in the reply only when fnInstaller is empty; otherwise the installer's whole result
    // replaces it.
    result.sReason = "no installer";
    if (fnInstaller) result = fnInstaller(path.c_str());
    const std::string outcome = OutcomeText(result);
    LVADLog(LVADLogLevel::Info, "%s: %s", path.c_str(), outcome.c_str());
    server.Run([&](LXPCBase& base) { ReplyLoadDriver(base, connection, message, outcome); });
    xpc_release(reinterpret_cast<xpc_object_t>(message));
    xpc_release(reinterpret_cast<xpc_object_t>(connection));
  });
}

bool LVADHelperXPCServer::Admitted(long connection, const char* key) {
  const LVADRoleRule* rule = LVADRoleRuleForKey(key);
  if (rule == nullptr) return true;
  LVADPeerCredentials peer = CredentialsOf(connection);
  std::string why;
  if (rolePolicy.Admits(rule->eRole, peer, &why)) return true;
  LVADLog(LVADLogLevel::Warning, "refused %s from peer pid=%d uid=%u gid=%u: %s", key, static_cast<int>(peer.nPid),
          static_cast<unsigned>(peer.nUid), static_cast<unsigned>(peer.nGid), why.c_str());
  return false;
}

void LVADHelperXPCServer::HandleMessage(long connection, long message, const LList<LXPCDataListable>& values) {
  for (const LXPCDataListable* value = values.GetHead(); value != nullptr; value = value->next) {
    const char* name = value->szName;
    // A refused key is still answered in the form its sender expects: false, a null endpoint or a
    // refusal text. Only this value is skipped; the others in the same message are judged on their
    // own.
    if (LVADRoleRuleForKey(name) != nullptr && !Admitted(connection, name)) {
      if (std::strcmp(name, kVADKeyNewEndpoint) == 0) {
        Reply(connection, message, LVADMakeBool(kVADKeyNewEndpointReply, false));
      } else if (std::strcmp(name, kVADKeyRequestEndpoint) == 0) {
        Reply(connection, message, LVADSendEndpoint(nullptr));
      } else if (std::strcmp(name, kVADKeyLoadDriver) == 0) {
        ReplyLoadDriver(*pServer, connection, message,
                        std::string(kVADOutcomeRefusedPrefix) + "not allowed to install drivers");
      }
      continue;
    }
    if (std::strcmp(name, kVADKeyNewEndpoint) == 0 && value->eType == LXPCDataTypeObject) {
      xpc_object_t endpoint = LVADObjectValue(*value);
      // Retained before the old one is released: a peer may send the same endpoint again, and
      // releasing first could free it. A null value clears what was stored.
      if (endpoint != nullptr) xpc_retain(endpoint);
      if (hEndpoint != nullptr) xpc_release(hEndpoint);
      hEndpoint = endpoint;
      Reply(connection, message, LVADNewEndpointReply());
      LVADLog(LVADLogLevel::Debug, "endpoint stored; replied %s", kVADKeyNewEndpointReply);
      // The two sides may come in either order. A requester that asked too early got a null
      // endpoint and is sent the real one here; one that asks later gets it in its reply.
      if (hRequester != 0) {
        LList<LXPCDataListable> push;
        push.AddHead(LVADNewValue(LVADSendEndpoint(hEndpoint)));
        pServer->SendMessage(hRequester, push, false);
        LVADLog(LVADLogLevel::Debug, "pushed %s to the requester", kVADKeySendEndpoint);
      }
    } else if (std::strcmp(name, kVADKeyRequestEndpoint) == 0) {
      // There is a single requester: the last to ask replaces the earlier one, which gets no
      // further pushes.
      hRequester = connection;
      Reply(connection, message, LVADSendEndpoint(hEndpoint));
      LVADLog(LVADLogLevel::Debug, "requester set; replied %s", hEndpoint != nullptr ? kVADKeySendEndpoint : "empty");
    } else if (std::strcmp(name, kVADKeyLoadDriver) == 0 && value->eType == LXPCDataTypeString) {
      // The whole offered path: the installer refuses one longer than a path buffer takes,
      // since a cut path would name another bundle.
      const char* offered = LVADStringValue(*value);
      std::string path = offered != nullptr ? offered : "";
      LVADLog(LVADLogLevel::Info, "driver offered: %s", path.c_str());
      StartInstall(connection, message, std::move(path));
    }
    // Any other key is not the helper's business: no action, no reply.
  }
}
