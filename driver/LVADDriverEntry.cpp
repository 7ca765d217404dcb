// The driver's entry: the factory the bundle's property list names, the interface table, and
// the operations of the table that are neither properties nor I/O.
#include "driver/LVADDriverInterface.h"
#include "driver/LVADDriverState.h"
#include "driver/LVADHostNotify.h"
#include "driver/LVADPluginXPCClient.h"

#include <CoreFoundation/CFPlugInCOM.h>

namespace {

// Gives the host one static driver object and handles its lifetime, start-up and configuration
// changes. The host calls the factory, obtains the interface through QueryInterface, and then
// Initialize restores saved box settings, prepares the clock ratio and connects the recorder link.
// The functions are declared ahead because the interface table that points to them comes before
// their bodies. Reference count, nominal rate and box settings live in the shared state; outside
// Initialize they are changed here under the state lock.
HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* outInterface);
ULONG AddRef(void* driver);
ULONG Release(void* driver);
OSStatus Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host);
OSStatus CreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                      AudioObjectID*);
OSStatus DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID);
OSStatus AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device, const AudioServerPlugInClientInfo*);
OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                            const AudioServerPlugInClientInfo*);
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64 action,
                                          void*);
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64, void*);

// Entries are matched by position to the fields of the system's interface type, the first being
// its reserved slot. Some neighbours, such as LVAD_StartIO and LVAD_StopIO, have the same
// signature, so swapping them would still compile and would call the wrong function.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    QueryInterface,
    AddRef,
    Release,
    Initialize,
    CreateDevice,
    DestroyDevice,
    AddDeviceClient,
    RemoveDeviceClient,
    PerformDeviceConfigurationChange,
    AbortDeviceConfigurationChange,
    LVAD_HasProperty,
    LVAD_IsPropertySettable,
    LVAD_GetPropertyDataSize,
    LVAD_GetPropertyData,
    LVAD_SetPropertyData,
    LVAD_StartIO,
    LVAD_StopIO,
    LVAD_GetZeroTimeStamp,
    LVAD_WillDoIOOperation,
    LVAD_BeginIOOperation,
    LVAD_DoIOOperation,
    LVAD_EndIOOperation,
};
// A driver reference is a pointer to a pointer to the table, so this variable needs a fixed
// address for the life of the process. That address is what LVADDriverRef returns.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;

HRESULT QueryInterface(void* driver, REFIID uuid, LPVOID* outInterface) {
  if (!LVADIsDriver(driver)) return kAudioHardwareBadObjectError;
  if (outInterface == nullptr) return kAudioHardwareIllegalOperationError;
  // A created object, released below whether or not the interface was recognised.
  CFUUIDRef requested = CFUUIDCreateFromUUIDBytes(nullptr, uuid);
  if (requested == nullptr) return kAudioHardwareIllegalOperationError;
  HRESULT result = E_NOINTERFACE;
  if (CFEqual(requested, IUnknownUUID) || CFEqual(requested, kAudioServerPlugInDriverInterfaceUUID)) {
    {
      LVADLockGuard lock(gLVADState.mtxState);
      // Counted before the reference is handed out: a successful query gives the caller one
      // reference to release, and a refused one leaves the count alone.
      ++gLVADState.nRefCount;
    }
    *outInterface = LVADDriverRef();
    result = S_OK;
  }
  CFRelease(requested);
  return result;
}

ULONG AddRef(void* driver) {
  if (!LVADIsDriver(driver)) return 0;
  LVADLockGuard lock(gLVADState.mtxState);
  // The count stops at its 32-bit maximum instead of wrapping to 0.
  if (gLVADState.nRefCount < 0xFFFFFFFFu) ++gLVADState.nRefCount;
  return gLVADState.nRefCount;
}

// The driver lives as long as the process: reaching 0 frees nothing.
ULONG Release(void* driver) {
  if (!LVADIsDriver(driver)) return 0;
  LVADLockGuard lock(gLVADState.mtxState);
  // Extra releases stay at 0; an unsigned count would otherwise jump to its maximum.
  if (gLVADState.nRefCount > 0) --gLVADState.nRefCount;
  return gLVADState.nRefCount;
}

// Storage holds a Boolean; a number from older versions counts as true when not 0.
void RestoreBoxAcquired() {
  CFPropertyListRef value = nullptr;
  LVADCopyFromStorage(CFSTR(kLVADStorageKeyBoxAcquired), &value);
  // Nothing stored: the flag keeps the value it already has.
  if (value == nullptr) return;
  // A property list value can be of several types, so the type is tested before each cast. One
  // that is neither Boolean nor number leaves the flag unchanged and is still released below.
  if (CFGetTypeID(value) == CFBooleanGetTypeID()) {
    gLVADState.bBoxAcquired = CFBooleanGetValue(static_cast<CFBooleanRef>(value));
  } else if (CFGetTypeID(value) == CFNumberGetTypeID()) {
    SInt32 number = 0;
    CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberSInt32Type, &number);
    gLVADState.bBoxAcquired = number != 0;
  }
  CFRelease(value);
}

