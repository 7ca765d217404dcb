#include "helper/LVADHelperXPCServer.h"

#include "helper/LVADDriverInstaller.h"
#include "helper/LVADHelperLog.h"
#include "helper/LXPCServer.h"
#include "lib/xpc/LVADHelperMessages.h"
#include "lib/xpc/LVADHelperProtocol.h"

#include <cstring>

LVADHelperXPCServer::LVADHelperXPCServer() : fnInstaller([](const char* path) { LVADInstallDriver(path); }) {
  bArrayForm = false;
  bEnabled = true;
}

LVADHelperXPCServer::~LVADHelperXPCServer() {
  if (hEndpoint != nullptr) xpc_release(hEndpoint);
}

void LVADHelperXPCServer::EvConnectionError(long connection, LXPCErrorType type) {
  if (type == LXPCErrorConnectionInterrupted || pServer == nullptr) return;
  pServer->RunSerial([&] {
    pServer->RemoveConnection(connection);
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

void LVADHelperXPCServer::HandleMessage(long connection, long message, const LList<LXPCDataListable>& values) {
  for (const LXPCDataListable* value = values.GetHead(); value != nullptr; value = value->next) {
    const char* name = value->szName;
    if (std::strcmp(name, kVADKeyNewEndpoint) == 0 && value->eType == LXPCDataTypeObject) {
      xpc_object_t endpoint = LVADObjectValue(*value);
      if (endpoint != nullptr) xpc_retain(endpoint);
      if (hEndpoint != nullptr) xpc_release(hEndpoint);
      hEndpoint = endpoint;
      Reply(connection, message, LVADNewEndpointReply());
      LVADLog(LVADLogLevel::Debug, "endpoint stored; replied %s", kVADKeyNewEndpointReply);
      if (hRequester != 0) {
        LList<LXPCDataListable> push;
        push.AddHead(LVADNewValue(LVADSendEndpoint(hEndpoint)));
        pServer->SendMessage(hRequester, push, false);
        LVADLog(LVADLogLevel::Debug, "pushed %s to the requester", kVADKeySendEndpoint);
      }
    } else if (std::strcmp(name, kVADKeyRequestEndpoint) == 0) {
      hRequester = connection;
      Reply(connection, message, LVADSendEndpoint(hEndpoint));
      LVADLog(LVADLogLevel::Debug, "requester set; replied %s", hEndpoint != nullptr ? kVADKeySendEndpoint : "empty");
    } else if (std::strcmp(name, kVADKeyLoadDriver) == 0 && value->eType == LXPCDataTypeString) {
      // At most 259 characters of the offered path are used.
      char path[260] = {};
      const char* offered = LVADStringValue(*value);
      if (offered != nullptr) std::strncpy(path, offered, sizeof path - 1);
      LVADLog(LVADLogLevel::Info, "driver offered: %s", path);
      if (fnInstaller) fnInstaller(path);
      Reply(connection, message, LVADLoadDriverReply());
    }
    // Any other key is not the helper's business: no action, no reply.
  }
}
