/*
 * Connects transport callbacks to an event interface and packs outgoing messages. Handlers, reply
 * blocks and send barriers hold the shared gate and enter it before touching the base, so
 * destruction can shut them out and wait for those already inside. Incoming events are unpacked
 * under the receive keys and passed on as a list or an array; outgoing values are packed under the
 * send keys. Packing and unpacking read the key lists under a shared lock, while adding and
 * clearing keys take it exclusively.
 */
#include "lib/xpc/LXPCBase.h"

#include <condition_variable>
#include <mutex>
#include <vector>

// The gate between transport callbacks and their base. Enter() fails once the gate is
// closed; Close() waits until no callback is inside, counting as "not inside" those that run
// on the closing thread (a base destroyed from one of its own callbacks).
class LXPCHandlerGate {
public:
  explicit LXPCHandlerGate(LXPCBase* base) : pBase(base) {}

  // Holds one entry into the gate for its lifetime. Base() may be used only after the bool test
  // succeeds, since a closed gate can outlive its base. Copying is disabled because a copy would
  // leave a second time for a single entry.
  class Scope {
  public:
    explicit Scope(LXPCHandlerGate& gate) : gate_(gate), entered_(gate.Enter()) {}
    ~Scope() {
      if (entered_) gate_.Leave();
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    explicit operator bool() const { return entered_; }
    LXPCBase* Base() const { return gate_.pBase; }

  private:
    LXPCHandlerGate& gate_;
    bool entered_;
  };

  // Counts this thread's own entries and waits until only those remain. With two nested entries
  // here and one on another thread, nActive_ is 3 and own is 2, so it waits for one Leave().
  // Waiting for zero would deadlock a base destroyed in its own callback. Enter() fails from here
  // on, and a second call just repeats the wait, so a derived destructor and the base's can both
  // close.
  void Close() {
    std::unique_lock<std::mutex> lock(mtx_);
    bClosed_ = true;
    size_t own = 0;
    for (const LXPCHandlerGate* g : tInside) own += g == this ? 1 : 0;
    cv_.wait(lock, [&] { return nActive_ == own; });
  }

private:
  bool Enter() {
    std::lock_guard<std::mutex> lock(mtx_);
    if (bClosed_) return false;
    ++nActive_;
    tInside.push_back(this);
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> lock(mtx_);
    --nActive_;
    tInside.pop_back();
    cv_.notify_all();
  }

  // Shared by all gates on the thread, with one element per entry, so Close() has to pick out its
  // own. Scopes nest, which makes the last element the one being left.
  static thread_local std::vector<const LXPCHandlerGate*> tInside;

