// Properties of the device object (ID 3). Three answers are sized on purpose below what they
// hold (control list, owned objects in global scope, available sample rates): an audio server
// that sizes its buffer from the size query sees the shorter list, and that is what it has
// always seen from this device.
#include "driver/LVADDriverState.h"
#include "driver/LVADHostNotify.h"
#include "driver/LVADPropertyRows.h"

namespace {

// Serves the device object's properties from one table whose rows give a constant, a string or a
// function, some of them with a test on the address that limits the scopes or elements they apply
// to. Most answers are fixed. The running flag and the nominal rate come from the shared state and
// are copied under its lock before the reply is written. Setting the rate stores nothing here: it
// asks the host for a configuration change, and PerformDeviceConfigurationChange stores the new
// rate when the host carries that out.
bool ElementIsNamed(const AudioObjectPropertyAddress& address) { return address.mElement <= 2; }

// Element 0 stands for the device as a whole, 1 and 2 for its channels. The row's ElementIsNamed
// test covers the same three numbers, so "unknown" is just a fallback, and naming a further
// element means changing both places.
OSStatus ElementName(const LVADPropertyQuery& query, UInt32 dataSize, UInt32* outSize, void* outData) {
  CFStringRef name = CFSTR("unknown");
  switch (query.address.mElement) {
    case 0:
      name = CFSTR("MasterElementName");
      break;
    case 1:
      name = CFSTR("LeftElementName");
      break;
    case 2:
      name = CFSTR("RightElementName");
      break;
    default:
      break;
  }
  return LVADWriteValue(name, dataSize, outSize, outData);
}

// The order matters. The output scope takes the first four entries, which leaves out the data
// destination, the one control that reports the play-through scope. Moving an entry changes what
// that scope returns.
constexpr AudioObjectID kOwnedGlobal[] = {kLVADObjectOutputStream, kLVADObjectVolume, kLVADObjectMute,
                                          kLVADObjectDataSource, kLVADObjectDataDestination};

// Scopes other than global, output and input have no objects and no streams: empty lists.
OSStatus OwnedObjectsSize(const LVADPropertyQuery& query, UInt32* outSize) {
  *outSize = LVADScopeIsGlobalOrOutput(query.address) ? 4 * sizeof(AudioObjectID) : 0;
  return kAudioHardwareNoError;
}

// The scope decides how much of kOwnedGlobal is returned: five entries for global, four for output
// and none for another scope, where count stays 0. OwnedObjectsSize reports 16 bytes for the
// global scope, which is room for four IDs, so the last entry falls outside a buffer of that size.
OSStatus OwnedObjects(const LVADPropertyQuery& query, UInt32 dataSize, UInt32* outSize, void* outData) {
  std::size_t count = 0;
  if (query.address.mScope == kAudioObjectPropertyScopeGlobal) count = 5;
  if (query.address.mScope == kAudioObjectPropertyScopeOutput) count = 4;  // the first four
  return LVADWriteList(kOwnedGlobal, count, dataSize, outSize, outData);
}

OSStatus ControlList(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  // The volume comes first for a reason: the row reports the size of a single ID, so a buffer of
  // that size has room for this entry alone.
  static constexpr AudioObjectID kControls[] = {kLVADObjectVolume, kLVADObjectMute, kLVADObjectDataSource,
                                                kLVADObjectDataDestination};
  return LVADWriteList(kControls, 4, dataSize, outSize, outData);
}

// The device names itself as its only relative, which matches the single ID its row reports.
OSStatus RelatedDevices(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  static constexpr AudioObjectID kRelated[] = {kLVADObjectDevice};
  return LVADWriteList(kRelated, 1, dataSize, outSize, outData);
}

// Running is derived from the client count that LVAD_StartIO raises and LVAD_StopIO lowers. With
// two clients started and one stopped the count is 1 and the device still runs; it reads 0 after
// the second stop.
OSStatus IsRunning(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  UInt32 running = 0;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    running = gLVADState.nIOClientCount > 0 ? 1 : 0;
  }
  return LVADWriteValue(running, dataSize, outSize, outData);
}

// Uses the same scope test as Streams, so the size and the list agree: one ID where the test
// holds, nothing elsewhere. A change to one needs the same change in the other.
OSStatus StreamsSize(const LVADPropertyQuery& query, UInt32* outSize) {
  *outSize = LVADScopeIsGlobalOrOutput(query.address) ? sizeof(AudioObjectID) : 0;
  return kAudioHardwareNoError;
}

