/*
 * Supplies a host function table whose functions return 0 and keep no state. The one constant
 * table is handed out by reference, so it can serve several drivers.
 */
#include "driver/testing/LVADSilentHost.h"

namespace {

OSStatus PropertiesChanged(AudioServerPlugInHostRef, AudioObjectID, UInt32, const AudioObjectPropertyAddress*) {
  return 0;
}
// Success comes with a null value, so a caller must test the pointer as well as the status.
OSStatus CopyFromStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef* out) {
  *out = nullptr;
  return 0;
}
OSStatus WriteToStorage(AudioServerPlugInHostRef, CFStringRef, CFPropertyListRef) { return 0; }
OSStatus DeleteFromStorage(AudioServerPlugInHostRef, CFStringRef) { return 0; }
OSStatus RequestDeviceConfigurationChange(AudioServerPlugInHostRef, AudioObjectID, UInt64, void*) { return 0; }

const AudioServerPlugInHostInterface kSilentHost{PropertiesChanged, CopyFromStorage, WriteToStorage, DeleteFromStorage,
                                                 RequestDeviceConfigurationChange};

}  // namespace

const AudioServerPlugInHostInterface& LVADSilentHost() { return kSilentHost; }
