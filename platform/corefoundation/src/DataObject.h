// The data and date values. Internal.
#pragma once

#include <CoreFoundation/CFData.h>
#include <CoreFoundation/CFDate.h>

#include <vector>

#include "Object.h"

struct PelkinCFData final : pelkin::cf::Object {
  static constexpr CFTypeID kTypeID = pelkin::cf::kDataType;
  PelkinCFData(std::vector<UInt8> b, bool m) : Object(kTypeID), bytes(std::move(b)), is_mutable(m) {}
  // The cast is unchecked, so the other object must already be known to be data. Mutability takes
  // no part: a mutable and an immutable object with the same bytes are equal.
  bool Equals(const Object& other) const override { return bytes == static_cast<const PelkinCFData&>(other).bytes; }
  CFHashCode Hash() const override { return pelkin::cf::HashBytes(bytes.data(), bytes.size()); }
  void Describe(std::string& out, bool nested, int depth) const override;

  std::vector<UInt8> bytes;
  // Fixed at construction. The writing functions in Data.cpp test it before touching the bytes,
  // since the type itself does not guard them.
  const bool is_mutable;
};

struct PelkinCFDate final : pelkin::cf::Object {
  static constexpr CFTypeID kTypeID = pelkin::cf::kDateType;
  explicit PelkinCFDate(CFAbsoluteTime t) : Object(kTypeID), time(t) {}
  bool Equals(const Object& other) const override { return time == static_cast<const PelkinCFDate&>(other).time; }
  CFHashCode Hash() const override { return pelkin::cf::HashBytes(&time, sizeof time); }
  void Describe(std::string& out, bool nested, int depth) const override;
  // Constant, so a date can be shared between owners without copying.
  const CFAbsoluteTime time;
};
