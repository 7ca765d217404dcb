/*
 * Loads, queries, edits and writes one dictionary through Core Foundation. Both load paths finish
 * a mutable copy before Replace swaps it in, so a failure on the way leaves the held dictionary
 * alone. Lookups and edits by key turn the caller's C text into a Key that lives for one call.
 * Values pass through as untyped pointers, so the ConvertFromValue overloads check the Core
 * Foundation type before they cast. Objects created here are released on each exit path or handed
 * on, to the holder or to the caller.
 */
#include "lib/settings/LPlist.h"

#include <cstring>

#include "lib/core/LCFString.h"

namespace {

// A key string made from library text (UTF-8 with the library's fallbacks); the caller
// releases it.
class Key {
public:
  explicit Key(const char* text) : pString(LMacNSStringFromString(text)) {}
  ~Key() {
    // CFRelease stops the program on null, hence the guard for a string that could not be made.
    if (pString != nullptr) CFRelease(pString);
  }
  // A copy would hold the same pointer without a retain of its own, and the two destructors would
  // release one string twice.
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  CFStringRef Get() const { return pString; }

private:
  CFStringRef pString;
};

// The null test must come first, as CFGetTypeID needs a real object. Booleans and numbers have
// different type IDs, so a stored true is not taken for the number 1.
bool HasType(const void* value, CFTypeID type) { return value != nullptr && CFGetTypeID(value) == type; }

// The caller releases the URL. Null, returned at once for a null or empty path, makes both loading
// and writing answer false. The last argument says that the path names a file, not a folder.
CFURLRef FileURL(const char* path) {
  if (path == nullptr || path[0] == 0) return nullptr;
  // A file URL from the path's own bytes: blanks, '%' and '#' are escaped, so any path
  // names its own file, and no length limit cuts it to another one.
  return CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path),
                                                 CFIndex(std::strlen(path)), false);
}

}  // namespace

LPlist::~LPlist() { Replace(nullptr); }

// Takes over the caller's reference without retaining it. The old dictionary goes first, so the
// argument must carry a reference of its own.
void LPlist::Replace(CFMutableDictionaryRef dictionary) {
  if (pDictionary != nullptr) CFRelease(pDictionary);
  pDictionary = dictionary;
}

bool LPlist::CreateFromFile(const char* path) {
  CFURLRef url = FileURL(path);
  if (url == nullptr) return false;
  CFDataRef data = nullptr;
  SInt32 code = 0;
  bool read = CFURLCreateDataAndPropertiesFromResource(kCFAllocatorDefault, url, &data, nullptr, nullptr, &code);
  CFRelease(url);
  if (!read || data == nullptr) {
    // A failed read may still have handed out data, and this function owns it.
    if (data != nullptr) CFRelease(data);
    return false;
  }
  CFStringRef error = nullptr;
  CFPropertyListRef root = CFPropertyListCreateFromXMLData(kCFAllocatorDefault, data, kCFPropertyListImmutable, &error);
  CFRelease(data);
  if (error != nullptr) CFRelease(error);
  if (root == nullptr) return false;
  // An array or a string is a valid root for a property list, so parsing alone does not justify
  // the cast below.
  if (CFGetTypeID(root) != CFDictionaryGetTypeID()) {
    CFRelease(root);
    return false;
  }
  // Capacity 0 sets no limit. The copy is shallow: it retains the values, so root can be released
  // next, but nested arrays and dictionaries stay the immutable ones the parser made.
  CFMutableDictionaryRef copy =
      CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, static_cast<CFDictionaryRef>(root));
  CFRelease(root);
  if (copy == nullptr) return false;
  Replace(copy);
  return true;
}

bool LPlist::CreateFromDictionary(const CFDictionaryRef& dictionary) {
  if (!HasType(dictionary, CFDictionaryGetTypeID())) return false;
  // Copying before Replace lets the argument be the held dictionary itself or one nested in it;
  // the release of the old one comes later.
  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, dictionary);
  if (copy == nullptr) return false;
  Replace(copy);
  return true;
}

bool LPlist::WriteToFile(const char* path) const {
  if (pDictionary == nullptr) return false;
  // The XML is complete in memory before the path is used, so a list that cannot be serialised
  // never touches the file.
  CFDataRef xml = CFPropertyListCreateXMLData(kCFAllocatorDefault, pDictionary);
  if (xml == nullptr) return false;
  CFURLRef url = FileURL(path);
  bool written = false;
  if (url != nullptr) {
    SInt32 code = 0;
    written = CFURLWriteDataAndPropertiesToResource(url, xml, nullptr, &code);
    CFRelease(url);
  }
  CFRelease(xml);
  return written;
}

bool LPlist::TestKeyExists(const char* key) const {
  if (pDictionary == nullptr) return false;
  Key k(key);
  return CFDictionaryContainsKey(pDictionary, k.Get());
}

bool LPlist::TestValueExists(const void* const& value) const {
  return pDictionary != nullptr && value != nullptr && CFDictionaryContainsValue(pDictionary, value);
}

