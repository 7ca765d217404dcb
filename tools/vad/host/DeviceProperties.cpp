/*
 * Reads and writes a driver's properties through its function table and picks the device that the
 * host can play to. All reads of values go through GetBytes, which asks for the size first and
 * then for the data; the typed reads, the lists of IDs and the texts are built on it.
 * FindPlayableDevice walks the published devices with these calls and leaves the check of the
 * sample format to RefreshDeviceFormat, which can also be called alone after a configuration
 * change. The two text functions at the end turn codes into something readable for messages.
 */
#include "tools/vad/host/DeviceProperties.h"

#include "tools/vad/host/CFText.h"

#include <cctype>
#include <cstring>
#include <unistd.h>

namespace {

AudioObjectPropertyAddress Address(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope) {
  return {selector, scope, kAudioObjectPropertyElementMain};
}

}  // namespace

bool DriverCalls::Has(AudioObjectID object, AudioObjectPropertySelector selector,
                      AudioObjectPropertyScope scope) const {
  const auto address = Address(selector, scope);
  return (*driver_)->HasProperty(driver_, object, getpid(), &address);
}

OSStatus DriverCalls::GetBytes(AudioObjectID object, AudioObjectPropertySelector selector,
                               std::vector<unsigned char>& out, AudioObjectPropertyScope scope) const {
  const auto address = Address(selector, scope);
  UInt32 size = 0;
  OSStatus status = (*driver_)->GetPropertyDataSize(driver_, object, getpid(), &address, 0, nullptr, &size);
  if (status != 0) return status;
  out.assign(size, 0);
  UInt32 used = 0;
  status = (*driver_)->GetPropertyData(driver_, object, getpid(), &address, 0, nullptr, size, &used, out.data());
  // The driver may fill less than it announced: with a size of 12 and 8 used, 8 bytes remain. A
  // used count above the size is capped, since no more than the buffer was offered.
  if (status == 0) out.resize(used <= size ? used : size);
  return status;
}

OSStatus DriverCalls::SetBytes(AudioObjectID object, AudioObjectPropertySelector selector, const void* data,
                               UInt32 size, AudioObjectPropertyScope scope) const {
  const auto address = Address(selector, scope);
  return (*driver_)->SetPropertyData(driver_, object, getpid(), &address, 0, nullptr, size, data);
}

std::vector<AudioObjectID> DriverCalls::GetIDs(AudioObjectID object, AudioObjectPropertySelector selector,
                                               AudioObjectPropertyScope scope) const {
  std::vector<unsigned char> bytes;
  std::vector<AudioObjectID> ids;
  // A failed read gives an empty list, so callers cannot tell it from a property that lists
  // nothing.
  if (GetBytes(object, selector, bytes, scope) != 0) return ids;
  // The division drops an incomplete ID at the end: 10 bytes give two IDs of 4 bytes each.
  ids.resize(bytes.size() / sizeof(AudioObjectID));
  if (!ids.empty()) std::memcpy(ids.data(), bytes.data(), ids.size() * sizeof(AudioObjectID));
  return ids;
}

std::string DriverCalls::GetText(AudioObjectID object, AudioObjectPropertySelector selector) const {
  CFStringRef text = nullptr;
  if (Get(object, selector, text) != 0 || text == nullptr) return {};
  // The driver hands over a bare pointer, so its type is checked before it is read as a string;
  // another kind of object gives an empty text but is still released below.
  std::string out = CFGetTypeID(text) == CFStringGetTypeID() ? CFText(text) : std::string();
  CFRelease(text);
  return out;
}

