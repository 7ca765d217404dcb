// The main-thread side of queued notifications: one posted notification (LNotifyDataObject),
// and the dispatcher that queues deliveries of such objects to the main queue and performs them
// there on its receiver.
//
// Lifetime: a dispatcher is shared by its owner and by every delivery still queued, so a queued
// delivery never outlives it. The receiver is a plain pointer, set and cleared under the
// delivery mutex, which every delivery holds while it runs: once SetReceiver(nullptr) has
// returned, no delivery is running on the old receiver and none will start, whichever thread
// tore it down. A receiver cleared from inside its own delivery (on the main thread) is allowed.
#pragma once

#include <dispatch/dispatch.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

struct LNotifyDataObject {
  uint32_t code = 0;
  // The payload's length when there is a payload, otherwise the notification's integer.
  uint64_t intData = 0;
  bool bHasData = false;
  std::vector<unsigned char> data;  // a copy of the payload

  LNotifyDataObject() = default;
  LNotifyDataObject(uint32_t codeIn, const void* payload, uint64_t lengthOrIntData);
};

class LNotifyReceiver {
public:
  // On the main thread, under the dispatcher's delivery mutex.
  virtual void InvokeEvNotify(const LNotifyDataObject& object) = 0;

protected:
  ~LNotifyReceiver() = default;
};

class LNotifyMessageDispatcher : public std::enable_shared_from_this<LNotifyMessageDispatcher> {
public:
  LNotifyMessageDispatcher();
  ~LNotifyMessageDispatcher();
  LNotifyMessageDispatcher(const LNotifyMessageDispatcher&) = delete;
  LNotifyMessageDispatcher& operator=(const LNotifyMessageDispatcher&) = delete;

  // Any thread. Dropped while a drain is in progress.
  void DispatchData(LNotifyDataObject object);
  // Stops accepting deliveries until those already queued have run.
  void DrainMessages();
  void SetReceiver(LNotifyReceiver* receiver);

private:
  void Deliver(const LNotifyDataObject& object);

  dispatch_group_t dispatchGroup;
  std::atomic<bool> bDrainingMessages{false};
  std::recursive_mutex mtxDelivery;
  LNotifyReceiver* pReceiver = nullptr;  // guarded by mtxDelivery
};

// The link of a handler object to its dispatcher: posting from any thread, teardown once.
class LNotifyLink {
public:
  explicit LNotifyLink(LNotifyReceiver* receiver);
  ~LNotifyLink() { Destroy(); }
  LNotifyLink(const LNotifyLink&) = delete;
  LNotifyLink& operator=(const LNotifyLink&) = delete;

  bool IsAlive();
  void Post(LNotifyDataObject object);
  // Drain, receiver cleared (waiting for a delivery that runs), dispatcher let go.
  void Destroy();

private:
  std::mutex mtxLink;
  std::shared_ptr<LNotifyMessageDispatcher> pDispatcher;  // guarded by mtxLink
};
