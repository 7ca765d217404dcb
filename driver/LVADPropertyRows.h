// The property tables: one row per selector an object answers, and the helpers rows share.
//
// A row is either a constant (a UInt32 or a constant string, sized 4 or 8) or has functions of
// its own for the size, the value and, when settable, the effect of setting. The five property
// operations (LVADPropertyOperations.cpp) apply the checks common to every row before a row's
// function runs, so a row function sees a valid object, a non-null address and out-pointers.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <cstddef>
#include <cstring>

struct LVADPropertyQuery {
  AudioObjectID object;
  const AudioObjectPropertyAddress& address;
  UInt32 qualifierSize;
  const void* qualifier;
};

using LVADHasFn = bool (*)(const AudioObjectPropertyAddress& address);
using LVADSizeFn = OSStatus (*)(const LVADPropertyQuery& query, UInt32* outSize);
using LVADGetFn = OSStatus (*)(const LVADPropertyQuery& query, UInt32 dataSize, UInt32* outSize, void* outData);
// Called with data of exactly setSize bytes, never null.
using LVADSetFn = OSStatus (*)(const LVADPropertyQuery& query, const void* data);

struct LVADPropertyRow {
  AudioObjectPropertySelector selector;
  LVADHasFn has = nullptr;            // null: every scope and element
  UInt32 constant = 0;                // value of a constant UInt32 row
  CFStringRef (*string)() = nullptr;  // value of a constant string row
  LVADSizeFn size = nullptr;          // the rest: functions of the row
  LVADGetFn get = nullptr;
  LVADSetFn set = nullptr;  // settable when present
  UInt32 setSize = 0;       // the exact data size a set needs
};

struct LVADObjectTable {
  const LVADPropertyRow* rows;
  std::size_t count;

  const LVADPropertyRow* Find(AudioObjectPropertySelector selector) const {
    for (std::size_t i = 0; i < count; ++i) {
      if (rows[i].selector == selector) return &rows[i];
    }
    return nullptr;
  }
};

template <std::size_t N>
constexpr LVADObjectTable LVADMakeTable(const LVADPropertyRow (&rows)[N]) {
  return {rows, N};
}

// ---- Row builders ---------------------------------------------------------------------------

constexpr LVADPropertyRow LVADConstRow(AudioObjectPropertySelector selector, UInt32 value, LVADHasFn has = nullptr) {
  LVADPropertyRow row{selector};
  row.has = has;
  row.constant = value;
  return row;
}

constexpr LVADPropertyRow LVADStringRow(AudioObjectPropertySelector selector, CFStringRef (*value)(),
                                        LVADHasFn has = nullptr) {
  LVADPropertyRow row{selector};
  row.has = has;
  row.string = value;
  return row;
}

constexpr LVADPropertyRow LVADFnRow(AudioObjectPropertySelector selector, LVADSizeFn size, LVADGetFn get,
                                    LVADHasFn has = nullptr, LVADSetFn set = nullptr, UInt32 setSize = 0) {
  LVADPropertyRow row{selector};
  row.has = has;
  row.size = size;
  row.get = get;
  row.set = set;
  row.setSize = setSize;
  return row;
}

// ---- Value helpers --------------------------------------------------------------------------

// The size of a property whose size never changes.
template <UInt32 N>
OSStatus LVADSizeIs(const LVADPropertyQuery&, UInt32* outSize) {
  *outSize = N;
  return kAudioHardwareNoError;
}

// A fixed-size value: '!siz' when the buffer is smaller, else written whole.
template <typename T>
OSStatus LVADWriteValue(const T& value, UInt32 dataSize, UInt32* outSize, void* outData) {
  if (dataSize < sizeof(T)) return kAudioHardwareBadPropertySizeError;
  std::memcpy(outData, &value, sizeof(T));
  *outSize = sizeof(T);
  return kAudioHardwareNoError;
}

// A list: as many whole entries as the buffer holds, up to the list's length; never fails.
template <typename T>
OSStatus LVADWriteList(const T* entries, std::size_t count, UInt32 dataSize, UInt32* outSize, void* outData) {
  std::size_t fit = dataSize / sizeof(T);
  if (fit > count) fit = count;
  if (fit > 0) std::memcpy(outData, entries, fit * sizeof(T));
  *outSize = static_cast<UInt32>(fit * sizeof(T));
  return kAudioHardwareNoError;
}

template <typename T>
T LVADReadValue(const void* data) {
  T value;
  std::memcpy(&value, data, sizeof(T));
  return value;
}

// Scope and element conditions of the tables.
bool LVADScopeIsInputOrOutput(const AudioObjectPropertyAddress& address);
bool LVADScopeIsGlobalOrOutput(const AudioObjectPropertyAddress& address);

// The per-object tables.
const LVADObjectTable& LVADPlugInTable();
const LVADObjectTable& LVADBoxTable();
const LVADObjectTable& LVADDeviceTable();
const LVADObjectTable& LVADStreamTable();
const LVADObjectTable& LVADVolumeTable();
const LVADObjectTable& LVADMuteTable();
const LVADObjectTable& LVADDataSourceTable();
const LVADObjectTable& LVADDataDestinationTable();

// The table of the object with this ID, or null when the ID names no object.
const LVADObjectTable* LVADFindObjectTable(AudioObjectID object);
