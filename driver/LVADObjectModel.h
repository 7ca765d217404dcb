// The driver's fixed object tree and the constants of its design: object IDs, identity
// strings, accepted sample rates, the stream format and the clock period.
#pragma once

#include <CoreAudio/AudioServerPlugIn.h>

// Object IDs never change; the audio server may cache them across restarts.
inline constexpr AudioObjectID kLVADObjectPlugIn = kAudioObjectPlugInObject;  // 1
inline constexpr AudioObjectID kLVADObjectBox = 2;
inline constexpr AudioObjectID kLVADObjectDevice = 3;
inline constexpr AudioObjectID kLVADObjectOutputStream = 8;
inline constexpr AudioObjectID kLVADObjectVolume = 9;
inline constexpr AudioObjectID kLVADObjectMute = 10;
inline constexpr AudioObjectID kLVADObjectDataSource = 11;
inline constexpr AudioObjectID kLVADObjectDataDestination = 12;

inline constexpr Float64 kLVADSampleRate44100 = 44100.0;
inline constexpr Float64 kLVADSampleRate48000 = 48000.0;
constexpr bool LVADIsSupportedSampleRate(Float64 rate) {
  return rate == kLVADSampleRate44100 || rate == kLVADSampleRate48000;
}

inline constexpr UInt32 kLVADZeroTimeStampPeriod = 16384;  // frames
inline constexpr UInt64 kLVADClockSeed = 1;

// The one stream format: interleaved stereo 32-bit float, packed, native endian.
inline constexpr AudioFormatFlags kLVADFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
inline constexpr UInt32 kLVADChannelCount = 2;
inline constexpr UInt32 kLVADBytesPerFrame = 8;
inline constexpr UInt32 kLVADBitsPerChannel = 32;

inline constexpr UInt32 kLVADSelectorItemCount = 4;  // items 0 to 3 on both selectors

// Identity strings, as the audio server and its clients see them; none is localised.
#define kLVADDeviceName "PelkinES Virtual Device"
#define kLVADDeviceManufacturer "Tarvel Software"
#define kLVADDeviceUID "PelkinESVirtualAudioDevice_UID"
#define kLVADDeviceModelUID "PelkinESVirtualAudioDevice_ModelUID"
#define kLVADPlugInManufacturer "Tarvel Software."
#define kLVADBoxDefaultName "Null Box"
#define kLVADBoxModelName "Null Model"
#define kLVADBoxManufacturer "Apple Inc."
#define kLVADBoxSerialNumber "00000001"
#define kLVADBoxFirmwareVersion "1.0"
#define kLVADStreamName "OutputStreamName"
#define kLVADCustomPropertyValue "NullAudio PlugIn Custom Property"
#define kLVADSelectorItemNameFormat "Data Source Item %d"
#define kLVADDeviceIconResource "DeviceIcon.icns"
#define kLVADStorageKeyBoxAcquired "box acquired"
// The box name survives restarts of the audio server under this key of the driver's storage.
#define kLVADStorageKeyBoxName "box name"

inline constexpr AudioObjectPropertySelector kLVADCustomPropertySelector = CAFourCC("PCst");

// The bundle identifier is a build-time constant of the bundle (see the driver's CMakeLists);
// the icon lookup finds the driver's own bundle by it.
#ifndef PELKIN_DRIVER_BUNDLE_ID
#define PELKIN_DRIVER_BUNDLE_ID "com.pelkines.PelkinESVirtualAudioDevice"
#endif
