// Properties of the box object (ID 2): its identity, its name, the identify request and the
// acquired flag, which decides whether the device is published.
#include "driver/LVADDriverState.h"
#include "driver/LVADHostNotify.h"
#include "driver/LVADPropertyRows.h"

namespace {

constexpr UInt64 kIdentifyNoticeDelay = 2000000000ull;  // 2 s

// Hands the caller its own reference: the pointer is copied and retained under mtxState, the same
// lock under which NameSet releases the old string, so the string cannot be freed between the copy
// and the retain.
OSStatus NameGet(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  // Checked before the retain, because a failure after it would leave a reference that nobody
  // releases.
  if (dataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
  CFStringRef name = nullptr;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    name = gLVADState.sBoxName;
    // The caller releases what it receives; a null name (set so by a client) has no reference.
    if (name != nullptr) CFRetain(name);
  }
  return LVADWriteValue(name, dataSize, outSize, outData);
}

// The name is kept in the driver's storage so that it survives restarts of the audio server.
// A null name is stored as the default name, which is what a null name becomes at the next
// Initialize anyway; the storage is only ever written, never deleted from.
OSStatus NameSet(const LVADPropertyQuery&, const void* data) {
  // The reference read here still belongs to the caller, so keeping it past this call takes a
  // retain.
  CFStringRef name = LVADReadValue<CFStringRef>(data);
  {
    LVADLockGuard lock(gLVADState.mtxState);
    // Retain comes before release: if a client sets the very string object already stored,
    // releasing first could drop its last reference.
    if (name != nullptr) CFRetain(name);
    if (gLVADState.sBoxName != nullptr) CFRelease(gLVADState.sBoxName);
    gLVADState.sBoxName = name;
    // Written while the lock is held, so that with two concurrent setters the stored name and the
    // one in memory come from the same call.
    LVADWriteToStorage(CFSTR(kLVADStorageKeyBoxName), name != nullptr ? name : CFSTR(kLVADBoxDefaultName));
  }
  LVADAnnounce(kLVADObjectBox, {kAudioObjectPropertyName});
  return kAudioHardwareNoError;
}

// The written value is ignored and no state is kept, which is why the getter in the table below
// answers 0 at all times; the only effect is the delayed notice.
OSStatus IdentifySet(const LVADPropertyQuery&, const void*) {
  LVADAnnounceLater(kLVADObjectBox, kAudioObjectPropertyIdentify, kIdentifyNoticeDelay);
  return kAudioHardwareNoError;
}

OSStatus EmptyList(const LVADPropertyQuery&, UInt32, UInt32* outSize, void*) {
  *outSize = 0;
  return kAudioHardwareNoError;
}

OSStatus AcquiredGet(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  UInt32 acquired = 0;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    acquired = gLVADState.bBoxAcquired ? 1 : 0;
  }
  return LVADWriteValue(acquired, dataSize, outSize, outData);
}

// Any nonzero value counts as acquired, so writing 5 reads back as 1 from AcquiredGet.
OSStatus AcquiredSet(const LVADPropertyQuery&, const void* data) {
  const bool acquired = LVADReadValue<UInt32>(data) != 0;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    // Setting the current value again succeeds without a storage write or a notice.
    if (acquired == gLVADState.bBoxAcquired) return kAudioHardwareNoError;
    gLVADState.bBoxAcquired = acquired;
    LVADWriteToStorage(CFSTR(kLVADStorageKeyBoxAcquired), acquired ? kCFBooleanTrue : kCFBooleanFalse);
    LVADAnnounceLater(kLVADObjectPlugIn, kAudioPlugInPropertyDeviceList);
  }
  // The box's device list is derived from the flag, so both properties change together.
  LVADAnnounce(kLVADObjectBox, {kAudioBoxPropertyAcquired, kAudioBoxPropertyDeviceList});
  return kAudioHardwareNoError;
}

// Gives 4 bytes when acquired and 0 otherwise. The lock is not held between this call and
// DeviceList, so the flag may flip in between; DeviceList therefore tests it again and reports its
// own size.
OSStatus DeviceListSize(const LVADPropertyQuery&, UInt32* outSize) {
  LVADLockGuard lock(gLVADState.mtxState);
  *outSize = gLVADState.bBoxAcquired ? sizeof(AudioObjectID) : 0;
  return kAudioHardwareNoError;
}

OSStatus DeviceList(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  LVADLockGuard lock(gLVADState.mtxState);
  // A box that is not acquired has an empty list, which is a success and leaves the buffer
  // untouched.
  if (!gLVADState.bBoxAcquired) {
    *outSize = 0;
    return kAudioHardwareNoError;
  }
  return LVADWriteValue<AudioObjectID>(kLVADObjectDevice, dataSize, outSize, outData);
}

// Setters receive a data pointer without a length, so each row that has one also states the size
// of its value.
const LVADPropertyRow kRows[] = {
    LVADConstRow(kAudioObjectPropertyBaseClass, kAudioObjectClassID),
    LVADConstRow(kAudioObjectPropertyClass, kAudioBoxClassID),
    LVADConstRow(kAudioObjectPropertyOwner, kLVADObjectPlugIn),
    LVADFnRow(kAudioObjectPropertyName, LVADSizeIs<sizeof(CFStringRef)>, NameGet, nullptr, NameSet,
              sizeof(CFStringRef)),
    LVADStringRow(kAudioObjectPropertyModelName, [] { return CFSTR(kLVADBoxModelName); }),
    LVADStringRow(kAudioObjectPropertyManufacturer, [] { return CFSTR(kLVADBoxManufacturer); }),
    LVADStringRow(kAudioObjectPropertySerialNumber, [] { return CFSTR(kLVADBoxSerialNumber); }),
    LVADStringRow(kAudioObjectPropertyFirmwareVersion, [] { return CFSTR(kLVADBoxFirmwareVersion); }),
    LVADFnRow(
        kAudioObjectPropertyIdentify, LVADSizeIs<sizeof(UInt32)>,
        [](const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
          return LVADWriteValue<UInt32>(0, dataSize, outSize, outData);
        },
        nullptr, IdentifySet, sizeof(UInt32)),
    LVADFnRow(kAudioObjectPropertyOwnedObjects, LVADSizeIs<0>, EmptyList),
    LVADStringRow(kAudioBoxPropertyBoxUID, [] { return CFSTR(kLVADDeviceUID); }),
    LVADConstRow(kAudioBoxPropertyTransportType, kAudioDeviceTransportTypeVirtual),
    LVADConstRow(kAudioBoxPropertyHasAudio, 1),
    LVADConstRow(kAudioBoxPropertyHasVideo, 0),
    LVADConstRow(kAudioBoxPropertyHasMIDI, 0),
    LVADConstRow(kAudioBoxPropertyIsProtected, 0),
    LVADFnRow(kAudioBoxPropertyAcquired, LVADSizeIs<sizeof(UInt32)>, AcquiredGet, nullptr, AcquiredSet, sizeof(UInt32)),
    LVADConstRow(kAudioBoxPropertyAcquisitionFailed, 0),
    LVADFnRow(kAudioBoxPropertyDeviceList, DeviceListSize, DeviceList),
};
// Must stay below kRows, since objects at namespace scope in one file are initialized in order of
// definition.
const LVADObjectTable kTable = LVADMakeTable(kRows);

}  // namespace

// The table has static lifetime, so the reference stays valid after the call and the caller owns
// nothing.
const LVADObjectTable& LVADBoxTable() { return kTable; }
