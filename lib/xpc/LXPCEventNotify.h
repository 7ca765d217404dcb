// The event interface of the XPC layer, which the program implements.
//
// Messages and replies arrive either as a value list (array form false) or as a contiguous
// array of values (array form true). No event is delivered while `bEnabled` is false; the
// implementing class's constructor sets it and the destructor of the LXPCBase that uses the
// interface clears it. Connections and messages are passed as the transport's object
// references, held in signed 64-bit integers.
//
// Threads: callbacks run on the connection's queue, one at a time per connection and
// concurrently across connections.
#pragma once

#include "lib/xpc/LXPCData.h"

#include <atomic>

enum LXPCErrorType : uint32_t {
  LXPCErrorUnknown = 0,
  LXPCErrorConnectionInvalid = 1,
  LXPCErrorConnectionInterrupted = 2,
  LXPCErrorTerminationImminent = 3,
};

class LXPCEventNotify {
public:
  bool bArrayForm = false;
  std::atomic<bool> bEnabled{false};

  virtual void EvConnectionError(long connection, LXPCErrorType type) = 0;
  virtual void EvMessageSent(long connection) = 0;
  virtual void EvMessageListReceived(long /*connection*/, long /*message*/, LList<LXPCDataListable>& /*values*/) {}
  virtual void EvReplyListReceived(long /*connection*/, LList<LXPCDataListable>& /*values*/) {}
  virtual void EvMessageReceived(long connection, long message, const LXPCData* values, unsigned long count) = 0;
  virtual void EvReplyReceived(long connection, const LXPCData* values, unsigned long count) = 0;

protected:
  // Owners delete an interface as its concrete class.
  ~LXPCEventNotify() = default;
};

inline long LXPCHandle(xpc_object_t object) { return reinterpret_cast<long>(object); }
inline xpc_object_t LXPCObject(long handle) { return reinterpret_cast<xpc_object_t>(handle); }
