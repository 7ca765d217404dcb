// Parsing and writing the text form of a profile file.
#include "lib/settings/LProfileContents.h"

#include <strings.h>

#include <cstring>

#include "lib/settings/LProfile.h"

// Sizes are compared first, since strncasecmp over three characters alone would call "Vol" and
// "Volume" equal.
bool LProfileNamesEqual(const std::string& a, const std::string& b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

std::string Cut(const char* text, size_t size) {
  return std::string(text, size < kLProfileMaxTextLength ? size : kLProfileMaxTextLength);
}

}  // namespace

// Index keys are folded here both when stored and when looked up, so the two must keep using this
// one function. Only A to Z change; other bytes stay as they are in any locale.
std::string LProfileLower(const std::string& text) {
  std::string lower = text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  return lower;
}

// The result points into lSections, so adding or erasing a section makes it invalid.
LProfileSection* LProfileContents::FindSection(const std::string& name) {
  auto found = mSectionIndex.find(LProfileLower(name));
  return found != mSectionIndex.end() ? &lSections[found->second] : nullptr;
}

const LProfileSection* LProfileContents::FindSection(const std::string& name) const {
  auto found = mSectionIndex.find(LProfileLower(name));
  return found != mSectionIndex.end() ? &lSections[found->second] : nullptr;
}

// Null means that the section or key is missing, while a key with an empty value gives a pointer
// to an empty string. The pointer lasts only until the contents change.
const std::string* LProfileContents::Find(const std::string& section, const std::string& key) const {
  const LProfileSection* s = FindSection(section);
  if (s == nullptr) return nullptr;
  auto found = s->mKeyIndex.find(LProfileLower(key));
  return found != s->mKeyIndex.end() ? &s->lKeys[found->second].sValue : nullptr;
}

void LProfileContents::RebuildSectionIndex() {
  mSectionIndex.clear();
  for (size_t i = 0; i < lSections.size(); ++i) mSectionIndex[LProfileLower(lSections[i].sName)] = i;
}

namespace {

void RebuildKeyIndex(LProfileSection& section) {
  section.mKeyIndex.clear();
  for (size_t i = 0; i < section.lKeys.size(); ++i) {
    section.mKeyIndex[LProfileLower(section.lKeys[i].sKey)] = i;
  }
}

}  // namespace

// Removing something absent does nothing, so a pending change can be replayed over a re-read file
// that no longer has its section or key.
void LProfileContents::Apply(const LProfileChange& change) {
  LProfileSection* s = FindSection(change.sSection);
  switch (change.eKind) {
    case LProfileChange::kRemoveSection:
      if (s != nullptr) {
        // Counted before the erase, after which s no longer refers to this section.
        nKeyCount -= s->lKeys.size();
        lSections.erase(lSections.begin() + (s - lSections.data()));
        // Sections after the erased one have moved down by one, so their stored indexes are stale.
        RebuildSectionIndex();
      }
      return;
    case LProfileChange::kRemoveKey: {
      if (s == nullptr) return;
      auto found = s->mKeyIndex.find(LProfileLower(change.sKey));
      if (found == s->mKeyIndex.end()) return;
      s->lKeys.erase(s->lKeys.begin() + long(found->second));
      --nKeyCount;
      RebuildKeyIndex(*s);
      return;
    }
    case LProfileChange::kSet: {
      if (s == nullptr) {
        if (lSections.size() >= kLProfileMaxSections) return;
        lSections.push_back(LProfileSection{change.sSection, {}, {}});
        mSectionIndex[LProfileLower(change.sSection)] = lSections.size() - 1;
        s = &lSections.back();
      }
      std::string lower = LProfileLower(change.sKey);
      auto found = s->mKeyIndex.find(lower);
      if (found != s->mKeyIndex.end()) {
        // Only the value changes: setting VOLUME over Volume keeps the spelling Volume in the
        // file.
        s->lKeys[found->second].sValue = change.sValue;
        return;
      }
      // The bound covers all sections together, and replacing a value above still works once it is
      // reached.
      if (nKeyCount >= kLProfileMaxKeys) return;
      s->lKeys.push_back(LProfileKey{change.sKey, change.sValue});
      s->mKeyIndex.emplace(std::move(lower), s->lKeys.size() - 1);
      ++nKeyCount;
      return;
    }
  }
}

void LProfileContents::Parse(const char* text, size_t size) {
  lSections.clear();
  mSectionIndex.clear();
  nKeyCount = 0;
  LProfileSection* current = nullptr;
  size_t at = 0;
  while (at < size) {
    size_t end = at;
    while (end < size && text[end] != '\n' && text[end] != '\r') ++end;
    size_t length = end - at;
    // Only length is cut; end stays at the real line end, so the tail of a long line is skipped
    // and not read as a line of its own.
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
      // Here line[0] is '[' and not NUL, so length is at least 1 and length - 1 cannot wrap.
      const char* close = static_cast<const char*>(std::memchr(line + 1, ']', length - 1));
      size_t nameLength = close != nullptr ? size_t(close - line - 1) : length - 1;
      std::string name = Cut(line + 1, nameLength);
      current = FindSection(name);
      // A repeated section continues the earlier one. With the table full, current stays null and
      // the keys below are skipped until a known section starts.
      if (current == nullptr && lSections.size() < kLProfileMaxSections) {
        lSections.push_back(LProfileSection{name, {}, {}});
        mSectionIndex[LProfileLower(name)] = lSections.size() - 1;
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
