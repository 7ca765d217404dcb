/*
 * Takes requests from other processes over a named XPC service and turns each into a call on the
 * audio host. Start creates the listener, whose handler accepts or refuses each connecting peer by
 * its user; an accepted peer's messages go to Serve, which sends back one reply with a result flag
 * and, on failure, an error text. Handlers run on XPC's own threads, so each request is served
 * under the gate's mutex, one at a time across all peers. The destructor closes the gate before it
 * cancels the listener.
 */
#include "tools/vad/host/ControlService.h"

#include "tools/vad/control/ControlProtocol.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

ControlService::~ControlService() {
  {
    // The lock is held only for this block, so a handler waiting for it can go on, see that the
    // gate is closed and return while the listener is taken down.
    std::lock_guard lock(gate_->mutex);
    gate_->alive = false;
  }
  if (listener_ != nullptr) {
    xpc_connection_cancel(listener_);
    xpc_release(listener_);
  }
}

bool ControlService::Start(std::string& error) {
  listener_ = xpc_connection_create_mach_service(kControlServiceName, nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
  if (listener_ == nullptr) {
    error = "cannot offer the control service " + std::string(kControlServiceName);
    return false;
  }
  // The handlers hold their own share of the gate, so its mutex stays valid after the service is
  // destroyed. `this` is followed only once `alive` has been seen true under that mutex.
  xpc_connection_set_event_handler(listener_, [this, gate = gate_](xpc_object_t event) {
    // The listener's handler also receives error events, for example when the destructor cancels
    // it; only a connection event brings a peer.
    if (xpc_get_type(event) != XPC_TYPE_CONNECTION) return;
    xpc_connection_t peer = event;
    const uid_t uid = xpc_connection_get_euid(peer);
    if (uid != geteuid() && uid != 0) {
      xpc_connection_cancel(peer);
      return;
    }
    // The peer's handler keeps a plain pointer to the connection, so it needs a reference of its
    // own. That reference is given back on the invalid event, after which no more messages arrive.
    xpc_retain(peer);
    xpc_connection_set_event_handler(peer, [this, gate, peer](xpc_object_t message) {
      if (xpc_get_type(message) == XPC_TYPE_DICTIONARY) {
        std::lock_guard lock(gate->mutex);
        if (gate->alive) Serve(peer, message);
      } else if (message == XPC_ERROR_CONNECTION_INVALID) {
        xpc_release(peer);
      }
    });
    xpc_connection_resume(peer);
  });
  xpc_connection_resume(listener_);
  // The listener binds its socket as it resumes; a path that is not a socket afterwards means
  // another host holds the service or the folder is not writable.
  const std::string path = std::string(xpc_get_service_directory()) + "/" + kControlServiceName;
  struct stat st {};
  // On this failure the listener stays in its member, and the destructor cancels and releases it.
  if (stat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    error = "cannot offer the control service at " + path + " (is the service folder writable?)";
    return false;
  }
  return true;
}

void ControlService::Serve(xpc_connection_t peer, xpc_object_t message) {
  // There is no reply object for a message whose sender expects no answer. Such a request is
  // dropped before its operation is looked at, so even a "stop" sent that way does nothing.
  xpc_object_t reply = xpc_dictionary_create_reply(message);
  if (reply == nullptr) return;
  const char* opText = xpc_dictionary_get_string(message, kControlKeyOp);
  const std::string op = opText != nullptr ? opText : "";
  std::string error;
  bool ok = false;
  if (op == kControlOpStatus) {
    const auto status = host_.GetStatus();
    xpc_dictionary_set_bool(reply, kControlKeyRunning, status.running);
    xpc_dictionary_set_bool(reply, kControlKeyFinished, status.finished);
    xpc_dictionary_set_bool(reply, kControlKeyRealTime, status.realTime);
    xpc_dictionary_set_uint64(reply, kControlKeyFrames, status.frames);
    xpc_dictionary_set_uint64(reply, kControlKeyPlays, status.plays);
    xpc_dictionary_set_string(reply, kControlKeySource, status.source.c_str());
    xpc_dictionary_set_string(reply, kControlKeyDevice, status.device.c_str());
    xpc_dictionary_set_double(reply, kControlKeyRate, status.rate);
    ok = true;
  } else if (op == kControlOpGetVolume || op == kControlOpSetVolume) {
    double scalar = 0, decibels = 0;
    ok = op == kControlOpGetVolume
             ? host_.GetVolume(scalar, decibels, error)
             : host_.SetVolume(xpc_dictionary_get_double(message, kControlKeyScalar), scalar, decibels, error);
    xpc_dictionary_set_double(reply, kControlKeyScalar, scalar);
    xpc_dictionary_set_double(reply, kControlKeyDecibels, decibels);
  } else if (op == kControlOpProps) {
    xpc_object_t lines = xpc_array_create(nullptr, 0);
    for (const auto& line : host_.DescribeObjects()) {
      xpc_object_t text = xpc_string_create(line.c_str());
      // The array takes its own reference to the text, so the one from its creation is released
      // here; the same holds for the array once it is in the reply.
      xpc_array_append_value(lines, text);
      xpc_release(text);
    }
    xpc_dictionary_set_value(reply, kControlKeyLines, lines);
    xpc_release(lines);
    ok = true;
  } else if (op == kControlOpSetProperty) {
    const char* selector = xpc_dictionary_get_string(message, kControlKeySelector);
    const uint64_t object = xpc_dictionary_get_uint64(message, kControlKeyObject);
    // Object numbers have 32 bits but travel as 64. Without the range check 0x100000001 would be
    // cut to 1 and change a different object.
    ok = object <= 0xFFFFFFFFu &&
         host_.SetProperty(static_cast<AudioObjectID>(object), selector != nullptr ? selector : "",
                           xpc_dictionary_get_double(message, kControlKeyValue), error);
    if (!ok && error.empty()) error = "no such object";
  } else if (op == kControlOpPlay) {
    const char* source = xpc_dictionary_get_string(message, kControlKeySource);
    const char* wav = xpc_dictionary_get_string(message, kControlKeyWav);
    std::string description;
    // An explicit source name wins. Without one, a request that carries a wav path means "wav",
    // and one with neither means "tone".
    auto made = factory_(source != nullptr ? source : (wav != nullptr ? "wav" : "tone"), wav != nullptr ? wav : "",
                         description, error);
    // When the factory makes nothing, Play is not called and the factory's own error goes into the
    // reply.
    ok = made != nullptr && host_.Play(std::move(made), description, error);
  } else if (op == kControlOpStop) {
    host_.StopPlaying();
    ok = true;
  } else {
    error = "unknown request '" + op + "'";
  }
  xpc_dictionary_set_bool(reply, kControlKeyOk, ok);
  if (!ok) xpc_dictionary_set_string(reply, kControlKeyError, error.c_str());
  xpc_connection_send_message(peer, reply);
  xpc_release(reply);
}
