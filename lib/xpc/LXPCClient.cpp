/*
 * Keeps XPC connections in a list per client, and the clients in one process-wide list under
 * integer ids. An outgoing connection or accepted peer is wrapped in an entry owning one
 * reference, given its handler and listed by Publish; a listener is listed directly, with a
 * handler that turns peers into entries. Sends find their entry and go out under the shared lock;
 * removals unlink under the exclusive lock and delete after it. The registry calls look a client
 * up by id under a recursive mutex, and except for the array send they release it before using the
 * client.
 */
#include "lib/xpc/LXPCClient.h"

#include <cstring>
#include <strings.h>
#include <vector>

// ---- LXPCConnectionClient ------------------------------------------------------------------

LXPCConnectionClient::LXPCConnectionClient() { szName[0] = '\0'; }

bool LXPCConnectionClient::Is(const char* name, unsigned long index) const {
  return nIndex == index && strcasecmp(szName, name) == 0;
}

namespace {

// A new entry owning one reference to `connection` (the creation reference, or one taken for
// an accepted peer), suspended as the transport made it.
LXPCConnectionClient* NewEntry(xpc_connection_t connection, const char* name, unsigned long index) {
  auto* entry = new LXPCConnectionClient();
  entry->hConnection = LXPCHandle(connection);
  // Set directly rather than through Retain: the creation reference is already held, and the
  // single Release in Destroy brings the count back to 0.
  entry->nRetainCount = 1;
  LXPCCopyName(entry->szName, name);
  entry->nIndex = index;
  return entry;
}

}  // namespace

// ---- LXPCClient ----------------------------------------------------------------------------

LXPCClient::LXPCClient(LXPCClientEventNotify* notify) : LXPCBase(notify) {}

LXPCClient::~LXPCClient() {
  // No listener may add a peer while the list is torn down.
  CloseGate();
  DisconnectAll();
}

// Takes no lock itself: callers hold mtxConnections, exclusively if they will unlink or change the
// entry. A null name finds nothing.
LXPCConnectionClient* LXPCClient::Find(const char* name, unsigned long index) const {
  if (name == nullptr) return nullptr;
  for (LXPCConnectionClient* entry = lConnections.GetHead(); entry != nullptr;
       entry = LList<LXPCConnectionClient>::Next(entry)) {
    if (entry->Is(name, index)) return entry;
  }
  return nullptr;
}

// Owns `entry` from here on, whatever the result. The identity is tested again because
// IsConnectionValid let go of the lock before the connection was made: two threads connecting
// ("a", 0) can both pass that first test, but under the exclusive lock only one adds its entry,
// and the other gets false.
bool LXPCClient::Publish(LXPCConnectionClient* entry, bool checkIdentity) {
  // The handler goes on before the entry is visible: once published, another thread may
  // disconnect and delete it at any moment.
  SetupConnectionHandlerAndResume(*entry);
  bool published = false;
  {
    std::unique_lock<std::shared_mutex> lock(mtxConnections);
    if (!checkIdentity || Find(entry->szName, entry->nIndex) == nullptr) {
      lConnections.AddHead(entry);
      published = true;
    }
  }
  if (!published) delete entry;
  return published;
}

bool LXPCClient::Connect(const char* name, unsigned long index, bool machService) {
  if (name == nullptr || IsConnectionValid(name, index)) return false;
  xpc_connection_t connection =
      machService ? xpc_connection_create_mach_service(name, nullptr, 0) : xpc_connection_create(name, nullptr);
  if (connection == nullptr) return false;
  return Publish(NewEntry(connection, name, index), true);
}

bool LXPCClient::ConnectEndPoint(const char* name, unsigned long index, xpc_endpoint_t endpoint) {
  if (name == nullptr || endpoint == nullptr || IsConnectionValid(name, index)) return false;
  xpc_connection_t connection = xpc_connection_create_from_endpoint(endpoint);
  if (connection == nullptr) return false;
  return Publish(NewEntry(connection, name, index), true);
}

