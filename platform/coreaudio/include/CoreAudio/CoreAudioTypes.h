// The audio records shared by the audio server and its drivers: sample formats, value ranges,
// time stamps and channel layouts, with their four-character codes.
//
// Records keep the field order and sizes the audio server relies on; the static assertions at
// the end pin the sizes that cross the driver interface.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>
#include <cstdint>

// A four-character code is the big-endian value of its four characters: "lpcm" is 0x6C70636D.
// Written through this helper rather than as multi-character literals, whose value is
// implementation-defined.
constexpr UInt32 CAFourCC(const char (&code)[5]) {
  return (static_cast<UInt32>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<UInt32>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<UInt32>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<UInt32>(static_cast<unsigned char>(code[3]));
}

// Status codes share the four-character form; the sign of the 32-bit value is irrelevant.
constexpr OSStatus CAFourCCStatus(const char (&code)[5]) { return static_cast<OSStatus>(CAFourCC(code)); }

// ---- Value ranges ---------------------------------------------------------------------------

struct AudioValueRange {
  Float64 mMinimum;
  Float64 mMaximum;
};

// ---- Stream formats -------------------------------------------------------------------------

typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

struct AudioStreamBasicDescription {
  Float64 mSampleRate;
  AudioFormatID mFormatID;
  AudioFormatFlags mFormatFlags;
  UInt32 mBytesPerPacket;
  UInt32 mFramesPerPacket;
  UInt32 mBytesPerFrame;
  UInt32 mChannelsPerFrame;
  UInt32 mBitsPerChannel;
  UInt32 mReserved;
};

struct AudioStreamRangedDescription {
  AudioStreamBasicDescription mFormat;
  AudioValueRange mSampleRateRange;
};

inline constexpr AudioFormatID kAudioFormatLinearPCM = CAFourCC("lpcm");

inline constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
inline constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
inline constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
inline constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
inline constexpr AudioFormatFlags kAudioFormatFlagIsAlignedHigh = 1u << 4;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;
inline constexpr AudioFormatFlags kAudioFormatFlagIsNonMixable = 1u << 6;
inline constexpr AudioFormatFlags kAudioFormatFlagsAreAllClear = 0x80000000u;
inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsFloat = kAudioFormatFlagIsFloat;
inline constexpr AudioFormatFlags kLinearPCMFormatFlagIsPacked = kAudioFormatFlagIsPacked;
// This platform is little-endian: native floats carry no big-endian flag.
inline constexpr AudioFormatFlags kAudioFormatFlagsNativeEndian = 0;
inline constexpr AudioFormatFlags kAudioFormatFlagsNativeFloatPacked =
    kAudioFormatFlagIsFloat | kAudioFormatFlagsNativeEndian | kAudioFormatFlagIsPacked;

// ---- Time stamps ----------------------------------------------------------------------------

struct SMPTETime {
  SInt16 mSubframes;
  SInt16 mSubframeDivisor;
  UInt32 mCounter;
  UInt32 mType;
  UInt32 mFlags;
  SInt16 mHours;
  SInt16 mMinutes;
  SInt16 mSeconds;
  SInt16 mFrames;
};

typedef UInt32 AudioTimeStampFlags;
inline constexpr AudioTimeStampFlags kAudioTimeStampNothingValid = 0;
inline constexpr AudioTimeStampFlags kAudioTimeStampSampleTimeValid = 1u << 0;
inline constexpr AudioTimeStampFlags kAudioTimeStampHostTimeValid = 1u << 1;
inline constexpr AudioTimeStampFlags kAudioTimeStampRateScalarValid = 1u << 2;
inline constexpr AudioTimeStampFlags kAudioTimeStampWordClockTimeValid = 1u << 3;
inline constexpr AudioTimeStampFlags kAudioTimeStampSMPTETimeValid = 1u << 4;
inline constexpr AudioTimeStampFlags kAudioTimeStampSampleHostTimeValid =
    kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;

struct AudioTimeStamp {
  Float64 mSampleTime;
  UInt64 mHostTime;
  Float64 mRateScalar;
  UInt64 mWordClockTime;
  SMPTETime mSMPTETime;
  AudioTimeStampFlags mFlags;
  UInt32 mReserved;
};

// ---- Channel layouts ------------------------------------------------------------------------

typedef UInt32 AudioChannelLabel;
typedef UInt32 AudioChannelLayoutTag;
typedef UInt32 AudioChannelBitmap;
typedef UInt32 AudioChannelFlags;

inline constexpr AudioChannelLabel kAudioChannelLabel_Unknown = 0xFFFFFFFFu;
inline constexpr AudioChannelLabel kAudioChannelLabel_Unused = 0;
inline constexpr AudioChannelLabel kAudioChannelLabel_Left = 1;
inline constexpr AudioChannelLabel kAudioChannelLabel_Right = 2;
inline constexpr AudioChannelLabel kAudioChannelLabel_Center = 3;

inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_UseChannelDescriptions = 0;
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_UseChannelBitmap = 1u << 16;
inline constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_Stereo = (101u << 16) | 2;

inline constexpr AudioChannelFlags kAudioChannelFlags_AllOff = 0;

struct AudioChannelDescription {
  AudioChannelLabel mChannelLabel;
  AudioChannelFlags mChannelFlags;
  Float32 mCoordinates[3];
};

// A variable-length record: mNumberChannelDescriptions entries follow in place of the one
// declared here, so a layout of n descriptions takes offsetof(mChannelDescriptions) + n * 20
// bytes.
struct AudioChannelLayout {
  AudioChannelLayoutTag mChannelLayoutTag;
  AudioChannelBitmap mChannelBitmap;
  UInt32 mNumberChannelDescriptions;
  AudioChannelDescription mChannelDescriptions[1];
};

constexpr std::size_t CAChannelLayoutSize(UInt32 descriptions) {
  return offsetof(AudioChannelLayout, mChannelDescriptions) + descriptions * sizeof(AudioChannelDescription);
}

static_assert(sizeof(AudioValueRange) == 16);
static_assert(sizeof(AudioStreamBasicDescription) == 40);
static_assert(sizeof(AudioStreamRangedDescription) == 56);
static_assert(sizeof(AudioChannelDescription) == 20);
static_assert(CAChannelLayoutSize(2) == 52);
static_assert(sizeof(SMPTETime) == 24);
static_assert(sizeof(AudioTimeStamp) == 64);
