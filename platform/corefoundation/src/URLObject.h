// The URL value and the parts of its text. Internal.
#pragma once

#include <CoreFoundation/CFURL.h>

#include <optional>
#include <string>
#include <string_view>

#include "Object.h"

struct PelkinCFURL final : pelkin::cf::Object {
  static constexpr CFTypeID kTypeID = pelkin::cf::kURLType;
  explicit PelkinCFURL(std::string valid_text);
  ~PelkinCFURL() override;
  bool Equals(const Object& other) const override { return text == static_cast<const PelkinCFURL&>(other).text; }
  CFHashCode Hash() const override { return pelkin::cf::HashBytes(text.data(), text.size()); }
  void Describe(std::string& out, bool nested, int depth) const override;

  // The parts of text: scheme (without ':'), authority (without "//"), path, and the rest
  // (query and fragment with their leading '?' or '#').
  std::string_view scheme() const { return std::string_view(text).substr(0, scheme_end_); }
  std::string_view authority() const;
  std::string_view path() const;
  std::string_view rest() const { return std::string_view(text).substr(path_end_); }
  // The text before the path.
  std::string_view prefix() const { return std::string_view(text).substr(0, path_begin_); }

  // A file URL of this machine: scheme "file" and no host or "localhost".
  bool IsLocalFile() const;

  const std::string text;
  const CFStringRef string;

private:
  size_t scheme_end_ = 0;  // 0 when there is no scheme
  size_t authority_begin_ = 0;
  size_t path_begin_ = 0;
  size_t path_end_ = 0;
};

namespace pelkin::cf {

// The decoded path bytes of a local file URL without a trailing slash (except for "/");
// nothing when the URL is not one or the path holds an escaped NUL.
std::optional<std::string> FileSystemPath(const PelkinCFURL& url);

// A new file URL for an absolute or relative path (bytes, not escaped).
CFURLRef MakeFileURL(std::string_view path, bool is_directory);

}  // namespace pelkin::cf
