// Numbers and booleans.
#include <CoreFoundation/CFNumber.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "NumberObject.h"

using pelkin::cf::Cast;

namespace {

using Int128 = PelkinCFNumber::Int128;

// The fixed-width type that stores values of type, or 0 for an unknown type.
CFNumberType CanonicalType(CFNumberType type) {
  // An alias shares the case of the fixed width it is stored at: long, CFIndex and NSInteger count
  // as 64 bits and CGFloat as a double. The groups must match those in CFNumberCreate, or a number
  // would be written out at a different width than the same type is read at.
  switch (type) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      return kCFNumberSInt8Type;
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return kCFNumberSInt16Type;
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return kCFNumberSInt32Type;
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return kCFNumberSInt64Type;
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return kCFNumberFloat32Type;
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      return kCFNumberFloat64Type;
    default:
      return 0;
  }
}

// Copies through memcpy, so p needs no particular alignment, but it must point to at least
// sizeof(T) readable bytes.
template <class T>
T Load(const void* p) {
  T value;
  memcpy(&value, p, sizeof value);
  return value;
}

template <class T>
void Store(void* p, T value) {
  memcpy(p, &value, sizeof value);
}

// Writes the integer as T, truncating as a C conversion would; false when it did not fit.
template <class T>
bool StoreInteger(void* out, Int128 value) {
  const bool fits = value >= static_cast<Int128>(std::numeric_limits<T>::min()) &&
                    value <= static_cast<Int128>(std::numeric_limits<T>::max());
  // The wrapped value is written even when it does not fit: 300 as int8_t becomes 300 - 256 = 44,
  // and the result is false.
  Store<T>(out, static_cast<T>(value));
  return fits;
}

// The double as T: truncated toward zero and clamped into T's range; false when that changed
// the value (a fraction, out of range, NaN).
template <class T>
bool StoreFromDouble(void* out, double value) {
  constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
  // 2^k for the exclusive upper bound, exact in a double.
  constexpr double hi = static_cast<double>(std::numeric_limits<T>::max() / 2 + 1) * 2.0;
  // NaN would pass both range tests below, and converting it to an integer is undefined, so it is
  // settled first as 0.
  if (std::isnan(value)) {
    Store<T>(out, 0);
    return false;
  }
  if (value < lo) {
    Store<T>(out, std::numeric_limits<T>::min());
    return false;
  }
  // hi is one past the largest T, hence >=. For int8_t it is (127 / 2 + 1) * 2 = 128, so 127.5
  // goes on to be truncated to 127 while 128.0 is clamped. For int64_t it is 2^63, which a double
  // holds exactly, unlike INT64_MAX.
  if (value >= hi) {
    Store<T>(out, std::numeric_limits<T>::max());
    return false;
  }
  // The cast below is defined because the range tests came first. A lost fraction shows in the
  // comparison: 2.5 stores 2 and gives false, 4.0 stores 4 and gives true.
  const double whole = std::trunc(value);
  Store<T>(out, static_cast<T>(whole));
  return whole == value;
}

// Integer to floating type T; false when T cannot hold the value exactly.
template <class T>
bool StoreIntegerAsFloat(void* out, Int128 value) {
  // Rounding shows on the way back: 2^24 + 1 becomes 16777216.0f, which converts to 2^24 and so
  // differs from value.
  const T converted = static_cast<T>(value);
  Store<T>(out, converted);
  // Converted values near 2^127 cannot come back; stored integers stay within 65 bits.
  return static_cast<Int128>(converted) == value;
}

}  // namespace

// real_ keeps its default of 0.0. is_float_ tells which value field counts, so type must be one of
// the integer types here and a float type in the other constructor.
PelkinCFNumber::PelkinCFNumber(CFNumberType type, Int128 value)
    : Object(kTypeID), type_(type), is_float_(false), integer_(value) {}

PelkinCFNumber::PelkinCFNumber(CFNumberType type, double value)
    : Object(kTypeID), type_(type), is_float_(true), real_(value) {}

// Callers have already checked that other is a number, which makes the cast valid. The stored type
// plays no part: an SInt8 2 equals a Float64 2.0.
bool PelkinCFNumber::Equals(const Object& other) const {
  const auto& n = static_cast<const PelkinCFNumber&>(other);
  if (!is_float_ && !n.is_float_) return integer_ == n.integer_;
  if (is_float_ && n.is_float_) return real_ == n.real_ || (std::isnan(real_) && std::isnan(n.real_));
  const double real = is_float_ ? real_ : n.real_;
  const Int128 integer = is_float_ ? n.integer_ : integer_;
  // A mixed pair is equal when the real is whole and matches as an integer. Comparing in Int128
  // keeps 2^53 + 1 apart from 9007199254740992.0, which a comparison in double would not. The
  // limit screens out infinity, which trunc leaves unchanged and the cast cannot take.
  return std::trunc(real) == real && std::fabs(real) < 1.8e19 && static_cast<Int128>(real) == integer;
}

