// The operations of the driver interface table, as the table's slots call them, and the one
// driver reference the factory hands out. Every operation first checks that its driver
// argument is that reference.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

// The reference that each operation's driver argument is compared with, so code that holds a
// driver pointer tests it through LVADIsDriver below.
AudioServerPlugInDriverRef LVADDriverRef();
// Null is refused on its own, so a null argument fails even if LVADDriverRef() should itself
// return null.
inline bool LVADIsDriver(const void* driver) { return driver != nullptr && driver == LVADDriverRef(); }

// CFPlugIn finds a factory by symbol name, so extern "C" keeps the name unmangled and the
// visibility attribute keeps it exported. A rename must be matched in the bundle's Info.plist.
extern "C" __attribute__((visibility("default"))) void* LVirtualAudioDevice_Create(CFAllocatorRef allocator,
                                                                                   CFUUIDRef requestedTypeUUID);

// Properties (LVADPropertyOperations.cpp).
Boolean LVAD_HasProperty(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                         const AudioObjectPropertyAddress* address);
OSStatus LVAD_IsPropertySettable(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                 const AudioObjectPropertyAddress* address, Boolean* outIsSettable);
// The host asks for the size first and the data afterwards, as two calls, so a list's length may
// change in between.
OSStatus LVAD_GetPropertyDataSize(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                                  const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                  const void* qualifier, UInt32* outDataSize);
// dataSize is the room in outData; outDataSize reports the bytes actually written, which may be
// fewer.
OSStatus LVAD_GetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                              UInt32 dataSize, UInt32* outDataSize, void* outData);
OSStatus LVAD_SetPropertyData(AudioServerPlugInDriverRef driver, AudioObjectID object, pid_t client,
                              const AudioObjectPropertyAddress* address, UInt32 qualifierSize, const void* qualifier,
                              UInt32 dataSize, const void* data);

// Clock and I/O (LVADClockIO.cpp).
OSStatus LVAD_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
OSStatus LVAD_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client);
// Reports the latest zero point of the device's clock as a pair of sample time and host time. Zero
// points lie kLVADZeroTimeStampPeriod frames apart: 16384 frames at 44100 Hz is about 371.5 ms.
// Being on the I/O path, it must not take the state lock.
OSStatus LVAD_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
// Tells the host which operations of a cycle to call the driver for, and whether each works within
// the main buffer alone.
OSStatus LVAD_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client,
                                UInt32 operation, Boolean* outWillDo, Boolean* outWillDoInPlace);
OSStatus LVAD_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client, UInt32 operation,
                               UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycle);
// Called between the Begin and End calls of the same operation. In the driver's one format a frame
// is 8 bytes, so 512 frames make 4096 bytes.
OSStatus LVAD_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream,
                            UInt32 client, UInt32 operation, UInt32 frameCount,
                            const AudioServerPlugInIOCycleInfo* cycle, void* mainBuffer, void* secondaryBuffer);
OSStatus LVAD_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32 client, UInt32 operation,
                             UInt32 frameCount, const AudioServerPlugInIOCycleInfo* cycle);