OSStatus Streams(const LVADPropertyQuery& query, UInt32 dataSize, UInt32* outSize, void* outData) {
  static constexpr AudioObjectID kStreams[] = {kLVADObjectOutputStream};
  return LVADWriteList(kStreams, LVADScopeIsGlobalOrOutput(query.address) ? 1 : 0, dataSize, outSize, outData);
}

OSStatus NominalSampleRate(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  Float64 rate = 0.0;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    rate = gLVADState.fNominalSampleRate;
  }
  return LVADWriteValue(rate, dataSize, outSize, outData);
}

// The rate changes only when the audio server performs the configuration change it is asked
// for here; until then the property reports the old rate.
OSStatus NominalSampleRateSet(const LVADPropertyQuery&, const void* data) {
  const Float64 rate = LVADReadValue<Float64>(data);
  // An unsupported rate is refused before the host is troubled, and
  // PerformDeviceConfigurationChange checks again on its side. A new rate has to be admitted in
  // both places.
  if (!LVADIsSupportedSampleRate(rate)) return kAudioHardwareIllegalOperationError;
  Float64 current = 0.0;
  {
    LVADLockGuard lock(gLVADState.mtxState);
    current = gLVADState.fNominalSampleRate;
  }
  // The comparison is with the rate in force, not with one already asked for. At 44100, asking for
  // 48000 twice before the host acts sends two requests, while asking for 44100 sends none.
  if (rate == current) return kAudioHardwareNoError;
  // Called with the state lock released, since the configuration change that follows takes the
  // same lock to store the rate.
  LVADRequestSampleRateChangeLater(rate);
  LVADAnnounce(kLVADObjectDevice, {kAudioDevicePropertyNominalSampleRate});
  return kAudioHardwareNoError;
}

OSStatus AvailableSampleRates(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  static constexpr AudioValueRange kRanges[] = {{kLVADSampleRate44100, kLVADSampleRate44100}};
  return LVADWriteList(kRanges, 1, dataSize, outSize, outData);
}

// Nothing is cached: a missing resource answers 'what' and a later query looks again.
OSStatus Icon(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  // Checked before the URL is made, because CFBundleCopyResourceURL returns a reference that
  // somebody must release, and a short buffer could not pass it on.
  if (dataSize < sizeof(CFURLRef)) return kAudioHardwareBadPropertySizeError;
  // The bundle comes from a Get function and is not owned here, so no path releases it.
  CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR(PELKIN_DRIVER_BUNDLE_ID));
  if (bundle == nullptr) return kAudioHardwareUnspecifiedError;
  CFURLRef url = CFBundleCopyResourceURL(bundle, CFSTR(kLVADDeviceIconResource), nullptr, nullptr);
  if (url == nullptr) return kAudioHardwareUnspecifiedError;
  // The reference from the Copy call goes to the reader of the property and is not released here.
  return LVADWriteValue(url, dataSize, outSize, outData);
}

OSStatus PreferredStereoChannels(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  // Two plain UInt32 values, in the order left, right, matching the 2 * sizeof(UInt32) in the row.
  // Channels are numbered from 1, as in ElementName.
  struct {
    UInt32 left, right;
  } channels{1, 2};
  return LVADWriteValue(channels, dataSize, outSize, outData);
}

// Same layout as AudioChannelLayout, whose own array is declared with one description and so
// cannot hold a stereo pair by value. The field order must follow the system type, because clients
// read these bytes as that type.
struct StereoLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[2];
};
// Guards against padding or a changed field: three 4-byte fields and two descriptions of 20 bytes
// make 12 + 40 = 52 bytes.
static_assert(sizeof(StereoLayout) == CAChannelLayoutSize(2));

OSStatus PreferredChannelLayout(const LVADPropertyQuery&, UInt32 dataSize, UInt32* outSize, void* outData) {
  // The tag tells the reader to use the descriptions, so the bitmap stays 0 and the count must
  // equal the number of entries. Left comes before right, in line with preferred channels 1 and 2.
  const StereoLayout layout{kAudioChannelLayoutTag_UseChannelDescriptions,
                            0,
                            2,
                            {{kAudioChannelLabel_Left, kAudioChannelFlags_AllOff, {0.0f, 0.0f, 0.0f}},
                             {kAudioChannelLabel_Right, kAudioChannelFlags_AllOff, {0.0f, 0.0f, 0.0f}}}};
  return LVADWriteValue(layout, dataSize, outSize, outData);
}

