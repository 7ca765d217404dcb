// Test helpers of the XML tests: a canonical one-line rendering of a tree, for comparing
// trees with each other and with libxml2's.
#pragma once

#include <string>
#include <vector>

#include "lib/settings/LXMLElement.h"

namespace lxml_test {

struct DumpOptions {
  bool bSkipDeclaration = false;  // leave out top-level "?..." nodes
  bool bSkipBlankText = false;    // leave out text of tabs, line ends and spaces only
};

inline bool IsBlankText(const char* text) {
  for (; *text != 0; ++text) {
    if (*text != '\t' && *text != '\n' && *text != '\r' && *text != ' ') return false;
  }
  return true;
}

// T<len>:text, C<len>:comment, D<len>:cdata, E<name>(k=v;...)[children]. Text and values are
// length-prefixed so that no content can fake structure.
inline void Dump(const LXMLElement& node, std::string& out, const DumpOptions& options, int depth = 0) {
  auto piece = [&](char kind, const char* text) {
    out += kind;
    out += std::to_string(std::string(text).size());
    out += ':';
    out += text;
  };
  if (node.IsText() && depth > 0) {
    const char* text = node.GetData() != nullptr ? node.GetData() : "";
    if (options.bSkipBlankText && IsBlankText(text)) return;
    piece('T', text);
    return;
  }
  if (depth > 0) {
    std::string name = node.GetName();
    if (name == "!--" || name == "![CDATA[") {
      const LXMLElement* child = node.GetFirstChild();
      piece(name == "!--" ? 'C' : 'D', child != nullptr && child->GetData() != nullptr ? child->GetData() : "");
      return;
    }
    if (depth == 1 && options.bSkipDeclaration && name[0] == '?') return;
    out += 'E';
    out += name;
    out += '(';
    for (const auto& [key, value] : node.GetAttributes()) {
      piece('K', key.c_str());
      piece('V', value.GetString());
    }
    out += ')';
  }
  out += '[';
  for (const LXMLElement* child = node.GetFirstChild(); child != nullptr; child = child->GetNext()) {
    Dump(*child, out, options, depth + 1);
  }
  out += ']';
}

inline std::string Dump(const LXMLElement& document, const DumpOptions& options = {}) {
  std::string out;
  Dump(document, out, options);
  return out;
}

}  // namespace lxml_test
