// The typed values of the XPC layer: keys that a party registers for sending and receiving,
// the values it passes, and the conversion between value lists and transport dictionaries.
//
// A value is packed only if its name is registered for sending, with the registered kind;
// an incoming dictionary is read by walking the receiving keys, so only registered names are
// ever seen. Names match exactly; unknown names are dropped silently both ways.
//
// Received string, data and UUID values point into the received message, and object values
// are borrowed from it: both are valid only while the callback that delivers them runs. A
// received file descriptor is a fresh duplicate that the receiver must close.
#pragma once

#include "lib/core/LList.h"

#include <xpc/xpc.h>

#include <cstdint>
#include <vector>

enum LXPCDataType : uint32_t {
  LXPCDataTypeNone = 0,
  LXPCDataTypeBool = 1,
  LXPCDataTypeInt64 = 2,
  LXPCDataTypeUInt64 = 3,
  LXPCDataTypeDouble = 4,
  LXPCDataTypeDate = 5,
  LXPCDataTypeData = 6,
  LXPCDataTypeUUID = 7,
  LXPCDataTypeString = 8,
  LXPCDataTypeFileDescriptor = 9,
  LXPCDataTypeObject = 10,
};

inline constexpr unsigned kLXPCNameSize = 260;  // 259 characters and the terminator

struct LXPCDictionaryKey {
  char szName[kLXPCNameSize];
  LXPCDataType eType;
};

struct LXPCDictionaryKeyListable : LXPCDictionaryKey {
  LXPCDictionaryKeyListable* next = nullptr;
};

struct LXPCData {
  char szName[kLXPCNameSize] = {};
  LXPCDataType eType = LXPCDataTypeNone;
  uint64_t nValue = UINT64_MAX;  // boolean, integer, date, descriptor, or an address
  uint64_t nSize = 0;            // byte length of a data value
  double dValue = 0.0;
};

struct LXPCDataListable : LXPCData {
  LXPCDataListable* next = nullptr;
};

// Copies a name into a 260-byte field, cut to 259 characters.
void LXPCCopyName(char (&field)[kLXPCNameSize], const char* name);

LXPCDataListable* CreateXPCData(const LXPCDictionaryKey& key, uint64_t value, uint64_t size);
LXPCDataListable* CreateXPCDataDouble(const LXPCDictionaryKey& key, double value);

void SetXPCDictionary(xpc_object_t dictionary, const LList<LXPCDictionaryKeyListable>& keys,
                      const LList<LXPCDataListable>& values);
// Reads the value the dictionary holds for `key` (its name, kind and value) into `out`; false
// when it holds none of the key's kind.
bool ReadXPCValue(xpc_object_t dictionary, const LXPCDictionaryKey& key, LXPCData& out);
void GetXPCDictionary(xpc_object_t dictionary, const LList<LXPCDictionaryKeyListable>& keys,
                      LList<LXPCDataListable>& values);
// The same values in an array, in the same order, without an allocation once `values` has
// grown to their count (it is cleared first).
void GetXPCValues(xpc_object_t dictionary, const LList<LXPCDictionaryKeyListable>& keys, std::vector<LXPCData>& values);

// The packing of one value; the array and list forms of sending share it.
void LXPCPackValue(xpc_object_t dictionary, const LList<LXPCDictionaryKeyListable>& keys, const LXPCData& value);