CFHashCode PelkinCFNumber::Hash() const {
  // Integral doubles hash as the integer they equal.
  if (!is_float_) return static_cast<CFHashCode>(integer_) * 2654435761u;
  // This is the test Equals uses for mixed pairs; change both together, or equal numbers would
  // hash differently. It also sends -0.0 and 0.0 to the same hash.
  if (std::trunc(real_) == real_ && std::fabs(real_) < 1.8e19) {
    return static_cast<CFHashCode>(static_cast<Int128>(real_)) * 2654435761u;
  }
  // NaNs can differ in their bits yet count as equal, so they share one fixed hash.
  if (std::isnan(real_)) return 0x7ff8;
  return pelkin::cf::HashBytes(&real_, sizeof real_);
}

void PelkinCFNumber::Describe(std::string& out, bool, int) const {
  char text[64];
  if (is_float_) {
    // Gives the shortest text that reads back as the same double, so 0.5 becomes "0.5" and 3.0
    // becomes "3". No terminator is written, so result.ptr marks the end.
    const auto result = std::to_chars(text, text + sizeof text, real_);
    out.append(text, result.ptr);
    return;
  }
  Int128 value = integer_;
  const bool negative = value < 0;
  if (negative) value = -value;
  char* end = text + sizeof text;
  char* p = end;
  // Digits come lowest first and fill the buffer from the back: -207 writes 7, 0, 2 and then the
  // sign. Testing after the body lets zero print as "0".
  do {
    *--p = static_cast<char>('0' + static_cast<int>(value % 10));
    value /= 10;
  } while (value != 0);
  if (negative) *--p = '-';
  out.append(p, end);
}

// The type is SInt64 even above INT64_MAX: 2^64 - 1 stays whole in integer_, but CFNumberGetValue
// as SInt64 writes -1 and returns false.
PelkinCFNumber* PelkinCFNumber::MakeInteger(Int128 value) { return new PelkinCFNumber(kCFNumberSInt64Type, value); }

PelkinCFNumber* PelkinCFNumber::MakeReal(double value) { return new PelkinCFNumber(kCFNumberFloat64Type, value); }

void PelkinCFBoolean::Describe(std::string& out, bool, int) const { out += value ? "true" : "false"; }

extern "C" {

// Constants are never destroyed, so values used during exit stay whole.
const CFBooleanRef kCFBooleanTrue = new PelkinCFBoolean(true);
// PelkinCFBoolean does not override Equals, so booleans are equal by identity. Another instance
// made elsewhere would not equal the constant of the same value.
const CFBooleanRef kCFBooleanFalse = new PelkinCFBoolean(false);

CFTypeID CFBooleanGetTypeID(void) { return PelkinCFBoolean::kTypeID; }

Boolean CFBooleanGetValue(CFBooleanRef boolean) {
  const auto* b = Cast<PelkinCFBoolean>(boolean);
  return b != nullptr && b->value;
}

CFTypeID CFNumberGetTypeID(void) { return PelkinCFNumber::kTypeID; }

// Reads as many bytes as theType calls for, so valuePtr must refer to a value of that width. The
// allocator is ignored. The new number starts with one reference, which the caller must release.
CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType theType, const void* valuePtr) {
  if (valuePtr == nullptr) return nullptr;
  switch (theType) {
    case kCFNumberSInt8Type:
    case kCFNumberCharType:
      // Int128{} picks the integer constructor; a bare int8_t converts equally well to Int128 and
      // double, and the call would be ambiguous.
      return new PelkinCFNumber(kCFNumberSInt8Type, Int128{Load<int8_t>(valuePtr)});
    case kCFNumberSInt16Type:
    case kCFNumberShortType:
      return new PelkinCFNumber(kCFNumberSInt16Type, Int128{Load<int16_t>(valuePtr)});
    case kCFNumberSInt32Type:
    case kCFNumberIntType:
      return new PelkinCFNumber(kCFNumberSInt32Type, Int128{Load<int32_t>(valuePtr)});
    case kCFNumberSInt64Type:
    case kCFNumberLongType:
    case kCFNumberLongLongType:
    case kCFNumberCFIndexType:
    case kCFNumberNSIntegerType:
      return new PelkinCFNumber(kCFNumberSInt64Type, Int128{Load<int64_t>(valuePtr)});
    case kCFNumberFloat32Type:
    case kCFNumberFloatType:
      return new PelkinCFNumber(kCFNumberFloat32Type, double{Load<float>(valuePtr)});
    case kCFNumberFloat64Type:
    case kCFNumberDoubleType:
    case kCFNumberCGFloatType:
      return new PelkinCFNumber(kCFNumberFloat64Type, Load<double>(valuePtr));
    default:
      return nullptr;
  }
}

