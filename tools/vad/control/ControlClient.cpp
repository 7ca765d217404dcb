/*
 * Sends one dictionary at a time to the control service and turns the asynchronous reply into a
 * blocking call. The constructor opens a connection that later calls reuse; a request is built
 * first and then handed over, and its reference is released on every path. A socket check, a time
 * limit and the reply's "ok" flag each lead to null with a message.
 */
#include "tools/vad/control/ControlClient.h"

#include "tools/vad/control/ControlProtocol.h"

#include <chrono>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <sys/stat.h>

namespace {

// Shared between the caller and the reply handler, which may outlive a timed-out call.
struct PendingReply {
  std::mutex mutex;
  // Signalled once `done` is set; `done` with a null `reply` means that something other than a
  // dictionary came back.
  std::condition_variable ready;
  bool done = false;
  xpc_object_t reply = nullptr;
};

}  // namespace

ControlClient::ControlClient() {
  connection_ = xpc_connection_create_mach_service(kControlServiceName, nullptr, 0);
  if (connection_ != nullptr) {
    // A handler has to be set before the connection is resumed; replies go to the handler given
    // with each message, so this one does nothing.
    xpc_connection_set_event_handler(connection_, [](xpc_object_t) {});
    xpc_connection_resume(connection_);
  }
}

ControlClient::~ControlClient() {
  if (connection_ != nullptr) {
    xpc_connection_cancel(connection_);
    xpc_release(connection_);
  }
}

xpc_object_t ControlClient::Request(const char* op) {
  xpc_object_t request = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_string(request, kControlKeyOp, op);
  return request;
}

xpc_object_t ControlClient::Call(xpc_object_t request, unsigned timeoutMs, std::string& error) {
  if (connection_ == nullptr) {
    xpc_release(request);
    error = "cannot make a connection to the audio server's control service";
    return nullptr;
  }
  // A named service that is not up keeps messages waiting; a tool should say so at once.
  struct stat st {};
  const std::string socketPath = std::string(xpc_get_service_directory()) + "/" + kControlServiceName;
  // This shows only that a socket exists, not that anyone answers on it; the timed wait below
  // covers that.
  if (stat(socketPath.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
    xpc_release(request);
    error = "the audio server is not running (no " + socketPath + "); start it with `vad audio-server`";
    return nullptr;
  }
  auto pending = std::make_shared<PendingReply>();
  xpc_connection_send_message_with_reply(connection_, request, nullptr, [pending](xpc_object_t reply) {
    std::lock_guard lock(pending->mutex);
    // The handler's argument is only borrowed, so it is retained to outlast the handler.
    if (xpc_get_type(reply) == XPC_TYPE_DICTIONARY) pending->reply = xpc_retain(reply);
    pending->done = true;
    pending->ready.notify_all();
  });
  xpc_release(request);
  std::unique_lock lock(pending->mutex);
  // Testing `done` also covers a reply that came before the wait began.
  if (!pending->ready.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return pending->done; })) {
    error = std::string("the audio server does not answer (is `vad audio-server` running with service folder ") +
            xpc_get_service_directory() + "?)";
    return nullptr;
  }
  if (pending->reply == nullptr) {
    error = std::string("the audio server is not running (no control service in ") + xpc_get_service_directory() +
            "); start it with `vad audio-server`";
    return nullptr;
  }
  xpc_object_t reply = pending->reply;
  pending->reply = nullptr;
  // A reply without "ok" reads as false and is refused too.
  if (!xpc_dictionary_get_bool(reply, kControlKeyOk)) {
    const char* why = xpc_dictionary_get_string(reply, kControlKeyError);
    // The text belongs to the reply, so it is copied before the release.
    error = why != nullptr ? why : "the audio server refused the request";
    xpc_release(reply);
    return nullptr;
  }
  return reply;
}
