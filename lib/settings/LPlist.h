// LPlist: a holder of one property list whose root is a dictionary. It loads the list from a
// file (XML, or binary where the value layer reads it), answers questions about its keys and
// values, converts between the library's scalars and strings and property-list values, and
// writes the list back as XML.
//
// The holder owns one mutable dictionary, or none before the first successful load or copy.
// Operations on a holder without one answer false, zero or nothing. Values handed out by
// GetValue are borrowed from the dictionary; values made by ConvertToValue belong to the
// caller, who releases them with CFRelease. Not thread-safe: one owner at a time.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <cstddef>

#include "lib/core/LString.h"

class LPlist {
public:
  // Size of the buffer that ConvertFromValue(char*, value) assumes.
  static constexpr size_t kDefaultTextSize = 260;

  LPlist() = default;
  ~LPlist();
  LPlist(const LPlist&) = delete;
  LPlist& operator=(const LPlist&) = delete;

  // Loads the file at path. On any failure (unreadable, not a property list, root not a
  // dictionary) the held dictionary stays as it was.
  bool CreateFromFile(const char* path);
  // Holds a mutable copy of dictionary in place of the held one.
  bool CreateFromDictionary(const CFDictionaryRef& dictionary);
  // Writes the XML form, replacing the file atomically.
  bool WriteToFile(const char* path) const;

  bool TestKeyExists(const char* key) const;
  // True when value is stored under any key (compared with CFEqual).
  bool TestValueExists(const void* const& value) const;
  bool GetValue(const char* key, const void*& value) const;
  // True only when key holds an array; count is then its length (else untouched).
  bool GetValueArraySize(const char* key, unsigned long& count) const;
  unsigned long GetSize() const;
  // Adds or replaces the value under key (the dictionary retains it).
  bool SetValue(const char* key, const void* value);
  void RemoveValue(const char* key);
  void RemoveAllValues();

  // The held dictionary (borrowed), or null.
  CFMutableDictionaryRef GetDictionary() const { return pDictionary; }

  // Values for the caller to own; true when one was made.
  static bool ConvertToValue(bool from, const void*& value);
  static bool ConvertToValue(int from, const void*& value);
  static bool ConvertToValue(float from, const void*& value);
  static bool ConvertToValue(const LStringLongTemplate<char>& from, const void*& value);
  static bool ConvertToValue(const char* from, const void*& value);
  static bool ConvertToValue(const LPlist& from, const void*& value);

  // False, with the target untouched, when value has another type.
  static bool ConvertFromValue(bool& to, const void* const& value);
  static bool ConvertFromValue(int& to, const void* const& value);
  static bool ConvertFromValue(float& to, const void* const& value);
  // The string's UTF-8 text; the target is emptied first.
  static bool ConvertFromValue(LStringLongTemplate<char>& to, const void* const& value);
  // The text into size bytes, cut on a character boundary and always terminated.
  static bool ConvertFromValue(char* to, size_t size, const void* const& value);
  // The same into a buffer of kDefaultTextSize bytes.
  static bool ConvertFromValue(char* to, const void* const& value);
  static bool ConvertFromValue(LPlist& to, const void* const& value);

private:
  void Replace(CFMutableDictionaryRef dictionary);

  CFMutableDictionaryRef pDictionary = nullptr;
};
