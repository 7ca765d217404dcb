// Typed reads and writes of a driver's properties, and the facts about a device that the host
// needs: its output stream, its format, its volume control.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

#include <string>
#include <vector>

class DriverCalls {
public:
  explicit DriverCalls(AudioServerPlugInDriverRef driver) : driver_(driver) {}

  AudioServerPlugInDriverRef Ref() const { return driver_; }
  bool Has(AudioObjectID object, AudioObjectPropertySelector selector,
           AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
  OSStatus GetBytes(AudioObjectID object, AudioObjectPropertySelector selector, std::vector<unsigned char>& out,
                    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
  OSStatus SetBytes(AudioObjectID object, AudioObjectPropertySelector selector, const void* data, UInt32 size,
                    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;

  template <typename T>
  OSStatus Get(AudioObjectID object, AudioObjectPropertySelector selector, T& out,
               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const {
    std::vector<unsigned char> bytes;
    OSStatus status = GetBytes(object, selector, bytes, scope);
    if (status == 0 && bytes.size() != sizeof(T)) status = kAudioHardwareBadPropertySizeError;
    if (status == 0) __builtin_memcpy(&out, bytes.data(), sizeof(T));
    return status;
  }
  template <typename T>
  OSStatus Set(AudioObjectID object, AudioObjectPropertySelector selector, const T& value,
               AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const {
    return SetBytes(object, selector, &value, sizeof(T), scope);
  }
  std::vector<AudioObjectID> GetIDs(AudioObjectID object, AudioObjectPropertySelector selector,
                                    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) const;
  // A CFString property as UTF-8; empty when absent.
  std::string GetText(AudioObjectID object, AudioObjectPropertySelector selector) const;

private:
  AudioServerPlugInDriverRef driver_;
};

// What the host knows of the device it runs.
struct DeviceFacts {
  AudioObjectID device = kAudioObjectUnknown;
  AudioObjectID outputStream = kAudioObjectUnknown;
  AudioObjectID volumeControl = kAudioObjectUnknown;
  std::string name, uid;
  AudioStreamBasicDescription format{};
  Float64 nominalRate = 0;
};

// The first device of the driver with an output stream of interleaved stereo float32. False
// with a message when the driver publishes none.
bool FindPlayableDevice(const DriverCalls& calls, DeviceFacts& out, std::string& error);
// Rereads the rate and stream format (after a configuration change).
bool RefreshDeviceFormat(const DriverCalls& calls, DeviceFacts& facts, std::string& error);

// "clas" for a four-character code, or its number when it is not printable.
std::string FourCCText(UInt32 code);
// A status as its code and name: "'who?' (unknown property)".
std::string StatusText(OSStatus status);