void RestoreBoxName() {
  CFPropertyListRef value = nullptr;
  LVADCopyFromStorage(CFSTR(kLVADStorageKeyBoxName), &value);
  if (value == nullptr) return;
  if (CFGetTypeID(value) == CFStringGetTypeID()) {
    // The old name is released before it is replaced, so a repeated restore does not leak it. A
    // stored value that is not a string leaves the old name in place.
    if (gLVADState.sBoxName != nullptr) CFRelease(gLVADState.sBoxName);
    gLVADState.sBoxName = static_cast<CFStringRef>(value);  // keeps the copy's reference
    return;
  }
  CFRelease(value);
}

// Runs before any other call that touches the state, so it takes no lock.
OSStatus Initialize(AudioServerPlugInDriverRef driver, AudioServerPlugInHostRef host) {
  if (!LVADIsDriver(driver)) return kAudioHardwareBadObjectError;
  // The host is stored before the two restore calls, because the saved settings are kept by it.
  gLVADState.pHost.store(host, std::memory_order_release);
  RestoreBoxAcquired();
  RestoreBoxName();
  // The default applies only when no name was restored; from here on the name is never null.
  if (gLVADState.sBoxName == nullptr) gLVADState.sBoxName = CFSTR(kLVADBoxDefaultName);
  // LVAD_GetZeroTimeStamp multiplies this ratio by the period to place its time stamps, so it must
  // be set before I/O starts.
  gLVADState.fHostTicksPerFrame.store(LVADComputeHostTicksPerFrame(gLVADState.fNominalSampleRate),
                                      std::memory_order_relaxed);
  // The link is told the rate before it connects, so the rate is already known to it when the
  // connection is made.
  LVADPluginXPCClient::GetInstance()->SetSampleRate(gLVADState.fNominalSampleRate);
  LVADPluginXPCClient::GetInstance()->Connect();
  return kAudioHardwareNoError;
}

// The set of devices is fixed, so creating and destroying are refused as unsupported. A wrong
// driver reference is reported first, as a bad object.
OSStatus CreateDevice(AudioServerPlugInDriverRef driver, CFDictionaryRef, const AudioServerPlugInClientInfo*,
                      AudioObjectID*) {
  return LVADIsDriver(driver) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
}

OSStatus DestroyDevice(AudioServerPlugInDriverRef driver, AudioObjectID) {
  return LVADIsDriver(driver) ? kAudioHardwareUnsupportedOperationError : kAudioHardwareBadObjectError;
}

// No record of clients is kept: adding and removing just check that the call is meant for this
// driver and its device.
OSStatus AddDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device, const AudioServerPlugInClientInfo*) {
  return LVADIsDriver(driver) && device == kLVADObjectDevice ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef driver, AudioObjectID device,
                            const AudioServerPlugInClientInfo*) {
  return LVADIsDriver(driver) && device == kLVADObjectDevice ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// The change action is the new nominal rate in frames per second, as the driver asked for it.
OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64 action,
                                          void*) {
  if (!LVADIsDriver(driver) || device != kLVADObjectDevice) return kAudioHardwareBadObjectError;
  // The action is compared as an integer, so 48000 is accepted and becomes 48000.0 below, while
  // any value but the two listed leaves the state untouched.
  if (action != 44100 && action != 48000) return kAudioHardwareBadObjectError;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    gLVADState.fNominalSampleRate = static_cast<Float64>(action);
    // Rate and tick ratio change together under the lock. The ratio is also atomic because the I/O
    // thread reads it without taking this lock.
    gLVADState.fHostTicksPerFrame.store(LVADComputeHostTicksPerFrame(gLVADState.fNominalSampleRate),
                                        std::memory_order_relaxed);
  }
  // Told outside the state lock; I/O is stopped, so it precedes the first buffer at this rate.
  LVADPluginXPCClient::GetInstance()->SetSampleRate(static_cast<double>(action));
  return kAudioHardwareNoError;
}

// There is nothing to undo: the rate setter stored nothing when it made the request, so the old
// rate is still in force.
OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt64, void*) {
  return LVADIsDriver(driver) && device == kLVADObjectDevice ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

}  // namespace

AudioServerPlugInDriverRef LVADDriverRef() { return &gInterfacePtr; }

// C linkage keeps the name unmangled, so it can be looked up as written in the property list. A
// null or different type UUID gets nullptr; otherwise each call returns the same static driver and
// allocates nothing.
extern "C" void* LVirtualAudioDevice_Create(CFAllocatorRef, CFUUIDRef requestedTypeUUID) {
  if (requestedTypeUUID == nullptr || !CFEqual(requestedTypeUUID, kAudioServerPlugInTypeUUID)) return nullptr;
  return LVADDriverRef();
}
