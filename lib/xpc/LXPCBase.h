// LXPCBase: the common core of the client and server sides. It owns the sending and receiving
// key lists, sends messages and replies, and installs on each connection the handler that
// turns transport events into calls of the event interface.
//
// Lifetime: handlers and barrier blocks reach the base through a shared gate, never a bare
// pointer. The destructor closes the gate and waits for callbacks already running to return
// (except one running on the destroying thread itself), so no callback ever runs against a
// destroyed base or event interface.
//
// Threads: key lists may be extended while connections deliver; they are guarded by a
// reader/writer lock. Everything else follows the transport's per-connection ordering.
#pragma once

#include "lib/xpc/LXPCConnection.h"
#include "lib/xpc/LXPCData.h"
#include "lib/xpc/LXPCEventNotify.h"

#include <functional>
#include <memory>
#include <shared_mutex>

class LXPCHandlerGate;
class LXPCBase;

// A handle that outlives its base: work that finishes later (on a queue of its own) reaches
// the base through it, under the same guarantee as the base's handlers.
class LXPCGuard {
public:
  explicit LXPCGuard(std::shared_ptr<LXPCHandlerGate> gate) : pGate(std::move(gate)) {}
  // Runs `body` while the base is alive and returns true; false, without running it, once the
  // base's destructor has begun.
  bool Run(const std::function<void(LXPCBase&)>& body) const;

private:
  std::shared_ptr<LXPCHandlerGate> pGate;
};

class LXPCBase {
public:
  explicit LXPCBase(LXPCEventNotify* notify);
  LXPCBase(const LXPCBase&) = delete;
  LXPCBase& operator=(const LXPCBase&) = delete;
  virtual ~LXPCBase();

  void AddKey(const LXPCDictionaryKey& key, bool receive);
  void AddKey(const char* name, LXPCDataType type, bool receive);
  void AddKeys(const LXPCDictionaryKey* table, bool receive);

  void SendMessage(long connection, const LList<LXPCDataListable>& values, bool wantReply);
  void SendReply(long connection, long message, const LList<LXPCDataListable>& values);
  void SetupConnectionHandlerAndResume(LXPCConnection& connection);
  LXPCGuard Guard() const { return LXPCGuard(pGate); }

  LXPCEventNotify* pEventNotify;
  LList<LXPCDictionaryKeyListable> lSendKeys;
  LList<LXPCDictionaryKeyListable> lReceiveKeys;

protected:
  // The array form of sending, packed straight from the array.
  void SendMessageArray(long connection, const LXPCData* values, unsigned long count, bool wantReply);
  // Drops later callbacks and waits for running ones; derived destructors call it before
  // tearing down what the callbacks use.
  void CloseGate();
  // A transport handler that runs `body` only while this base is alive, under the same
  // guarantee as the base's own handlers.
  xpc_handler_t GuardedHandler(std::function<void(LXPCBase&, xpc_object_t)> body);

private:
  friend class LXPCHandlerGate;
  template <typename Pack>
  void Send(long connection, bool wantReply, const Pack& pack);
  void HandleEvent(xpc_object_t event, bool reply);
  void FinishSend(xpc_object_t connection, xpc_object_t message, bool wantReply);

  mutable std::shared_mutex mtxKeys;
  std::shared_ptr<LXPCHandlerGate> pGate;
};

// Maps a transport error object to its LXPCErrorType and reports it.
void ErrorHandler(xpc_object_t error, long connection, LXPCEventNotify* notify);
