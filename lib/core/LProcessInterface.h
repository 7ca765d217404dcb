// The process interface: what every long or cancellable operation takes by reference.
//
// The operation asks IsToStop(), waits through ProcessWait* (waits that also end when a stop
// is requested; results kLWaitSignaled, kLWaitStopRequested, kLWaitTimedOut), and reports its
// error, status lines and progress. Reports go nowhere by default. An implementation decides
// on which thread it may be called; LThread's runs on its own thread.
//
// The interface is never deleted through a base pointer, so it has no virtual destructor;
// concrete implementations are final or have virtual destructors of their own.
#pragma once

#include "lib/core/LSignalObject.h"

class LProcessInterface {
public:
  virtual bool IsToStop() = 0;
  // True when a stop was requested during the wait.
  virtual bool ProcessWait(unsigned ms) = 0;
  virtual int ProcessWaitSignal(LSignalObjectRef event, unsigned ms) = 0;
  // The caller's group is only read; the stop request, where there is one, is waited on beside it.
  virtual int ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned ms) = 0;
  virtual bool ProcessWaitUntilStopped() { return ProcessWait(kLWaitForever); }
  virtual int ProcessWaitSignalForever(LSignalObjectRef event) { return ProcessWaitSignal(event, kLWaitForever); }
  virtual int ProcessWaitSignalObjectGroupForever(LSignalObjectGroup& group) {
    return ProcessWaitSignalObjectGroup(group, kLWaitForever);
  }
  virtual void SetError(const char* /*text*/) {}
  virtual void SetStatus(const char* /*text*/, int /*line*/) {}
  virtual void SetProgress(double /*fraction*/) {}
  virtual void SetProgressIndeterminateOn() {}
  virtual void SetProgressIndeterminateOff() {}

  // Format into kLProcessTextSize bytes (longer text is cut) and report.
  static constexpr int kLProcessTextSize = 8192;
  void SetErrorF(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void SetStatusF(int line, const char* format, ...) __attribute__((format(printf, 3, 4)));

protected:
  LProcessInterface() = default;
  ~LProcessInterface() = default;
  LProcessInterface(const LProcessInterface&) = default;
  LProcessInterface& operator=(const LProcessInterface&) = default;
};

// Never stops and reports nowhere: the process interface of a caller that has none.
class LProcessInterfaceVoid final : public LProcessInterface {
public:
  bool IsToStop() override { return false; }
  // Sleeps the whole time, through interruptions; returns false.
  bool ProcessWait(unsigned ms) override;
  int ProcessWaitSignal(LSignalObjectRef event, unsigned ms) override;
  int ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned ms) override;
};

// Forwards everything but the indeterminate-progress reports to the wrapped interface, which
// it does not own and which must outlive it.
class LProcessInterfaceNested final : public LProcessInterface {
public:
  explicit LProcessInterfaceNested(LProcessInterface* wrapped) : pWrapped(wrapped) {}

  bool IsToStop() override { return pWrapped->IsToStop(); }
  bool ProcessWait(unsigned ms) override { return pWrapped->ProcessWait(ms); }
  int ProcessWaitSignal(LSignalObjectRef event, unsigned ms) override { return pWrapped->ProcessWaitSignal(event, ms); }
  int ProcessWaitSignalObjectGroup(LSignalObjectGroup& group, unsigned ms) override {
    return pWrapped->ProcessWaitSignalObjectGroup(group, ms);
  }
  bool ProcessWaitUntilStopped() override { return pWrapped->ProcessWaitUntilStopped(); }
  int ProcessWaitSignalForever(LSignalObjectRef event) override { return pWrapped->ProcessWaitSignalForever(event); }
  int ProcessWaitSignalObjectGroupForever(LSignalObjectGroup& group) override {
    return pWrapped->ProcessWaitSignalObjectGroupForever(group);
  }
  void SetError(const char* text) override { pWrapped->SetError(text); }
  void SetStatus(const char* text, int line) override { pWrapped->SetStatus(text, line); }
  void SetProgress(double fraction) override { pWrapped->SetProgress(fraction); }

private:
  LProcessInterface* pWrapped;
};
