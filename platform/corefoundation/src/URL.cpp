// URLs: parsing, file-path conversion, percent escapes and path components.
#include <CoreFoundation/CFURL.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ErrorObject.h"
#include "StringObject.h"
#include "URLObject.h"

using pelkin::cf::Cast;

namespace {

// Compares ASCII ranges directly, so the result depends neither on the locale nor on whether char
// is signed.
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigitChar(char c) { return c >= '0' && c <= '9'; }
bool IsUnreserved(char c) { return IsAlpha(c) || IsDigitChar(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
// strchr also matches the terminator of its list, so without the zero test a NUL byte would count
// as a delimiter. IsGenDelim has the same guard.
bool IsSubDelim(char c) { return c != 0 && strchr("!$&'()*+,;=", c) != nullptr; }
bool IsGenDelim(char c) { return c != 0 && strchr(":/?#[]@", c) != nullptr; }
int HexDigit(char c) {
  if (IsDigitChar(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The byte is unsigned because a negative char would give a negative table index. 0xC3 becomes
// %C3: the high half is 12, the low half 3.
void AppendEscaped(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 15]);
}

// Characters allowed as they are in the path of a URL.
bool IsPathChar(char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '@' || c == '/'; }

// Expects raw bytes: '%' is escaped as well, so text that already holds %20 would come out as
// %2520. Slashes stay, which keeps the path segments apart.
std::string EscapePath(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    if (IsPathChar(c)) {
      out.push_back(c);
    } else {
      AppendEscaped(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// Decodes %XX escapes; nothing when one is malformed.
std::optional<std::string> Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must lie inside the text. In "a%2" the '%' is at 1 and 1 + 2 equals the size of
    // 3, so the escape is cut short.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // Skips the two digits, while the loop's own step passes the '%'. Decoded output is not read
    // again, so %2541 gives %41 and not A.
    i += 2;
  }
  return out;
}

// Valid URL text: only unreserved and reserved characters, and well-formed escapes.
bool IsValidURLText(std::string_view text) {
  // Empty text is valid. Bytes above 0x7F fail all three character tests, so accented letters must
  // arrive escaped.
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) return false;
      if (HexDigit(text[i + 1]) < 0 || HexDigit(text[i + 2]) < 0) return false;
      i += 2;
    } else if (!IsUnreserved(c) && !IsSubDelim(c) && !IsGenDelim(c)) {
      return false;
    }
  }
  return true;
}

size_t SchemeLength(std::string_view text) {
  if (text.empty() || !IsAlpha(text[0])) return 0;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == ':') return i;
    if (!IsAlpha(c) && !IsDigitChar(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Setting bit 0x20 turns 'F' (0x46) into 'f' (0x66). Some other characters merge too, such as
    // '@' and '`', so one side must be plain letters, as "file" and "localhost" are.
    if ((a[i] | 0x20) != (b[i] | 0x20)) return false;
  }
  return true;
}

// Removes "." and ".." segments (RFC 3986, 5.2.4).
std::string RemoveDotSegments(std::string_view path) {
  // Segments move from path to out one by one. For "/a/b/../d", "/a" and "/b" are moved, "/../"
  // shrinks to "/" and takes "/b" off again, then "/d" follows, which gives "/a/d".
  std::string out;
  while (!path.empty()) {
    if (path.substr(0, 3) == "../") {
      path.remove_prefix(3);
    } else if (path.substr(0, 2) == "./") {
      path.remove_prefix(2);
    } else if (path.substr(0, 3) == "/./") {
      path.remove_prefix(2);
    } else if (path == "/.") {
      path = "/";
    } else if (path.substr(0, 4) == "/../" || path == "/..") {
      path = path.size() == 3 ? std::string_view("/") : path.substr(3);
      const size_t slash = out.rfind('/');
      // When out is already empty there is nothing to take off, so ".." cannot climb above the
      // root: "/../x" gives "/x".
      out.erase(slash == std::string::npos ? 0 : slash);
    } else if (path == "." || path == "..") {
      path = {};
    } else {
      // The search starts at 1 to pass the segment's own leading slash. That makes n at least 1,
      // so the loop ends.
      const size_t next = path.find('/', 1);
      const size_t n = next == std::string_view::npos ? path.size() : next;
      out.append(path.substr(0, n));
      path.remove_prefix(n);
    }
  }
  return out;
}

std::string Resolve(const PelkinCFURL& base, std::string_view ref) {
  if (SchemeLength(ref) > 0) return std::string(ref);
  const std::string scheme(base.scheme());
  if (ref.substr(0, 2) == "//") return scheme + ":" + std::string(ref);
  const size_t ref_path_end = std::min(ref.find_first_of("?#"), ref.size());
  const std::string_view ref_path = ref.substr(0, ref_path_end);
  const std::string_view ref_rest = ref.substr(ref_path_end);
  std::string head(base.prefix());
  if (ref_path.empty()) {
    std::string_view base_rest = base.rest();
    if (!ref_rest.empty() && ref_rest[0] == '#') {
      base_rest = base_rest.substr(0, std::min(base_rest.find('#'), base_rest.size()));
    } else if (!ref_rest.empty()) {
      base_rest = {};
    } else {
      base_rest = base_rest.substr(0, std::min(base_rest.find('#'), base_rest.size()));
    }
    return head + std::string(base.path()) + std::string(base_rest) + std::string(ref_rest);
  }
  std::string merged;
  if (ref_path[0] == '/') {
    merged = ref_path;
  } else {
    const std::string_view base_path = base.path();
    // The reference replaces what follows the last slash of the base path: /a/b/c with ../d merges
    // to /a/b/../d, which is then reduced to /a/d.
    const size_t slash = base_path.rfind('/');
    if (slash == std::string_view::npos) {
      const bool has_authority = base.prefix().find("//") != std::string_view::npos;
      merged = (has_authority ? "/" : "") + std::string(ref_path);
    } else {
      merged = std::string(base_path.substr(0, slash + 1)) + std::string(ref_path);
    }
  }
  return head + RemoveDotSegments(merged) + std::string(ref_rest);
}

// Does not check the text: callers pass validated text or put it together from valid parts and
// escaped bytes.
CFURLRef MakeURL(std::string text) { return new PelkinCFURL(std::move(text)); }

}  // namespace

PelkinCFURL::PelkinCFURL(std::string valid_text)
    : Object(kTypeID), text(std::move(valid_text)), string(pelkin::cf::MakeString(text)) {
  scheme_end_ = SchemeLength(text);
  size_t i = scheme_end_ == 0 ? 0 : scheme_end_ + 1;
  authority_begin_ = i;
  // For text such as "x:" i equals the size, a position that compare accepts and finds no match
  // at.
  if (text.compare(i, 2, "//") == 0) {
    authority_begin_ = i + 2;
    i = std::min(text.find_first_of("/?#", i + 2), text.size());
  }
  path_begin_ = i;
  path_end_ = std::min(text.find_first_of("?#", i), text.size());
}

PelkinCFURL::~PelkinCFURL() { CFRelease(string); }

std::string_view PelkinCFURL::authority() const {
  if (authority_begin_ >= path_begin_) return {};
  return std::string_view(text).substr(authority_begin_, path_begin_ - authority_begin_);
}

std::string_view PelkinCFURL::path() const {
  return std::string_view(text).substr(path_begin_, path_end_ - path_begin_);
}

bool PelkinCFURL::IsLocalFile() const {
  return EqualsIgnoringCase(scheme(), "file") && (authority().empty() || EqualsIgnoringCase(authority(), "localhost"));
}

void PelkinCFURL::Describe(std::string& out, bool, int) const { out += text; }

namespace pelkin::cf {

std::optional<std::string> FileSystemPath(const PelkinCFURL& url) {
  if (!url.IsLocalFile()) return std::nullopt;
  // The path was cut out before decoding, so an escaped %3F or %23 becomes part of the file name
  // and does not start a query or fragment.
  std::optional<std::string> path = Unescape(url.path());
  // An escaped NUL would silently shorten the path the system sees.
  if (!path || path->find('\0') != std::string::npos) return std::nullopt;
  if (path->empty()) path = "/";
  while (path->size() > 1 && path->back() == '/') path->pop_back();
  return path;
}

CFURLRef MakeFileURL(std::string_view path, bool is_directory) {
  std::string absolute;
  // A relative path is fixed to the current directory of this moment, so a later change of
  // directory does not affect the URL. An empty path names the current directory itself.
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return nullptr;
    absolute = cwd;
    if (absolute.back() != '/') absolute.push_back('/');
  }
  absolute.append(path);
  // The trailing slash is the only record that the URL names a directory. CFURLHasDirectoryPath
  // looks for it and does not ask the file system.
  if (is_directory && absolute.back() != '/') absolute.push_back('/');
  return MakeURL("file://" + EscapePath(absolute));
}

}  // namespace pelkin::cf