xpc_endpoint_t LXPCClient::CreateEndPoint(const char* name, unsigned long index, PeerFilter filter) {
  if (name == nullptr || IsConnectionValid(name, index)) return nullptr;
  xpc_connection_t listener = xpc_connection_create(nullptr, nullptr);
  if (listener == nullptr) return nullptr;
  xpc_endpoint_t endpoint = xpc_endpoint_create(listener);
  if (endpoint == nullptr) {
    xpc_connection_cancel(listener);
    xpc_release(listener);
    return nullptr;
  }
  // Peers take the name as it is now: the caller's string need not outlive the endpoint.
  struct {
    char szName[kLXPCNameSize];
  } peerName;
  LXPCCopyName(peerName.szName, name);
  xpc_connection_set_event_handler(
      listener, GuardedHandler([peerName, index, filter = std::move(filter)](LXPCBase& base, xpc_object_t event) {
        // The listener's own errors are not peers.
        if (xpc_get_type(event) != XPC_TYPE_CONNECTION) return;
        // An empty filter admits every peer. A refused one is cancelled before any entry exists
        // for it.
        if (filter && !filter(event)) {
          xpc_connection_cancel(event);
          return;
        }
        static_cast<LXPCClient&>(base).AcceptPeer(event, peerName.szName, index);
      }));
  // The entry owns the listener's creation reference, so that disconnecting it frees the
  // listener rather than only cancelling it.
  auto* entry = NewEntry(listener, kAnonymousConnectionName, 0);
  // Not passed through Publish, which would set up the ordinary handler in place of the one that
  // accepts peers. It is resumed before it is listed, because from then on another thread may
  // disconnect and delete it.
  entry->Resume();
  {
    std::unique_lock<std::shared_mutex> lock(mtxConnections);
    lConnections.AddHead(entry);
  }
  return endpoint;
}

void LXPCClient::AcceptPeer(xpc_connection_t peer, const char* name, unsigned long index) {
  auto* entry = new LXPCConnectionClient();
  entry->hConnection = LXPCHandle(peer);
  // The entry takes a reference of its own, raising the count from 0 to 1, so that the peer
  // outlives the handler call that delivered it.
  entry->Retain();
  LXPCCopyName(entry->szName, name);
  entry->nIndex = index;
  // Unchecked, because the peers of one endpoint share its identity: a second peer of ("Recorder",
  // 7) is listed ahead of the first and found in its place.
  Publish(entry, false);
}

// Removes at most one entry, the newest with this identity. If peers P1 and then P2 joined under
// ("Recorder", 7), the first call drops P2 and the next lookup finds P1.
void LXPCClient::Disconnect(const char* name, unsigned long index) {
  LXPCConnectionClient* entry = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(mtxConnections);
    entry = Find(name, index);
    if (entry != nullptr) lConnections.Unlink(entry);
  }
  delete entry;  // cancel and release, outside the lock
}

void LXPCClient::DisconnectConnection(const char* name, unsigned long index, long connection) {
  LXPCConnectionClient* entry = nullptr;
  {
    std::unique_lock<std::shared_mutex> lock(mtxConnections);
    for (LXPCConnectionClient* e = lConnections.GetHead(); e != nullptr; e = LList<LXPCConnectionClient>::Next(e)) {
      // Matching the handle too lets an older entry be picked from behind a newer one: with
      // handles 9 and 5 listed under one identity, passing 5 removes the second and leaves 9.
      if (e->hConnection == connection && name != nullptr && e->Is(name, index)) {
        entry = e;
        break;
      }
    }
    if (entry != nullptr) lConnections.Unlink(entry);
  }
  delete entry;
}

// Takes the whole list in one step under the lock and tears the entries down after it. An entry
// published after that step is not affected.
void LXPCClient::DisconnectAll() {
  LList<LXPCConnectionClient> entries;
  {
    std::unique_lock<std::shared_mutex> lock(mtxConnections);
    entries = std::move(lConnections);
  }
  entries.Clear();
}

// Needs the exclusive lock although the list stays as it is: the entry's bSuspended is written
// without any locking of its own. Thanks to that flag, one Resume undoes repeated calls.
void LXPCClient::Suspend(const char* name, unsigned long index) {
  std::unique_lock<std::shared_mutex> lock(mtxConnections);
  if (LXPCConnectionClient* entry = Find(name, index)) entry->Suspend();
}

