// The driver's recorder link: the one event interface of the driver's XPC client. It joins the
// helper, obtains the recorder's endpoint through it, connects to the recorder as
// "EndPointConnection" and sends it the output audio and the volume changes.
//
// One instance per process, made by GetInstance() on first use (the driver's Initialize) and
// never destroyed. SendAudioData runs on the audio server's real-time I/O thread and never
// waits for a connection being set up; the other operations run on control threads and on the
// transport's queues.
#pragma once

#include "lib/xpc/LXPCClient.h"

#include <xpc/xpc.h>

#include <atomic>

class LVADPluginXPCClient : public LXPCClientEventNotify {
public:
  static LVADPluginXPCClient* GetInstance();

  void Connect();
  void ConnectToApp();
  bool IsAppConnected();
  void SendAudioData(void* data, int byteCount);
  void SendVolumeChanged(double volume);

  void EvConnectionError(long connection, LXPCErrorType type) override;
  void EvMessageSent(long connection) override;
  void EvMessageReceived(long connection, long message, const LXPCData* values, unsigned long count) override;
  void EvReplyReceived(long connection, const LXPCData* values, unsigned long count) override;
  ~LVADPluginXPCClient() override;

private:
  LVADPluginXPCClient();
  void HandleEndpointValues(const LXPCData* values, unsigned long count);

  std::atomic<int> nClientID{0};
  xpc_object_t pEndpoint = nullptr;  // guarded by the client's connection lock
};

// The exported C functions; each forwards to the instance.
extern "C" {
void LVADPluginConnectToXPCService();
void LVADPluginConnectToApp();
bool LVADServerIsConnectionValid();
void LVADSendAudioData(void* data, int byteCount);
void LVADSendVolumeChanged(double volume);
}