extern "C" {

CFTypeID CFURLGetTypeID(void) { return PelkinCFURL::kTypeID; }

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath, CFURLPathStyle pathStyle,
                                       Boolean isDirectory) {
  if (pathStyle != kCFURLPOSIXPathStyle || Cast<PelkinCFString>(filePath) == nullptr) return nullptr;
  return pelkin::cf::MakeFileURL(pelkin::cf::TextOf(filePath), isDirectory);
}

CFURLRef CFURLCreateFromFileSystemRepresentation(CFAllocatorRef, const UInt8* buffer, CFIndex bufLen,
                                                 Boolean isDirectory) {
  if (buffer == nullptr || bufLen < 0) return nullptr;
  std::string_view path(reinterpret_cast<const char*>(buffer), static_cast<size_t>(bufLen));
  // Callers often pass the buffer size with its terminator.
  path = path.substr(0, std::min(path.find('\0'), path.size()));
  return pelkin::cf::MakeFileURL(path, isDirectory);
}

CFURLRef CFURLCreateWithString(CFAllocatorRef, CFStringRef URLString, CFURLRef baseURL) {
  if (Cast<PelkinCFString>(URLString) == nullptr) return nullptr;
  const std::string_view text = pelkin::cf::TextOf(URLString);
  if (!IsValidURLText(text)) return nullptr;
  const auto* base = Cast<PelkinCFURL>(baseURL);
  // The base matters only for text without a scheme of its own. It is not kept: the new URL holds
  // just the combined text.
  if (base != nullptr && SchemeLength(text) == 0) return MakeURL(Resolve(*base, text));
  return MakeURL(std::string(text));
}

