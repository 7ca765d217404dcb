// INI profile files: sections of key=value lines, cached in memory per path, re-read when the
// file changes on disk, written back whole after each change, dropped after ten minutes
// without use, and flushed at process exit.
//
// Every operation takes the file's path first. One process-wide mutex serialises the cache.
// Between processes every change runs under the file's exclusive lock from the re-read to the
// rename of the new contents, so two processes that change one file never lose each other's
// keys; readers take the shared lock. A file is never rewritten in place (a crash leaves the
// old contents or the new ones).
//
// Changes that could not be written yet (the lock was busy, the disk full, or a section
// removal that waits for the next flush) are kept as pending changes: they show in every read
// of this process, survive re-reads of the file, and are written by the next successful write.
//
// Names, keys and values hold at most 259 characters and no CR or LF; a key neither starts
// with '[' nor holds '=', and a section name holds no ']' (they would read back as other
// lines). Operations given such texts refuse them. Names and keys compare ignoring ASCII case.
#pragma once

#include <cstdint>

inline constexpr unsigned kLProfileReadLockMs = 2000;
inline constexpr unsigned kLProfileWriteLockMs = 1000;
inline constexpr uint64_t kLProfileUnusedDropMs = 599999;
inline constexpr unsigned kLProfileMaxTextLength = 259;
inline constexpr unsigned kLProfileMaxLineLength = 551;
// Bounds of what one file may make the cache hold.
inline constexpr unsigned kLProfileMaxSections = 10000;
inline constexpr unsigned kLProfileMaxKeys = 100000;

// With key and value: sets the key and writes the file. With a null value: removes the key and
// writes. With a null key: removes the section and leaves the write to the next flush. False
// when the texts are refused, or when the change could not be written now (it stays pending).
bool LProfileSetString(const char* path, const char* section, const char* key, const char* value);
// The key's value, or fallback (null: empty) when the section or key is missing; out holds
// 260 bytes. False only for refused arguments.
bool LProfileGetString(const char* path, const char* section, const char* key, const char* fallback, char* out);
// Writes the file's pending changes; true when nothing is left pending.
bool LProfileFlushFile(const char* path);
// Drops files unused for more than kLProfileUnusedDropMs (writing them first), then writes
// every remaining file that has pending changes. True when nothing is left pending.
bool LProfileFlush();
// Drops the whole cache, writing what is pending (what the exit handler does).
void LProfileFreeAll();

// The clock of the cache's use times, in milliseconds; null restores the monotonic clock.
using LProfileClock = uint64_t (*)();
void LProfileSetClock(LProfileClock clock);
// How many files the cache holds (for tests and diagnostics).
unsigned LProfileGetCachedFileCount();

// Typed accessors: they read with an empty fallback (empty gives the default) and convert,
// or format and write.
int64_t LProfileGetInt64(const char* path, const char* section, const char* key, int64_t fallback);
bool LProfileSetInt64(const char* path, const char* section, const char* key, int64_t value);
int LProfileGetInt(const char* path, const char* section, const char* key, int fallback);
bool LProfileSetInt(const char* path, const char* section, const char* key, int value);
bool LProfileGetBool(const char* path, const char* section, const char* key, bool fallback);
bool LProfileSetBool(const char* path, const char* section, const char* key, bool value);
// Seconds of the day as "HH:MM:SS".
int LProfileGetTimeOfDay(const char* path, const char* section, const char* key, int fallback);
bool LProfileSetTimeOfDay(const char* path, const char* section, const char* key, int seconds);
// A level as "-6dB"; -128 as "--dB", which reads back as -127.
int8_t LProfileGetDecibels(const char* path, const char* section, const char* key, int8_t fallback);
bool LProfileSetDecibels(const char* path, const char* section, const char* key, int8_t level);
// Milliseconds as "H:MM:SS.mmm", with a leading '-' when negative.
int64_t LProfileGetDuration(const char* path, const char* section, const char* key, int64_t fallback);
bool LProfileSetDuration(const char* path, const char* section, const char* key, int64_t ms);
// The integer key name + "count", default 0.
int LProfileGetCount(const char* path, const char* section, const char* name);
bool LProfileSetCount(const char* path, const char* section, const char* name, int count);
// Writes count + 1; returns the count before.
int LProfileIncrementCount(const char* path, const char* section, const char* name);
// Moves the value of prefix + from + suffix to prefix + to + suffix.
bool LProfileMoveIndexedKey(const char* path, const char* section, const char* prefix, const char* suffix, int from,
                            int to);

// The text forms on their own (the accessors use them; so do the tests).
int64_t LProfileParseInt64(const char* text, int64_t fallback);
void LProfileFormatDuration(char* out, unsigned size, int64_t ms);
int64_t LProfileParseDuration(const char* text, int64_t fallback);
void LProfileFormatDecibels(char* out, unsigned size, int8_t level);
int8_t LProfileParseDecibels(const char* text, int8_t fallback);
