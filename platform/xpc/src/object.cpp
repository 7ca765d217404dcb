// Reference counting, value objects, dictionaries and arrays.
#include "object.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

using namespace pelkin::xpc;

// Implements the values that messages are built from, their reference counts, and the C functions
// that create and read them. Create functions hand the caller one reference, getters lend a
// pointer without adding one, and Append and Set take over the reference they are given, so the
// public setters retain a caller's value first. The typed dictionary setters create a value and
// pass it through SetOwned to Set; the typed getters look up the key and then read the value by
// type. A type is identified by the address of its descriptor below, and its name is only text for
// display. Counts are atomic, but arrays and dictionaries take no lock of their own.
const xpc_type_s _xpc_type_connection{"connection"};
const xpc_type_s _xpc_type_endpoint{"endpoint"};
const xpc_type_s _xpc_type_null{"null"};
const xpc_type_s _xpc_type_bool{"bool"};
const xpc_type_s _xpc_type_int64{"int64"};
const xpc_type_s _xpc_type_uint64{"uint64"};
const xpc_type_s _xpc_type_double{"double"};
const xpc_type_s _xpc_type_date{"date"};
const xpc_type_s _xpc_type_data{"data"};
const xpc_type_s _xpc_type_string{"string"};
const xpc_type_s _xpc_type_uuid{"uuid"};
const xpc_type_s _xpc_type_fd{"fd"};
const xpc_type_s _xpc_type_array{"array"};
const xpc_type_s _xpc_type_dictionary{"dictionary"};
const xpc_type_s _xpc_type_error{"error"};

namespace {

// constinit makes these ready before any dynamic initializer runs, so code in other files may use
// them during static initialization.
constinit Immortal<xpc_object_s> gErrorInvalid{XPC_TYPE_ERROR, true};
constinit Immortal<xpc_object_s> gErrorInterrupted{XPC_TYPE_ERROR, true};
constinit Immortal<xpc_object_s> gErrorTerminationImminent{XPC_TYPE_ERROR, true};
constinit Immortal<XPCBool> gTrue{true};
constinit Immortal<XPCBool> gFalse{false};
constinit Immortal<xpc_object_s> gNull{XPC_TYPE_NULL, true};

}  // namespace

// Errors are recognised by address, so these pointers must go on naming the single shared objects
// above.
xpc_object_s* const _xpc_error_connection_invalid = &gErrorInvalid.object;
xpc_object_s* const _xpc_error_connection_interrupted = &gErrorInterrupted.object;
xpc_object_s* const _xpc_error_termination_imminent = &gErrorTerminationImminent.object;

