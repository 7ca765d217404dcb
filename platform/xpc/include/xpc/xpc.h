// The IPC transport: typed dictionaries, connections, named services, anonymous listeners
// and endpoints, in the vocabulary the rest of the system is written against.
//
// A connection is a Unix-domain SOCK_SEQPACKET socket: every message is one record, delivered
// whole or not at all, with the descriptors it carries attached to that record. Endpoints are
// descriptors of a rendezvous socket and travel inside messages like any descriptor.
//
// Objects are reference counted (xpc_retain / xpc_release, atomic). A dictionary is not
// thread-safe while it is being filled; a received message is only read.
//
// Events (messages, errors, new peers of a listener), reply handlers and barrier blocks of one
// connection run one at a time, in order, on that connection's serial queue; different
// connections run concurrently. Sending never blocks the caller: each connection keeps a
// bounded outgoing queue, and what does not fit is dropped and counted.
#pragma once

#include <dispatch/dispatch.h>

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>

#define XPC_EXPORT __attribute__((visibility("default")))

struct xpc_object_s;
struct xpc_type_s;
typedef xpc_object_s* xpc_object_t;
typedef xpc_object_t xpc_connection_t;
typedef xpc_object_t xpc_endpoint_t;
typedef const xpc_type_s* xpc_type_t;

using xpc_handler_t = std::function<void(xpc_object_t)>;
using xpc_connection_handler_t = std::function<void(xpc_connection_t)>;
using xpc_dictionary_applier_t = std::function<bool(const char* key, xpc_object_t value)>;

// ---- Types -------------------------------------------------------------------------------

extern "C++" {
XPC_EXPORT extern const xpc_type_s _xpc_type_connection;
XPC_EXPORT extern const xpc_type_s _xpc_type_endpoint;
XPC_EXPORT extern const xpc_type_s _xpc_type_null;
XPC_EXPORT extern const xpc_type_s _xpc_type_bool;
XPC_EXPORT extern const xpc_type_s _xpc_type_int64;
XPC_EXPORT extern const xpc_type_s _xpc_type_uint64;
XPC_EXPORT extern const xpc_type_s _xpc_type_double;
XPC_EXPORT extern const xpc_type_s _xpc_type_date;
XPC_EXPORT extern const xpc_type_s _xpc_type_data;
XPC_EXPORT extern const xpc_type_s _xpc_type_string;
XPC_EXPORT extern const xpc_type_s _xpc_type_uuid;
XPC_EXPORT extern const xpc_type_s _xpc_type_fd;
XPC_EXPORT extern const xpc_type_s _xpc_type_array;
XPC_EXPORT extern const xpc_type_s _xpc_type_dictionary;
XPC_EXPORT extern const xpc_type_s _xpc_type_error;
}

#define XPC_TYPE_CONNECTION (&_xpc_type_connection)
#define XPC_TYPE_ENDPOINT (&_xpc_type_endpoint)
#define XPC_TYPE_NULL (&_xpc_type_null)
#define XPC_TYPE_BOOL (&_xpc_type_bool)
#define XPC_TYPE_INT64 (&_xpc_type_int64)
#define XPC_TYPE_UINT64 (&_xpc_type_uint64)
#define XPC_TYPE_DOUBLE (&_xpc_type_double)
#define XPC_TYPE_DATE (&_xpc_type_date)
#define XPC_TYPE_DATA (&_xpc_type_data)
#define XPC_TYPE_STRING (&_xpc_type_string)
#define XPC_TYPE_UUID (&_xpc_type_uuid)
#define XPC_TYPE_FD (&_xpc_type_fd)
#define XPC_TYPE_ARRAY (&_xpc_type_array)
#define XPC_TYPE_DICTIONARY (&_xpc_type_dictionary)
#define XPC_TYPE_ERROR (&_xpc_type_error)

XPC_EXPORT xpc_object_t xpc_retain(xpc_object_t object);
XPC_EXPORT void xpc_release(xpc_object_t object);
XPC_EXPORT xpc_type_t xpc_get_type(xpc_object_t object);
XPC_EXPORT const char* xpc_type_get_name(xpc_type_t type);

