/*
 * Guards the transport's suspend, retain and cancel calls with the object's own flag and count, so
 * that repeated or late calls do nothing.
 */
#include "lib/xpc/LXPCConnection.h"

#include "lib/xpc/LXPCEventNotify.h"

#include <xpc/xpc.h>

LXPCConnection::~LXPCConnection() { Destroy(); }

void LXPCConnection::Resume() {
  if (!bSuspended || !IsValid()) return;
  xpc_connection_resume(LXPCObject(hConnection));
  bSuspended = false;
}

void LXPCConnection::Suspend() {
  if (bSuspended || !IsValid()) return;
  xpc_connection_suspend(LXPCObject(hConnection));
  bSuspended = true;
}

void LXPCConnection::Retain() {
  if (!IsValid()) return;
  xpc_retain(LXPCObject(hConnection));
  ++nRetainCount;
}

void LXPCConnection::Release() {
  if (nRetainCount == 0) return;
  xpc_release(LXPCObject(hConnection));
  if (--nRetainCount == 0) hConnection = -1;
}

void LXPCConnection::Cancel() {
  if (!IsValid()) return;
  xpc_connection_t connection = LXPCObject(hConnection);
  xpc_connection_set_event_handler(connection, [](xpc_object_t) {});
  xpc_connection_cancel(connection);
}

void LXPCConnection::Destroy() {
  if (!IsValid()) return;
  // A connection must not be released for the last time while suspended. Only one reference is
  // dropped below, so extra Retain calls need their own Release.
  if (bSuspended) Resume();
  Cancel();
  Release();
}