namespace pelkin::xpc {

// Compares identity, not content: an object that is none of the three shared errors gives null.
const char* ErrorDescription(xpc_object_t error) {
  if (error == XPC_ERROR_CONNECTION_INVALID) return "Connection invalid";
  if (error == XPC_ERROR_CONNECTION_INTERRUPTED) return "Connection interrupted";
  if (error == XPC_ERROR_TERMINATION_IMMINENT) return "Termination imminent";
  return nullptr;
}

// The object owns its descriptor. xpc_fd_create stores a duplicate, so this close never touches
// the descriptor its caller passed in.
XPCFd::~XPCFd() { ::close(fd); }
XPCEndpoint::~XPCEndpoint() { ::close(fd); }

XPCArray::~XPCArray() {
  for (size_t i = 0; i < count; ++i) xpc_release(items[i]);
  // The pool is told the size of the block, so this must be the capacity that was allocated and
  // not the count in use.
  PoolFree(items, capacity * sizeof(xpc_object_t));
}

// Takes over the caller's reference. Capacity goes 4, 8, 16 and so on: the fifth append finds
// count and capacity both 4, allocates room for 8 and moves the four pointers across. Moving them
// changes no reference count, since the old block is freed without releasing its items.
void XPCArray::Append(xpc_object_t retained) {
  if (count == capacity) {
    size_t grown = capacity == 0 ? 4 : capacity * 2;
    auto* larger = static_cast<xpc_object_t*>(PoolAllocate(grown * sizeof(xpc_object_t)));
    if (count > 0) std::memcpy(larger, items, count * sizeof(xpc_object_t));
    PoolFree(items, capacity * sizeof(xpc_object_t));
    items = larger;
    capacity = grown;
  }
  items[count++] = retained;
}

// Values are released only up to count, but every overflow slot is destroyed, because Set
// constructs the whole block when it allocates it, used or not.
XPCDictionary::~XPCDictionary() {
  for (size_t i = 0; i < count; ++i) xpc_release(At(i).value);
  for (size_t i = 0; i < overflow_capacity; ++i) overflow[i].~Entry();
  PoolFree(overflow, overflow_capacity * sizeof(Entry));
  if (remote != nullptr) xpc_release(remote);
}

// A linear search over the dense entries 0 to count - 1. The pointer it returns is good only until
// the next Set, which may move entries.
XPCDictionary::Entry* XPCDictionary::Find(std::string_view key) {
  for (size_t i = 0; i < count; ++i) {
    if (At(i).key.view() == key) return &At(i);
  }
  return nullptr;
}

// Takes over the reference in `retained`; null means remove the key. An existing key is handled
// before any growth, so replacing or removing never allocates entries. Removal does not keep the
// order: with a, b, c stored, removing a moves c into its slot and leaves c, b.
void XPCDictionary::Set(std::string_view key, xpc_object_t retained) {
  if (Entry* existing = Find(key)) {
    xpc_object_t old = existing->value;
    if (retained != nullptr) {
      existing->value = retained;
    } else {
      // Keep the entries dense: the last one takes the removed one's place.
      Entry& last = At(count - 1);
      // When the removed entry is itself the last, there is nothing to move and the key must not
      // be assigned from its own storage.
      if (&last != existing) {
        existing->key.Assign(last.key.data(), last.key.size());
        existing->value = last.value;
      }
      // The value now belongs to the slot it moved to, or is held in `old`. The key text stays
      // behind, hidden by count, until the slot is used again.
      last.value = nullptr;
      --count;
    }
    // Released last, when the entries are consistent again, since this may destroy the old value
    // and everything it holds. Setting the same object again also balances: the new reference
    // stays and the earlier one goes.
    xpc_release(old);
    return;
  }
  // Removing a key that is not there does nothing.
  if (retained == nullptr) return;
  // Entries beyond the inline ones live in an overflow block of 8, then 16, then 32 slots. Growth
  // happens only when both are full, so every old overflow slot is in use and is moved; the inline
  // entries stay where they are.
  if (count >= kInlineEntries + overflow_capacity) {
    size_t grown = overflow_capacity == 0 ? 8 : overflow_capacity * 2;
    auto* larger = static_cast<Entry*>(PoolAllocate(grown * sizeof(Entry)));
    // Pool memory is raw, so each slot is constructed now. Later code can then assign a key to any
    // slot, and the destructor can destroy them all.
    for (size_t i = 0; i < grown; ++i) new (&larger[i]) Entry();
    for (size_t i = 0; i < overflow_capacity; ++i) {
      // Keys are assigned one by one and the old entry is then destroyed, rather than copying the
      // bytes as Append does for plain pointers. The value's reference moves with it, uncounted.
      larger[i].key.Assign(overflow[i].key.data(), overflow[i].key.size());
      larger[i].value = overflow[i].value;
      overflow[i].~Entry();
    }
    PoolFree(overflow, overflow_capacity * sizeof(Entry));
    overflow = larger;
    overflow_capacity = grown;
  }
  Entry& entry = At(count++);
  entry.key.Assign(key.data(), key.size());
  entry.value = retained;
}

}  // namespace pelkin::xpc

// ---- Reference counting ------------------------------------------------------------------

xpc_object_t xpc_retain(xpc_object_t object) {
  // Objects at or above kImmortal are left alone, so shared constants are never written to.
  // Relaxed order is enough because the caller must already hold a reference, or otherwise know
  // that the object is alive.
  if (object != nullptr && object->refs.load(std::memory_order_relaxed) < xpc_object_s::kImmortal) {
    object->refs.fetch_add(1, std::memory_order_relaxed);
  }
  return object;
}