// ---- Errors ------------------------------------------------------------------------------
// Shared, immortal objects of type XPC_TYPE_ERROR, compared by identity. An error event names
// its connection through xpc_dictionary_get_remote_connection while its handler runs.

XPC_EXPORT extern xpc_object_s* const _xpc_error_connection_invalid;
XPC_EXPORT extern xpc_object_s* const _xpc_error_connection_interrupted;
XPC_EXPORT extern xpc_object_s* const _xpc_error_termination_imminent;
#define XPC_ERROR_CONNECTION_INVALID (_xpc_error_connection_invalid)
#define XPC_ERROR_CONNECTION_INTERRUPTED (_xpc_error_connection_interrupted)
#define XPC_ERROR_TERMINATION_IMMINENT (_xpc_error_termination_imminent)
#define XPC_ERROR_KEY_DESCRIPTION "XPCErrorDescription"

// ---- Values ------------------------------------------------------------------------------

XPC_EXPORT xpc_object_t xpc_null_create(void);
XPC_EXPORT xpc_object_t xpc_bool_create(bool value);
XPC_EXPORT bool xpc_bool_get_value(xpc_object_t object);
XPC_EXPORT xpc_object_t xpc_int64_create(int64_t value);
XPC_EXPORT int64_t xpc_int64_get_value(xpc_object_t object);
XPC_EXPORT xpc_object_t xpc_uint64_create(uint64_t value);
XPC_EXPORT uint64_t xpc_uint64_get_value(xpc_object_t object);
XPC_EXPORT xpc_object_t xpc_double_create(double value);
XPC_EXPORT double xpc_double_get_value(xpc_object_t object);
XPC_EXPORT xpc_object_t xpc_date_create(int64_t interval);
XPC_EXPORT int64_t xpc_date_get_value(xpc_object_t object);
XPC_EXPORT xpc_object_t xpc_data_create(const void* bytes, size_t length);
XPC_EXPORT const void* xpc_data_get_bytes_ptr(xpc_object_t object);
XPC_EXPORT size_t xpc_data_get_length(xpc_object_t object);
XPC_EXPORT xpc_object_t xpc_string_create(const char* string);
XPC_EXPORT const char* xpc_string_get_string_ptr(xpc_object_t object);
XPC_EXPORT size_t xpc_string_get_length(xpc_object_t object);
XPC_EXPORT xpc_object_t xpc_uuid_create(const unsigned char* uuid);
XPC_EXPORT const uint8_t* xpc_uuid_get_bytes(xpc_object_t object);
// Duplicates the descriptor; null when it is not open.
XPC_EXPORT xpc_object_t xpc_fd_create(int fd);
// A new descriptor for the one the object holds (close-on-exec), or -1.
XPC_EXPORT int xpc_fd_dup(xpc_object_t object);

// ---- Arrays ------------------------------------------------------------------------------

XPC_EXPORT xpc_object_t xpc_array_create(const xpc_object_t* objects, size_t count);
XPC_EXPORT void xpc_array_append_value(xpc_object_t array, xpc_object_t value);
XPC_EXPORT size_t xpc_array_get_count(xpc_object_t array);
XPC_EXPORT xpc_object_t xpc_array_get_value(xpc_object_t array, size_t index);

// ---- Dictionaries ------------------------------------------------------------------------
// Setters copy (bytes, strings, UUIDs, descriptors) or retain (objects) what they store; a null
// object removes the key. Getters of the wrong type answer 0, false, null or -1.