CFNumberType CFNumberGetType(CFNumberRef number) {
  const auto* n = Cast<PelkinCFNumber>(number);
  return n == nullptr ? 0 : n->type();
}

CFIndex CFNumberGetByteSize(CFNumberRef number) {
  switch (CFNumberGetType(number)) {
    case kCFNumberSInt8Type:
      return 1;
    case kCFNumberSInt16Type:
      return 2;
    case kCFNumberSInt32Type:
    case kCFNumberFloat32Type:
      return 4;
    case kCFNumberSInt64Type:
    case kCFNumberFloat64Type:
      return 8;
    default:
      return 0;
  }
}

Boolean CFNumberIsFloatType(CFNumberRef number) {
  const auto* n = Cast<PelkinCFNumber>(number);
  return n != nullptr && n->is_float();
}

// False covers two outcomes: nothing was written (null, not a number, unknown type), or a value
// was written that differs from the stored one.
Boolean CFNumberGetValue(CFNumberRef number, CFNumberType theType, void* valuePtr) {
  const auto* n = Cast<PelkinCFNumber>(number);
  const CFNumberType target = CanonicalType(theType);
  if (n == nullptr || valuePtr == nullptr || target == 0) return false;
  if (n->is_float()) {
    const double value = n->real();
    switch (target) {
      case kCFNumberSInt8Type:
        return StoreFromDouble<int8_t>(valuePtr, value);
      case kCFNumberSInt16Type:
        return StoreFromDouble<int16_t>(valuePtr, value);
      case kCFNumberSInt32Type:
        return StoreFromDouble<int32_t>(valuePtr, value);
      case kCFNumberSInt64Type:
        return StoreFromDouble<int64_t>(valuePtr, value);
      case kCFNumberFloat32Type: {
        const auto narrowed = static_cast<float>(value);
        Store<float>(valuePtr, narrowed);
        // NaN is unequal to itself, so without the second test a NaN that stayed NaN would be
        // reported as a loss.
        return static_cast<double>(narrowed) == value || std::isnan(value);
      }
      default:
        Store<double>(valuePtr, value);
        return true;
    }
  }
  const Int128 value = n->integer();
  switch (target) {
    case kCFNumberSInt8Type:
      return StoreInteger<int8_t>(valuePtr, value);
    case kCFNumberSInt16Type:
      return StoreInteger<int16_t>(valuePtr, value);
    case kCFNumberSInt32Type:
      return StoreInteger<int32_t>(valuePtr, value);
    case kCFNumberSInt64Type:
      return StoreInteger<int64_t>(valuePtr, value);
    case kCFNumberFloat32Type:
      return StoreIntegerAsFloat<float>(valuePtr, value);
    default:
      return StoreIntegerAsFloat<double>(valuePtr, value);
  }
}

CFComparisonResult CFNumberCompare(CFNumberRef number, CFNumberRef otherNumber, void*) {
  const auto* a = Cast<PelkinCFNumber>(number);
  const auto* b = Cast<PelkinCFNumber>(otherNumber);
  // Null and values of another type rank below numbers and tie with each other.
  if (a == nullptr || b == nullptr)
    return a == b ? kCFCompareEqualTo : a == nullptr ? kCFCompareLessThan : kCFCompareGreaterThan;
  // Integers are compared in 128 bits; as doubles, 2^53 and 2^53 + 1 would look equal.
  if (!a->is_float() && !b->is_float()) {
    return a->integer() < b->integer()   ? kCFCompareLessThan
           : a->integer() > b->integer() ? kCFCompareGreaterThan
                                         : kCFCompareEqualTo;
  }
  if (a->Equals(*b)) return kCFCompareEqualTo;
  const double x = a->is_float() ? a->real() : static_cast<double>(a->integer());
  const double y = b->is_float() ? b->real() : static_cast<double>(b->integer());
  return x < y ? kCFCompareLessThan : x > y ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

}  // extern "C"
