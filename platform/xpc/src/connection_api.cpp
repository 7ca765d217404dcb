// The public connection functions: argument checks and the construction of each kind.
#include "connection.h"
#include "descriptor_reserve.h"
#include "service_directory.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>

using namespace pelkin::xpc;

namespace {

// A null result means "not a connection" to the functions below: each then returns a neutral value
// or does nothing.
XPCConnection* Conn(xpc_object_t object) { return As<XPCConnection>(object, XPC_TYPE_CONNECTION); }

// The name is checked before a socket path is built from it, so an invalid name gives null and no
// path.
XPCConnection* MakeServiceClient(const char* name) {
  if (!IsValidServiceName(name)) return nullptr;
  return XPCConnection::MakeServiceClient(name, ServiceSocketPath(name));
}

}  // namespace

// Only the listener bit of the flags is looked at; without it the result is a client, whatever
// other bits are set.
xpc_connection_t xpc_connection_create_mach_service(const char* name, dispatch_queue_t /*targetq*/, uint64_t flags) {
  if ((flags & XPC_CONNECTION_MACH_SERVICE_LISTENER) == 0) return MakeServiceClient(name);
  // The client branch has this check inside MakeServiceClient; the listener branch goes straight
  // to the socket code and needs its own.
  if (!IsValidServiceName(name)) return nullptr;
  ListeningSocket listening = OpenServiceListener(name);
  if (listening.fd < 0) return nullptr;
  // Taken before the listener exists, so that AcceptOrRefuse has a descriptor to give up when
  // accept fails with EMFILE or ENFILE. Further listeners find the reserve held and leave it as it
  // is.
  HoldDescriptorReserve();
  return XPCConnection::MakeServiceListener(name, listening.fd, listening.bound_here, listening.path);
}

// The name selects the kind: with one the result is a service client, and a null name makes an
// anonymous listener, which others reach through an endpoint.
xpc_connection_t xpc_connection_create(const char* name, dispatch_queue_t /*targetq*/) {
  if (name != nullptr) return MakeServiceClient(name);
  int pair[2];
  // SOCK_SEQPACKET keeps record boundaries, so one receive yields one whole request. Both ends are
  // non-blocking, as the loop thread reads until the socket is empty and must not stall there.
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, pair) != 0) return nullptr;
  return XPCConnection::MakeAnonymousListener(pair[0], pair[1]);
}

xpc_endpoint_t xpc_endpoint_create(xpc_connection_t listener) {
  XPCConnection* c = Conn(listener);
  return c != nullptr ? c->MakeEndpoint() : nullptr;
}

xpc_connection_t xpc_connection_create_from_endpoint(xpc_endpoint_t endpoint) {
  auto* e = As<XPCEndpoint>(endpoint, XPC_TYPE_ENDPOINT);
  if (e == nullptr) return nullptr;
  // The new connection gets a descriptor of its own, so that it and the endpoint can each close
  // theirs without affecting the other. F_DUPFD_CLOEXEC sets close-on-exec in the same step,
  // leaving no moment in which a fork and exec could inherit the copy.
  int copy = fcntl(e->fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  return XPCConnection::MakeEndpointClient(copy);
}

void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler) {
  if (XPCConnection* c = Conn(connection)) c->SetEventHandler(std::move(handler));
}

void xpc_connection_set_target_queue(xpc_connection_t /*connection*/, dispatch_queue_t /*targetq*/) {
  // Every connection runs on its own serial queue; a target queue changes nothing here.
}

void xpc_connection_resume(xpc_connection_t connection) {
  if (XPCConnection* c = Conn(connection)) c->Resume();
}

void xpc_connection_suspend(xpc_connection_t connection) {
  if (XPCConnection* c = Conn(connection)) c->Suspend();
}

void xpc_connection_cancel(xpc_connection_t connection) {
  if (XPCConnection* c = Conn(connection)) c->Cancel();
}

void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message) {
  // With no reply handler, Send allots no reply id and registers nothing in the pending table. A
  // message that is itself a reply still carries its id.
  if (XPCConnection* c = Conn(connection)) c->Send(message, nullptr, nullptr);
}

void xpc_connection_send_data_message(xpc_connection_t connection, const char* key, const void* bytes, size_t length) {
  if (XPCConnection* c = Conn(connection)) c->SendData(key, bytes, length);
}

// If the first argument is not a connection, the handler is dropped without being called.
void xpc_connection_send_message_with_reply(xpc_connection_t connection, xpc_object_t message, dispatch_queue_t replyq,
                                            xpc_handler_t handler) {
  XPCConnection* c = Conn(connection);
  if (c == nullptr) return;
  // Send takes a non-null handler pointer as the request for a reply and stores what it points to
  // for a later call. An empty handler is therefore replaced by one that does nothing; the peer is
  // still asked to reply.
  if (!handler) handler = [](xpc_object_t) {};
  c->Send(message, replyq, &handler);
}

void xpc_connection_send_barrier(xpc_connection_t connection, dispatch_block_t barrier) {
  XPCConnection* c = Conn(connection);
  // An empty barrier must not get through: the outgoing queue tells barriers from frames by
  // whether the item's barrier is set, so an empty one would be taken for a frame.
  if (c != nullptr && barrier) c->SendBarrier(std::move(barrier));
}

const char* xpc_connection_get_name(xpc_connection_t connection) {
  XPCConnection* c = Conn(connection);
  // An empty name is reported as null, so callers have a single test for an unnamed connection.
  return c != nullptr && !c->Name().empty() ? c->Name().c_str() : nullptr;
}

