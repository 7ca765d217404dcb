// The audio server host's control service (see tools/vad/control/ControlProtocol.h), served on
// the transport's named service. Only peers of the host's own user (or root) are served.
#pragma once

#include "tools/vad/host/AudioServerHost.h"

#include <xpc/xpc.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>

class ControlService {
public:
  // Makes a source for a "play" request; the same factory as --source.
  using SourceFactory = std::function<std::unique_ptr<AudioSource>(const std::string& name, const std::string& wav,
                                                                   std::string& description, std::string& error)>;

  ControlService(AudioServerHost& host, SourceFactory factory) : host_(host), factory_(std::move(factory)) {}
  ~ControlService();

  bool Start(std::string& error);

private:
  void Serve(xpc_connection_t peer, xpc_object_t message);

  // Peer handlers may still run while the service is destroyed: they serve only while `alive`
  // holds, under `mutex`, so the destructor waits for one in progress and later ones do nothing.
  struct Gate {
    std::mutex mutex;
    bool alive = true;
  };
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
  AudioServerHost& host_;
  SourceFactory factory_;
  xpc_connection_t listener_ = nullptr;
};
