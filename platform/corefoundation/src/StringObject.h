// The string value: validated UTF-8 and its length in UTF-16 units. Internal.
#pragma once

#include <CoreFoundation/CFString.h>

#include <string>
#include <string_view>

#include "Object.h"
#include "Unicode.h"

struct PelkinCFString final : pelkin::cf::Object {
  static constexpr CFTypeID kTypeID = pelkin::cf::kStringType;

  PelkinCFString(std::string valid_utf8, bool is_mutable_string)
      : Object(kTypeID),
        text(std::move(valid_utf8)),
        utf16_length(pelkin::cf::UTF16Length(text)),
        is_mutable(is_mutable_string) {}

  bool Equals(const Object& other) const override { return text == static_cast<const PelkinCFString&>(other).text; }
  CFHashCode Hash() const override { return pelkin::cf::HashBytes(text.data(), text.size()); }
  void Describe(std::string& out, bool nested, int depth) const override;

  void Append(std::string_view valid_utf8) {
    text.append(valid_utf8);
    utf16_length += pelkin::cf::UTF16Length(valid_utf8);
  }

  std::string text;
  size_t utf16_length;
  const bool is_mutable;
};

namespace pelkin::cf {

// A new string (one reference) holding valid UTF-8.
CFStringRef MakeString(std::string valid_utf8);
// The text of a string, or empty for null or a value of another type.
std::string_view TextOf(CFStringRef string);
// Appends the formatted text of format and arguments (the CFStringCreateWithFormat rules).
void AppendFormatted(std::string& out, std::string_view format, va_list arguments);

}  // namespace pelkin::cf
