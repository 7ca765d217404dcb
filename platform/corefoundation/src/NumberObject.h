// The number and boolean values. Internal.
#pragma once

#include <CoreFoundation/CFNumber.h>

#include "Object.h"

struct PelkinCFNumber final : pelkin::cf::Object {
  static constexpr CFTypeID kTypeID = pelkin::cf::kNumberType;
  // Wide enough for every signed and unsigned 64-bit value a property list may hold.
  using Int128 = __int128;

  PelkinCFNumber(CFNumberType type, Int128 value);
  PelkinCFNumber(CFNumberType type, double value);

  // Numbers for property-list readers: integers report kCFNumberSInt64Type, reals
  // kCFNumberFloat64Type.
  static PelkinCFNumber* MakeInteger(Int128 value);
  static PelkinCFNumber* MakeReal(double value);

  bool Equals(const Object& other) const override;
  CFHashCode Hash() const override;
  void Describe(std::string& out, bool nested, int depth) const override;

  CFNumberType type() const { return type_; }
  bool is_float() const { return is_float_; }
  Int128 integer() const { return integer_; }
  double real() const { return real_; }

private:
  const CFNumberType type_;
  const bool is_float_;
  Int128 integer_ = 0;
  double real_ = 0.0;
};

struct PelkinCFBoolean final : pelkin::cf::Object {
  static constexpr CFTypeID kTypeID = pelkin::cf::kBooleanType;
  explicit PelkinCFBoolean(bool v) : Object(kTypeID), value(v) { MakeImmortal(); }
  CFHashCode Hash() const override { return value ? 1 : 0; }
  void Describe(std::string& out, bool nested, int depth) const override;
  const bool value;
};
