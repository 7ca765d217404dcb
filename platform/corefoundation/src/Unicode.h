// UTF-8, UTF-16 and the 8-bit encodings the string values convert from and to.
//
// Strings keep validated UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF);
// the helpers taking "valid" text rely on that.
#pragma once

#include <CoreFoundation/CFString.h>

#include <string>
#include <string_view>

namespace pelkin::cf {

bool IsValidUTF8(std::string_view bytes);
// Decodes the code point at index and moves past it. text must be valid UTF-8.
char32_t NextCodePoint(std::string_view valid, size_t& index);
void AppendUTF8(std::string& out, char32_t code_point);
// Appends bytes, each malformed sequence replaced by U+FFFD.
void AppendUTF8Replacing(std::string& out, std::string_view bytes);

size_t UTF16Length(std::string_view valid);
std::u16string ToUTF16(std::string_view valid);
// False (out unspecified) when units hold an unpaired surrogate.
bool AppendFromUTF16(std::string& out, const char16_t* units, size_t count);

bool IsSupportedEncoding(CFStringEncoding encoding);
// Decodes bytes of encoding into UTF-8. For the UTF-16 and UTF-32 encodings without a fixed
// byte order a leading byte-order mark is honoured and dropped. False for invalid input.
bool DecodeBytes(const UInt8* bytes, size_t count, CFStringEncoding encoding, std::string& out);
// Appends the encoded form of one code point; false when encoding cannot hold it.
bool EncodeCodePoint(char32_t code_point, CFStringEncoding encoding, std::string& out);
// The byte-order mark written for an external representation (empty for 8-bit encodings).
std::string ByteOrderMark(CFStringEncoding encoding);
// Bytes a NUL terminator takes in encoding.
size_t TerminatorSize(CFStringEncoding encoding);

}  // namespace pelkin::cf