// Writes into `facts` as it goes, so after a failure the rate or the format may already be the new
// one. The device and stream IDs must be set before the call.
bool RefreshDeviceFormat(const DriverCalls& calls, DeviceFacts& facts, std::string& error) {
  if (calls.Get(facts.device, kAudioDevicePropertyNominalSampleRate, facts.nominalRate) != 0) {
    error = "the device does not report its nominal sample rate";
    return false;
  }
  if (calls.Get(facts.outputStream, kAudioStreamPropertyVirtualFormat, facts.format) != 0) {
    error = "the output stream does not report its format";
    return false;
  }
  // Two channels of 4-byte floats make 8 bytes per frame when interleaved. A stream with separate
  // channel buffers reports 4 bytes per frame and is refused by that last test.
  const auto& f = facts.format;
  const bool floatStereo = f.mFormatID == kAudioFormatLinearPCM && (f.mFormatFlags & kAudioFormatFlagIsFloat) != 0 &&
                           f.mChannelsPerFrame == 2 && f.mBitsPerChannel == 32 && f.mBytesPerFrame == 8;
  if (!floatStereo) {
    error = "the output stream is not interleaved stereo 32-bit float";
    return false;
  }
  return true;
}

bool FindPlayableDevice(const DriverCalls& calls, DeviceFacts& out, std::string& error) {
  const auto devices = calls.GetIDs(kAudioObjectPlugInObject, kAudioPlugInPropertyDeviceList);
  if (devices.empty()) {
    error = "the driver publishes no device";
    return false;
  }
  for (AudioObjectID device : devices) {
    const auto streams = calls.GetIDs(device, kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput);
    if (streams.empty()) continue;
    // The facts are gathered in a local, so `out` changes only when a device has passed every
    // step.
    DeviceFacts facts;
    facts.device = device;
    facts.outputStream = streams.front();
    facts.name = calls.GetText(device, kAudioObjectPropertyName);
    facts.uid = calls.GetText(device, kAudioDevicePropertyDeviceUID);
    // The first volume control in the list is taken. A device without one is still playable, and
    // its volumeControl stays kAudioObjectUnknown.
    for (AudioObjectID control : calls.GetIDs(device, kAudioObjectPropertyControlList)) {
      AudioClassID cls = 0;
      if (calls.Get(control, kAudioObjectPropertyClass, cls) == 0 && cls == kAudioVolumeControlClassID) {
        facts.volumeControl = control;
        break;
      }
    }
    // A device with an unsuitable format does not end the search. Its message stays in `error`, so
    // that text means something only when the result is false.
    if (!RefreshDeviceFormat(calls, facts, error)) continue;
    out = facts;
    return true;
  }
  // A reason left by a device that was turned down says more than this general text, so it is
  // kept.
  if (error.empty()) error = "the driver has no device with an output stream";
  return false;
}

std::string FourCCText(UInt32 code) {
  // The highest byte comes first: 0x636C6173 gives "clas".
  char text[5] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                  static_cast<char>(code), 0};
  // One unprintable byte is enough to show the whole code as a decimal number. The cast matters
  // because isprint is undefined for negative values, which a char from 0x80 up can be.
  for (int i = 0; i < 4; ++i)
    if (!std::isprint(static_cast<unsigned char>(text[i]))) return std::to_string(code);
  return text;
}

std::string StatusText(OSStatus status) {
  struct Known {
    OSStatus code;
    const char* name;
  };
  static const Known kKnown[] = {
      {kAudioHardwareUnknownPropertyError, "unknown property"},  {kAudioHardwareBadPropertySizeError, "bad size"},
      {kAudioHardwareIllegalOperationError, "not allowed"},      {kAudioHardwareBadObjectError, "no such object"},
      {kAudioDeviceUnsupportedFormatError, "unsupported value"}, {kAudioHardwareUnspecifiedError, "failed"},
      {kAudioHardwareUnsupportedOperationError, "unsupported"},
  };
  if (status == 0) return "ok";
  for (const auto& known : kKnown)
    if (known.code == status) return "'" + FourCCText(static_cast<UInt32>(status)) + "' (" + known.name + ")";
  // A status without a known name is shown by its code alone. Negative ones go through the
  // unsigned cast, so -50 appears as '4294967246'.
  return "'" + FourCCText(static_cast<UInt32>(status)) + "'";
}
