// The five property operations: the checks every object shares, in the order the audio server
// relies on, then the row of the object's table.
#include "driver/LVADDriverInterface.h"
#include "driver/LVADObjectModel.h"
#include "driver/LVADPropertyRows.h"

namespace {

// Looks up the object first and the selector second, so an unknown object gives the bad-object
// error whatever the selector. On the bad-object path *outRow is left untouched; on an unknown
// selector it is set to null, so callers use the row only after a success. A row's has condition
// is not tested here.
OSStatus FindRow(AudioObjectID object, const AudioObjectPropertyAddress* address, const LVADPropertyRow** outRow) {
  const LVADObjectTable* table = LVADFindObjectTable(object);
  if (table == nullptr) return kAudioHardwareBadObjectError;
  *outRow = table->Find(address->mSelector);
  return *outRow == nullptr ? kAudioHardwareUnknownPropertyError : kAudioHardwareNoError;
}

}  // namespace

// Leaves out global scope, unlike LVADScopeIsGlobalOrOutput; the element is not looked at in
// either.
bool LVADScopeIsInputOrOutput(const AudioObjectPropertyAddress& address) {
  return address.mScope == kAudioObjectPropertyScopeInput || address.mScope == kAudioObjectPropertyScopeOutput;
}

bool LVADScopeIsGlobalOrOutput(const AudioObjectPropertyAddress& address) {
  return address.mScope == kAudioObjectPropertyScopeGlobal || address.mScope == kAudioObjectPropertyScopeOutput;
}

// Being null for an unlisted ID is what FindRow turns into the bad-object error, so a new object
// needs a case here before the property operations can reach its rows.
const LVADObjectTable* LVADFindObjectTable(AudioObjectID object) {
  switch (object) {
    case kLVADObjectPlugIn:
      return &LVADPlugInTable();
    case kLVADObjectBox:
      return &LVADBoxTable();
    case kLVADObjectDevice:
      return &LVADDeviceTable();
    case kLVADObjectOutputStream:
      return &LVADStreamTable();
    case kLVADObjectVolume:
      return &LVADVolumeTable();
    case kLVADObjectMute:
      return &LVADMuteTable();
    case kLVADObjectDataSource:
      return &LVADDataSourceTable();
    case kLVADObjectDataDestination:
      return &LVADDataDestinationTable();
    default:
      return nullptr;
  }
}

// The result has no room for an error code, so a wrong driver reference, a null address, an
// unknown object and an unknown selector all come back as false.
Boolean LVAD_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                         const AudioObjectPropertyAddress* address) {
  if (!LVADIsDriver(driver) || address == nullptr) return false;
  const LVADPropertyRow* row = nullptr;
  if (FindRow(object, address, &row) != kAudioHardwareNoError) return false;
  // Of the five operations, this is the one that applies the row's scope and element condition; a
  // row without one is present everywhere.
  return row->has == nullptr || row->has(*address);
}

OSStatus LVAD_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                 const AudioObjectPropertyAddress* address, Boolean* outIsSettable) {
  if (!LVADIsDriver(driver)) return kAudioHardwareBadObjectError;
  // Pointers are checked before FindRow, which dereferences the address.
  if (address == nullptr || outIsSettable == nullptr) return kAudioHardwareIllegalOperationError;
  const LVADPropertyRow* row = nullptr;
  if (OSStatus status = FindRow(object, address, &row); status != kAudioHardwareNoError) return status;
  *outIsSettable = row->set != nullptr;
  return kAudioHardwareNoError;
}

OSStatus LVAD_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                  const void* qualifier, UInt32* outDataSize) {
  if (!LVADIsDriver(driver)) return kAudioHardwareBadObjectError;
  if (address == nullptr || outDataSize == nullptr) return kAudioHardwareIllegalOperationError;
  const LVADPropertyRow* row = nullptr;
  if (OSStatus status = FindRow(object, address, &row); status != kAudioHardwareNoError) return status;
  // A row's own size function takes precedence. Otherwise the kind of row decides: a string row
  // reports the size of one CFStringRef, 8 bytes on a 64-bit build, and a constant row reports 4.
  if (row->size != nullptr) return row->size({object, *address, qualifierSize, qualifier}, outDataSize);
  *outDataSize = row->string != nullptr ? sizeof(CFStringRef) : sizeof(UInt32);
  return kAudioHardwareNoError;
}

OSStatus LVAD_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                              UInt32 dataSize, UInt32* outDataSize, void* outData) {
  if (!LVADIsDriver(driver)) return kAudioHardwareBadObjectError;
  if (address == nullptr || outDataSize == nullptr || outData == nullptr) return kAudioHardwareIllegalOperationError;
  const LVADPropertyRow* row = nullptr;
  if (OSStatus status = FindRow(object, address, &row); status != kAudioHardwareNoError) return status;
  // The order get, string, constant matters: the constant field defaults to 0, so a row of another
  // kind that fell through to the last line would answer 0 instead of its value.
  if (row->get != nullptr)
    return row->get({object, *address, qualifierSize, qualifier}, dataSize, outDataSize, outData);
  // Only the CFStringRef pointer is copied into the buffer; nothing is retained here, so the
  // reference handed out is exactly what the row's function returned.
  if (row->string != nullptr) return LVADWriteValue(row->string(), dataSize, outDataSize, outData);
  // A 4-byte constant refuses a 3-byte buffer, and with an 8-byte one writes 4 bytes and reports
  // 4.
  return LVADWriteValue(row->constant, dataSize, outDataSize, outData);
}

OSStatus LVAD_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                              UInt32 dataSize, const void* data) {
  if (!LVADIsDriver(driver)) return kAudioHardwareBadObjectError;
  if (address == nullptr) return kAudioHardwareIllegalOperationError;
  const LVADPropertyRow* row = nullptr;
  if (OSStatus status = FindRow(object, address, &row); status != kAudioHardwareNoError) return status;
  if (row->set == nullptr) return kAudioHardwareUnknownPropertyError;
  // The size must match exactly, so a 4-byte property refuses 8 bytes as well as 2. Row functions
  // read a fixed-size value from data and rely on this to stay within it.
  if (dataSize != row->setSize) return kAudioHardwareBadPropertySizeError;
  // Tested after the size, so null data with a wrong size reports the size error.
  if (data == nullptr) return kAudioHardwareIllegalOperationError;
  return row->set({object, *address, qualifierSize, qualifier}, data);
}