XPC_EXPORT xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values, size_t count);
// A reply bound to the sender of a received message; null when it asked for no reply.
XPC_EXPORT xpc_object_t xpc_dictionary_create_reply(xpc_object_t original);
XPC_EXPORT size_t xpc_dictionary_get_count(xpc_object_t dictionary);
XPC_EXPORT bool xpc_dictionary_apply(xpc_object_t dictionary, const xpc_dictionary_applier_t& applier);
XPC_EXPORT void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value);
XPC_EXPORT xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key);
XPC_EXPORT void xpc_dictionary_set_bool(xpc_object_t dictionary, const char* key, bool value);
XPC_EXPORT bool xpc_dictionary_get_bool(xpc_object_t dictionary, const char* key);
XPC_EXPORT void xpc_dictionary_set_int64(xpc_object_t dictionary, const char* key, int64_t value);
XPC_EXPORT int64_t xpc_dictionary_get_int64(xpc_object_t dictionary, const char* key);
XPC_EXPORT void xpc_dictionary_set_uint64(xpc_object_t dictionary, const char* key, uint64_t value);
XPC_EXPORT uint64_t xpc_dictionary_get_uint64(xpc_object_t dictionary, const char* key);
XPC_EXPORT void xpc_dictionary_set_double(xpc_object_t dictionary, const char* key, double value);
XPC_EXPORT double xpc_dictionary_get_double(xpc_object_t dictionary, const char* key);
XPC_EXPORT void xpc_dictionary_set_date(xpc_object_t dictionary, const char* key, int64_t interval);
XPC_EXPORT int64_t xpc_dictionary_get_date(xpc_object_t dictionary, const char* key);
XPC_EXPORT void xpc_dictionary_set_data(xpc_object_t dictionary, const char* key, const void* bytes, size_t length);
XPC_EXPORT const void* xpc_dictionary_get_data(xpc_object_t dictionary, const char* key, size_t* length);
XPC_EXPORT void xpc_dictionary_set_uuid(xpc_object_t dictionary, const char* key, const unsigned char* uuid);
XPC_EXPORT const uint8_t* xpc_dictionary_get_uuid(xpc_object_t dictionary, const char* key);
XPC_EXPORT void xpc_dictionary_set_string(xpc_object_t dictionary, const char* key, const char* string);
XPC_EXPORT const char* xpc_dictionary_get_string(xpc_object_t dictionary, const char* key);
XPC_EXPORT void xpc_dictionary_set_fd(xpc_object_t dictionary, const char* key, int fd);
XPC_EXPORT int xpc_dictionary_dup_fd(xpc_object_t dictionary, const char* key);
// For a received message: the connection it came on. For an error object: the connection
// whose handler is running on the calling thread. Not retained.
XPC_EXPORT xpc_connection_t xpc_dictionary_get_remote_connection(xpc_object_t object);

// ---- Connections -------------------------------------------------------------------------

#define XPC_CONNECTION_MACH_SERVICE_LISTENER (1ull << 0)
#define XPC_CONNECTION_MACH_SERVICE_PRIVILEGED (1ull << 1)

// A named service: a client (flags 0) or the service's listener. Suspended; null for a name
// that cannot be a service name.
XPC_EXPORT xpc_connection_t xpc_connection_create_mach_service(const char* name, dispatch_queue_t targetq,
                                                               uint64_t flags);
// With a name: a client of that named service. Without: an anonymous listener.
XPC_EXPORT xpc_connection_t xpc_connection_create(const char* name, dispatch_queue_t targetq);
XPC_EXPORT xpc_endpoint_t xpc_endpoint_create(xpc_connection_t listener);
XPC_EXPORT xpc_connection_t xpc_connection_create_from_endpoint(xpc_endpoint_t endpoint);

XPC_EXPORT void xpc_connection_set_event_handler(xpc_connection_t connection, xpc_handler_t handler);
XPC_EXPORT void xpc_connection_set_target_queue(xpc_connection_t connection, dispatch_queue_t targetq);
XPC_EXPORT void xpc_connection_resume(xpc_connection_t connection);
XPC_EXPORT void xpc_connection_suspend(xpc_connection_t connection);
XPC_EXPORT void xpc_connection_cancel(xpc_connection_t connection);
XPC_EXPORT void xpc_connection_send_message(xpc_connection_t connection, xpc_object_t message);
// The handler runs exactly once: with the reply, or with an error if the connection fails
// first. A null queue means the connection's own queue.
XPC_EXPORT void xpc_connection_send_message_with_reply(xpc_connection_t connection, xpc_object_t message,
                                                       dispatch_queue_t replyq, xpc_handler_t handler);
