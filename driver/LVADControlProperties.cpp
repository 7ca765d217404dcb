// Properties of the four controls: volume (ID 9), mute (ID 10), data source (ID 11) and data
// destination (ID 12). Only the volume leaves the driver: each change of it is reported to the
// recorder link, under the state lock so that reports keep the order of the changes.
#include "driver/LVADDriverState.h"
#include "driver/LVADHostNotify.h"
#include "driver/LVADPluginXPCClient.h"
#include "driver/LVADPropertyRows.h"
#include "driver/LVADVolumeMapping.h"

#include <cmath>

namespace {

// Answers property queries for four control objects through row tables, where a row ties a
// selector to a constant or to a size function and a getter, plus a setter and its data size where
// the value can change. Getters copy the field out under the state lock and write the reply after
// releasing it. Setters validate first, then compare and store under that lock, return success
// without a notification when nothing changed, and announce a change once the lock is free. The
// volume is kept as a scalar, and decibels are converted on the way in and out. Both selectors
// share one set of functions that picks the field by object ID.
OSStatus EmptyList(const LVADPropertyQuery&, UInt32, UInt32* outSize, void*) {
  *outSize = 0;
  return kAudioHardwareNoError;
}

// Copies the volume out so that its callers convert and write the reply without holding the state
// lock.
Float32 StoredVolume() {
  LVADLockGuard lock(gLVADState.mtxState);
  return gLVADState.fVolume;
}

OSStatus ScalarGet(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  return LVADWriteValue(StoredVolume(), dataSize, outSize, outData);
}

// Decibels are worked out from the stored scalar on each query. A level set in decibels has
// therefore been through both conversions when it is read back, and may differ by rounding.
OSStatus DecibelGet(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  return LVADWriteValue(LVADVolumeScalarToDB(StoredVolume()), dataSize, outSize, outData);
}

// Common end of both volume setters; the caller has already refused NaN and brought the value to
// the scalar scale. With 0.5 stored, setting 0.5 again returns at once with no report and no
// notification, while 0.25 is stored, reported to the recorder link as 0.25 and then announced.
OSStatus StoreVolume(Float32 scalar) {
  {
    LVADLockGuard lock(gLVADState.mtxState);
    // Comparing and storing under one lock keeps two setters from both judging their value against
    // the same old volume.
    if (scalar == gLVADState.fVolume) return kAudioHardwareNoError;
    gLVADState.fVolume = scalar;
    LVADSendVolumeChanged(static_cast<double>(scalar));
  }
  // Scalar and decibel values are two views of one field, so a change of either makes both stale
  // for listeners. The announcement waits until the lock is released because reading the volume
  // back takes mtxState again in StoredVolume.
  LVADAnnounce(kLVADObjectVolume, {kAudioLevelControlPropertyScalarValue, kAudioLevelControlPropertyDecibelValue});
  return kAudioHardwareNoError;
}

// A NaN has no place on the scale and would never compare equal to the stored value: refused.
OSStatus ScalarSet(const LVADPropertyQuery&, const void* data) {
  // The setter gets no data size, so it depends on the sizeof(Float32) given in its row. The value
  // here must stay the same type as the one that row names.
  const auto value = LVADReadValue<Float32>(data);
  if (std::isnan(value)) return kAudioHardwareIllegalOperationError;
  return StoreVolume(LVADClampScalar(value));
}

// Takes decibels but stores a scalar, so the unchanged-value test in StoreVolume is made after
// conversion: two decibel values that map to the same scalar count as no change.
OSStatus DecibelSet(const LVADPropertyQuery&, const void* data) {
  const auto value = LVADReadValue<Float32>(data);
  if (std::isnan(value)) return kAudioHardwareIllegalOperationError;
  return StoreVolume(LVADVolumeDBToScalar(value));
}

OSStatus DecibelRange(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  const AudioValueRange range{kLVADVolumeMinDB, kLVADVolumeMaxDB};
  return LVADWriteValue(range, dataSize, outSize, outData);
}

// The conversions work in place on the caller's buffer.
OSStatus ConvertScalarToDB(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  // outData carries the input as well as the result, so its size has to be checked before the
  // read, not just before the write.
  if (dataSize < sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
  return LVADWriteValue(LVADVolumeScalarToDB(LVADReadValue<Float32>(outData)), dataSize, outSize, outData);
}

OSStatus ConvertDBToScalar(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  if (dataSize < sizeof(Float32)) return kAudioHardwareBadPropertySizeError;
  return LVADWriteValue(LVADVolumeDBToScalar(LVADReadValue<Float32>(outData)), dataSize, outSize, outData);
}

OSStatus MuteGet(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  UInt32 muted = 0;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    muted = gLVADState.bMute ? 1 : 0;
  }
  return LVADWriteValue(muted, dataSize, outSize, outData);
}

// Any non-zero number mutes. It is reduced to a bool before the comparison, so setting 1 and then
// 5 is one change, and the value reads back as 1.
OSStatus MuteSet(const LVADPropertyQuery&, const void* data) {
  const bool muted = LVADReadValue<UInt32>(data) != 0;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    if (muted == gLVADState.bMute) return kAudioHardwareNoError;
    gLVADState.bMute = muted;
  }
  LVADAnnounce(kLVADObjectMute, {kAudioBooleanControlPropertyValue});
  return kAudioHardwareNoError;
}

