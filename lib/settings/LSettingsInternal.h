// Helpers shared by the settings stores' sources; not part of the library's interface.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <string>
#include <vector>

#include "lib/core/LString.h"

// ASCII case folding: key names are UTF-8 and compare byte by byte beyond ASCII, whatever
// the process's locale.
int LSettingCompareIgnoreCase(const char* a, const char* b);
bool LSettingStartsWithIgnoreCase(const char* text, const char* prefix);

// Copies text into a size-byte buffer, cut on a UTF-8 character boundary.
void LSettingCopyCut(char* out, size_t size, const char* text);

// The hidden settings file's name in effect.
std::string LSettingGetHiddenSettingsFileName();

// The preferences store of the program's domain for user.
// The keys of the domain, in the store's order.
std::vector<std::string> LSettingCopyKeys(CFStringRef user);
// The string under key; false when there is none (or it is not a string).
bool LSettingCopyValue(CFStringRef user, const char* key, LStringLongTemplate<char>& out);
// Sets (value non-null) or removes key, without synchronising.
void LSettingPutValue(CFStringRef user, const char* key, CFStringRef value);
void LSettingPutString(CFStringRef user, const char* key, const char* value);
bool LSettingSynchronize(CFStringRef user);
