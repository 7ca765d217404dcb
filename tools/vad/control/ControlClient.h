// A synchronous client of the audio server host's control service, for the command-line tools.
#pragma once

#include <xpc/xpc.h>

#include <string>

class ControlClient {
public:
  ControlClient();
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Sends `request` (which it consumes) and waits up to timeoutMs for the reply. Null with a
  // message when the audio server does not answer or answers with an error; otherwise the
  // reply, which the caller releases.
  xpc_object_t Call(xpc_object_t request, unsigned timeoutMs, std::string& error);

  static xpc_object_t Request(const char* op);

private:
  xpc_connection_t connection_ = nullptr;
};
