#include "helper/LXPCServer.h"

#include "helper/LVADHelperLog.h"

#include <CoreFoundation/CFRunLoop.h>

#include <cstdlib>

LXPCServer* gLXPCServer = nullptr;

LXPCServer::LXPCServer(LXPCServerEventNotify* notify, bool checkPeers)
    : LXPCBase(notify),
      pServerEventNotify(notify),
      bCheckPeers(checkPeers),
      qSerial(dispatch_queue_create("com.pelkines.helper.server", DISPATCH_QUEUE_SERIAL)) {
  gLXPCServer = this;
}

LXPCServer::~LXPCServer() {
  if (gLXPCServer == this) gLXPCServer = nullptr;
  // First no new callbacks (those running finish their serial work), then the peers.
  CloseGate();
  StopMachService();
  ClearPeers();
  dispatch_release(qSerial);
}

void LXPCServer::ClearPeers() {
  RunSerial([this] { lPeers.Clear(); });
}

void LXPCServer::RunSerial(const std::function<void()>& work) {
  if (dispatch_queue_is_current(qSerial)) {
    work();
    return;
  }
  dispatch_sync(qSerial, [&work] { work(); });
}

unsigned long LXPCServer::GetPeerCount() {
  unsigned long count = 0;
  RunSerial([&] { count = lPeers.GetCount(); });
  return count;
}

void LXPCServer::SetPeerRequirement(LXPCPeerRequirement value) {
  RunSerial([&] { requirement = std::move(value); });
}

bool LXPCServer::StartMachService(const char* serviceName) {
  if (hListener != nullptr) return false;
  xpc_connection_t listener = xpc_connection_create_mach_service(serviceName, nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
  if (listener == nullptr) return false;
  hListener = listener;
  bListenerFailed = false;
  xpc_connection_set_event_handler(listener, GuardedHandler([](LXPCBase& base, xpc_object_t event) {
    static_cast<LXPCServer&>(base).OnListenerEvent(event);
  }));
  xpc_connection_resume(listener);
  return true;
}

void LXPCServer::StopMachService() {
  if (hListener == nullptr) return;
  xpc_connection_set_event_handler(hListener, [](xpc_object_t) {});
  xpc_connection_cancel(hListener);
  xpc_release(hListener);
  hListener = nullptr;
}

bool LXPCServer::RunMachService(const char* serviceName, const std::function<void()>& onListening) {
  if (!StartMachService(serviceName)) return false;
  if (onListening) onListening();
  CFRunLoopRun();
  StopMachService();
  return true;
}

void LXPCServer::RunXPCService() {
  xpc_main([](xpc_connection_t connection) {
    if (gLXPCServer != nullptr) gLXPCServer->AcceptConnection(connection);
  });
}

void LXPCServer::OnListenerEvent(xpc_object_t event) {
  xpc_type_t type = xpc_get_type(event);
  if (type == XPC_TYPE_CONNECTION) {
    AcceptConnection(event);
    return;
  }
  if (type == XPC_TYPE_ERROR) {
    // The listener itself failed: nobody can reach this service any more. Stop serving so
    // that the service manager can start a fresh instance.
    LVADLog(LVADLogLevel::Error, "listener failed; no further connections can be accepted");
    bListenerFailed = true;
    CFRunLoopStop(CFRunLoopGetMain());
  }
}

bool LXPCServer::PeerPasses(xpc_connection_t connection) {
  LXPCPeerFacts facts;
  facts.nPid = xpc_connection_get_pid(connection);
  facts.nUid = xpc_connection_get_euid(connection);
  facts.nPidfd = xpc_connection_get_pidfd(connection);
  LXPCPeerReport report = LXPCCheckPeer(requirement, facts);
  const char* exe = report.sExecutable.empty() ? "?" : report.sExecutable.c_str();
  if (report.eVerdict == LXPCPeerVerdict::Accepted) {
    LVADLog(LVADLogLevel::Debug, "accepted peer pid=%d uid=%u exe=%s", static_cast<int>(facts.nPid),
            static_cast<unsigned>(facts.nUid), exe);
    return true;
  }
  LVADLog(LVADLogLevel::Warning, "refused peer pid=%d uid=%u exe=%s: %s", static_cast<int>(facts.nPid),
          static_cast<unsigned>(facts.nUid), exe, LXPCPeerVerdictText(report.eVerdict));
  return false;
}

void LXPCServer::AcceptConnection(xpc_connection_t connection) {
  if (connection == nullptr) return;
  RunSerial([this, connection] {
    if (bCheckPeers && !PeerPasses(connection)) {
      if (pServerEventNotify != nullptr && pServerEventNotify->bEnabled) pServerEventNotify->EvPeerRejected();
      // Never resumed, so nothing it sent is read; the cancel closes its socket.
      xpc_connection_cancel(connection);
      return;
    }
    auto* peer = new LXPCConnection();
    peer->hConnection = LXPCHandle(connection);
    lPeers.AddHead(peer);
    SetupConnectionHandlerAndResume(*peer);
    peer->Retain();
  });
}

void LXPCServer::RemoveConnection(long connection) {
  RunSerial([this, connection] {
    for (LXPCConnection* peer = lPeers.GetHead(); peer != nullptr; peer = peer->next) {
      if (peer->hConnection == connection) {
        lPeers.Unlink(peer);
        delete peer;
        return;
      }
    }
  });
}
