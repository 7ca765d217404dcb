// A separate process for the client tests, in the role of a party that receives an endpoint
// and connects to it (the driver's side of the protocol).
//
//   lxpc_client_peer NAME   listens on the named service NAME. On "NEW_ENDPOINT" it connects
//                           to that endpoint and announces itself there with "VOLUME_CHANGED"
//                           = its pid; every "AUDIO_DATA" that arrives on the endpoint
//                           connection is answered the same way, so the sender learns which
//                           peer got it. Prints "ready" once listening.
//
// It ends on SIGTERM or when its parent goes away.
#include <xpc/xpc.h>

#include <dispatch/dispatch.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

namespace {

void Announce(xpc_connection_t connection) {
  xpc_object_t hello = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_double(hello, "VOLUME_CHANGED", static_cast<double>(getpid()));
  xpc_connection_send_message(connection, hello);
  xpc_release(hello);
}

void JoinEndpoint(xpc_object_t endpoint) {
  xpc_connection_t connection = xpc_connection_create_from_endpoint(endpoint);
  if (connection == nullptr) return;
  xpc_connection_set_event_handler(connection, [connection](xpc_object_t event) {
    if (xpc_get_type(event) != XPC_TYPE_DICTIONARY) return;
    if (xpc_dictionary_get_value(event, "AUDIO_DATA") != nullptr) Announce(connection);
  });
  xpc_connection_resume(connection);
  Announce(connection);
}

void ServePeer(xpc_connection_t peer) {
  xpc_retain(peer);
  xpc_connection_set_event_handler(peer, [peer](xpc_object_t event) {
    if (xpc_get_type(event) != XPC_TYPE_DICTIONARY) {
      if (event == XPC_ERROR_CONNECTION_INVALID) xpc_release(peer);
      return;
    }
    xpc_object_t endpoint = xpc_dictionary_get_value(event, "NEW_ENDPOINT");
    if (endpoint != nullptr && xpc_get_type(endpoint) == XPC_TYPE_ENDPOINT) JoinEndpoint(endpoint);
    if (xpc_object_t reply = xpc_dictionary_create_reply(event)) {
      xpc_dictionary_set_bool(reply, "NEW_ENDPOINT_REPLY", true);
      xpc_connection_send_message(peer, reply);
      xpc_release(reply);
    }
  });
  xpc_connection_resume(peer);
}

}  // namespace

int main(int argc, char** argv) {
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc != 2) {
    std::fprintf(stderr, "usage: lxpc_client_peer SERVICE-NAME\n");
    return 64;
  }
  xpc_connection_t listener =
      xpc_connection_create_mach_service(argv[1], nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER);
  if (listener == nullptr) return 69;
  xpc_connection_set_event_handler(listener, [](xpc_object_t event) {
    if (xpc_get_type(event) == XPC_TYPE_CONNECTION) ServePeer(event);
  });
  xpc_connection_resume(listener);
  std::printf("ready\n");
  std::fflush(stdout);
  dispatch_main();
}
