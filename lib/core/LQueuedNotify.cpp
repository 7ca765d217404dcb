#include "lib/core/LQueuedNotify.h"

#include "lib/core/LMainThread.h"

void LQueuedNotifyDataHandlerImpl::InvokeEvNotify(const LNotifyDataObject& object) {
  const void* bytes = object.bHasData && !object.data.empty() ? object.data.data() : nullptr;
  const unsigned long length = bytes != nullptr ? static_cast<unsigned long>(object.data.size()) : object.intData;
  pInterface->EvQueuedNotifyData(object.code, bytes, length);
}

void LQueuedNotifyDataSender::PostNotify(unsigned int code, const void* data, unsigned long lengthOrIntData) {
  if (pHandler == nullptr) return;
  pHandler->PostNotifyData(LNotifyDataObject(code, data, lengthOrIntData));
}

void LThreadQueuedNotifyImpl::InvokeEvNotify(const LNotifyDataObject&) { pInterface->EvThreadQueuedNotify(); }

void LThreadQueuedNotify::PostQueueNotify() {
  if (LIsMainThread()) {
    EvThreadQueuedNotify();
    return;
  }
  pImpl->PostNotify();
}
