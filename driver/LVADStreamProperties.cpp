// Properties of the output stream (ID 8): its one format and its active flag. Setting a format
// only asks the audio server for a configuration change; nothing about the stream changes here.
#include "driver/LVADDriverState.h"
#include "driver/LVADHostNotify.h"
#include "driver/LVADPropertyRows.h"

namespace {

// Format and AvailableFormats both build their answers here, and FormatSet compares against the
// same constants. A layout change must be made in both places, or the stream would refuse the
// format it reports.
AudioStreamBasicDescription StreamFormat(Float64 sampleRate) {
  AudioStreamBasicDescription format{};
  format.mSampleRate = sampleRate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kLVADFormatFlags;
  format.mBytesPerPacket = kLVADBytesPerFrame;
  // Uncompressed PCM has one frame in each packet, which is why the packet and frame byte counts
  // are equal.
  format.mFramesPerPacket = 1;
  format.mBytesPerFrame = kLVADBytesPerFrame;
  format.mChannelsPerFrame = kLVADChannelCount;
  format.mBitsPerChannel = kLVADBitsPerChannel;
  return format;
}

OSStatus IsActive(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  UInt32 active = 0;
  {
    // The flag is copied under the lock and written to the caller's buffer after the lock is
    // released.
    LVADLockGuard lock(gLVADState.mtxState);
    active = gLVADState.bStreamActive ? 1 : 0;
  }
  return LVADWriteValue(active, dataSize, outSize, outData);
}

OSStatus IsActiveSet(const LVADPropertyQuery&, const void* data) {
  // Any nonzero value counts as active, so setting 2 reads back as 1.
  const bool active = LVADReadValue<UInt32>(data) != 0;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    // The comparison and the store share one lock, so two threads setting the same new value
    // cannot both see a change. Setting the current value succeeds without an announcement.
    if (active == gLVADState.bStreamActive) return kAudioHardwareNoError;
    gLVADState.bStreamActive = active;
  }
  // Announced after the lock is released, because reading the flag back goes through IsActive,
  // which takes the same lock.
  LVADAnnounce(kLVADObjectOutputStream, {kAudioStreamPropertyIsActive});
  return kAudioHardwareNoError;
}

OSStatus Format(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  // Checked by hand because LVADWriteValue is not used here: it would copy the whole structure,
  // including the reserved field.
  if (dataSize < sizeof(AudioStreamBasicDescription)) return kAudioHardwareBadPropertySizeError;
  Float64 rate = 0.0;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    rate = gLVADState.fNominalSampleRate;
  }
  // The reserved field is left as the caller's buffer had it.
  const AudioStreamBasicDescription format = StreamFormat(rate);
  // Copies the 36 bytes before mReserved, while the reported size is the full 40.
  std::memcpy(outData, &format, offsetof(AudioStreamBasicDescription, mReserved));
  *outSize = sizeof(AudioStreamBasicDescription);
  return kAudioHardwareNoError;
}

// Checks in order: layout fields (the first that differs gives '!dat'), then the rate.
OSStatus FormatSet(const LVADPropertyQuery&, const void* data) {
  // Copied out by value, so the caller's data needs no particular alignment.
  const auto format = LVADReadValue<AudioStreamBasicDescription>(data);
  // mReserved is not compared, so whatever a caller's buffer held there cannot cause a refusal.
  if (format.mFormatID != kAudioFormatLinearPCM || format.mFormatFlags != kLVADFormatFlags ||
      format.mBytesPerPacket != kLVADBytesPerFrame || format.mFramesPerPacket != 1 ||
      format.mBytesPerFrame != kLVADBytesPerFrame || format.mChannelsPerFrame != kLVADChannelCount ||
      format.mBitsPerChannel != kLVADBitsPerChannel) {
    return kAudioDeviceUnsupportedFormatError;
  }
  // Reached only with a matching layout, so this error means that the rate alone was refused.
  if (!LVADIsSupportedSampleRate(format.mSampleRate)) return kAudioHardwareIllegalOperationError;
  Float64 current = 0.0;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    current = gLVADState.fNominalSampleRate;
  }
  // Success means the request was accepted, not applied: Format keeps reporting the old rate until
  // fNominalSampleRate changes. Asking for the current rate succeeds without a request.
  if (format.mSampleRate != current) LVADRequestSampleRateChangeLater(format.mSampleRate);
  return kAudioHardwareNoError;
}

