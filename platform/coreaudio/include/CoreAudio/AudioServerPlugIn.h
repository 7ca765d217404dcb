// The driver side of the audio server: the interface table a driver bundle hands out from its
// factory, and the host interface through which the driver calls back into the audio server.
//
// The audio server owns the host interface and keeps it valid while the driver is loaded. The
// driver owns its interface table; the driver reference is the address of a pointer to it. The
// property and configuration operations may be called on any of the audio server's threads at
// once; the I/O operations come on the device's real-time I/O thread.
#pragma once

#include <CoreAudio/AudioHardwareBase.h>
#include <CoreAudio/CoreAudioTypes.h>
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CoreFoundation.h>

#include <sys/types.h>

// 443ABAB8-E7B3-491A-B985-BEB9187030DB: the plug-in type a driver bundle's factory serves.
#define kAudioServerPlugInTypeUUID                                                                                \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0x44, 0x3A, 0xBA, 0xB8, 0xE7, 0xB3, 0x49, 0x1A, 0xB9, 0x85, 0xBE, 0xB9, \
                                 0x18, 0x70, 0x30, 0xDB)

// EEA5773D-CC43-49F1-8E00-8F96E7D23B17: the driver interface asked for with QueryInterface.
#define kAudioServerPlugInDriverInterfaceUUID                                                                     \
  CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00, 0x8F, 0x96, \
                                 0xE7, 0xD2, 0x3B, 0x17)

// ---- Records --------------------------------------------------------------------------------

struct AudioServerPlugInCustomPropertyInfo {
  AudioObjectPropertySelector mSelector;
  // These two types tell the audio server what lies behind the untyped data and qualifier pointers
  // of the property calls, since those calls carry only a pointer and a byte count.
  UInt32 mPropertyDataType;
  UInt32 mQualifierDataType;
};
// Three four-byte fields with no padding, so a list of n records takes n * 12 bytes: three custom
// properties fill 36.
static_assert(sizeof(AudioServerPlugInCustomPropertyInfo) == 12);

inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeNone = 0;
// For the two object types the property data is one CF reference, so its size is that of a pointer
// and not the length of the text or list it refers to.
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFString = CAFourCC("cfst");
inline constexpr UInt32 kAudioServerPlugInCustomPropertyDataTypeCFPropertyList = CAFourCC("plst");

struct AudioServerPlugInClientInfo {
  // The number that comes back as inClientID in the I/O operations, while the property operations
  // identify their caller by process ID. This record holds both, so AddDeviceClient is where a
  // driver can tie the two together.
  UInt32 mClientID;
  pid_t mProcessID;
  Boolean mIsNativeEndian;
  // A borrowed reference: a driver that keeps the string after the call takes its own with
  // CFRetain and gives it back with CFRelease.
  CFStringRef mBundleID;
};

struct AudioServerPlugInIOCycleInfo {
  UInt64 mIOCycleCounter;
  // The nominal size for the cycle. The operations also receive inIOBufferFrameSize, which is the
  // frame count to use for the buffers of that call.
  UInt32 mNominalIOBufferFrameSize;
  // In each of these four stamps mFlags says which fields hold a value, so test for example
  // kAudioTimeStampSampleTimeValid before using mSampleTime.
  AudioTimeStamp mInputTime;
  AudioTimeStamp mOutputTime;
  AudioTimeStamp mMainTime;
  AudioTimeStamp mCurrentTime;
  // Converts between frames and host clock ticks: at 500 ticks per frame, a buffer of 512 frames
  // spans 256000 ticks.
  Float64 mDeviceHostTicksPerFrame;
};