  LXPCBase* const pBase;
  std::mutex mtx_;
  std::condition_variable cv_;
  size_t nActive_ = 0;
  bool bClosed_ = false;
};

thread_local std::vector<const LXPCHandlerGate*> LXPCHandlerGate::tInside;

bool LXPCGuard::Run(const std::function<void(LXPCBase&)>& body) const {
  if (!pGate) return false;
  LXPCHandlerGate::Scope scope(*pGate);
  if (!scope) return false;
  body(*scope.Base());
  return true;
}

LXPCBase::LXPCBase(LXPCEventNotify* notify) : pEventNotify(notify), pGate(std::make_shared<LXPCHandlerGate>(this)) {}

LXPCBase::~LXPCBase() {
  CloseGate();
  // Written through the pointer, so the event interface must still exist when the base is
  // destroyed.
  if (pEventNotify != nullptr) pEventNotify->bEnabled = false;
  pEventNotify = nullptr;
  std::unique_lock<std::shared_mutex> lock(mtxKeys);
  lSendKeys.Clear();
  lReceiveKeys.Clear();
}

void LXPCBase::CloseGate() { pGate->Close(); }

xpc_handler_t LXPCBase::GuardedHandler(std::function<void(LXPCBase&, xpc_object_t)> body) {
  return [gate = pGate, body = std::move(body)](xpc_object_t event) {
    LXPCHandlerGate::Scope scope(*gate);
    if (scope) body(*scope.Base(), event);
  };
}

void LXPCBase::AddKey(const LXPCDictionaryKey& key, bool receive) { AddKey(key.szName, key.eType, receive); }

void LXPCBase::AddKey(const char* name, LXPCDataType type, bool receive) {
  auto* item = new LXPCDictionaryKeyListable();
  LXPCCopyName(item->szName, name);
  item->eType = type;
  std::unique_lock<std::shared_mutex> lock(mtxKeys);
  (receive ? lReceiveKeys : lSendKeys).AddHead(item);
}

void LXPCBase::AddKeys(const LXPCDictionaryKey* table, bool receive) {
  for (const LXPCDictionaryKey* key = table; key != nullptr && key->szName[0] != '\0'; ++key) {
    AddKey(*key, receive);
  }
}

void ErrorHandler(xpc_object_t error, long connection, LXPCEventNotify* notify) {
  LXPCErrorType type = LXPCErrorUnknown;
  if (error == XPC_ERROR_CONNECTION_INVALID) {
    type = LXPCErrorConnectionInvalid;
  } else if (error == XPC_ERROR_CONNECTION_INTERRUPTED) {
    type = LXPCErrorConnectionInterrupted;
  } else if (error == XPC_ERROR_TERMINATION_IMMINENT) {
    type = LXPCErrorTerminationImminent;
  }
  notify->EvConnectionError(connection, type);
}

void LXPCBase::HandleEvent(xpc_object_t event, bool reply) {
  LXPCEventNotify* notify = pEventNotify;
  if (notify == nullptr || !notify->bEnabled) return;
  xpc_type_t type = xpc_get_type(event);
  long connection = LXPCHandle(xpc_dictionary_get_remote_connection(event));
  if (type == XPC_TYPE_ERROR) {
    ErrorHandler(event, connection, notify);
    return;
  }
  if (type != XPC_TYPE_DICTIONARY) return;
  long message = LXPCHandle(event);
  if (!notify->bArrayForm) {
    LList<LXPCDataListable> values;
    {
      // The lock ends with this block, before the event is reported: a handler that calls AddKey()
      // would otherwise wait for a lock its own thread holds.
      std::shared_lock<std::shared_mutex> lock(mtxKeys);
      GetXPCDictionary(event, lReceiveKeys, values);
    }
    if (values.IsEmpty()) return;  // nothing registered in it: no event at all
    if (reply) {
      notify->EvReplyListReceived(connection, values);
    } else {
      notify->EvMessageListReceived(connection, message, values);
    }
    return;
  }
  // The array is the thread's, kept from message to message; a handler that somehow reaches
  // here again on the same thread gets one of its own.
  static thread_local std::vector<LXPCData> kept;
  static thread_local bool keptInUse = false;
  std::vector<LXPCData> own;
  // Must be chosen before the flag is set. The outer call sees false and takes kept; a nested one
  // sees true and takes own, leaving the outer handler's values untouched. InUse then restores
  // what it found: true after the nested call, false after the outer one.
  std::vector<LXPCData>& array = keptInUse ? own : kept;
  struct InUse {
    bool& flag;
    bool was;
    ~InUse() { flag = was; }
  } inUse{keptInUse, keptInUse};
  keptInUse = true;
  {
    std::shared_lock<std::shared_mutex> lock(mtxKeys);
    GetXPCValues(event, lReceiveKeys, array);
  }
  if (array.empty()) return;  // nothing registered in it: no event at all
  if (reply) {
    notify->EvReplyReceived(connection, array.data(), array.size());
  } else {
    notify->EvMessageReceived(connection, message, array.data(), array.size());
  }
}

void LXPCBase::SetupConnectionHandlerAndResume(LXPCConnection& connection) {
  if (!connection.IsValid()) return;
  std::shared_ptr<LXPCHandlerGate> gate = pGate;
  xpc_connection_set_event_handler(LXPCObject(connection.hConnection), [gate](xpc_object_t event) {
    LXPCHandlerGate::Scope scope(*gate);
    if (scope) scope.Base()->HandleEvent(event, false);
  });
  connection.Resume();
}

// With a reply wanted, the reply event itself is the outcome and EvMessageSent is not raised;
// otherwise a barrier raises it once the message has been sent.
void LXPCBase::FinishSend(xpc_object_t connection, xpc_object_t message, bool wantReply) {
  std::shared_ptr<LXPCHandlerGate> gate = pGate;
  if (wantReply) {
    xpc_connection_send_message_with_reply(connection, message, nullptr, [gate](xpc_object_t reply) {
      LXPCHandlerGate::Scope scope(*gate);
      if (scope) scope.Base()->HandleEvent(reply, true);
    });
    return;
  }
  xpc_connection_send_message(connection, message);
  long handle = LXPCHandle(connection);
  xpc_connection_send_barrier(connection, [gate, handle] {
    LXPCHandlerGate::Scope scope(*gate);
    if (scope && scope.Base()->pEventNotify != nullptr) scope.Base()->pEventNotify->EvMessageSent(handle);
  });
}

template <typename Pack>
void LXPCBase::Send(long connection, bool wantReply, const Pack& pack) {
  // Both 0 and -1 count as no connection, and the message is dropped without any event.
  if (connection == -1 || connection == 0) return;
  xpc_object_t message = xpc_dictionary_create(nullptr, nullptr, 0);
  {
    std::shared_lock<std::shared_mutex> lock(mtxKeys);
    pack(message, lSendKeys);
  }
  FinishSend(LXPCObject(connection), message, wantReply);
  // The transport keeps its own reference to a queued message, so this gives up only the one from
  // the create call.
  xpc_release(message);
}

void LXPCBase::SendMessage(long connection, const LList<LXPCDataListable>& values, bool wantReply) {
  Send(connection, wantReply, [&](xpc_object_t message, const LList<LXPCDictionaryKeyListable>& keys) {
    SetXPCDictionary(message, keys, values);
  });
}

void LXPCBase::SendMessageArray(long connection, const LXPCData* values, unsigned long count, bool wantReply) {
  Send(connection, wantReply, [&](xpc_object_t message, const LList<LXPCDictionaryKeyListable>& keys) {
    for (unsigned long i = 0; i < count; ++i) LXPCPackValue(message, keys, values[i]);
  });
}

void LXPCBase::SendReply(long connection, long message, const LList<LXPCDataListable>& values) {
  xpc_object_t reply = xpc_dictionary_create_reply(LXPCObject(message));
  if (reply == nullptr) return;  // the message asked for no reply
  {
    std::shared_lock<std::shared_mutex> lock(mtxKeys);
    SetXPCDictionary(reply, lSendKeys, values);
  }
  // No answer to a reply is awaited, so its sending is reported through EvMessageSent like that of
  // a one-way message.
  FinishSend(LXPCObject(connection), reply, false);
  xpc_release(reply);
}