pid_t xpc_connection_get_pid(xpc_connection_t connection) {
  XPCConnection* c = Conn(connection);
  return c != nullptr ? c->Pid() : 0;
}

uid_t xpc_connection_get_euid(xpc_connection_t connection) {
  XPCConnection* c = Conn(connection);
  // The failure value is -1 and not 0, because 0 is root's id and a caller comparing ids would
  // take it for a privileged peer.
  return c != nullptr ? c->Uid() : static_cast<uid_t>(-1);
}

gid_t xpc_connection_get_egid(xpc_connection_t connection) {
  XPCConnection* c = Conn(connection);
  return c != nullptr ? c->Gid() : static_cast<gid_t>(-1);
}

// Copies at most capacity groups and returns that number, also when groups is null. With 3 peer
// groups, capacity 8 gives 3 and capacity 2 gives 2, so a result equal to capacity may mean that
// the list was cut. A null buffer with capacity SIZE_MAX yields the full count.
size_t xpc_connection_get_peer_groups(xpc_connection_t connection, gid_t* groups, size_t capacity) {
  XPCConnection* c = Conn(connection);
  if (c == nullptr) return 0;
  const size_t copied = std::min(capacity, c->PeerGroups().size());
  if (groups != nullptr) std::copy_n(c->PeerGroups().begin(), copied, groups);
  return copied;
}

int xpc_connection_get_pidfd(xpc_connection_t connection) {
  XPCConnection* c = Conn(connection);
  return c != nullptr ? c->Pidfd() : -1;
}

uint64_t xpc_connection_get_dropped_count(xpc_connection_t connection) {
  XPCConnection* c = Conn(connection);
  return c != nullptr ? c->DroppedCount() : 0;
}

size_t xpc_connection_get_queued_bytes(xpc_connection_t connection) {
  XPCConnection* c = Conn(connection);
  return c != nullptr ? c->QueuedBytes() : 0;
}

bool xpc_connection_reserve_outgoing(xpc_connection_t connection, size_t bytes, size_t records) {
  XPCConnection* c = Conn(connection);
  // False stands both for an object that is not a connection and for a reservation that was not
  // granted.
  return c != nullptr && c->ReserveOutgoing(bytes, records);
}

void xpc_connection_set_send_buffer(xpc_connection_t connection, size_t bytes) {
  if (XPCConnection* c = Conn(connection)) c->SetSendBuffer(bytes);
}

XPCProtocolError xpc_connection_get_protocol_error(xpc_connection_t connection) {
  XPCConnection* c = Conn(connection);
  // An object that is not a connection also reads as "none", so this value alone does not show
  // that a link is healthy.
  return c != nullptr ? c->ProtocolError() : XPCProtocolErrorNone;
}

// The strings are literals: callers must not free them. The switch has no default, which lets a
// compiler warn when a new enumerator is not named here.
const char* xpc_protocol_error_name(XPCProtocolError error) {
  switch (error) {
    case XPCProtocolErrorNone:
      return "none";
    case XPCProtocolErrorTruncatedFrame:
      return "truncated frame";
    case XPCProtocolErrorOversizeFrame:
      return "oversize frame";
    case XPCProtocolErrorBadMagic:
      return "bad magic";
    case XPCProtocolErrorMalformedBody:
      return "malformed body";
    case XPCProtocolErrorNestingTooDeep:
      return "nesting too deep";
    case XPCProtocolErrorKeyTooLong:
      return "key too long";
    case XPCProtocolErrorDuplicateKey:
      return "duplicate key";
    case XPCProtocolErrorTooManyDescriptors:
      return "too many descriptors";
    case XPCProtocolErrorDescriptorMismatch:
      return "descriptor mismatch";
    case XPCProtocolErrorUnexpectedAncillary:
      return "unexpected ancillary data";
    case XPCProtocolErrorPeerNotReading:
      return "peer not reading";
  }
  // Reached by a value outside the enumerators, such as an integer cast to the type.
  return "unknown";
}

// Does not return: the process either exits here with status 69 or stays in dispatch_main. The
// listener is not released, so it lasts as long as the process.
void xpc_main(xpc_connection_handler_t handler) {
  const char* name = std::getenv("XPC_SERVICE_NAME");
  // An unset variable and a name that cannot be listened on both end as a null listener, and so
  // share the one failure path below.
  xpc_connection_t listener =
      name != nullptr ? xpc_connection_create_mach_service(name, nullptr, XPC_CONNECTION_MACH_SERVICE_LISTENER)
                      : nullptr;
  if (listener == nullptr) {
    std::fprintf(stderr, "xpc_main: cannot listen on the service named by XPC_SERVICE_NAME\n");
    std::exit(69);  // EX_UNAVAILABLE
  }
  // Installed before the resume below, so that the first peer finds a handler in place. Only new
  // peers are passed on; error events on the listener are ignored.
  xpc_connection_set_event_handler(listener, [handler](xpc_object_t event) {
    if (xpc_get_type(event) == XPC_TYPE_CONNECTION) handler(event);
  });
  xpc_connection_resume(listener);
  dispatch_main();
}

// The connection is returned without an extra retain: for a dictionary it is the reference the
// message itself holds, so a caller that keeps it beyond the message must retain it.
xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t object) {
  if (object == nullptr) return nullptr;
  // An error event names the connection whose handler it reaches.
  if (xpc_get_type(object) == XPC_TYPE_ERROR) return CurrentDeliveryConnection();
  if (xpc_get_type(object) != XPC_TYPE_DICTIONARY) return nullptr;
  return static_cast<XPCDictionary*>(object)->remote;
}
