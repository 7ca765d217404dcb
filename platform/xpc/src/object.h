// The transport's object model: a reference-counted base and one class per value kind.
//
// Objects come from the transport's small-block pool. A value object is immutable after it
// is made (a dictionary or array only while its maker fills it). Immortal objects (the error
// objects and the shared null) ignore retain and release.
#pragma once

#include <xpc/xpc.h>

#include "pool.h"

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

struct xpc_type_s {
  const char* name;
};

struct xpc_object_s {
  static constexpr int32_t kImmortal = INT32_MAX / 2;

  constexpr explicit xpc_object_s(const xpc_type_s* kind, bool immortal = false)
      : type(kind), refs(immortal ? kImmortal : 1) {}
  xpc_object_s(const xpc_object_s&) = delete;
  xpc_object_s& operator=(const xpc_object_s&) = delete;
  virtual ~xpc_object_s() = default;

  static void* operator new(size_t size) { return pelkin::xpc::PoolAllocate(size); }
  static void operator delete(void* block, size_t size) { pelkin::xpc::PoolFree(block, size); }

  const xpc_type_s* const type;
  std::atomic<int32_t> refs;
};

namespace pelkin::xpc {

// A static object that is never destroyed. The error objects, the booleans and the null are
// handed to handlers that may still run while the process exits (other threads, exit-time
// clean-up of clients); a destructor run at exit would leave them pointing at an ended object.
template <typename T>
union Immortal {
  template <typename... Args>
  constexpr explicit Immortal(Args... args) : object(args...) {}
  constexpr ~Immortal() {}
  T object;
};

}  // namespace pelkin::xpc

namespace pelkin::xpc {

template <typename T>
T* As(xpc_object_t object, const xpc_type_s* kind) {
  return object != nullptr && object->type == kind ? static_cast<T*>(object) : nullptr;
}

// A byte buffer from the pool; the owner frees it.
class PoolBytes {
public:
  PoolBytes() = default;
  PoolBytes(const void* bytes, size_t length) { Assign(bytes, length); }
  PoolBytes(const PoolBytes&) = delete;
  PoolBytes& operator=(const PoolBytes&) = delete;
  PoolBytes(PoolBytes&& other) noexcept : pData(other.pData), nLength(other.nLength), nCapacity(other.nCapacity) {
    other.pData = nullptr;
    other.nLength = other.nCapacity = 0;
  }
  PoolBytes& operator=(PoolBytes&& other) noexcept {
    if (this != &other) {
      PoolFree(pData, nCapacity);
      pData = other.pData;
      nLength = other.nLength;
      nCapacity = other.nCapacity;
      other.pData = nullptr;
      other.nLength = other.nCapacity = 0;
    }
    return *this;
  }
  ~PoolBytes() { PoolFree(pData, nCapacity); }

  void Assign(const void* bytes, size_t length) {
    PoolFree(pData, nCapacity);
    nCapacity = length + 1;
    pData = static_cast<char*>(PoolAllocate(nCapacity));
    if (length > 0 && bytes != nullptr) std::memcpy(pData, bytes, length);  // null: filled by the caller
    pData[length] = '\0';                                                   // strings and keys read it as a C string
    nLength = length;
  }
  const char* data() const { return pData; }
  char* data() { return pData; }
  size_t size() const { return nLength; }
  std::string_view view() const { return {pData, nLength}; }

private:
  char* pData = nullptr;
  size_t nLength = 0;
  size_t nCapacity = 0;
};

struct XPCBool final : xpc_object_s {
  constexpr explicit XPCBool(bool v) : xpc_object_s(XPC_TYPE_BOOL, true), value(v) {}
  const bool value;
};

template <typename V, const xpc_type_s* Kind>
struct XPCScalar final : xpc_object_s {
  explicit XPCScalar(V v) : xpc_object_s(Kind), value(v) {}
  const V value;
};
using XPCInt64 = XPCScalar<int64_t, &_xpc_type_int64>;
using XPCUInt64 = XPCScalar<uint64_t, &_xpc_type_uint64>;
using XPCDouble = XPCScalar<double, &_xpc_type_double>;
using XPCDate = XPCScalar<int64_t, &_xpc_type_date>;

struct XPCData final : xpc_object_s {
  XPCData(const void* source, size_t length) : xpc_object_s(XPC_TYPE_DATA), bytes(source, length) {}
  PoolBytes bytes;
};

struct XPCString final : xpc_object_s {
  XPCString(const char* source, size_t length) : xpc_object_s(XPC_TYPE_STRING), text(source, length) {}
  PoolBytes text;
};

struct XPCUUID final : xpc_object_s {
  explicit XPCUUID(const unsigned char* uuid) : xpc_object_s(XPC_TYPE_UUID) { std::memcpy(bytes, uuid, 16); }
  uint8_t bytes[16];
};

// Owns one open descriptor (close-on-exec).
struct XPCFd final : xpc_object_s {
  explicit XPCFd(int owned) : xpc_object_s(XPC_TYPE_FD), fd(owned) {}
  ~XPCFd() override;
  const int fd;
};

// Owns one descriptor of an anonymous listener's rendezvous socket.
struct XPCEndpoint final : xpc_object_s {
  explicit XPCEndpoint(int owned) : xpc_object_s(XPC_TYPE_ENDPOINT), fd(owned) {}
  ~XPCEndpoint() override;
  const int fd;
};

struct XPCArray final : xpc_object_s {
  XPCArray() : xpc_object_s(XPC_TYPE_ARRAY) {}
  ~XPCArray() override;
  void Append(xpc_object_t retained);
  xpc_object_t* items = nullptr;
  size_t count = 0;
  size_t capacity = 0;
};

struct XPCDictionary final : xpc_object_s {
  struct Entry {
    PoolBytes key;
    xpc_object_t value = nullptr;  // retained
  };
  static constexpr size_t kInlineEntries = 4;

  XPCDictionary() : xpc_object_s(XPC_TYPE_DICTIONARY) {}
  ~XPCDictionary() override;

  Entry* Find(std::string_view key);
  const Entry* Find(std::string_view key) const { return const_cast<XPCDictionary*>(this)->Find(key); }
  // Takes over the caller's reference to the value; a null value removes the key.
  void Set(std::string_view key, xpc_object_t retained);
  Entry& At(size_t index) { return index < kInlineEntries ? inline_entries[index] : overflow[index - kInlineEntries]; }
  const Entry& At(size_t index) const { return const_cast<XPCDictionary*>(this)->At(index); }

  size_t count = 0;
  Entry inline_entries[kInlineEntries];
  Entry* overflow = nullptr;
  size_t overflow_capacity = 0;

  // Set on received messages and on replies made for them.
  xpc_connection_t remote = nullptr;  // the connection it came through; retained
  uint64_t message_id = 0;            // received: the sender's id; reply: the id it answers
  bool wants_reply = false;           // received with a reply handler waiting
  bool is_reply = false;              // made by xpc_dictionary_create_reply
};

// The error objects: a kind and a description.
struct XPCErrorInfo {
  const char* description;
};
const char* ErrorDescription(xpc_object_t error);

}  // namespace pelkin::xpc
