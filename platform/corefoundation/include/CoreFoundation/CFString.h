// Strings: immutable or mutable Unicode text, kept as UTF-8 inside.
//
// Lengths, indexes and ranges count UTF-16 code units, so a character outside the Basic
// Multilingual Plane counts 2. Text handed in must be valid for its encoding; invalid input
// (malformed UTF-8, unpaired UTF-16 surrogates, bytes that are not ASCII, code points beyond
// U+10FFFF) gives null. CFSTR("...") yields an immortal constant string; the same literal text
// always gives the same object.
#pragma once

#include <CoreFoundation/CFBase.h>

CF_EXTERN_C_BEGIN

typedef struct PelkinCFDictionary* CFMutableDictionaryRef;
typedef const struct PelkinCFDictionary* CFDictionaryRef;
typedef const struct PelkinCFArray* CFArrayRef;

typedef UInt32 CFStringEncoding;
enum {
  kCFStringEncodingMacRoman = 0,
  kCFStringEncodingWindowsLatin1 = 0x0500,
  kCFStringEncodingISOLatin1 = 0x0201,
  kCFStringEncodingNextStepLatin = 0x0B01,
  kCFStringEncodingASCII = 0x0600,
  kCFStringEncodingUnicode = 0x0100,
  kCFStringEncodingUTF8 = 0x08000100,
  kCFStringEncodingNonLossyASCII = 0x0BFF,
  kCFStringEncodingUTF16 = 0x0100,
  kCFStringEncodingUTF16BE = 0x10000100,
  kCFStringEncodingUTF16LE = 0x14000100,
  kCFStringEncodingUTF32 = 0x0c000100,
  kCFStringEncodingUTF32BE = 0x18000100,
  kCFStringEncodingUTF32LE = 0x1c000100
};
enum { kCFStringEncodingInvalidId = 0xffffffffU };

typedef CFOptionFlags CFStringCompareFlags;
enum {
  kCFCompareCaseInsensitive = 1,
  kCFCompareBackwards = 4,
  kCFCompareAnchored = 8,
  kCFCompareNonliteral = 16,
  kCFCompareLocalized = 32,
  // Runs of ASCII digits compare by their numeric value: "1.10" is greater than "1.9".
  kCFCompareNumerically = 64
};

CF_EXPORT CFTypeID CFStringGetTypeID(void);

// Returns the interned immortal string for a UTF-8 literal. Used by CFSTR.
CF_EXPORT CFStringRef CFStringMakeConstantString(const char* utf8);

#ifdef __cplusplus
// Each use site remembers its string, so only the first evaluation looks it up.
#define CFSTR(text)                                                                       \
  ([]() -> CFStringRef {                                                                  \
    static const CFStringRef pelkin_cfstr_constant = CFStringMakeConstantString("" text); \
    return pelkin_cfstr_constant;                                                         \
  }())
#else
#define CFSTR(text) CFStringMakeConstantString("" text)
#endif

// Creation. The NUL-terminated or counted input is decoded from the given encoding.
// For the UTF-16 and UTF-32 encodings a leading byte-order mark is honoured and dropped;
// without one the native byte order is assumed (the BE and LE forms fix the order).
CF_EXPORT CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr, CFStringEncoding encoding);
CF_EXPORT CFStringRef CFStringCreateWithBytes(CFAllocatorRef alloc, const UInt8* bytes, CFIndex numBytes,
                                              CFStringEncoding encoding, Boolean isExternalRepresentation);
CF_EXPORT CFStringRef CFStringCreateWithCharacters(CFAllocatorRef alloc, const UniChar* chars, CFIndex numChars);
CF_EXPORT CFStringRef CFStringCreateCopy(CFAllocatorRef alloc, CFStringRef theString);
CF_EXPORT CFStringRef CFStringCreateWithSubstring(CFAllocatorRef alloc, CFStringRef str, CFRange range);

// Formatting: the printf conversions (flags, width, precision, length modifiers; %n is
// ignored) plus %@, which inserts the description of any value ("(null)" for null; a string
// inserts its own text), %C (one UniChar) and %S (a NUL-terminated UniChar array). Positional
// arguments (%1$d) are not supported. The format options dictionary is ignored.
CF_EXPORT CFStringRef CFStringCreateWithFormat(CFAllocatorRef alloc, CFDictionaryRef formatOptions, CFStringRef format,
                                               ...);
