// Random passwords from the C library's rand(), seeded once per process on first use.
//
// Each writes count characters and a terminator at out[count]; out must hold count + 1.
// These are not for secrets that need a cryptographic source.
#pragma once

#include <cstddef>

// 'a'..'z'.
void LStringGenerateRandomPassword(char* out, size_t count);
// '0'..'9' and 'a'..'z'.
void LStringGenerateRandomPasswordAlphaNumCI(char* out, size_t count);
// '0'..'9', 'a'..'z' and 'A'..'Z'.
void LStringGenerateRandomPasswordAlphaNumCS(char* out, size_t count);