// Runs after every message sent before it has been handed to the kernel (or dropped). With
// kXPCOutgoingQueueCapBarriers barriers waiting already, the connection is made invalid first.
XPC_EXPORT void xpc_connection_send_barrier(xpc_connection_t connection, dispatch_block_t barrier);
XPC_EXPORT const char* xpc_connection_get_name(xpc_connection_t connection);
XPC_EXPORT pid_t xpc_connection_get_pid(xpc_connection_t connection);
XPC_EXPORT uid_t xpc_connection_get_euid(xpc_connection_t connection);
XPC_EXPORT gid_t xpc_connection_get_egid(xpc_connection_t connection);

// Serves the named service given by the environment variable XPC_SERVICE_NAME; never returns.
[[noreturn]] XPC_EXPORT void xpc_main(xpc_connection_handler_t handler);

// ---- This platform's own additions -------------------------------------------------------

// Limits of the wire format. A received message that exceeds one invalidates its connection.
inline constexpr size_t kXPCMaxMessageBytes = 128 * 1024;   // one record, header included
inline constexpr size_t kXPCMaxDescriptorsPerMessage = 16;  // descriptors and endpoints
inline constexpr size_t kXPCMaxNestingDepth = 8;            // dictionaries and arrays
inline constexpr size_t kXPCMaxKeyBytes = 1024;             // one dictionary key
// What a connection keeps queued for a peer that is not reading (or not reachable yet). A
// message beyond the byte or the descriptor cap is dropped and counted; a barrier beyond its
// cap cuts the peer off (XPCProtocolErrorPeerNotReading), since a barrier may not run before
// the messages ahead of it were handed over, and every reply and every one-way message of
// the support library adds one.
inline constexpr size_t kXPCOutgoingQueueCapBytes = 4 * 1024 * 1024;
inline constexpr size_t kXPCOutgoingQueueCapDescriptors = 64;  // duplicates held for queued messages
inline constexpr size_t kXPCOutgoingQueueCapBarriers = 4096;
// What a connection reads from its peer ahead of its handler: at any cap the I/O loop stops
// reading that socket, so that the kernel's buffer pushes back on the sender, and goes on
// once the handler has worked through half of it. A message may take a backlog past a cap by
// itself at most.
inline constexpr size_t kXPCIncomingBacklogCapMessages = 1024;
inline constexpr size_t kXPCIncomingBacklogCapBytes = 4 * 1024 * 1024;  // frame bytes
inline constexpr size_t kXPCIncomingBacklogCapDescriptors = 64;
// New peers a listener accepts ahead of its handler; at the cap it stops accepting and the
// kernel's listen queue holds the rest.
inline constexpr size_t kXPCListenerBacklogCapPeers = 64;

// Why a connection became invalid through its peer's fault; XPCProtocolErrorNone otherwise.
enum XPCProtocolError : uint32_t {
  XPCProtocolErrorNone = 0,
  XPCProtocolErrorTruncatedFrame,       // shorter than its header or its declared body
  XPCProtocolErrorOversizeFrame,        // more than kXPCMaxMessageBytes
  XPCProtocolErrorBadMagic,             // not a frame of this transport
  XPCProtocolErrorMalformedBody,        // lengths, types or strings that do not parse
  XPCProtocolErrorNestingTooDeep,       // more than kXPCMaxNestingDepth
  XPCProtocolErrorKeyTooLong,           // more than kXPCMaxKeyBytes
  XPCProtocolErrorDuplicateKey,         // one key twice in a dictionary
  XPCProtocolErrorTooManyDescriptors,   // more than kXPCMaxDescriptorsPerMessage
  XPCProtocolErrorDescriptorMismatch,   // descriptors that the body does not account for
  XPCProtocolErrorUnexpectedAncillary,  // control data that is not descriptors, or was cut
  XPCProtocolErrorPeerNotReading,       // more than kXPCOutgoingQueueCapBarriers barriers waiting
};
XPC_EXPORT const char* xpc_protocol_error_name(XPCProtocolError error);
XPC_EXPORT XPCProtocolError xpc_connection_get_protocol_error(xpc_connection_t connection);