void LXPCClient::Resume(const char* name, unsigned long index) {
  std::unique_lock<std::shared_mutex> lock(mtxConnections);
  if (LXPCConnectionClient* entry = Find(name, index)) entry->Resume();
}

bool LXPCClient::IsConnectionValid(const char* name, unsigned long index) {
  std::shared_lock<std::shared_mutex> lock(mtxConnections);
  return Find(name, index) != nullptr;
}

void LXPCClient::SendMessage(const char* name, unsigned long index, const LList<LXPCDataListable>& values,
                             bool wantReply) {
  std::shared_lock<std::shared_mutex> lock(mtxConnections);
  if (LXPCConnectionClient* entry = Find(name, index)) LXPCBase::SendMessage(entry->hConnection, values, wantReply);
}

void LXPCClient::SendMessage(const char* name, unsigned long index, const LXPCData* values, unsigned long count,
                             bool wantReply) {
  // Held until the send returns, so that Disconnect cannot unlink and delete the entry in use. An
  // unknown identity sends nothing and is not reported.
  std::shared_lock<std::shared_mutex> lock(mtxConnections);
  if (LXPCConnectionClient* entry = Find(name, index)) SendMessageArray(entry->hConnection, values, count, wantReply);
}

bool LXPCClient::TrySendMessage(const char* name, unsigned long index, const LXPCData* values, unsigned long count) {
  // False covers both a busy list and a missing entry; the caller cannot tell them apart. True
  // means the message was passed on, not that it arrived.
  std::shared_lock<std::shared_mutex> lock(mtxConnections, std::try_to_lock);
  if (!lock.owns_lock()) return false;
  LXPCConnectionClient* entry = Find(name, index);
  if (entry == nullptr) return false;
  SendMessageArray(entry->hConnection, values, count, false);
  return true;
}

xpc_connection_t LXPCClient::CopyConnection(const char* name, unsigned long index) {
  std::shared_lock<std::shared_mutex> lock(mtxConnections);
  LXPCConnectionClient* entry = Find(name, index);
  if (entry == nullptr || !entry->IsValid()) return nullptr;
  // Retained while the lock still protects the entry; after the unlock, a Disconnect could drop
  // the last reference. The caller must release the result.
  return xpc_retain(LXPCObject(entry->hConnection));
}

// ---- LXPCClientManager ---------------------------------------------------------------------

LList<LXPCClientListable> LXPCClientManager::lClients;
uint64_t LXPCClientManager::nClientCount = 0;
pthread_mutex_t LXPCClientManager::mtxClients;

namespace {

// Makes the registry's recursive mutex at static initialisation; at exit (or unload) deletes
// the remaining clients. Defined after the registry's members, so it is
// destroyed before them.
struct LXPCClientRegistryLifetime {
  LXPCClientRegistryLifetime() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // Recursive, so that a thread holding the mutex through the array SendMessage can enter the
    // registry again without blocking on itself.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&LXPCClientManager::mtxClients, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  // The mutex itself is left to the end of the process: work still queued on other threads
  // (a deferred send, a late callback) may take it after this has run.
  ~LXPCClientRegistryLifetime() { LXPCClientManager::DestroyAll(); }
} gLXPCClientRegistryLifetime;

class LRegistryLock {
public:
  LRegistryLock() { pthread_mutex_lock(&LXPCClientManager::mtxClients); }
  ~LRegistryLock() { pthread_mutex_unlock(&LXPCClientManager::mtxClients); }
  LRegistryLock(const LRegistryLock&) = delete;
  LRegistryLock& operator=(const LRegistryLock&) = delete;
};

// The caller must hold mtxClients.
LXPCClientListable* FindClient(int id) {
  for (LXPCClientListable* c = LXPCClientManager::lClients.GetHead(); c != nullptr; c = c->next) {
    if (c->nID == id) return c;
  }
  return nullptr;
}

}  // namespace

int LXPCClientManager::Create(LXPCClientEventNotify* notify) {
  LRegistryLock lock;
  ++nClientCount;
  // Ids run 1, 2, 3, and destroying 2 still makes the next one 4, since the count is of clients
  // created, not alive. DestroyAll restarts it, so an id kept from before can then name a new
  // client.
  auto id = static_cast<int>(static_cast<uint32_t>(nClientCount));
  lClients.AddHead(new LXPCClientListable(notify, id));
  return id;
}

