// Data and date values.
#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDate.h>

#include <cmath>
#include <cstring>
#include <ctime>

#include "DataObject.h"

using pelkin::cf::Cast;

void PelkinCFData::Describe(std::string& out, bool, int) const {
  // Long data shows its start; the length tells what is missing.
  constexpr size_t kShown = 64;
  static constexpr char kHex[] = "0123456789abcdef";
  out += "<";
  for (size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    // A space goes before bytes 4, 8, 12 and so on, so the six bytes 1 to 6 print as <01020304
    // 0506>.
    if (i > 0 && i % 4 == 0) out.push_back(' ');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 15]);
  }
  if (bytes.size() > kShown) out += " ... " + std::to_string(bytes.size()) + " bytes";
  out += ">";
}

void PelkinCFDate::Describe(std::string& out, bool, int) const {
  // The stored time counts from 2001, and the offset moves it to the Unix epoch. Rounding down,
  // not towards zero, keeps times before 1970 in the right second: -0.5 becomes -1, which is
  // 23:59:59 on the last day of 1969.
  const double unix_time = std::floor(time + kCFAbsoluteTimeIntervalSince1970);
  // The negated test also catches NaN, for which every ordered comparison is false. Such values,
  // infinities and huge numbers must not reach the cast below, which is undefined for a double
  // that time_t cannot represent.
  if (!(std::fabs(unix_time) < 1e15)) {
    out += "<invalid date>";
    return;
  }
  const auto seconds = static_cast<time_t>(unix_time);
  struct tm utc;
  char text[64];
  if (gmtime_r(&seconds, &utc) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &utc) == 0) {
    out += "<invalid date>";
    return;
  }
  out += text;
}

namespace {

// Gate for the writing functions: an immutable object gives null just as a failed cast does, and
// the callers then do nothing.
PelkinCFData* MutableData(CFMutableDataRef data) {
  auto* d = pelkin::cf::CastMutable<PelkinCFData>(data);
  return d != nullptr && d->is_mutable ? d : nullptr;
}

std::vector<UInt8> BytesOf(CFDataRef data) {
  const auto* d = Cast<PelkinCFData>(data);
  return d == nullptr ? std::vector<UInt8>() : d->bytes;
}

}  // namespace

extern "C" {

const CFTimeInterval kCFAbsoluteTimeIntervalSince1970 = 978307200.0;
const CFTimeInterval kCFAbsoluteTimeIntervalSince1904 = 3061152000.0;

CFTypeID CFDataGetTypeID(void) { return PelkinCFData::kTypeID; }

CFDataRef CFDataCreate(CFAllocatorRef, const UInt8* bytes, CFIndex length) {
  // A null pointer is accepted only with length 0, which makes an empty object.
  if (length < 0 || (bytes == nullptr && length > 0)) return nullptr;
  return new PelkinCFData(std::vector<UInt8>(bytes, bytes + length), false);
}

CFDataRef CFDataCreateCopy(CFAllocatorRef, CFDataRef theData) {
  const auto* d = Cast<PelkinCFData>(theData);
  if (d == nullptr) return nullptr;
  // Immutable bytes can be shared, so the copy is the same object with one more reference, which
  // the caller must release. A mutable source needs its own bytes, or later appends would show in
  // the copy.
  if (!d->is_mutable) {
    d->Retain();
    return d;
  }
  return new PelkinCFData(d->bytes, false);
}

CFIndex CFDataGetLength(CFDataRef theData) {
  const auto* d = Cast<PelkinCFData>(theData);
  return d == nullptr ? 0 : static_cast<CFIndex>(d->bytes.size());
}

// The pointer is borrowed from the object's vector. On mutable data, an append or a change of
// length may move the bytes and leave it dangling.
const UInt8* CFDataGetBytePtr(CFDataRef theData) {
  const auto* d = Cast<PelkinCFData>(theData);
  return d == nullptr ? nullptr : d->bytes.data();
}

void CFDataGetBytes(CFDataRef theData, CFRange range, UInt8* buffer) {
  const auto* d = Cast<PelkinCFData>(theData);
  if (d == nullptr || buffer == nullptr || range.location < 0 || range.length <= 0) return;
  const auto size = static_cast<CFIndex>(d->bytes.size());
  // Comparing the length with what is left after the location avoids adding the two, which could
  // overflow. With size 10 and location 8, length 2 is copied and length 3 copies nothing.
  if (range.location > size || range.length > size - range.location) return;
  memcpy(buffer, d->bytes.data() + range.location, static_cast<size_t>(range.length));
}

// The capacity argument is ignored; it neither reserves space nor limits growth.
CFMutableDataRef CFDataCreateMutable(CFAllocatorRef, CFIndex) { return new PelkinCFData(std::vector<UInt8>(), true); }

CFMutableDataRef CFDataCreateMutableCopy(CFAllocatorRef, CFIndex, CFDataRef theData) {
  return new PelkinCFData(BytesOf(theData), true);
}

UInt8* CFDataGetMutableBytePtr(CFMutableDataRef theData) {
  auto* d = MutableData(theData);
  return d == nullptr ? nullptr : d->bytes.data();
}

void CFDataAppendBytes(CFMutableDataRef theData, const UInt8* bytes, CFIndex length) {
  auto* d = MutableData(theData);
  if (d == nullptr || bytes == nullptr || length <= 0) return;
  d->bytes.insert(d->bytes.end(), bytes, bytes + length);
}

void CFDataSetLength(CFMutableDataRef theData, CFIndex length) {
  auto* d = MutableData(theData);
  // Growing fills the new bytes with zeros, and shrinking drops the tail. A negative length is
  // ignored.
  if (d != nullptr && length >= 0) d->bytes.resize(static_cast<size_t>(length), 0);
}

CFAbsoluteTime CFAbsoluteTimeGetCurrent(void) {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  // The large epoch offset is taken off the whole seconds before the fraction is added, so the
  // fraction loses less precision to rounding.
  return static_cast<double>(now.tv_sec) - kCFAbsoluteTimeIntervalSince1970 + static_cast<double>(now.tv_nsec) * 1e-9;
}

CFTypeID CFDateGetTypeID(void) { return PelkinCFDate::kTypeID; }

CFDateRef CFDateCreate(CFAllocatorRef, CFAbsoluteTime at) { return new PelkinCFDate(at); }

CFAbsoluteTime CFDateGetAbsoluteTime(CFDateRef theDate) {
  const auto* d = Cast<PelkinCFDate>(theDate);
  return d == nullptr ? 0.0 : d->time;
}

// An argument that is not a date counts as time 0.0 here, through CFDateGetAbsoluteTime.
CFComparisonResult CFDateCompare(CFDateRef theDate, CFDateRef otherDate, void*) {
  const double a = CFDateGetAbsoluteTime(theDate);
  const double b = CFDateGetAbsoluteTime(otherDate);
  return a < b ? kCFCompareLessThan : a > b ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

}  // extern "C"
