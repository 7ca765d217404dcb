// One transport connection held by the library, as an item of its owner's intrusive list.
//
// The handle is the transport's connection reference; -1 marks its absence. A new object is
// suspended (a fresh transport connection is), owns `nRetainCount` references to the handle,
// and ends through Destroy(): resumed if needed, handler replaced by an empty one, cancelled,
// one reference dropped. Because the handler is replaced before the cancel, no event of the
// connection reaches the program afterwards. Not thread-safe: its owner serialises access.
#pragma once

#include <cstdint>

class LXPCConnection {
public:
  LXPCConnection() = default;
  LXPCConnection(const LXPCConnection&) = delete;
  LXPCConnection& operator=(const LXPCConnection&) = delete;
  virtual ~LXPCConnection();

  bool IsValid() const { return hConnection != -1; }
  void Resume();
  void Suspend();
  void Retain();
  void Release();
  void Cancel();
  void Destroy();

  LXPCConnection* next = nullptr;
  long hConnection = -1;
  bool bSuspended = true;
  uint64_t nRetainCount = 0;
};