void xpc_release(xpc_object_t object) {
  if (object == nullptr || object->refs.load(std::memory_order_relaxed) >= xpc_object_s::kImmortal) return;
  // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
  // Acquire-release order makes the other threads' earlier use of the object visible before it is
  // deleted.
  if (object->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete object;
}

xpc_type_t xpc_get_type(xpc_object_t object) { return object != nullptr ? object->type : nullptr; }

const char* xpc_type_get_name(xpc_type_t type) { return type != nullptr ? type->name : nullptr; }

// ---- Values ------------------------------------------------------------------------------

xpc_object_t xpc_null_create(void) { return &gNull.object; }
// Hands out one of two shared objects, so no allocation is made.
xpc_object_t xpc_bool_create(bool value) { return value ? &gTrue.object : &gFalse.object; }
bool xpc_bool_get_value(xpc_object_t object) {
  auto* b = As<XPCBool>(object, XPC_TYPE_BOOL);
  return b != nullptr && b->value;
}

xpc_object_t xpc_int64_create(int64_t value) { return new XPCInt64(value); }
// A wrong type reads as 0, which looks the same as a stored 0; callers that must tell them apart
// check the type first. The other number getters and the bool getter work alike.
int64_t xpc_int64_get_value(xpc_object_t object) {
  auto* v = As<XPCInt64>(object, XPC_TYPE_INT64);
  return v != nullptr ? v->value : 0;
}
xpc_object_t xpc_uint64_create(uint64_t value) { return new XPCUInt64(value); }
uint64_t xpc_uint64_get_value(xpc_object_t object) {
  auto* v = As<XPCUInt64>(object, XPC_TYPE_UINT64);
  return v != nullptr ? v->value : 0;
}
xpc_object_t xpc_double_create(double value) { return new XPCDouble(value); }
double xpc_double_get_value(xpc_object_t object) {
  auto* v = As<XPCDouble>(object, XPC_TYPE_DOUBLE);
  return v != nullptr ? v->value : 0.0;
}
xpc_object_t xpc_date_create(int64_t interval) { return new XPCDate(interval); }
int64_t xpc_date_get_value(xpc_object_t object) {
  auto* v = As<XPCDate>(object, XPC_TYPE_DATE);
  return v != nullptr ? v->value : 0;
}

xpc_object_t xpc_data_create(const void* bytes, size_t length) {
  // Null bytes make an empty data object whatever length was given, not a null result.
  if (bytes == nullptr) length = 0;
  return new XPCData(bytes, length);
}
const void* xpc_data_get_bytes_ptr(xpc_object_t object) {
  auto* v = As<XPCData>(object, XPC_TYPE_DATA);
  return v != nullptr ? v->bytes.data() : nullptr;
}
size_t xpc_data_get_length(xpc_object_t object) {
  auto* v = As<XPCData>(object, XPC_TYPE_DATA);
  return v != nullptr ? v->bytes.size() : 0;
}

// Null gives null, which a dictionary setter then treats as removal of the key.
xpc_object_t xpc_string_create(const char* string) {
  if (string == nullptr) return nullptr;
  return new XPCString(string, std::strlen(string));
}
// The text belongs to the object, so the pointer must not outlive the caller's hold on it.
const char* xpc_string_get_string_ptr(xpc_object_t object) {
  auto* v = As<XPCString>(object, XPC_TYPE_STRING);
  return v != nullptr ? v->text.data() : nullptr;
}
size_t xpc_string_get_length(xpc_object_t object) {
  auto* v = As<XPCString>(object, XPC_TYPE_STRING);
  return v != nullptr ? v->text.size() : 0;
}

xpc_object_t xpc_uuid_create(const unsigned char* uuid) {
  if (uuid == nullptr) return nullptr;
  return new XPCUUID(uuid);
}
const uint8_t* xpc_uuid_get_bytes(xpc_object_t object) {
  auto* v = As<XPCUUID>(object, XPC_TYPE_UUID);
  return v != nullptr ? v->bytes : nullptr;
}

// Duplicates the descriptor with close-on-exec set, so the caller still owns and closes its own.
// Null when it cannot be duplicated, for example when it is not open or the process is at its
// limit.
xpc_object_t xpc_fd_create(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return nullptr;
  return new XPCFd(copy);
}
// Gives a new descriptor that the caller must close, or -1 for another type of object or a failed
// duplication.
int xpc_fd_dup(xpc_object_t object) {
  auto* v = As<XPCFd>(object, XPC_TYPE_FD);
  return v != nullptr ? ::fcntl(v->fd, F_DUPFD_CLOEXEC, 0) : -1;
}

// ---- Arrays ------------------------------------------------------------------------------

xpc_object_t xpc_array_create(const xpc_object_t* objects, size_t count) {
  auto* array = new XPCArray();
  for (size_t i = 0; objects != nullptr && i < count; ++i) {
    if (objects[i] != nullptr) array->Append(xpc_retain(objects[i]));
  }
  return array;
}
void xpc_array_append_value(xpc_object_t array, xpc_object_t value) {
  auto* a = As<XPCArray>(array, XPC_TYPE_ARRAY);
  if (a != nullptr && value != nullptr) a->Append(xpc_retain(value));
}
size_t xpc_array_get_count(xpc_object_t array) {
  auto* a = As<XPCArray>(array, XPC_TYPE_ARRAY);
  return a != nullptr ? a->count : 0;
}
// The item is lent, not retained: a caller that keeps it beyond the array's life must retain it.
// An index out of range gives null.
xpc_object_t xpc_array_get_value(xpc_object_t array, size_t index) {
  auto* a = As<XPCArray>(array, XPC_TYPE_ARRAY);
  return a != nullptr && index < a->count ? a->items[index] : nullptr;
}

// ---- Dictionaries ------------------------------------------------------------------------

namespace {

XPCDictionary* Dict(xpc_object_t object) { return As<XPCDictionary>(object, XPC_TYPE_DICTIONARY); }

// Uses up the reference to `made` on every path, so that setters can pass a fresh object straight
// in. A null `made` reaches Set as a removal, so setting a null string or a descriptor that cannot
// be duplicated drops whatever the key held.
void SetOwned(xpc_object_t dictionary, const char* key, xpc_object_t made) {
  XPCDictionary* d = Dict(dictionary);
  if (d == nullptr || key == nullptr) {
    xpc_release(made);
    return;
  }
  d->Set(key, made);
}

template <typename T>
T* Get(xpc_object_t dictionary, const char* key, const xpc_type_s* kind) {
  return As<T>(xpc_dictionary_get_value(dictionary, key), kind);
}

}  // namespace

// Pairs with a null key or value are skipped and a repeated key keeps its last value, so the
// result may hold fewer than `count` entries.
xpc_object_t xpc_dictionary_create(const char* const* keys, const xpc_object_t* values, size_t count) {
  auto* d = new XPCDictionary();
  for (size_t i = 0; keys != nullptr && values != nullptr && i < count; ++i) {
    if (keys[i] != nullptr && values[i] != nullptr) d->Set(keys[i], xpc_retain(values[i]));
  }
  return d;
}

// Only a received message that asks for a reply and still knows its remote can be answered;
// otherwise null. The reply starts empty and carries the request's message_id, which ties the two
// together. It holds its own reference to the remote, so it does not depend on the request staying
// alive.
xpc_object_t xpc_dictionary_create_reply(xpc_object_t original) {
  XPCDictionary* received = Dict(original);
  if (received == nullptr || !received->wants_reply || received->remote == nullptr) return nullptr;
  auto* reply = new XPCDictionary();
  reply->is_reply = true;
  reply->message_id = received->message_id;
  reply->remote = xpc_retain(received->remote);
  return reply;
}

size_t xpc_dictionary_get_count(xpc_object_t dictionary) {
  XPCDictionary* d = Dict(dictionary);
  return d != nullptr ? d->count : 0;
}

// Stops at the first false from the applier and returns false, as it does for something that is
// not a dictionary; an empty dictionary gives true. Keys and values are lent for the call, and the
// applier must not add or remove keys, since Set may move entries during the walk.
bool xpc_dictionary_apply(xpc_object_t dictionary, const xpc_dictionary_applier_t& applier) {
  XPCDictionary* d = Dict(dictionary);
  if (d == nullptr) return false;
  for (size_t i = 0; i < d->count; ++i) {
    if (!applier(d->At(i).key.data(), d->At(i).value)) return false;
  }
  return true;
}

// The dictionary takes a reference of its own and the caller keeps its own. A null value removes
// the key.
void xpc_dictionary_set_value(xpc_object_t dictionary, const char* key, xpc_object_t value) {
  SetOwned(dictionary, key, xpc_retain(value));
}

// The value is lent and stays valid only while the dictionary, or someone else, holds it;
// replacing the key releases it.
xpc_object_t xpc_dictionary_get_value(xpc_object_t dictionary, const char* key) {
  XPCDictionary* d = Dict(dictionary);
  if (d == nullptr || key == nullptr) return nullptr;
  XPCDictionary::Entry* entry = d->Find(key);
  return entry != nullptr ? entry->value : nullptr;
}

void xpc_dictionary_set_bool(xpc_object_t d, const char* key, bool value) { SetOwned(d, key, xpc_bool_create(value)); }
bool xpc_dictionary_get_bool(xpc_object_t d, const char* key) {
  return xpc_bool_get_value(xpc_dictionary_get_value(d, key));
}
void xpc_dictionary_set_int64(xpc_object_t d, const char* key, int64_t value) {
  SetOwned(d, key, xpc_int64_create(value));
}
int64_t xpc_dictionary_get_int64(xpc_object_t d, const char* key) {
  return xpc_int64_get_value(xpc_dictionary_get_value(d, key));
}
void xpc_dictionary_set_uint64(xpc_object_t d, const char* key, uint64_t value) {
  SetOwned(d, key, xpc_uint64_create(value));
}
uint64_t xpc_dictionary_get_uint64(xpc_object_t d, const char* key) {
  return xpc_uint64_get_value(xpc_dictionary_get_value(d, key));
}
void xpc_dictionary_set_double(xpc_object_t d, const char* key, double value) {
  SetOwned(d, key, xpc_double_create(value));
}
double xpc_dictionary_get_double(xpc_object_t d, const char* key) {
  return xpc_double_get_value(xpc_dictionary_get_value(d, key));
}
void xpc_dictionary_set_date(xpc_object_t d, const char* key, int64_t value) {
  SetOwned(d, key, xpc_date_create(value));
}
int64_t xpc_dictionary_get_date(xpc_object_t d, const char* key) {
  return xpc_date_get_value(xpc_dictionary_get_value(d, key));
}

void xpc_dictionary_set_data(xpc_object_t d, const char* key, const void* bytes, size_t length) {
  SetOwned(d, key, xpc_data_create(bytes, length));
}
const void* xpc_dictionary_get_data(xpc_object_t d, const char* key, size_t* length) {
  auto* v = Get<XPCData>(d, key, XPC_TYPE_DATA);
  // The length is written on a miss too, as 0, so the caller never reads a stale one.
  if (length != nullptr) *length = v != nullptr ? v->bytes.size() : 0;
  return v != nullptr ? v->bytes.data() : nullptr;
}

void xpc_dictionary_set_uuid(xpc_object_t d, const char* key, const unsigned char* uuid) {
  SetOwned(d, key, xpc_uuid_create(uuid));
}
const uint8_t* xpc_dictionary_get_uuid(xpc_object_t d, const char* key) {
  auto* v = Get<XPCUUID>(d, key, XPC_TYPE_UUID);
  return v != nullptr ? v->bytes : nullptr;
}

void xpc_dictionary_set_string(xpc_object_t d, const char* key, const char* string) {
  SetOwned(d, key, xpc_string_create(string));
}
const char* xpc_dictionary_get_string(xpc_object_t d, const char* key) {
  // Error objects are not dictionaries, so the lookup below would find nothing in them. They
  // answer this one key, with the fixed text for the shared error.
  if (xpc_get_type(d) == XPC_TYPE_ERROR) {
    return key != nullptr && std::strcmp(key, XPC_ERROR_KEY_DESCRIPTION) == 0 ? ErrorDescription(d) : nullptr;
  }
  auto* v = Get<XPCString>(d, key, XPC_TYPE_STRING);
  return v != nullptr ? v->text.data() : nullptr;
}

void xpc_dictionary_set_fd(xpc_object_t d, const char* key, int fd) { SetOwned(d, key, xpc_fd_create(fd)); }
// The caller owns the result; a missing key or a value of another type gives -1.
int xpc_dictionary_dup_fd(xpc_object_t d, const char* key) { return xpc_fd_dup(xpc_dictionary_get_value(d, key)); }
