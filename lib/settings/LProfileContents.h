// The contents of one INI profile file in memory: sections of keys in file order, read from
// and written to the file's text form, and the pending changes that a re-read replays.
//
// Plain data without locking; the profile cache owns each instance under its mutex.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

struct LProfileKey {
  std::string sKey;
  std::string sValue;
};

struct LProfileSection {
  std::string sName;
  std::vector<LProfileKey> lKeys;
  // Lower-cased key -> index in lKeys.
  std::unordered_map<std::string, size_t> mKeyIndex;
};

// One change made by this process and not yet written.
struct LProfileChange {
  enum Kind { kSet, kRemoveKey, kRemoveSection } eKind;
  std::string sSection;
  std::string sKey;
  std::string sValue;
};

class LProfileContents {
public:
  // Replaces the contents with the text's: "[name]" lines start sections (the name ends at
  // the first ']'), "key=value" lines split at the first '='; lines before the first section,
  // without '=' or empty are ignored. Lines are cut at kLProfileMaxLineLength characters and
  // texts at kLProfileMaxTextLength; sections and keys beyond the bounds are dropped.
  void Parse(const char* text, size_t size);
  // The written form: "[name]\r\n", "key=value\r\n" for each key, then "\r\n", per section.
  std::string Serialize() const;

  void Apply(const LProfileChange& change);
  // Null when missing.
  const std::string* Find(const std::string& section, const std::string& key) const;
  const std::vector<LProfileSection>& Sections() const { return lSections; }

private:
  LProfileSection* FindSection(const std::string& name);
  const LProfileSection* FindSection(const std::string& name) const;

  void RebuildSectionIndex();

  std::vector<LProfileSection> lSections;
  // Lower-cased name -> index in lSections.
  std::unordered_map<std::string, size_t> mSectionIndex;
  size_t nKeyCount = 0;
};

// Names and keys compare ignoring ASCII case.
bool LProfileNamesEqual(const std::string& a, const std::string& b);
std::string LProfileLower(const std::string& text);
