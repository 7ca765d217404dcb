// The settings stores' password cipher: Blowfish under the settings cipher key, stored as
// Base64 with padding and line breaks.
//
// The key is a deployment setting. Its default is the shipped value, so that files written by
// other installations still read; a deployment may set its own in kLSettingCipherKeyFile, a
// file owned by root, not writable by group or others, in folders that only root may change.
// A file that fails those checks is ignored and the default is used. The key is never logged
// nor put in an error message.
#pragma once

#include <cstddef>
#include <string>

#include "lib/core/LString.h"

// The deployment's key file (its first line is the key).
#ifndef PELKIN_SETTINGS_CIPHER_KEY_FILE
#define PELKIN_SETTINGS_CIPHER_KEY_FILE "/etc/pelkin/settings-cipher-key"
#endif
inline constexpr const char* kLSettingCipherKeyFile = PELKIN_SETTINGS_CIPHER_KEY_FILE;
// Longest key file read; Blowfish uses at most 72 key bytes.
inline constexpr size_t kLSettingCipherKeyFileMaxBytes = 4096;

// out is emptied; an empty or null password leaves it empty.
void LSettingEncrypt(LStringLongTemplate<char>& out, const char* password);
// Decrypts the Base64 cipher text in place, up to the plain text's first zero byte. The plain
// text is never longer than the cipher text, so it fits where the cipher text was.
void LSettingDecrypt(char* text);
void LSettingDecrypt(LStringLongTemplate<char>& text);

// The key in effect (read once per process).
const std::string& _LSettingCipherKey();
// Reads a key file: true with the key when the file, and every folder up to /, is owned by
// root or trustedUid and writable by nobody else (a sticky folder may be writable by all).
// The key is the first line, without its line end; an empty key is refused.
bool _LSettingReadCipherKeyFile(const char* path, unsigned trustedUid, std::string& key);
