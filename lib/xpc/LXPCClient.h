// The client side of the XPC layer: named connections to services and endpoints, published
// endpoints of one's own, and the process-wide registry of clients.
//
// A connection is addressed by (name, index): names compare without regard to ASCII case,
// indexes exactly. Lookups scan from the newest entry, so of two entries with one identity the
// newer is found.
//
// Threads: each client guards its connection list with a reader/writer lock of its own, so
// one thread may send while another connects and disconnects. Connections are made and torn
// down outside the lock and only published or unlinked under it: a send never waits behind a
// connection being set up, at most behind the unlinking of a list item. TrySendMessage never
// waits at all; it gives up when the list is being changed at that moment.
#pragma once

#include "lib/core/LList.h"
#include "lib/xpc/LXPCBase.h"
#include "lib/xpc/LXPCConnection.h"

#include <xpc/xpc.h>

#include <functional>
#include <mutex>
#include <pthread.h>
#include <shared_mutex>

// The event interface that clients take. Client event classes are deleted through it.
class LXPCClientEventNotify : public LXPCEventNotify {
public:
  virtual ~LXPCClientEventNotify() = default;
};

class LXPCConnectionClient : public LXPCConnection {
public:
  LXPCConnectionClient();
  // True when this entry has the identity (name, index).
  bool Is(const char* name, unsigned long index) const;

  char szName[260];
  unsigned long nIndex = 0;
};

class LXPCClient : public LXPCBase {
public:
  // The name of the entry that holds a published endpoint's listener.
  static constexpr const char* kAnonymousConnectionName = "AnonymousConnection";

  explicit LXPCClient(LXPCClientEventNotify* notify);
  ~LXPCClient() override;

  bool Connect(const char* name, unsigned long index, bool machService);
  bool ConnectEndPoint(const char* name, unsigned long index, xpc_endpoint_t endpoint);
  // Decides whether a peer that connected to a published endpoint is kept; one that is not is
  // cancelled unread. Runs on the listener's queue.
  using PeerFilter = std::function<bool(xpc_connection_t peer)>;

  // Publishes an anonymous endpoint; every peer that connects to it becomes an entry named
  // (name, index). The caller owns the endpoint. Null when (name, index) is in use. With a
  // filter, only the peers it admits become entries.
  xpc_endpoint_t CreateEndPoint(const char* name, unsigned long index, PeerFilter filter = {});
  void Disconnect(const char* name, unsigned long index);
  // Disconnects the entry (name, index) whose transport connection is `connection`, if there
  // is one: for an owner that lets go of a peer whose connection has ended, without touching
  // a newer entry of the same identity.
  void DisconnectConnection(const char* name, unsigned long index, long connection);
  void DisconnectAll();
  void Suspend(const char* name, unsigned long index);
  void Resume(const char* name, unsigned long index);
  bool IsConnectionValid(const char* name, unsigned long index);
  void SendMessage(const char* name, unsigned long index, const LList<LXPCDataListable>& values, bool wantReply);
  void SendMessage(const char* name, unsigned long index, const LXPCData* values, unsigned long count, bool wantReply);
  // As the array form of SendMessage, for callers that must not wait (a real-time thread):
  // false, and nothing sent, when the connection list is being changed or the entry is absent.
  bool TrySendMessage(const char* name, unsigned long index, const LXPCData* values, unsigned long count);
  // The transport connection of the entry (name, index), retained for the caller, or null.
  // For a sender that keeps its own reference and sends without the list lock.
  xpc_connection_t CopyConnection(const char* name, unsigned long index);

  LList<LXPCConnectionClient> lConnections;  // newest first; guarded by mtxConnections

private:
  LXPCConnectionClient* Find(const char* name, unsigned long index) const;
  // Publishes a connection made outside the lock; false (and the connection destroyed) when
  // its identity was taken meanwhile.
  bool Publish(LXPCConnectionClient* entry, bool checkIdentity);
  void AcceptPeer(xpc_connection_t peer, const char* name, unsigned long index);

  mutable std::shared_mutex mtxConnections;
};

class LXPCClientListable : public LXPCClient {
public:
  LXPCClientListable(LXPCClientEventNotify* notify, int id) : LXPCClient(notify), nID(id) {}

  int nID;
  LXPCClientListable* next = nullptr;
};

class LXPCClientManager {
public:
  static int Create(LXPCClientEventNotify* notify);
  static LXPCClient* GetClient(int id);
  static void Destroy(int id);
  static void DestroyAll();

  static bool Connect(int id, const char* name, unsigned long index, bool machService);
  static bool ConnectEndPoint(int id, const char* name, unsigned long index, xpc_endpoint_t endpoint);
  static xpc_endpoint_t CreateEndPoint(int id, const char* name, unsigned long index);
  static void Disconnect(int id, const char* name, unsigned long index);
  static void Suspend(int id, const char* name, unsigned long index);
  static void Resume(int id, const char* name, unsigned long index);
  static bool IsConnectionValid(int id, const char* name, unsigned long index);
  static void AddKey(int id, const char* name, LXPCDataType type, bool receive);
  static void AddKeys(int id, const LXPCDictionaryKey* table, bool receive);
  static void SendMessage(int id, const char* name, unsigned long index, const LList<LXPCDataListable>& values,
                          bool wantReply);
  // The array form, sent while the registry's mutex is held: safe from a thread that may race
  // with Destroy or DestroyAll (work deferred to a queue, the process's exit).
  static void SendMessage(int id, const char* name, unsigned long index, const LXPCData* values, unsigned long count,
                          bool wantReply);

  static LList<LXPCClientListable> lClients;  // newest first
  static uint64_t nClientCount;
  static pthread_mutex_t mtxClients;  // recursive
};
