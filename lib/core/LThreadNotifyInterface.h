// A worker thread whose process-interface reports reach a target process interface on the
// main thread, carried as queued notifications (codes kLNotifyError ... kLNotifyIndeterminateOff).
//
// Status lines travel by reference: the worker stores the text under the status mutex and posts
// only the line's code, and the delivery reads the line's current text, so several updates
// before the main thread runs each deliver the latest text. Progress is clamped to [0, 1] and
// travels as whole percent.
//
// ThreadMain stays pure. The destructor stops and waits for the body and then tears the
// notifications down, so nothing reaches the target once it has run; the target must outlive
// the object.
#pragma once

#include <pthread.h>

#include "lib/core/LQueuedNotify.h"
#include "lib/core/LThread.h"

enum : unsigned int {
  kLNotifyError = 0,
  kLNotifyStatus0 = 1,
  kLNotifyStatus1 = 2,
  kLNotifyProgress = 3,
  kLNotifyIndeterminateOn = 4,
  kLNotifyIndeterminateOff = 5,
};

class LThreadNotifyInterface : public LThread, public LQueuedNotifyDataHandler {
public:
  static constexpr size_t kLStatusLineSize = 260;

  explicit LThreadNotifyInterface(LProcessInterface* target);
  ~LThreadNotifyInterface() override;

  void SetError(const char* text) override;
  void SetStatus(const char* text, int line) override;
  void SetProgress(double fraction) override;
  void SetProgressIndeterminateOn() override { lsSender.NotifyData(kLNotifyIndeterminateOn); }
  void SetProgressIndeterminateOff() override { lsSender.NotifyData(kLNotifyIndeterminateOff); }

  void EvQueuedNotifyData(unsigned int code, const void* data, unsigned long length) override;

private:
  LProcessInterface* const pTarget;
  LQueuedNotifyDataSender lsSender;
  pthread_mutex_t mtxStatus = PTHREAD_MUTEX_INITIALIZER;
  char arStatus[2][kLStatusLineSize] = {};  // guarded by mtxStatus
};