// Returns a reference into the shared state, so the caller must hold mtxState for as long as it
// uses the reference. Every object other than the data source gets the destination's field; the
// rows that lead here belong to those two controls alone.
UInt32& SelectorItem(AudioObjectID object) {
  return object == kLVADObjectDataSource ? gLVADState.nDataSourceItem : gLVADState.nDataDestinationItem;
}

OSStatus CurrentItemGet(const LVADPropertyQuery& query, UInt32 dataSize, UInt32* outSize, void* outData) {
  UInt32 item = 0;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    item = SelectorItem(query.object);
  }
  return LVADWriteValue(item, dataSize, outSize, outData);
}

OSStatus CurrentItemSet(const LVADPropertyQuery& query, const void* data) {
  const auto item = LVADReadValue<UInt32>(data);
  // Item IDs run from 0 to kLVADSelectorItemCount - 1. The type is unsigned, so a -1 passed by a
  // client arrives as a very large number and is refused by the same test.
  if (item >= kLVADSelectorItemCount) return kAudioHardwareIllegalOperationError;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    UInt32& current = SelectorItem(query.object);
    if (item == current) return kAudioHardwareNoError;
    current = item;
  }
  // Announced on the object that was queried, so a change of the data source does not notify
  // listeners of the data destination.
  LVADAnnounce(query.object, {kAudioSelectorControlPropertyCurrentItem});
  return kAudioHardwareNoError;
}

OSStatus AvailableItems(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  // Each item's ID equals its position, which is why one upper bound is enough to validate an ID
  // in CurrentItemSet and ItemName. The array must have at least kLVADSelectorItemCount entries,
  // since that count is what gets passed on with it.
  static constexpr UInt32 kItems[] = {0, 1, 2, 3};
  return LVADWriteList(kItems, kLVADSelectorItemCount, dataSize, outSize, outData);
}

// The name is made anew on each query and handed over with its creation reference.
OSStatus ItemName(const LVADPropertyQuery& query, UInt32 dataSize, UInt32* outSize, void* outData) {
  // The qualifier holds the ID of the item whose name is wanted. Room for the result is checked
  // here too, before the string exists, so a short buffer does not leave a created string without
  // an owner.
  if (query.qualifierSize != sizeof(UInt32) || query.qualifier == nullptr || dataSize < sizeof(CFStringRef)) {
    return kAudioHardwareBadPropertySizeError;
  }
  const auto item = LVADReadValue<UInt32>(query.qualifier);
  if (item >= kLVADSelectorItemCount) return kAudioHardwareIllegalOperationError;
  CFStringRef name =
      CFStringCreateWithFormat(nullptr, nullptr, CFSTR(kLVADSelectorItemNameFormat), static_cast<int>(item));
  return LVADWriteValue(name, dataSize, outSize, outData);
}

