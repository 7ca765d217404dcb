// Properties of the plug-in object (ID 1): the object tree's root, its box and device lists,
// the UID translations and the custom property.
#include "driver/LVADDriverState.h"
#include "driver/LVADPropertyRows.h"

namespace {

// Takes the state lock for the read alone. The mutex is not recursive, so no caller may already
// hold it.
bool BoxAcquired() {
  LVADLockGuard lock(gLVADState.mtxState);
  return gLVADState.bBoxAcquired;
}

// With the box acquired the size is that of two IDs, 8 bytes; otherwise of one, 4 bytes. The flag
// is read again when the data is fetched, so the two answers can differ if it changes in between.
OSStatus OwnedObjectsSize(const LVADPropertyQuery&, UInt32* outSize) {
  *outSize = (BoxAcquired() ? 2 : 1) * sizeof(AudioObjectID);
  return kAudioHardwareNoError;
}

OSStatus OwnedObjects(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  // The box must stay first: with the box not acquired the count is 1, which leaves out the device
  // and keeps the box.
  static constexpr AudioObjectID kOwned[] = {kLVADObjectBox, kLVADObjectDevice};
  return LVADWriteList(kOwned, BoxAcquired() ? 2 : 1, dataSize, outSize, outData);
}

// The box is listed whether or not it is acquired, unlike the device, so its size row is a
// constant.
OSStatus BoxList(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  static constexpr AudioObjectID kBoxes[] = {kLVADObjectBox};
  return LVADWriteList(kBoxes, 1, dataSize, outSize, outData);
}

// Follows the same flag as DeviceList: 4 bytes with the box acquired, and 0, an empty list,
// without it.
OSStatus DeviceListSize(const LVADPropertyQuery&, UInt32* outSize) {
  *outSize = BoxAcquired() ? sizeof(AudioObjectID) : 0;
  return kAudioHardwareNoError;
}

OSStatus DeviceList(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  static constexpr AudioObjectID kDevices[] = {kLVADObjectDevice};
  // A count of 0 hides the device while the box is not acquired; the array itself never changes.
  return LVADWriteList(kDevices, BoxAcquired() ? 1 : 0, dataSize, outSize, outData);
}

// The qualifier is one CFStringRef; a null string matches nothing.
OSStatus TranslateUID(const LVADPropertyQuery& query, UInt32 dataSize, UInt32* outSize, void* outData,
                      AudioObjectID match) {
  // Sizes are checked before the qualifier is read, so a short or missing one is refused without
  // being touched.
  if (query.qualifierSize != sizeof(CFStringRef) || query.qualifier == nullptr || dataSize < sizeof(AudioObjectID)) {
    return kAudioHardwareBadPropertySizeError;
  }
  CFStringRef uid = LVADReadValue<CFStringRef>(query.qualifier);
  const bool equal = uid != nullptr && CFStringCompare(uid, CFSTR(kLVADDeviceUID), 0) == kCFCompareEqualTo;
  // No match is not an error: the answer is kAudioObjectUnknown. Only a wrong size fails.
  return LVADWriteValue<AudioObjectID>(equal ? match : kAudioObjectUnknown, dataSize, outSize, outData);
}

OSStatus TranslateUIDToBox(const LVADPropertyQuery& query, UInt32 dataSize, UInt32* outSize, void* outData) {
  return TranslateUID(query, dataSize, outSize, outData, kLVADObjectBox);
}

OSStatus TranslateUIDToDevice(const LVADPropertyQuery& query, UInt32 dataSize, UInt32* outSize, void* outData) {
  return TranslateUID(query, dataSize, outSize, outData, kLVADObjectDevice);
}

OSStatus CustomInfo(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  // Declares the custom selector to the host with a CFString as its value and a property list as
  // its qualifier, so the host knows how to carry both between processes. The handlers below rely
  // on these types.
  const AudioServerPlugInCustomPropertyInfo info{kLVADCustomPropertySelector,
                                                 kAudioServerPlugInCustomPropertyDataTypeCFString,
                                                 kAudioServerPlugInCustomPropertyDataTypeCFPropertyList};
  return LVADWriteValue(info, dataSize, outSize, outData);
}

// The custom property takes one property list as its qualifier and describes it on standard
// error before answering, which is what it exists for: a probe of the qualifier passing.
bool CustomQualifierValid(const LVADPropertyQuery& query) {
  // The qualifier points to a reference, so its size is that of one pointer, not of the property
  // list's contents.
  return query.qualifierSize == sizeof(CFPropertyListRef) && query.qualifier != nullptr;
}

// Asking for the size also prints the qualifier, so a client that asks for size and then data sees
// it twice.
OSStatus CustomSize(const LVADPropertyQuery& query, UInt32* outSize) {
  if (!CustomQualifierValid(query)) return kAudioHardwareBadPropertySizeError;
  CFShow(LVADReadValue<CFPropertyListRef>(query.qualifier));
  *outSize = sizeof(CFStringRef);
  return kAudioHardwareNoError;
}

OSStatus CustomGet(const LVADPropertyQuery& query, UInt32 dataSize, UInt32* outSize, void* outData) {
  // Both checks come before the printing, so a refused request leaves no output.
  if (!CustomQualifierValid(query) || dataSize < sizeof(CFStringRef)) return kAudioHardwareBadPropertySizeError;
  CFShow(LVADReadValue<CFPropertyListRef>(query.qualifier));
  // The answer is the same constant whatever the qualifier holds. A CFSTR constant is never freed,
  // so no reference is taken here.
  return LVADWriteValue(CFSTR(kLVADCustomPropertyValue), dataSize, outSize, outData);
}

// Prints the qualifier and then the new value, and stores neither: a later get still returns the
// constant string.
OSStatus CustomSet(const LVADPropertyQuery& query, const void* data) {
  if (!CustomQualifierValid(query)) return kAudioHardwareBadPropertySizeError;
  CFShow(LVADReadValue<CFPropertyListRef>(query.qualifier));
  CFShow(LVADReadValue<CFPropertyListRef>(data));
  return kAudioHardwareNoError;
}

// One row for each selector the plug-in object answers, tying it to a constant, a string or a pair
// of size and data functions. A row whose list can change length needs a size function that
// follows the same condition as its data function. Only the custom row names a set function.
const LVADPropertyRow kRows[] = {
    LVADConstRow(kAudioObjectPropertyBaseClass, kAudioObjectClassID),
    LVADConstRow(kAudioObjectPropertyClass, kAudioPlugInClassID),
    LVADConstRow(kAudioObjectPropertyOwner, kAudioObjectUnknown),
    LVADStringRow(kAudioObjectPropertyManufacturer, [] { return CFSTR(kLVADPlugInManufacturer); }),
    LVADFnRow(kAudioObjectPropertyOwnedObjects, OwnedObjectsSize, OwnedObjects),
    LVADFnRow(kAudioPlugInPropertyBoxList, LVADSizeIs<sizeof(AudioObjectID)>, BoxList),
    LVADFnRow(kAudioPlugInPropertyTranslateUIDToBox, LVADSizeIs<sizeof(AudioObjectID)>, TranslateUIDToBox),
    LVADFnRow(kAudioPlugInPropertyDeviceList, DeviceListSize, DeviceList),
    LVADFnRow(kAudioPlugInPropertyTranslateUIDToDevice, LVADSizeIs<sizeof(AudioObjectID)>, TranslateUIDToDevice),
    LVADStringRow(kAudioPlugInPropertyResourceBundle, [] { return CFSTR(""); }),
    LVADFnRow(kAudioObjectPropertyCustomPropertyInfoList, LVADSizeIs<sizeof(AudioServerPlugInCustomPropertyInfo)>,
              CustomInfo),
    LVADFnRow(kLVADCustomPropertySelector, CustomSize, CustomGet, nullptr, CustomSet, sizeof(CFPropertyListRef)),
};
// Has to stay below kRows: objects in one source file are initialised in order of definition, so
// the rows are ready when the table is made from them.
const LVADObjectTable kTable = LVADMakeTable(kRows);

}  // namespace

// Hands out a reference to the file's own constant table, so callers neither copy nor release it.
const LVADObjectTable& LVADPlugInTable() { return kTable; }
