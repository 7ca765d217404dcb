// Parsing and writing the text form of a profile file.
#include "lib/settings/LProfileContents.h"

#include <strings.h>

#include <cstring>

#include "lib/settings/LProfile.h"

bool LProfileNamesEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

std::string Cut(const char* text, size_t size) {
  return std::string(text, size < kLProfileMaxTextLength ? size : kLProfileMaxTextLength);
}

}  // namespace

LProfileSection* LProfileContents::FindSection(const std::string& name) {
  for (LProfileSection& s : lSections) {
    if (LProfileNamesEqual(s.sName, name)) return &s;
  }
  return nullptr;
}

const LProfileSection* LProfileContents::FindSection(const std::string& name) const {
  for (const LProfileSection& s : lSections) {
    if (LProfileNamesEqual(s.sName, name)) return &s;
  }
  return nullptr;
}

const std::string* LProfileContents::Find(const std::string& section, const std::string& key) const {
  const LProfileSection* s = FindSection(section);
  if (s == nullptr) return nullptr;
  for (const LProfileKey& k : s->lKeys) {
    if (LProfileNamesEqual(k.sKey, key)) return &k.sValue;
  }
  return nullptr;
}

void LProfileContents::Apply(const LProfileChange& change) {
  LProfileSection* s = FindSection(change.sSection);
  switch (change.eKind) {
    case LProfileChange::kRemoveSection:
      if (s != nullptr) {
        nKeyCount -= s->lKeys.size();
        lSections.erase(lSections.begin() + (s - lSections.data()));
      }
      return;
    case LProfileChange::kRemoveKey:
      if (s == nullptr) return;
      for (size_t i = 0; i < s->lKeys.size(); ++i) {
        if (LProfileNamesEqual(s->lKeys[i].sKey, change.sKey)) {
          s->lKeys.erase(s->lKeys.begin() + long(i));
          --nKeyCount;
          return;
        }
      }
      return;
    case LProfileChange::kSet:
      if (s == nullptr) {
        if (lSections.size() >= kLProfileMaxSections) return;
        lSections.push_back(LProfileSection{change.sSection, {}});
        s = &lSections.back();
      }
      for (LProfileKey& k : s->lKeys) {
        if (LProfileNamesEqual(k.sKey, change.sKey)) {
          k.sValue = change.sValue;
          return;
        }
      }
      if (nKeyCount >= kLProfileMaxKeys) return;
      s->lKeys.push_back(LProfileKey{change.sKey, change.sValue});
      ++nKeyCount;
      return;
  }
}

void LProfileContents::Parse(const char* text, size_t size) {
  lSections.clear();
  nKeyCount = 0;
  LProfileSection* current = nullptr;
  size_t at = 0;
  while (at < size) {
    size_t end = at;
    while (end < size && text[end] != '\n' && text[end] != '\r') ++end;
    size_t length = end - at;
    if (length > kLProfileMaxLineLength) length = kLProfileMaxLineLength;
    const char* line = text + at;
    // One line end: "\n", "\r" or "\r\n".
    at = end;
    if (at < size && text[at] == '\r') {
      ++at;
      if (at < size && text[at] == '\n') ++at;
    } else if (at < size) {
      ++at;
    }
    if (length == 0) continue;
    const void* nul = std::memchr(line, 0, length);
    if (nul != nullptr) length = size_t(static_cast<const char*>(nul) - line);
    if (line[0] == '[') {
      const char* close = static_cast<const char*>(std::memchr(line + 1, ']', length - 1));
      size_t nameLength = close != nullptr ? size_t(close - line - 1) : length - 1;
      std::string name = Cut(line + 1, nameLength);
      current = FindSection(name);
      if (current == nullptr && lSections.size() < kLProfileMaxSections) {
        lSections.push_back(LProfileSection{name, {}});
        current = &lSections.back();
      }
      continue;
    }
    if (current == nullptr) continue;
    const char* equals = static_cast<const char*>(std::memchr(line, '=', length));
    if (equals == nullptr) continue;
    LProfileChange set{LProfileChange::kSet, current->sName, Cut(line, size_t(equals - line)),
                       Cut(equals + 1, length - size_t(equals - line) - 1)};
    Apply(set);
    current = FindSection(set.sSection);
  }
}

std::string LProfileContents::Serialize() const {
  std::string out;
  for (const LProfileSection& s : lSections) {
    out += "[" + s.sName + "]\r\n";
    for (const LProfileKey& k : s.lKeys) out += k.sKey + "=" + k.sValue + "\r\n";
    out += "\r\n";
  }
  return out;
}