CFURLRef CFURLCreateWithBytes(CFAllocatorRef alloc, const UInt8* URLBytes, CFIndex length, CFStringEncoding encoding,
                              CFURLRef baseURL) {
  CFStringRef text = CFStringCreateWithBytes(alloc, URLBytes, length, encoding, false);
  if (text == nullptr) return nullptr;
  CFURLRef url = CFURLCreateWithString(alloc, text, baseURL);
  CFRelease(text);
  return url;
}

CFURLRef CFURLCreateCopyAppendingPathComponent(CFAllocatorRef, CFURLRef url, CFStringRef pathComponent,
                                               Boolean isDirectory) {
  const auto* u = Cast<PelkinCFURL>(url);
  if (u == nullptr || Cast<PelkinCFString>(pathComponent) == nullptr) return nullptr;
  // Only the path is changed, then prefix and rest are put back around it, so a query stays behind
  // the new component: /Audio/?q with x gives /Audio/x?q. A '?' in the component is escaped, but a
  // '/' in it starts another segment.
  std::string path(u->path());
  if (path.empty() || path.back() != '/') path.push_back('/');
  path += EscapePath(pelkin::cf::TextOf(pathComponent));
  if (isDirectory && path.back() != '/') path.push_back('/');
  return MakeURL(std::string(u->prefix()) + path + std::string(u->rest()));
}