// I/O operations, in the order the audio server runs them within one cycle.
inline constexpr UInt32 kAudioServerPlugInIOOperationThread = CAFourCC("thrd");
inline constexpr UInt32 kAudioServerPlugInIOOperationCycle = CAFourCC("cycl");
inline constexpr UInt32 kAudioServerPlugInIOOperationReadInput = CAFourCC("read");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertInput = CAFourCC("cinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessInput = CAFourCC("pinp");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessOutput = CAFourCC("pout");
// The trailing space is part of the code: CAFourCC takes exactly four characters plus the
// terminator, so "mix" alone would not compile. The value is 0x6D697820.
inline constexpr UInt32 kAudioServerPlugInIOOperationMixOutput = CAFourCC("mix ");
inline constexpr UInt32 kAudioServerPlugInIOOperationProcessMix = CAFourCC("pmix");
inline constexpr UInt32 kAudioServerPlugInIOOperationConvertMix = CAFourCC("cmix");
inline constexpr UInt32 kAudioServerPlugInIOOperationWriteMix = CAFourCC("rite");

// ---- Host interface -------------------------------------------------------------------------

struct AudioServerPlugInHostInterface;
// One level of indirection, unlike the driver reference: a call reads
// host->PropertiesChanged(host, ...).
typedef const AudioServerPlugInHostInterface* AudioServerPlugInHostRef;

struct AudioServerPlugInHostInterface {
  // Names the properties that changed but carries no values; the audio server reads those back
  // through GetPropertyData, possibly on another thread. The new value must therefore be in place
  // before this call.
  OSStatus (*PropertiesChanged)(AudioServerPlugInHostRef inHost, AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                const AudioObjectPropertyAddress inAddresses[]);
  // Follows the Copy rule: the caller owns the returned property list and releases it.
  OSStatus (*CopyFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFPropertyListRef* outData);
  OSStatus (*WriteToStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey, CFPropertyListRef inData);
  OSStatus (*DeleteFromStorage)(AudioServerPlugInHostRef inHost, CFStringRef inKey);
  // Only asks for the change. The audio server answers later with PerformDeviceConfigurationChange
  // or AbortDeviceConfigurationChange, passing back the same action and info, so whatever
  // inChangeInfo points to must stay alive until one of them arrives.
  OSStatus (*RequestDeviceConfigurationChange)(AudioServerPlugInHostRef inHost, AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
};

// ---- Driver interface -----------------------------------------------------------------------

struct AudioServerPlugInDriverInterface;
// Two levels, as in COM: the object begins with a pointer to the table, so a call reads
// (*driver)->Initialize(driver, ...). A driver may keep its own state behind that pointer.
typedef AudioServerPlugInDriverInterface** AudioServerPlugInDriverRef;

struct AudioServerPlugInDriverInterface {
  // Expands to the first four slots. It must stay first, because QueryInterface callers reach
  // these operations by position.
  IUNKNOWN_C_GUTS;

  // Hands over the host reference, which the driver must store, as the other operations do not
  // pass it again.
  OSStatus (*Initialize)(AudioServerPlugInDriverRef inDriver, AudioServerPlugInHostRef inHost);
  OSStatus (*CreateDevice)(AudioServerPlugInDriverRef inDriver, CFDictionaryRef inDescription,
                           const AudioServerPlugInClientInfo* inClientInfo, AudioObjectID* outDeviceObjectID);
  OSStatus (*DestroyDevice)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID);
  OSStatus (*AddDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                              const AudioServerPlugInClientInfo* inClientInfo);
  OSStatus (*RemoveDeviceClient)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                 const AudioServerPlugInClientInfo* inClientInfo);
  // The point at which a requested change is applied; the driver leaves the device's old
  // configuration in force until then.
  OSStatus (*PerformDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                               UInt64 inChangeAction, void* inChangeInfo);
  // The request was dropped: the configuration stays as it was, and anything allocated for
  // inChangeInfo is released here instead of in the perform call.
  OSStatus (*AbortDeviceConfigurationChange)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                                             UInt64 inChangeAction, void* inChangeInfo);

  // Returns the answer itself, with no status, so an unknown object or address can only be
  // reported as false.
  Boolean (*HasProperty)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                         const AudioObjectPropertyAddress* inAddress);
  OSStatus (*IsPropertySettable)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                                 const AudioObjectPropertyAddress* inAddress, Boolean* outIsSettable);
  // Needed for data of varying length: a channel layout with two descriptions takes 12 + 2 * 20 =
  // 52 bytes.
  OSStatus (*GetPropertyDataSize)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID,
                                  pid_t inClientProcessID, const AudioObjectPropertyAddress* inAddress,
                                  UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
  // inDataSize is the room in outData and outDataSize the bytes written. The value may have grown
  // since its size was asked, so the write is bounded by inDataSize.
  OSStatus (*GetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                              const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                              const void* inQualifierData, UInt32 inDataSize, UInt32* outDataSize, void* outData);
  OSStatus (*SetPropertyData)(AudioServerPlugInDriverRef inDriver, AudioObjectID inObjectID, pid_t inClientProcessID,
                              const AudioObjectPropertyAddress* inAddress, UInt32 inQualifierDataSize,
                              const void* inQualifierData, UInt32 inDataSize, const void* inData);

  // Called per client, so a driver counts the running ones: with clients 1 and 2 started, stopping
  // 1 must leave the device running for 2.
  OSStatus (*StartIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
  OSStatus (*StopIO)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID);
  // Gives a matching pair of sample and host time from which the current position is projected.
  // With sample 0 at host time 1000000 and 500 ticks per frame, host time 1256000 is frame 512. A
  // changed seed tells the audio server that the earlier pairs no longer belong to the same
  // timeline.
  OSStatus (*GetZeroTimeStamp)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                               Float64* outSampleTime, UInt64* outHostTime, UInt64* outSeed);
  // Declares for each operation whether the driver takes part and whether it works within the main
  // buffer alone; otherwise DoIOOperation also uses ioSecondaryBuffer.
  OSStatus (*WillDoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                                UInt32 inOperationID, Boolean* outWillDo, Boolean* outWillDoInPlace);
  OSStatus (*BeginIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                               UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                               const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
  // Runs between BeginIOOperation and EndIOOperation for the same operation, and alone of the
  // three names a stream. On the real-time thread it must not block or allocate.
  OSStatus (*DoIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID,
                            AudioObjectID inStreamObjectID, UInt32 inClientID, UInt32 inOperationID,
                            UInt32 inIOBufferFrameSize, const AudioServerPlugInIOCycleInfo* inIOCycleInfo,
                            void* ioMainBuffer, void* ioSecondaryBuffer);
  OSStatus (*EndIOOperation)(AudioServerPlugInDriverRef inDriver, AudioObjectID inDeviceObjectID, UInt32 inClientID,
                             UInt32 inOperationID, UInt32 inIOBufferFrameSize,
                             const AudioServerPlugInIOCycleInfo* inIOCycleInfo);
};

// The slot layout is part of the contract: slot 0 reserved, the three IUnknown operations,
// then Initialize at slot 4 through EndIOOperation at slot 22.
static_assert(sizeof(AudioServerPlugInDriverInterface) == 23 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, Initialize) == 4 * sizeof(void*));
// The offsets pin the start of each group: seven operations in slots 4 to 10, five property
// operations in 11 to 15, seven I/O operations in 16 to 22. Swapping two neighbours inside a group
// leaves these checks true, so the order within a group has to be kept by hand.
static_assert(offsetof(AudioServerPlugInDriverInterface, HasProperty) == 11 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, StartIO) == 16 * sizeof(void*));
static_assert(offsetof(AudioServerPlugInDriverInterface, EndIOOperation) == 22 * sizeof(void*));
// The driver calls the host through this table by position as well, so its five entries keep their
// order.
static_assert(sizeof(AudioServerPlugInHostInterface) == 5 * sizeof(void*));