// The mutex covers the lookup alone. The pointer is good until the client is destroyed, so callers
// must keep Destroy and DestroyAll from running while they use it.
LXPCClient* LXPCClientManager::GetClient(int id) {
  LRegistryLock lock;
  return FindClient(id);
}

// Clients are unlinked under the mutex but deleted outside it: a client's destructor waits
// for its running callbacks, and one of those may be waiting for the mutex.
void LXPCClientManager::Destroy(int id) {
  LXPCClientListable* client = nullptr;
  {
    LRegistryLock lock;
    client = FindClient(id);
    if (client != nullptr) lClients.Unlink(client);
  }
  delete client;
}

void LXPCClientManager::DestroyAll() {
  LList<LXPCClientListable> clients;
  {
    LRegistryLock lock;
    clients = std::move(lClients);
    // Reset under the same lock as the move, so a concurrent Create gets either an old id on the
    // list being destroyed or a new one counted from 1.
    nClientCount = 0;
  }
  for (LXPCClientListable* c = clients.GetHead(); c != nullptr; c = c->next) c->DisconnectAll();
  clients.Clear();
}

bool LXPCClientManager::Connect(int id, const char* name, unsigned long index, bool machService) {
  LXPCClient* client = GetClient(id);
  return client != nullptr && client->Connect(name, index, machService);
}

bool LXPCClientManager::ConnectEndPoint(int id, const char* name, unsigned long index, xpc_endpoint_t endpoint) {
  LXPCClient* client = GetClient(id);
  return client != nullptr && client->ConnectEndPoint(name, index, endpoint);
}

xpc_endpoint_t LXPCClientManager::CreateEndPoint(int id, const char* name, unsigned long index) {
  LXPCClient* client = GetClient(id);
  return client != nullptr ? client->CreateEndPoint(name, index) : nullptr;
}

void LXPCClientManager::Disconnect(int id, const char* name, unsigned long index) {
  if (LXPCClient* client = GetClient(id)) client->Disconnect(name, index);
}

void LXPCClientManager::Suspend(int id, const char* name, unsigned long index) {
  if (LXPCClient* client = GetClient(id)) client->Suspend(name, index);
}

void LXPCClientManager::Resume(int id, const char* name, unsigned long index) {
  if (LXPCClient* client = GetClient(id)) client->Resume(name, index);
}

bool LXPCClientManager::IsConnectionValid(int id, const char* name, unsigned long index) {
  LXPCClient* client = GetClient(id);
  return client != nullptr && client->IsConnectionValid(name, index);
}

void LXPCClientManager::AddKey(int id, const char* name, LXPCDataType type, bool receive) {
  if (LXPCClient* client = GetClient(id)) client->AddKey(name, type, receive);
}

void LXPCClientManager::AddKeys(int id, const LXPCDictionaryKey* table, bool receive) {
  if (LXPCClient* client = GetClient(id)) client->AddKeys(table, receive);
}

void LXPCClientManager::SendMessage(int id, const char* name, unsigned long index,
                                    const LList<LXPCDataListable>& values, bool wantReply) {
  LXPCClient* client = GetClient(id);
  if (client == nullptr) return;
  // Items are copied head first as plain LXPCData. Addresses held in nValue are copied as numbers,
  // so the memory they point to must last until the call returns.
  std::vector<LXPCData> array;
  array.reserve(values.GetCount());
  for (const LXPCDataListable* v = values.GetHead(); v != nullptr; v = v->next) array.push_back(*v);
  client->SendMessage(name, index, array.data(), array.size(), wantReply);
}

void LXPCClientManager::SendMessage(int id, const char* name, unsigned long index, const LXPCData* values,
                                    unsigned long count, bool wantReply) {
  // Destroy needs this mutex to unlink the client, so the client cannot go away during the send.
  // Other threads' registry calls wait meanwhile.
  LRegistryLock lock;
  if (LXPCClient* client = FindClient(id)) client->SendMessage(name, index, values, count, wantReply);
}
