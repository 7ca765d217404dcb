// The server side's event interface: the six slots of LXPCEventNotify and EvPeerRejected,
// called when a connecting peer is refused.
//
// Like its base it has no virtual destructor: its owner deletes it as its concrete class.
#pragma once

#include "lib/xpc/LXPCEventNotify.h"

class LXPCServerEventNotify : public LXPCEventNotify {
public:
  virtual void EvPeerRejected() = 0;

protected:
  ~LXPCServerEventNotify() = default;
};
