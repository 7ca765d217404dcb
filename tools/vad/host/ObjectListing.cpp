/*
 * Turns a driver's objects into lines of text and sets single numeric properties by their
 * four-character code. Both directions rest on the table kKnown, which gives each selector a label
 * and the kind of data behind it. ListObjects walks the ownership tree from the plug-in object
 * through ListOne, which has Value decode the raw bytes of each property the object has.
 * SetNumericProperty looks up the kind in the same table to choose the type it sends.
 */
#include "tools/vad/host/ObjectListing.h"

#include "tools/vad/host/CFText.h"

#include <cstdarg>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <set>

namespace {

// How the bytes of a property are to be read. The first three are single numbers and the only
// kinds that SetNumericProperty accepts; IDs and Ranges are arrays of as many elements as the
// bytes hold.
enum class Kind { UInt32, Float32, Float64, Text, IDs, Format, Ranges };

struct KnownProperty {
  AudioObjectPropertySelector selector;
  const char* label;
  Kind kind;
};

// The order here is the order of the lines under each object. A new entry is listed at once, and
// becomes settable too if its kind is numeric, so the kind must match the type the driver uses.
const KnownProperty kKnown[] = {
    {kAudioObjectPropertyBaseClass, "base class", Kind::UInt32},
    {kAudioObjectPropertyClass, "class", Kind::UInt32},
    {kAudioObjectPropertyOwner, "owner", Kind::UInt32},
    {kAudioObjectPropertyName, "name", Kind::Text},
    {kAudioObjectPropertyModelName, "model name", Kind::Text},
    {kAudioObjectPropertyManufacturer, "manufacturer", Kind::Text},
    {kAudioObjectPropertySerialNumber, "serial number", Kind::Text},
    {kAudioObjectPropertyFirmwareVersion, "firmware version", Kind::Text},
    {kAudioObjectPropertyOwnedObjects, "owned objects", Kind::IDs},
    {kAudioPlugInPropertyBundleID, "bundle ID", Kind::Text},
    {kAudioPlugInPropertyBoxList, "boxes", Kind::IDs},
    {kAudioPlugInPropertyDeviceList, "devices", Kind::IDs},
    {kAudioBoxPropertyBoxUID, "box UID", Kind::Text},
    {kAudioBoxPropertyAcquired, "acquired", Kind::UInt32},
    {kAudioDevicePropertyDeviceUID, "device UID", Kind::Text},
    {kAudioDevicePropertyModelUID, "model UID", Kind::Text},
    {kAudioDevicePropertyTransportType, "transport type", Kind::UInt32},
    {kAudioDevicePropertyDeviceIsAlive, "alive", Kind::UInt32},
    {kAudioDevicePropertyDeviceIsRunning, "running", Kind::UInt32},
    {kAudioDevicePropertyLatency, "latency", Kind::UInt32},
    {kAudioDevicePropertySafetyOffset, "safety offset", Kind::UInt32},
    {kAudioDevicePropertyNominalSampleRate, "nominal sample rate", Kind::Float64},
    {kAudioDevicePropertyAvailableNominalSampleRates, "available sample rates", Kind::Ranges},
    {kAudioDevicePropertyZeroTimeStampPeriod, "zero time-stamp period", Kind::UInt32},
    {kAudioDevicePropertyStreams, "streams", Kind::IDs},
    {kAudioObjectPropertyControlList, "controls", Kind::IDs},
    {kAudioStreamPropertyIsActive, "active", Kind::UInt32},
    {kAudioStreamPropertyDirection, "direction", Kind::UInt32},
    {kAudioStreamPropertyTerminalType, "terminal type", Kind::UInt32},
    {kAudioStreamPropertyStartingChannel, "starting channel", Kind::UInt32},
    {kAudioStreamPropertyVirtualFormat, "virtual format", Kind::Format},
    {kAudioStreamPropertyPhysicalFormat, "physical format", Kind::Format},
    {kAudioControlPropertyScope, "scope", Kind::UInt32},
    {kAudioControlPropertyElement, "element", Kind::UInt32},
    {kAudioLevelControlPropertyScalarValue, "scalar value", Kind::Float32},
    {kAudioLevelControlPropertyDecibelValue, "decibel value", Kind::Float32},
    {kAudioLevelControlPropertyDecibelRange, "decibel range", Kind::Ranges},
    {kAudioBooleanControlPropertyValue, "value", Kind::UInt32},
    {kAudioSelectorControlPropertyCurrentItem, "current item", Kind::IDs},
    {kAudioSelectorControlPropertyAvailableItems, "available items", Kind::IDs},
};

// Declared apart from the definition to carry the attribute, which lets the compiler check the
// arguments against the format string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  // Text beyond 511 characters is cut. ListOne builds its whole lines with this, so a very long
  // name or ID list is shortened there.
  char buffer[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return buffer;
}

// A code that reads as four characters is shown as such, any other number as a number.
std::string CodeOrNumber(UInt32 value) {
  const std::string text = FourCCText(value);
  // FourCCText giving back the plain decimal number is the sign that the value does not read as a
  // code, and then no quotes are added.
  return text == std::to_string(value) ? text : "'" + text + "'";
}

// Gives printable text in every case: the decoded value, the driver's status in brackets when the
// read fails, or the byte count when the data is too short for its kind.
std::string Value(const DriverCalls& calls, AudioObjectID object, const KnownProperty& property) {
  std::vector<unsigned char> bytes;
  const OSStatus status = calls.GetBytes(object, property.selector, bytes);
  if (status != 0) return "(" + StatusText(status) + ")";
  auto fits = [&](size_t size) { return bytes.size() >= size; };
  switch (property.kind) {
    case Kind::UInt32: {
      if (!fits(4)) break;
      UInt32 value;
      // The bytes are copied into a typed variable, since reading them through a cast pointer
      // would break the aliasing rules. The other cases do the same.
      std::memcpy(&value, bytes.data(), 4);
      return CodeOrNumber(value);
    }
    case Kind::Float32: {
      if (!fits(4)) break;
      Float32 value;
      std::memcpy(&value, bytes.data(), 4);
      return Format("%.6g", static_cast<double>(value));
    }
    case Kind::Float64: {
      if (!fits(8)) break;
      Float64 value;
      std::memcpy(&value, bytes.data(), 8);
      return Format("%.6g", value);
    }
    case Kind::Text: {
      if (!fits(sizeof(CFStringRef))) break;
      CFTypeRef value;
      std::memcpy(&value, bytes.data(), sizeof value);
      // A null string is a valid answer, and it must be caught before CFGetTypeID, which needs an
      // object.
      if (value == nullptr) return "(null)";
      std::string text = CFGetTypeID(value) == CFStringGetTypeID()
                             ? "\"" + CFText(static_cast<CFStringRef>(value)) + "\""
                             : "(not a string)";
      // The reference that arrived in the bytes belongs to this function, so it is released once
      // its text has been copied out, whether or not it was a string.
      CFRelease(value);
      return text;
    }
    case Kind::IDs: {
      std::string text = "[";
      // Twelve bytes holding 2, 3 and 7 give "[2 3 7]", and no bytes give "[]". A remainder of
      // fewer than four bytes is ignored.
      for (size_t at = 0; at + 4 <= bytes.size(); at += 4) {
        UInt32 id;
        std::memcpy(&id, bytes.data() + at, 4);
        text += (at ? " " : "") + std::to_string(id);
      }
      return text + "]";
    }
    case Kind::Format: {
      if (!fits(sizeof(AudioStreamBasicDescription))) break;
      AudioStreamBasicDescription f;
      std::memcpy(&f, bytes.data(), sizeof f);
      return Format("%.0f Hz, '%s', flags %u, %u channels, %u bits, %u bytes per frame", f.mSampleRate,
                    FourCCText(f.mFormatID).c_str(), f.mFormatFlags, f.mChannelsPerFrame, f.mBitsPerChannel,
                    f.mBytesPerFrame);
    }
    case Kind::Ranges: {
      std::string text;
      // Takes whole ranges only. Two ranges for fixed rates of 44100 and 48000 read as
      // "44100..44100, 48000..48000".
      for (size_t at = 0; at + sizeof(AudioValueRange) <= bytes.size(); at += sizeof(AudioValueRange)) {
        AudioValueRange range;
        std::memcpy(&range, bytes.data() + at, sizeof range);
        text += (text.empty() ? "" : ", ") + Format("%.6g..%.6g", range.mMinimum, range.mMaximum);
      }
      return text.empty() ? "(none)" : text;
    }
  }
  // Reached when a case breaks off because the data is too short: two bytes for a UInt32 give "(2
  // bytes)".
  return "(" + std::to_string(bytes.size()) + " bytes)";
}

// Appends one object's heading and properties, then does the same for the objects it owns, so an
// owner comes before what it owns.
void ListOne(const DriverCalls& calls, AudioObjectID object, std::set<AudioObjectID>& seen,
             std::vector<std::string>& out) {
  // An object is listed once, where it is first met. This also ends the recursion if objects name
  // each other, or themselves, as owned.
  if (!seen.insert(object).second) return;
  UInt32 cls = 0;
  calls.Get(object, kAudioObjectPropertyClass, cls);
  out.push_back(Format("object %u '%s' %s", object, FourCCText(cls).c_str(),
                       calls.GetText(object, kAudioObjectPropertyName).c_str()));
  for (const auto& property : kKnown) {
    // Properties the object lacks are left out, so one table serves plug-in, box, device, stream
    // and control alike.
    if (!calls.Has(object, property.selector)) continue;
    // Labels are padded to 24 columns, which every label in the table fits, so that the values
    // line up.
    out.push_back(Format("  '%s' %-24s %s", FourCCText(property.selector).c_str(), property.label,
                         Value(calls, object, property).c_str()));
  }
  for (AudioObjectID owned : calls.GetIDs(object, kAudioObjectPropertyOwnedObjects)) ListOne(calls, owned, seen, out);
}

}  // namespace