// A function as the last argument of a constant row, or after the getter in a function row, limits
// the addresses the row applies to; nullptr fills that place when a setter has to follow. Size
// function and getter belong together and must be changed as a pair.
const LVADPropertyRow kRows[] = {
    LVADConstRow(kAudioObjectPropertyBaseClass, kAudioObjectClassID),
    LVADConstRow(kAudioObjectPropertyClass, kAudioDeviceClassID),
    LVADConstRow(kAudioObjectPropertyOwner, kLVADObjectPlugIn),
    LVADStringRow(kAudioObjectPropertyName, [] { return CFSTR(kLVADDeviceName); }),
    LVADStringRow(kAudioObjectPropertyManufacturer, [] { return CFSTR(kLVADDeviceManufacturer); }),
    LVADFnRow(kAudioObjectPropertyElementName, LVADSizeIs<sizeof(CFStringRef)>, ElementName, ElementIsNamed),
    LVADFnRow(kAudioObjectPropertyOwnedObjects, OwnedObjectsSize, OwnedObjects,
              [](const AudioObjectPropertyAddress& a) { return LVADScopeIsGlobalOrOutput(a); }),
    LVADFnRow(kAudioObjectPropertyControlList, LVADSizeIs<sizeof(AudioObjectID)>, ControlList),
    LVADStringRow(kAudioDevicePropertyDeviceUID, [] { return CFSTR(kLVADDeviceUID); }),
    LVADStringRow(kAudioDevicePropertyModelUID, [] { return CFSTR(kLVADDeviceModelUID); }),
    LVADConstRow(kAudioDevicePropertyTransportType, kAudioDeviceTransportTypeVirtual),
    LVADFnRow(kAudioDevicePropertyRelatedDevices, LVADSizeIs<sizeof(AudioObjectID)>, RelatedDevices),
    LVADConstRow(kAudioDevicePropertyClockDomain, 0),
    LVADConstRow(kAudioDevicePropertyDeviceIsAlive, 1),
    LVADFnRow(kAudioDevicePropertyDeviceIsRunning, LVADSizeIs<sizeof(UInt32)>, IsRunning),
    LVADConstRow(kAudioDevicePropertyDeviceCanBeDefaultDevice, 1, LVADScopeIsInputOrOutput),
    LVADConstRow(kAudioDevicePropertyDeviceCanBeDefaultSystemDevice, 1, LVADScopeIsInputOrOutput),
    LVADConstRow(kAudioDevicePropertyLatency, 0, LVADScopeIsInputOrOutput),
    LVADConstRow(kAudioDevicePropertySafetyOffset, 0, LVADScopeIsInputOrOutput),
    LVADFnRow(kAudioDevicePropertyStreams, StreamsSize, Streams, LVADScopeIsGlobalOrOutput),
    LVADFnRow(kAudioDevicePropertyNominalSampleRate, LVADSizeIs<sizeof(Float64)>, NominalSampleRate, nullptr,
              NominalSampleRateSet, sizeof(Float64)),
    LVADFnRow(kAudioDevicePropertyAvailableNominalSampleRates, LVADSizeIs<2 * sizeof(AudioValueRange)>,
              AvailableSampleRates),
    LVADFnRow(kAudioDevicePropertyIcon, LVADSizeIs<sizeof(CFURLRef)>, Icon),
    LVADConstRow(kAudioDevicePropertyIsHidden, 0),
    LVADFnRow(kAudioDevicePropertyPreferredChannelsForStereo, LVADSizeIs<2 * sizeof(UInt32)>, PreferredStereoChannels,
              LVADScopeIsInputOrOutput),
    LVADFnRow(kAudioDevicePropertyPreferredChannelLayout, LVADSizeIs<sizeof(StereoLayout)>, PreferredChannelLayout,
              LVADScopeIsInputOrOutput),
    LVADConstRow(kAudioDevicePropertyZeroTimeStampPeriod, kLVADZeroTimeStampPeriod),
};
const LVADObjectTable kTable = LVADMakeTable(kRows);

}  // namespace

const LVADObjectTable& LVADDeviceTable() { return kTable; }
