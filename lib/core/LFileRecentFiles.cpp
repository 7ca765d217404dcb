// LFile::GetUserRecentFiles: the recent-documents list kept in the XBEL file of the desktop's
// recently-used store. Only the href attributes of its bookmark elements are read; a file
// that is missing or not of that shape gives no entries.
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>

#include <CoreFoundation/CoreFoundation.h>

#include "lib/core/LFile.h"
#include "lib/core/LFileSearchPath.h"

namespace {

// Attribute values escape the XML specials; the recently-used writers use no others.
std::string DecodeEntities(const std::string& text) {
  static const struct {
    const char* entity;
    char c;
  } kEntities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& e : kEntities) {
        size_t n = std::strlen(e.entity);
        if (text.compare(i, n, e.entity) == 0) {
          out.push_back(e.c);
          i += n - 1;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out.push_back(text[i]);
  }
  return out;
}

bool IsRegularFile(const char* path) {
  struct stat info;
  return stat(path, &info) == 0 && !S_ISDIR(info.st_mode);
}

}  // namespace

void LFile::GetUserRecentFiles(LFileGetUserRecentFilesData& data) {
  char file[kLFilePathSize];
  LFileGetRecentDocumentsFile(file);
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::string xml((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  size_t at = 0;
  while ((at = xml.find("<bookmark", at)) != std::string::npos) {
    size_t end = xml.find('>', at);
    if (end == std::string::npos) break;
    std::string tag = xml.substr(at, end - at);
    at = end;
    size_t href = tag.find("href=");
    while (href != std::string::npos && (href == 0 || !std::isspace(static_cast<unsigned char>(tag[href - 1])))) {
      href = tag.find("href=", href + 1);
    }
    if (href == std::string::npos) continue;
    --href;  // at the blank before the name, as the offsets below expect
    if (href + 7 > tag.size()) continue;
    char quote = tag[href + 6];
    if (quote != '"' && quote != '\'') continue;
    size_t close = tag.find(quote, href + 7);
    if (close == std::string::npos) continue;
    std::string urlText = DecodeEntities(tag.substr(href + 7, close - href - 7));
    if (urlText.compare(0, 7, "file://") != 0) continue;

    CFURLRef url = CFURLCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(urlText.data()),
                                        CFIndex(urlText.size()), kCFStringEncodingUTF8, nullptr);
    char path[kLFilePathSize];
    bool ok = url != nullptr &&
              CFURLGetFileSystemRepresentation(url, true, reinterpret_cast<UInt8*>(path), CFIndex(sizeof path));
    if (url != nullptr) CFRelease(url);
    if (ok && IsRegularFile(path)) data.GetFiles().Add(path);
  }
}