// The peer's pidfd where the kernel gives one (SO_PEERPIDFD), else -1. Owned by the
// connection; valid until it is released.
XPC_EXPORT int xpc_connection_get_pidfd(xpc_connection_t connection);
// True when peers' pidfds come from the socket (SO_PEERPIDFD, Linux 6.5); false when this
// kernel lacks it and they are opened by pid (pidfd_open) with a start-time check instead.
XPC_EXPORT bool xpc_peer_pidfd_from_socket(void);
// A test seam: false makes the transport take the pidfd-by-pid way on any kernel, so that
// both ways can be tried on one machine. Set before the first connection is accepted.
XPC_EXPORT void xpc_testing_use_socket_pidfd(bool use);
// The supplementary groups of a peer as it connected (SO_PEERGROUPS), at most `capacity` of
// them and at most kXPCMaxPeerGroups; returns how many were copied. A peer with more groups
// than that is recorded with none, so that a check by group fails closed.
inline constexpr size_t kXPCMaxPeerGroups = 64;
XPC_EXPORT size_t xpc_connection_get_peer_groups(xpc_connection_t connection, gid_t* groups, size_t capacity);
// Messages dropped because the outgoing queue was full, and bytes queued now (read without
// waiting for the connection's lock, so a real-time sender may ask).
XPC_EXPORT uint64_t xpc_connection_get_dropped_count(xpc_connection_t connection);
XPC_EXPORT size_t xpc_connection_get_queued_bytes(xpc_connection_t connection);
// Sends a message of one entry, `key` with a data value of `length` bytes, as
// xpc_connection_send_message sends a dictionary holding it (the peer receives the same
// record), without building the dictionary: the record's header and framing come from a
// small buffer and the bytes straight from the caller's, gathered by one sendmsg(). They are
// copied, once, only when the record has to wait in the outgoing queue. The bytes are the
// caller's again when the call returns. A message that breaks a limit is dropped and counted.
XPC_EXPORT void xpc_connection_send_data_message(xpc_connection_t connection, const char* key, const void* bytes,
                                                 size_t length);
// Keeps room in the connection's outgoing queue for `bytes` of records in up to `records` of
// them, allocated and touched now, so that queueing behind a slow peer within it makes no
// heap call and touches no fresh page on the sender's thread. For a connection that a
// real-time thread sends on; call it from a thread that may wait. The byte room is replaced
// only while nothing is queued: false when it could not be.
XPC_EXPORT bool xpc_connection_reserve_outgoing(xpc_connection_t connection, size_t bytes, size_t records);

// Bounds what the kernel holds for the peer on this connection, on its socket now and on every
// one it opens later (SO_SNDBUF: the kernel counts each record with its own overhead, doubles
// the figure and keeps a minimum of its own). What does not fit waits in the outgoing queue,
// which the caller can see and bound; a real-time sender uses it so that the whole backlog of
// a stalled peer is in sight. At most kXPCMaxSendBufferBytes; grown, when a larger record is
// sent, to hold that record whole, since the kernel refuses a record its buffer cannot hold.
inline constexpr size_t kXPCMaxSendBufferBytes = 4 * 1024 * 1024;
XPC_EXPORT void xpc_connection_set_send_buffer(xpc_connection_t connection, size_t bytes);

// The folder that holds the sockets of named services: $PELKIN_XPC_SERVICE_DIR, or
// "/run/pelkines/xpc". A call before the first connection overrides both.
XPC_EXPORT void xpc_set_service_directory(const char* path);
XPC_EXPORT const char* xpc_get_service_directory(void);