// Finds the type in the table, converts the value to it and lets the driver decide. On failure it
// returns false with a message in error; on success error is left as it was.
bool SetNumericProperty(const DriverCalls& calls, AudioObjectID object, const std::string& selector, double value,
                        std::string& error) {
  const KnownProperty* found = nullptr;
  // Only a four-character selector can match. The loop does not stop at a match, so if two entries
  // shared a code the later one would set the kind.
  for (const auto& property : kKnown)
    if (selector.size() == 4 && FourCCText(property.selector) == selector) found = &property;
  if (found == nullptr ||
      (found->kind != Kind::UInt32 && found->kind != Kind::Float32 && found->kind != Kind::Float64)) {
    error = "'" + selector + "' is not a numeric property that vad knows; see `vad props` for the selectors";
    return false;
  }
  OSStatus status = 0;
  if (found->kind == Kind::UInt32) {
    // Written as a negated range test so that NaN, for which every comparison is false, is refused
    // as well. The upper bound is the largest UInt32; converting anything outside the range would
    // be undefined. 48000 passes, while -1 and 1.5 do not.
    if (!(value >= 0 && value <= 4294967295.0) || value != std::floor(value)) {
      error = "'" + selector + "' takes a whole number";
      return false;
    }
    // The cast decides the type that Set is given, so each branch has to agree with the kind in
    // the table.
    status = calls.Set(object, found->selector, static_cast<UInt32>(value));
  } else if (found->kind == Kind::Float32) {
    status = calls.Set(object, found->selector, static_cast<Float32>(value));
  } else {
    status = calls.Set(object, found->selector, static_cast<Float64>(value));
  }
  if (status != 0) {
    // Reports the value as the caller gave it, before any narrowing to Float32.
    error = "object " + std::to_string(object) + " refused '" + selector + "' = " + Format("%.6g", value) + ": " +
            StatusText(status);
    return false;
  }
  return true;
}

// Starts with an empty seen set on each call, so every listing is complete and reflects the
// driver's state at that time.
std::vector<std::string> ListObjects(const DriverCalls& calls) {
  std::vector<std::string> out;
  std::set<AudioObjectID> seen;
  ListOne(calls, kAudioObjectPlugInObject, seen, out);
  return out;
}