CFURLRef CFURLCreateCopyDeletingLastPathComponent(CFAllocatorRef, CFURLRef url) {
  const auto* u = Cast<PelkinCFURL>(url);
  if (u == nullptr) return nullptr;
  std::string path(u->path());
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  const size_t slash = path.rfind('/');
  // Keeps the slash before the removed component, so the result names a directory: /a/b and /a/b/
  // both give /a/, and "/" stays as it is.
  path.erase(slash == std::string::npos ? 0 : slash + 1);
  return MakeURL(std::string(u->prefix()) + path + std::string(u->rest()));
}

// The string belongs to the URL and is released with it, so callers must not release it and must
// retain it if it is to outlive the URL.
CFStringRef CFURLGetString(CFURLRef anURL) {
  const auto* u = Cast<PelkinCFURL>(anURL);
  return u == nullptr ? nullptr : u->string;
}

CFURLRef CFURLGetBaseURL(CFURLRef) { return nullptr; }

CFStringRef CFURLCopyScheme(CFURLRef anURL) {
  const auto* u = Cast<PelkinCFURL>(anURL);
  if (u == nullptr || u->scheme().empty()) return nullptr;
  return pelkin::cf::MakeString(std::string(u->scheme()));
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef anURL, CFURLPathStyle pathStyle) {
  const auto* u = Cast<PelkinCFURL>(anURL);
  if (u == nullptr || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  const auto path = pelkin::cf::FileSystemPath(*u);
  // File names are bytes and need not be UTF-8. A path with %FF gives null here, while
  // CFURLGetFileSystemRepresentation still delivers it.
  if (!path || !pelkin::cf::IsValidUTF8(*path)) return nullptr;
  return pelkin::cf::MakeString(*path);
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen) {
  const auto* u = Cast<PelkinCFURL>(url);
  if (u == nullptr || buffer == nullptr || maxBufLen <= 0) return false;
  const auto path = pelkin::cf::FileSystemPath(*u);
  // The terminator has to fit too: /tmp/plain has 10 bytes and needs a buffer of 11. When it does
  // not fit, the buffer is left untouched.
  if (!path || path->size() + 1 > static_cast<size_t>(maxBufLen)) return false;
  memcpy(buffer, path->c_str(), path->size() + 1);
  return true;
}

CFStringRef CFURLCopyLastPathComponent(CFURLRef url) {
  const auto* u = Cast<PelkinCFURL>(url);
  if (u == nullptr) return nullptr;
  std::string_view path = u->path();
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  // The root is left as "/", as cutting after its slash would leave nothing. Decoding follows the
  // cut, so an escaped %2F stays inside the component.
  if (slash != std::string_view::npos && path.size() > 1) path.remove_prefix(slash + 1);
  const auto decoded = Unescape(path);
  if (!decoded || !pelkin::cf::IsValidUTF8(*decoded)) return nullptr;
  return pelkin::cf::MakeString(*decoded);
}

CFStringRef CFURLCopyPathExtension(CFURLRef url) {
  CFStringRef last = CFURLCopyLastPathComponent(url);
  const std::string name(pelkin::cf::TextOf(last));
  CFRelease(last);
  const size_t dot = name.rfind('.');
  // A leading dot, as in ".profile", or a dot at the end starts no extension. With several dots
  // the last one counts, so "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return nullptr;
  return pelkin::cf::MakeString(name.substr(dot + 1));
}

Boolean CFURLHasDirectoryPath(CFURLRef anURL) {
  const auto* u = Cast<PelkinCFURL>(anURL);
  return u != nullptr && !u->path().empty() && u->path().back() == '/';
}

Boolean CFURLResourceIsReachable(CFURLRef resourceURL, CFErrorRef* error) {
  if (error != nullptr) *error = nullptr;
  const auto* u = Cast<PelkinCFURL>(resourceURL);
  const auto path = u == nullptr ? std::nullopt : pelkin::cf::FileSystemPath(*u);
  // Reported when the URL has no local path to ask about; a failed stat replaces it with its own
  // errno.
  int failure = EINVAL;
  struct stat info;
  if (path) {
    if (stat(path->c_str(), &info) == 0) return true;
    failure = errno;
  }
  if (error != nullptr) *error = pelkin::cf::MakeError(kCFErrorDomainPOSIX, failure, strerror(failure));
  return false;
}

CFStringRef CFURLCreateStringByAddingPercentEscapes(CFAllocatorRef, CFStringRef originalString,
                                                    CFStringRef charactersToLeaveUnescaped,
                                                    CFStringRef legalURLCharactersToBeEscaped,
                                                    CFStringEncoding encoding) {
  if (Cast<PelkinCFString>(originalString) == nullptr) return nullptr;
  const std::string_view text = pelkin::cf::TextOf(originalString);
  const std::string_view keep = pelkin::cf::TextOf(charactersToLeaveUnescaped);
  const std::string_view escape = pelkin::cf::TextOf(legalURLCharactersToBeEscaped);
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t start = i;
    // Goes by whole characters because the encoding decides which bytes are escaped: é is %C3%A9
    // in UTF-8 and %E9 in Latin-1. The call moves i past the character.
    const char32_t c = pelkin::cf::NextCodePoint(text, i);
    const std::string_view character = text.substr(start, i - start);
    // '%' counts as legal, so escapes already in the text are not escaped twice, and a lone '%'
    // passes as well.
    const bool legal = c < 0x80 && (IsUnreserved(static_cast<char>(c)) || IsSubDelim(static_cast<char>(c)) ||
                                    IsGenDelim(static_cast<char>(c)) || c == '%');
    bool escaped = !legal || escape.find(character) != std::string_view::npos;
    // Comes last, so a character named in both sets stays as it is.
    if (keep.find(character) != std::string_view::npos) escaped = false;
    if (!escaped) {
      out.append(character);
      continue;
    }
    std::string bytes;
    if (!pelkin::cf::EncodeCodePoint(c, encoding, bytes)) return nullptr;
    for (char b : bytes) AppendEscaped(out, static_cast<unsigned char>(b));
  }
  return pelkin::cf::MakeString(std::move(out));
}

