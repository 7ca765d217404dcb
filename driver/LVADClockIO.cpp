// Clock and I/O. The clock is a series of zero time stamps computed from the host clock: one
// every 16384 frames from the anchor set by the first StartIO. The write-mix buffer of each
// cycle goes to the recorder link as it is.
//
// GetZeroTimeStamp and the I/O operations run on the real-time I/O thread: they take only the
// I/O lock (held by nobody for longer than a few arithmetic operations), allocate nothing and
// never wait for the recorder.
#include "driver/LVADDriverInterface.h"
#include "driver/LVADDriverState.h"
#include "driver/LVADHostClock.h"
#include "driver/LVADPluginXPCClient.h"

namespace {

bool IsDevice(AudioServerPlugInDriverRef driver, AudioObjectID device) {
  return LVADIsDriver(driver) && device == kLVADObjectDevice;
}

}  // namespace

OSStatus LVAD_StartIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) {
  if (!IsDevice(driver, device)) return kAudioHardwareBadObjectError;
  LVADPluginXPCClient* link = LVADPluginXPCClient::GetInstance();
  if (link == nullptr || !link->IsAppConnected()) {
    if (link != nullptr) link->ConnectToApp();
  }
  bool anchor = false;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    if (gLVADState.nIOClientCount == UINT64_MAX) return kAudioHardwareIllegalOperationError;
    anchor = gLVADState.nIOClientCount++ == 0;
  }
  // The clock's fields belong to the I/O lock: they are reset under it, after the state lock
  // is released, so the two locks are never held together and a time-stamp query racing with
  // a restart sees either the old anchor or the new one, never half of each.
  if (anchor) {
    LVADLockGuard lock(gLVADState.mtxIO);
    gLVADState.nTimeStampCount = 0;
    gLVADState.nAnchorHostTime = LVADHostClockNow();
  }
  return kAudioHardwareNoError;
}

OSStatus LVAD_StopIO(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32) {
  if (!IsDevice(driver, device)) return kAudioHardwareBadObjectError;
  LVADLockGuard lock(gLVADState.mtxState);
  if (gLVADState.nIOClientCount == 0) return kAudioHardwareIllegalOperationError;
  --gLVADState.nIOClientCount;
  return kAudioHardwareNoError;
}

OSStatus LVAD_GetZeroTimeStamp(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, Float64* outSampleTime,
                               UInt64* outHostTime, UInt64* outSeed) {
  if (!IsDevice(driver, device)) return kAudioHardwareBadObjectError;
  const Float64 ticksPerPeriod =
      gLVADState.fHostTicksPerFrame.load(std::memory_order_relaxed) * static_cast<Float64>(kLVADZeroTimeStampPeriod);
  Float64 sampleTime = 0.0;
  UInt64 hostTime = 0;
  {
    LVADLockGuard lock(gLVADState.mtxIO);
    const UInt64 now = LVADHostClockNow();
    const UInt64 next = gLVADState.nAnchorHostTime +
                        static_cast<UInt64>(ticksPerPeriod * static_cast<Float64>(gLVADState.nTimeStampCount + 1));
    // At most one period per call, however much time has passed.
    if (next <= now) ++gLVADState.nTimeStampCount;
    sampleTime = static_cast<Float64>(gLVADState.nTimeStampCount * kLVADZeroTimeStampPeriod);
    hostTime = static_cast<UInt64>(static_cast<Float64>(gLVADState.nTimeStampCount) * ticksPerPeriod +
                                   static_cast<Float64>(gLVADState.nAnchorHostTime));
  }
  if (outSampleTime != nullptr) *outSampleTime = sampleTime;
  if (outHostTime != nullptr) *outHostTime = hostTime;
  if (outSeed != nullptr) *outSeed = kLVADClockSeed;
  return kAudioHardwareNoError;
}

OSStatus LVAD_WillDoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32 operation,
                                Boolean* outWillDo, Boolean* outWillDoInPlace) {
  if (!IsDevice(driver, device)) return kAudioHardwareBadObjectError;
  if (outWillDo != nullptr) {
    *outWillDo =
        operation == kAudioServerPlugInIOOperationReadInput || operation == kAudioServerPlugInIOOperationWriteMix;
  }
  if (outWillDoInPlace != nullptr) *outWillDoInPlace = true;
  return kAudioHardwareNoError;
}

OSStatus LVAD_BeginIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32, UInt32,
                               const AudioServerPlugInIOCycleInfo*) {
  return IsDevice(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus LVAD_EndIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, UInt32, UInt32, UInt32,
                             const AudioServerPlugInIOCycleInfo*) {
  return IsDevice(driver, device) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

// Hands the write-mix buffer on unchanged; without a recorder the cycle's audio is dropped.
OSStatus LVAD_DoIOOperation(AudioServerPlugInDriverRef driver, AudioObjectID device, AudioObjectID stream, UInt32,
                            UInt32 operation, UInt32 frameCount, const AudioServerPlugInIOCycleInfo*, void* mainBuffer,
                            void*) {
  if (!IsDevice(driver, device) || stream != kLVADObjectOutputStream) return kAudioHardwareBadObjectError;
  if (operation != kAudioServerPlugInIOOperationWriteMix) return kAudioHardwareNoError;
  LVADPluginXPCClient* link = LVADPluginXPCClient::GetInstance();
  if (link != nullptr && link->IsAppConnected()) {
    link->SendAudioData(mainBuffer, static_cast<int>(frameCount * kLVADBytesPerFrame));
  }
  return kAudioHardwareNoError;
}
