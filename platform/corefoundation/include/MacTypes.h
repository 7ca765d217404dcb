// Scalar type names shared by the platform layers (values, audio SDK, host clock).
//
// The widths follow the LP64 model: CFIndex-sized values are `long`, the fixed-width names map
// onto <stdint.h>, so UInt64 is the same type as uint64_t on this platform.
#pragma once

#include <stdint.h>

typedef uint8_t UInt8;
typedef int8_t SInt8;
typedef uint16_t UInt16;
typedef int16_t SInt16;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef uint64_t UInt64;
typedef int64_t SInt64;
typedef float Float32;
typedef double Float64;

typedef unsigned char Boolean;
typedef UInt8 Byte;
typedef SInt8 SignedByte;

typedef UInt16 UniChar;
typedef UInt16 UTF16Char;
typedef UInt32 UTF32Char;
typedef UInt8 UTF8Char;

typedef SInt32 OSStatus;
typedef SInt16 OSErr;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;

enum { noErr = 0 };
