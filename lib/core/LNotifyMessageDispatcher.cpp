/*
 * Carries notifications from any thread to a receiver on the main queue. Post borrows a reference
 * to the dispatcher, which queues a block that later calls the receiver under the delivery mutex.
 * Destroy first takes the link's reference away, then drains, then clears the receiver, so later
 * posts find no dispatcher.
 */
#include "lib/core/LNotifyMessageDispatcher.h"

#include <cstring>

LNotifyDataObject::LNotifyDataObject(uint32_t codeIn, const void* payload, uint64_t lengthOrIntData)
    : code(codeIn), intData(lengthOrIntData), bHasData(payload != nullptr) {
  // Copied, so that the poster may reuse its buffer at once.
  if (payload != nullptr) {
    // A non-null payload of length 0 still counts as data, with an empty copy.
    const auto* bytes = static_cast<const unsigned char*>(payload);
    data.assign(bytes, bytes + lengthOrIntData);
  }
}

LNotifyMessageDispatcher::LNotifyMessageDispatcher() : dispatchGroup(dispatch_group_create()) {}

LNotifyMessageDispatcher::~LNotifyMessageDispatcher() { dispatch_release(dispatchGroup); }

void LNotifyMessageDispatcher::DispatchData(LNotifyDataObject object) {
  if (bDrainingMessages.load(std::memory_order_acquire)) return;
  std::shared_ptr<LNotifyMessageDispatcher> self = shared_from_this();
  dispatch_group_async(dispatchGroup, dispatch_get_main_queue(),
                       [self, object = std::move(object)] { self->Deliver(object); });
}

void LNotifyMessageDispatcher::Deliver(const LNotifyDataObject& object) {
  std::lock_guard<std::recursive_mutex> lock(mtxDelivery);
  if (pReceiver != nullptr) pReceiver->InvokeEvNotify(object);
}

void LNotifyMessageDispatcher::DrainMessages() {
  bDrainingMessages.store(true, std::memory_order_release);
  std::shared_ptr<LNotifyMessageDispatcher> self = shared_from_this();
  // Runs once the deliveries counted by the group are done, without blocking the caller; the
  // captured reference keeps the flag alive until then.
  dispatch_group_notify(dispatchGroup, dispatch_get_main_queue(),
                        [self] { self->bDrainingMessages.store(false, std::memory_order_release); });
}

void LNotifyMessageDispatcher::SetReceiver(LNotifyReceiver* receiver) {
  std::lock_guard<std::recursive_mutex> lock(mtxDelivery);
  pReceiver = receiver;
}

LNotifyLink::LNotifyLink(LNotifyReceiver* receiver) : pDispatcher(std::make_shared<LNotifyMessageDispatcher>()) {
  pDispatcher->SetReceiver(receiver);
}

bool LNotifyLink::IsAlive() {
  std::lock_guard<std::mutex> lock(mtxLink);
  return pDispatcher != nullptr;
}

void LNotifyLink::Post(LNotifyDataObject object) {
  std::shared_ptr<LNotifyMessageDispatcher> dispatcher;
  {
    std::lock_guard<std::mutex> lock(mtxLink);
    // Copied so that mtxLink is not held while queueing and a concurrent Destroy cannot free the
    // dispatcher.
    dispatcher = pDispatcher;
  }
  if (dispatcher != nullptr) dispatcher->DispatchData(std::move(object));
}

void LNotifyLink::Destroy() {
  std::shared_ptr<LNotifyMessageDispatcher> dispatcher;
  {
    std::lock_guard<std::mutex> lock(mtxLink);
    // The swap leaves null behind, so a second Destroy, such as the destructor's, returns early.
    dispatcher.swap(pDispatcher);
  }
  if (dispatcher == nullptr) return;
  dispatcher->DrainMessages();
  // Deliveries still queued at this point run but find no receiver, as does a post that passed the
  // flag check just before the drain.
  dispatcher->SetReceiver(nullptr);
}