CF_EXPORT CFStringRef CFStringCreateWithFormatAndArguments(CFAllocatorRef alloc, CFDictionaryRef formatOptions,
                                                           CFStringRef format, va_list arguments);

// Access.
CF_EXPORT CFIndex CFStringGetLength(CFStringRef theString);
CF_EXPORT UniChar CFStringGetCharacterAtIndex(CFStringRef theString, CFIndex idx);
// Copies the UTF-16 units of range; the part of range that lies outside the string is not
// written.
CF_EXPORT void CFStringGetCharacters(CFStringRef theString, CFRange range, UniChar* buffer);
// True when the whole string, converted and NUL-terminated, fits into bufferSize bytes.
CF_EXPORT Boolean CFStringGetCString(CFStringRef theString, char* buffer, CFIndex bufferSize,
                                     CFStringEncoding encoding);
// The inner UTF-8 text for kCFStringEncodingUTF8 (and for ASCII when the text is ASCII),
// valid while the string lives and is not changed; null for other encodings.
CF_EXPORT const char* CFStringGetCStringPtr(CFStringRef theString, CFStringEncoding encoding);
// Converts the UTF-16 units of range into buffer (or only measures when buffer is null).
// Characters the encoding cannot hold become lossByte, or end the conversion when lossByte
// is 0. Returns the number of UTF-16 units converted; *usedBufLen receives the bytes.
CF_EXPORT CFIndex CFStringGetBytes(CFStringRef theString, CFRange range, CFStringEncoding encoding, UInt8 lossByte,
                                   Boolean isExternalRepresentation, UInt8* buffer, CFIndex maxBufLen,
                                   CFIndex* usedBufLen);
// Upper bound of the bytes that length UTF-16 units need in encoding (without a terminator);
// kCFNotFound when that overflows.
CF_EXPORT CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
CF_EXPORT CFIndex CFStringGetMaximumSizeOfFileSystemRepresentation(CFStringRef string);
CF_EXPORT Boolean CFStringGetFileSystemRepresentation(CFStringRef string, char* buffer, CFIndex maxBufLen);
CF_EXPORT CFStringEncoding CFStringGetSystemEncoding(void);
CF_EXPORT Boolean CFStringIsEncodingAvailable(CFStringEncoding encoding);

// Comparison: without options UTF-16 unit by unit. kCFCompareCaseInsensitive and
// kCFCompareNumerically are honoured; the other flags are accepted and ignored.
CF_EXPORT CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                             CFStringCompareFlags compareOptions);
CF_EXPORT CFComparisonResult CFStringCompareWithOptions(CFStringRef theString1, CFStringRef theString2,
                                                        CFRange rangeToCompare, CFStringCompareFlags compareOptions);
CF_EXPORT Boolean CFStringHasPrefix(CFStringRef theString, CFStringRef prefix);
CF_EXPORT Boolean CFStringHasSuffix(CFStringRef theString, CFStringRef suffix);

// Numbers from text, as strtol / strtod on the leading part; 0 when there is none.
CF_EXPORT SInt32 CFStringGetIntValue(CFStringRef str);
CF_EXPORT double CFStringGetDoubleValue(CFStringRef str);

// Mutable strings. maxLength is a hint and not enforced.
CF_EXPORT CFMutableStringRef CFStringCreateMutable(CFAllocatorRef alloc, CFIndex maxLength);
CF_EXPORT CFMutableStringRef CFStringCreateMutableCopy(CFAllocatorRef alloc, CFIndex maxLength, CFStringRef theString);
CF_EXPORT void CFStringAppend(CFMutableStringRef theString, CFStringRef appendedString);
// Appends text in encoding; text invalid for the encoding appends nothing.
CF_EXPORT void CFStringAppendCString(CFMutableStringRef theString, const char* cStr, CFStringEncoding encoding);
CF_EXPORT void CFStringAppendCharacters(CFMutableStringRef theString, const UniChar* chars, CFIndex numChars);
CF_EXPORT void CFStringAppendFormat(CFMutableStringRef theString, CFDictionaryRef formatOptions, CFStringRef format,
                                    ...);

CF_EXTERN_C_END