CFStringRef CFURLCreateStringByReplacingPercentEscapes(CFAllocatorRef, CFStringRef originalString,
                                                       CFStringRef charactersToLeaveEscaped) {
  if (Cast<PelkinCFString>(originalString) == nullptr) return nullptr;
  const std::string_view text = pelkin::cf::TextOf(originalString);
  // Null asks for no decoding at all, so even malformed escapes are copied unchanged.
  if (charactersToLeaveEscaped == nullptr) return CFStringCreateCopy(nullptr, originalString);
  const std::string_view keep = pelkin::cf::TextOf(charactersToLeaveEscaped);
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return nullptr;
    const int hi = HexDigit(text[i + 1]);
    const int lo = HexDigit(text[i + 2]);
    if (hi < 0 || lo < 0) return nullptr;
    const char decoded = static_cast<char>(hi * 16 + lo);
    // Bytes from 0x80 up are not looked up, since one could match a part of a longer character in
    // keep. A kept escape is copied as written, so %2f stays in lower case.
    if (static_cast<unsigned char>(decoded) < 0x80 && keep.find(decoded) != std::string_view::npos) {
      out.append(text.substr(i, 3));
    } else {
      out.push_back(decoded);
    }
    i += 2;
  }
  // A character may span several escapes, so only the finished text can be checked: %C3%A9 passes,
  // a lone %FF gives null.
  if (!pelkin::cf::IsValidUTF8(out)) return nullptr;
  return pelkin::cf::MakeString(std::move(out));
}

}  // extern "C"