bool LPlist::GetValue(const char* key, const void*& value) const {
  if (pDictionary == nullptr) return false;
  Key k(key);
  const void* found = nullptr;
  if (!CFDictionaryGetValueIfPresent(pDictionary, k.Get(), &found)) return false;
  // Assigned only on success, and not retained: the pointer lasts only while the dictionary keeps
  // that entry.
  value = found;
  return true;
}

bool LPlist::GetValueArraySize(const char* key, unsigned long& count) const {
  const void* value = nullptr;
  if (!GetValue(key, value) || !HasType(value, CFArrayGetTypeID())) return false;
  count = static_cast<unsigned long>(CFArrayGetCount(static_cast<CFArrayRef>(value)));
  return true;
}

unsigned long LPlist::GetSize() const {
  return pDictionary ? static_cast<unsigned long>(CFDictionaryGetCount(pDictionary)) : 0;
}

bool LPlist::SetValue(const char* key, const void* value) {
  if (pDictionary == nullptr || value == nullptr) return false;
  Key k(key);
  CFDictionarySetValue(pDictionary, k.Get(), value);
  return true;
}

void LPlist::RemoveValue(const char* key) {
  if (pDictionary == nullptr) return;
  Key k(key);
  CFDictionaryRemoveValue(pDictionary, k.Get());
}

void LPlist::RemoveAllValues() {
  if (pDictionary != nullptr) CFDictionaryRemoveAllValues(pDictionary);
}

bool LPlist::ConvertToValue(bool from, const void*& value) {
  // The two booleans are shared constants. The retain gives the caller a reference to release, as
  // with the other overloads.
  value = CFRetain(from ? kCFBooleanTrue : kCFBooleanFalse);
  return true;
}

bool LPlist::ConvertToValue(int from, const void*& value) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberIntType, &from);
  if (number == nullptr) return false;
  value = number;
  return true;
}

bool LPlist::ConvertToValue(float from, const void*& value) {
  CFNumberRef number = CFNumberCreate(kCFAllocatorDefault, kCFNumberFloatType, &from);
  if (number == nullptr) return false;
  value = number;
  return true;
}

bool LPlist::ConvertToValue(const LStringLongTemplate<char>& from, const void*& value) {
  return ConvertToValue(from.GetString(), value);
}

// Without this overload a char pointer would convert to bool, which C++ prefers to building a
// string object. Null text becomes an empty string value, not a failure.
bool LPlist::ConvertToValue(const char* from, const void*& value) {
  CFStringRef text = LMacNSStringFromString(from ? from : "");
  if (text == nullptr) return false;
  value = text;
  return true;
}

bool LPlist::ConvertToValue(const LPlist& from, const void*& value) {
  if (from.pDictionary == nullptr) return false;
  CFMutableDictionaryRef copy = CFDictionaryCreateMutableCopy(kCFAllocatorDefault, 0, from.pDictionary);
  if (copy == nullptr) return false;
  value = copy;
  return true;
}

bool LPlist::ConvertFromValue(bool& to, const void* const& value) {
  if (!HasType(value, CFBooleanGetTypeID())) return false;
  to = CFBooleanGetValue(static_cast<CFBooleanRef>(value));
  return true;
}

bool LPlist::ConvertFromValue(int& to, const void* const& value) {
  if (!HasType(value, CFNumberGetTypeID())) return false;
  int read = 0;
  // A lossy conversion (a fraction, a value out of range) still gives the converted value.
  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &read);
  to = read;
  return true;
}

// Integers are accepted too, rounded to float precision: 16777217 reads as 16777216.
bool LPlist::ConvertFromValue(float& to, const void* const& value) {
  if (!HasType(value, CFNumberGetTypeID())) return false;
  float read = 0;
  CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberFloatType, &read);
  to = read;
  return true;
}

bool LPlist::ConvertFromValue(LStringLongTemplate<char>& to, const void* const& value) {
  if (!HasType(value, CFStringGetTypeID())) return false;
  LCFString(static_cast<CFStringRef>(value)).GetString(to);
  return true;
}

bool LPlist::ConvertFromValue(char* to, size_t size, const void* const& value) {
  // Size 0 is refused because not even the terminator would fit.
  if (to == nullptr || size == 0 || !HasType(value, CFStringGetTypeID())) return false;
  LCFString(static_cast<CFStringRef>(value)).GetString(to, static_cast<unsigned long>(size));
  return true;
}

// The array's real size is lost in the call, so the buffer must have room for kDefaultTextSize
// bytes.
bool LPlist::ConvertFromValue(char* to, const void* const& value) {
  return ConvertFromValue(to, kDefaultTextSize, value);
}

bool LPlist::ConvertFromValue(LPlist& to, const void* const& value) {
  if (!HasType(value, CFDictionaryGetTypeID())) return false;
  return to.CreateFromDictionary(static_cast<CFDictionaryRef>(value));
}
