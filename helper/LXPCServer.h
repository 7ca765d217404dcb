// LXPCServer: the server side of the XPC layer. It listens on a named service, checks every
// process that connects, keeps the accepted peers and removes them on request.
//
// One server per process; `gLXPCServer` points to it while it exists.
//
// Ownership: the server owns one reference to each peer in `lPeers` and its listener; the
// event interface is borrowed and must outlive the server.
//
// Threads: the transport runs each connection on a queue of its own. The server adds one
// serial queue (RunSerial) on which the listener's events and every change of the peers list
// run, and on which an event interface that keeps state shared by all peers runs its
// handlers, so that it needs no lock of its own. The destructor must not run on that queue
// or inside a peer's event.
#pragma once

#include "helper/LXPCPeerCheck.h"
#include "helper/LXPCServerEventNotify.h"
#include "lib/xpc/LXPCBase.h"

#include <dispatch/dispatch.h>
#include <xpc/xpc.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <unordered_map>

// Bounds of what connecting peers can make the server hold. A user's connections beyond the
// first cap are refused at once, unchecked. At most the second cap's number of new peers wait
// for their check on the server queue; the listener takes no more until one is done.
inline constexpr unsigned kLXPCServerMaxPeersPerUser = 64;
inline constexpr unsigned kLXPCServerMaxChecksInFlight = 64;

class LXPCServer : public LXPCBase {
public:
  LXPCServer(LXPCServerEventNotify* notify, bool checkPeers);
  ~LXPCServer() override;

  // Listens on the named service and runs the calling thread's run loop until it is stopped
  // (or the listener fails). `onListening` runs once the listener takes connections. Returns
  // false at once when the listener cannot be created.
  bool RunMachService(const char* serviceName, const std::function<void()>& onListening = {});
  // The entry for a process started as a service by name (XPC_SERVICE_NAME); never returns.
  [[noreturn]] void RunXPCService();

  // Checks and keeps a new peer. The check runs on the server queue, after this returns.
  void AcceptConnection(xpc_connection_t connection);
  // Removes and cancels the peer with this handle; nothing when there is none.
  void RemoveConnection(long connection);

  // The two halves of RunMachService, for callers that run a loop of their own.
  bool StartMachService(const char* serviceName);
  void StopMachService();
  // True when the listener reported an error of its own (it serves no one any more).
  bool ListenerFailed() const { return bListenerFailed.load(); }

  // The client requirement used while check peers is on. Takes effect for later peers.
  void SetPeerRequirement(LXPCPeerRequirement requirement);

  // Runs `work` on the server queue and waits for it; inline when already there.
  void RunSerial(const std::function<void()>& work);
  unsigned long GetPeerCount();

  LList<LXPCConnection> lPeers;  // newest first; touched only on the server queue
  LXPCServerEventNotify* pServerEventNotify;
  bool bCheckPeers;

private:
  bool PeerPasses(xpc_connection_t connection);
  void CheckAndKeep(xpc_connection_t connection);  // on the server queue
  bool UserAtCapLocked(xpc_connection_t peer);     // REQUIRES: mtxChecks; logs a refusal
  void Refuse(xpc_connection_t connection);
  void OnListenerEvent(xpc_object_t event);
  void ClearPeers();

  dispatch_queue_t qSerial;
  LXPCPeerRequirement requirement;  // on the server queue
  std::mutex mtxChecks;
  std::condition_variable cvChecks;
  unsigned nChecksInFlight = 0;                         // guarded by mtxChecks
  std::unordered_map<uid_t, unsigned> mapPeersPerUser;  // kept peers; guarded by mtxChecks
  uint64_t nUserCapRefusals = 0;                        // guarded by mtxChecks
  xpc_connection_t hListener = nullptr;
  std::atomic<bool> bListenerFailed{false};
};

extern LXPCServer* gLXPCServer;
