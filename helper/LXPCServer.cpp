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
  std::lock_guard<std::mutex> lock(mtxChecks);
  mapPeersPerUser.clear();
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
  xpc_connection_t listener =
      xpc_connection_create_mach_service(serviceName, nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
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

void LXPCServer::Refuse(xpc_connection_t connection) {
  if (pServerEventNotify != nullptr && pServerEventNotify->bEnabled) pServerEventNotify->EvPeerRejected();
  // Never resumed, so nothing it sent is read; the cancel closes its socket.
  xpc_connection_cancel(connection);
}

void LXPCServer::AcceptConnection(xpc_connection_t connection) {
  if (connection == nullptr) return;
  // On the listener's queue. A user at its cap is refused here, before any work is queued for
  // it. While the server queue has its fill of peers to check, the listener waits: the
  // transport then stops accepting and the kernel's listen queue holds the rest, so a flood
  // costs neither descriptors nor memory, and the peers behind it are served in turn.
  {
    std::unique_lock<std::mutex> lock(mtxChecks);
    if (UserAtCapLocked(connection)) {
      lock.unlock();
      Refuse(connection);
      return;
    }
    cvChecks.wait(lock, [this] { return nChecksInFlight < kLXPCServerMaxChecksInFlight; });
    ++nChecksInFlight;
  }
  xpc_retain(connection);
  dispatch_async(qSerial, [this, connection] {
    CheckAndKeep(connection);
    xpc_release(connection);
    std::lock_guard<std::mutex> lock(mtxChecks);
    --nChecksInFlight;
    cvChecks.notify_one();
  });
}

bool LXPCServer::UserAtCapLocked(xpc_connection_t connection) {
  const uid_t uid = xpc_connection_get_euid(connection);
  auto counted = mapPeersPerUser.find(uid);
  if (counted == mapPeersPerUser.end() || counted->second < kLXPCServerMaxPeersPerUser) return false;
  if (nUserCapRefusals++ % 1000 == 0) {
    LVADLog(LVADLogLevel::Warning,
            "refused peer pid=%d uid=%u: the user has %u connections already (%llu refused so far)",
            static_cast<int>(xpc_connection_get_pid(connection)), static_cast<unsigned>(uid), counted->second,
            static_cast<unsigned long long>(nUserCapRefusals));
  }
  return true;
}

void LXPCServer::CheckAndKeep(xpc_connection_t connection) {
  if (bCheckPeers && !PeerPasses(connection)) {
    Refuse(connection);
    return;
  }
  {
    // Checked again: peers of one user that were in check together may have filled its cap.
    std::lock_guard<std::mutex> lock(mtxChecks);
    if (UserAtCapLocked(connection)) {
      Refuse(connection);
      return;
    }
    ++mapPeersPerUser[xpc_connection_get_euid(connection)];
  }
  auto* peer = new LXPCConnection();
  peer->hConnection = LXPCHandle(connection);
  lPeers.AddHead(peer);
  SetupConnectionHandlerAndResume(*peer);
  peer->Retain();
}

void LXPCServer::RemoveConnection(long connection) {
  RunSerial([this, connection] {
    for (LXPCConnection* peer = lPeers.GetHead(); peer != nullptr; peer = peer->next) {
      if (peer->hConnection == connection) {
        {
          std::lock_guard<std::mutex> lock(mtxChecks);
          auto counted = mapPeersPerUser.find(xpc_connection_get_euid(reinterpret_cast<xpc_connection_t>(connection)));
          if (counted != mapPeersPerUser.end() && --counted->second == 0) mapPeersPerUser.erase(counted);
        }
        lPeers.Unlink(peer);
        delete peer;
        return;
      }
    }
  });
}