// The one entry is always at 44100 Hz, whatever the current rate.
OSStatus AvailableFormats(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  // An entry takes 56 bytes: 40 for the format and 16 for the rate range. The range's two ends are
  // equal, which makes it a single rate. With a 55-byte buffer LVADWriteList writes nothing,
  // reports 0 and still succeeds.
  const AudioStreamRangedDescription entries[] = {
      {StreamFormat(kLVADSampleRate44100), {kLVADSampleRate44100, kLVADSampleRate44100}}};
  return LVADWriteList(entries, 1, dataSize, outSize, outData);
}

// Accepts any buffer size and leaves the buffer alone; it pairs with LVADSizeIs<0> in the
// owned-objects row.
OSStatus EmptyList(const LVADPropertyQuery&, UInt32, UInt32* outSize, void*) {
  *outSize = 0;
  return kAudioHardwareNoError;
}

// Find returns the first match, so a second row for the same selector would never be reached. The
// virtual and physical formats share their functions, so setting either has the same effect. No
// row passes a has condition, so each is present in every scope.
const LVADPropertyRow kRows[] = {
    LVADConstRow(kAudioObjectPropertyBaseClass, kAudioObjectClassID),
    LVADConstRow(kAudioObjectPropertyClass, kAudioStreamClassID),
    LVADConstRow(kAudioObjectPropertyOwner, kLVADObjectDevice),
    LVADStringRow(kAudioObjectPropertyName, [] { return CFSTR(kLVADStreamName); }),
    LVADFnRow(kAudioObjectPropertyOwnedObjects, LVADSizeIs<0>, EmptyList),
    LVADFnRow(kAudioStreamPropertyIsActive, LVADSizeIs<sizeof(UInt32)>, IsActive, nullptr, IsActiveSet, sizeof(UInt32)),
    LVADConstRow(kAudioStreamPropertyDirection, 0),
    LVADConstRow(kAudioStreamPropertyTerminalType, kAudioStreamTerminalTypeSpeaker),
    LVADConstRow(kAudioStreamPropertyStartingChannel, 1),
    LVADConstRow(kAudioStreamPropertyLatency, 0),
    LVADFnRow(kAudioStreamPropertyVirtualFormat, LVADSizeIs<sizeof(AudioStreamBasicDescription)>, Format, nullptr,
              FormatSet, sizeof(AudioStreamBasicDescription)),
    LVADFnRow(kAudioStreamPropertyPhysicalFormat, LVADSizeIs<sizeof(AudioStreamBasicDescription)>, Format, nullptr,
              FormatSet, sizeof(AudioStreamBasicDescription)),
    LVADFnRow(kAudioStreamPropertyAvailableVirtualFormats, LVADSizeIs<2 * sizeof(AudioStreamRangedDescription)>,
              AvailableFormats),
    LVADFnRow(kAudioStreamPropertyAvailablePhysicalFormats, LVADSizeIs<2 * sizeof(AudioStreamRangedDescription)>,
              AvailableFormats),
};
// Holds a pointer into kRows and takes the count from the array's type, so adding a row needs no
// other change here.
const LVADObjectTable kTable = LVADMakeTable(kRows);

}  // namespace

// Returns a reference to a static object, so the address LVADFindObjectTable takes from it stays
// valid after the call.
const LVADObjectTable& LVADStreamTable() { return kTable; }
