// Notifications from any thread to the main thread.
//
// LQueuedNotifyDataSender posts a code with a byte payload (copied) or a 64-bit integer; the
// handler's EvQueuedNotifyData runs later on the main thread, in posting order per posting
// thread. LThreadQueuedNotify::PostQueueNotify runs the object's EvThreadQueuedNotify on the
// main thread: at once when called there, later otherwise.
//
// Teardown (QueuedNotifyDataHandlerDestroy / ThreadQueuedNotifyDestroy, also run by the
// destructors) may be called from any thread: it waits for a delivery that is running, and
// after it no event of the object runs; notifications still queued are dropped. A subclass
// whose event uses its own members must tear down in its own destructor, before they go.
// A sender holds its handler by plain pointer: the handler must outlive its senders' posts.
#pragma once

#include <cstdint>
#include <memory>

#include "lib/core/LNotifyMessageDispatcher.h"

class LQueuedNotifyDataHandler;

class LQueuedNotifyDataHandlerImpl final : public LNotifyReceiver {
public:
  explicit LQueuedNotifyDataHandlerImpl(LQueuedNotifyDataHandler* owner) : pInterface(owner), lnkDispatcher(this) {}
  void PostNotifyData(LNotifyDataObject object) { lnkDispatcher.Post(std::move(object)); }
  void InvokeEvNotify(const LNotifyDataObject& object) override;
  void DestroyNotify() { lnkDispatcher.Destroy(); }
  bool IsAlive() { return lnkDispatcher.IsAlive(); }

private:
  LQueuedNotifyDataHandler* const pInterface;
  LNotifyLink lnkDispatcher;
};

class LQueuedNotifyDataHandler {
public:
  LQueuedNotifyDataHandler() : pImpl(std::make_unique<LQueuedNotifyDataHandlerImpl>(this)) {}
  LQueuedNotifyDataHandler(const LQueuedNotifyDataHandler&) = delete;
  LQueuedNotifyDataHandler& operator=(const LQueuedNotifyDataHandler&) = delete;

  // Main thread. data is null without a payload; length is then the integer.
  virtual void EvQueuedNotifyData(unsigned int code, const void* data, unsigned long length) = 0;

  void QueuedNotifyDataHandlerDestroy() { pImpl->DestroyNotify(); }
  // Any thread; dropped after teardown.
  void PostNotifyData(LNotifyDataObject object) { pImpl->PostNotifyData(std::move(object)); }

protected:
  // Not deleted through this base; the owner's own destructor runs first.
  ~LQueuedNotifyDataHandler() { QueuedNotifyDataHandlerDestroy(); }

private:
  // Kept until the handler goes, so that posting threads never see it change.
  const std::unique_ptr<LQueuedNotifyDataHandlerImpl> pImpl;
};

class LQueuedNotifyDataSender {
public:
  explicit LQueuedNotifyDataSender(LQueuedNotifyDataHandler* handler = nullptr) : pHandler(handler) {}
  void SetHandler(LQueuedNotifyDataHandler* handler) { pHandler = handler; }

  void PostNotify(unsigned int code, const void* data, unsigned long lengthOrIntData);
  void NotifyData() { PostNotify(0, nullptr, 0); }
  void NotifyData(unsigned int code) { PostNotify(code, nullptr, 0); }
  void NotifyData(unsigned int code, int64_t value) { PostNotify(code, nullptr, static_cast<unsigned long>(value)); }
  void NotifyData(unsigned int code, const void* data, unsigned long length) { PostNotify(code, data, length); }

private:
  LQueuedNotifyDataHandler* pHandler;
};

class LThreadQueuedNotify;

class LThreadQueuedNotifyImpl final : public LNotifyReceiver {
public:
  explicit LThreadQueuedNotifyImpl(LThreadQueuedNotify* owner) : pInterface(owner), lnkDispatcher(this) {}
  void PostNotify() { lnkDispatcher.Post(LNotifyDataObject()); }
  void InvokeEvNotify(const LNotifyDataObject& object) override;
  void DestroyNotify() { lnkDispatcher.Destroy(); }

private:
  LThreadQueuedNotify* const pInterface;
  LNotifyLink lnkDispatcher;
};

class LThreadQueuedNotify {
public:
  LThreadQueuedNotify() : pImpl(std::make_unique<LThreadQueuedNotifyImpl>(this)) {}
  virtual ~LThreadQueuedNotify() { ThreadQueuedNotifyDestroy(); }
  LThreadQueuedNotify(const LThreadQueuedNotify&) = delete;
  LThreadQueuedNotify& operator=(const LThreadQueuedNotify&) = delete;

  void ThreadQueuedNotifyDestroy() { pImpl->DestroyNotify(); }
  void PostQueueNotify();

  // Main thread.
  virtual void EvThreadQueuedNotify() = 0;

private:
  const std::unique_ptr<LThreadQueuedNotifyImpl> pImpl;
};