// The size in a row must match what its getter writes, and the last argument of a settable row
// must match what its setter reads. Both convert rows have a getter alone, because they calculate
// and store nothing.
const LVADPropertyRow kVolumeRows[] = {
    LVADConstRow(kAudioObjectPropertyBaseClass, kAudioLevelControlClassID),
    LVADConstRow(kAudioObjectPropertyClass, kAudioVolumeControlClassID),
    LVADConstRow(kAudioObjectPropertyOwner, kLVADObjectDevice),
    LVADFnRow(kAudioObjectPropertyOwnedObjects, LVADSizeIs<0>, EmptyList),
    LVADConstRow(kAudioControlPropertyScope, kAudioObjectPropertyScopeOutput),
    LVADConstRow(kAudioControlPropertyElement, kAudioObjectPropertyElementMain),
    LVADFnRow(kAudioLevelControlPropertyScalarValue, LVADSizeIs<sizeof(Float32)>, ScalarGet, nullptr, ScalarSet,
              sizeof(Float32)),
    LVADFnRow(kAudioLevelControlPropertyDecibelValue, LVADSizeIs<sizeof(Float32)>, DecibelGet, nullptr, DecibelSet,
              sizeof(Float32)),
    LVADFnRow(kAudioLevelControlPropertyDecibelRange, LVADSizeIs<sizeof(AudioValueRange)>, DecibelRange),
    LVADFnRow(kAudioLevelControlPropertyConvertScalarToDecibels, LVADSizeIs<sizeof(Float32)>, ConvertScalarToDB),
    LVADFnRow(kAudioLevelControlPropertyConvertDecibelsToScalar, LVADSizeIs<sizeof(Float32)>, ConvertDBToScalar),
};

const LVADPropertyRow kMuteRows[] = {
    LVADConstRow(kAudioObjectPropertyBaseClass, kAudioBooleanControlClassID),
    LVADConstRow(kAudioObjectPropertyClass, kAudioMuteControlClassID),
    LVADConstRow(kAudioObjectPropertyOwner, kLVADObjectDevice),
    LVADFnRow(kAudioObjectPropertyOwnedObjects, LVADSizeIs<0>, EmptyList),
    LVADConstRow(kAudioControlPropertyScope, kAudioObjectPropertyScopeOutput),
    LVADConstRow(kAudioControlPropertyElement, kAudioObjectPropertyElementMain),
    LVADFnRow(kAudioBooleanControlPropertyValue, LVADSizeIs<sizeof(UInt32)>, MuteGet, nullptr, MuteSet, sizeof(UInt32)),
};

// The two selectors differ only in their class and the scope they report.
#define LVAD_SELECTOR_ROWS(classID, scope)                                                                            \
  {                                                                                                                   \
    LVADConstRow(kAudioObjectPropertyBaseClass, kAudioSelectorControlClassID),                                        \
        LVADConstRow(kAudioObjectPropertyClass, classID), LVADConstRow(kAudioObjectPropertyOwner, kLVADObjectDevice), \
        LVADFnRow(kAudioObjectPropertyOwnedObjects, LVADSizeIs<0>, EmptyList),                                        \
        LVADConstRow(kAudioControlPropertyScope, scope),                                                              \
        LVADConstRow(kAudioControlPropertyElement, kAudioObjectPropertyElementMain),                                  \
        LVADFnRow(kAudioSelectorControlPropertyCurrentItem, LVADSizeIs<sizeof(UInt32)>, CurrentItemGet, nullptr,      \
                  CurrentItemSet, sizeof(UInt32)),                                                                    \
        LVADFnRow(kAudioSelectorControlPropertyAvailableItems, LVADSizeIs<kLVADSelectorItemCount * sizeof(UInt32)>,   \
                  AvailableItems),                                                                                    \
        LVADFnRow(kAudioSelectorControlPropertyItemName, LVADSizeIs<sizeof(CFStringRef)>, ItemName),                  \
  }

const LVADPropertyRow kDataSourceRows[] =
    LVAD_SELECTOR_ROWS(kAudioDataSourceControlClassID, kAudioObjectPropertyScopeOutput);
// This control reports the play-through scope, unlike the other three, which report output.
const LVADPropertyRow kDataDestinationRows[] =
    LVAD_SELECTOR_ROWS(kAudioDataDestinationControlClassID, kAudioObjectPropertyScopePlayThrough);
#undef LVAD_SELECTOR_ROWS

// Objects in one file are initialised from top to bottom, so the tables stay below the rows they
// are made from.
const LVADObjectTable kVolumeTable = LVADMakeTable(kVolumeRows);
const LVADObjectTable kMuteTable = LVADMakeTable(kMuteRows);
const LVADObjectTable kDataSourceTable = LVADMakeTable(kDataSourceRows);
const LVADObjectTable kDataDestinationTable = LVADMakeTable(kDataDestinationRows);

}  // namespace

const LVADObjectTable& LVADVolumeTable() { return kVolumeTable; }
const LVADObjectTable& LVADMuteTable() { return kMuteTable; }
const LVADObjectTable& LVADDataSourceTable() { return kDataSourceTable; }
const LVADObjectTable& LVADDataDestinationTable() { return kDataDestinationTable; }
