// The writers: indented (SaveToBuffer) and compact (SaveToBufferNoFormatting). Both walk the
// tree with an explicit stack of open elements, so a deep tree cannot exhaust the stack.
#include <strings.h>

#include <cstring>
#include <vector>

#include "lib/settings/LXMLElement.h"

namespace {

// Writes a tree back as XML text, either indented or compact. Both writers work alike: a node
// function writes a text, a special node or a childless element whole, but for an element with
// content it writes only the start tag and pushes an OpenElement. The loop in the save method then
// takes the next child from the top of that stack and writes the end tag once none is left. The
// formatted form leaves out blank text and adds its own line ends and tabs, while the compact form
// keeps each text that is not empty.
void AppendEscaped(LStringLongTemplate<char>& out, const char* text, size_t n) {
  // Start of the stretch not yet written. For "a<b" the '<' writes "a" and "&lt;" and moves run to
  // 2, and the last Append adds "b". Apostrophes pass unchanged, which is enough because attribute
  // values are written in double quotes.
  size_t run = 0;
  for (size_t i = 0; i < n; ++i) {
    const char* entity = nullptr;
    switch (text[i]) {
      case '"':
        entity = "&quot;";
        break;
      case '&':
        entity = "&amp;";
        break;
      case '<':
        entity = "&lt;";
        break;
      case '>':
        entity = "&gt;";
        break;
      default:
        continue;
    }
    out.Append(text + run, i - run);
    out.Append(entity);
    run = i + 1;
  }
  out.Append(text + run, n - run);
}

void AppendEscaped(LStringLongTemplate<char>& out, const char* text) { AppendEscaped(out, text, strlen(text)); }

// Tabs suit the parser's trimming, which removes characters below 0x20 at the ends of a text;
// indenting with spaces would add to the text beside it. A depth of 0 or less writes nothing.
void AppendTabs(LStringLongTemplate<char>& out, int depth) {
  for (int i = 0; i < depth; ++i) out.PushChar('\t');
}

// A text node's text: its data, else its first child's data.
const char* TextOf(const LXMLElement& node) {
  if (node.GetData() != nullptr) return node.GetData();
  const LXMLElement* child = node.GetFirstChild();
  return child != nullptr && child->GetData() != nullptr ? child->GetData() : "";
}

// An empty text counts as blank too.
bool IsBlank(const char* text) {
  for (; *text != 0; ++text) {
    if (*text != '\t' && *text != '\n' && *text != '\r' && *text != ' ') return false;
  }
  return true;
}

// Escaped, with every line end (CR, LF, CR LF, LF CR) written as one "\n".
void AppendTextLines(LStringLongTemplate<char>& out, const char* text) {
  const char* line = text;
  for (const char* p = text;; ++p) {
    if (*p == 0) {
      AppendEscaped(out, line, size_t(p - line));
      return;
    }
    if (*p == '\r' || *p == '\n') {
      AppendEscaped(out, line, size_t(p - line));
      out.PushChar('\n');
      char pair = *p == '\r' ? '\n' : '\r';
      // Looking one character ahead stays inside the string, as it is at worst the closing zero.
      // "a\r\n\nb" thus gives "a\n\nb": the CR LF pair is one line end and the second LF another.
      if (p[1] == pair) ++p;
      line = p + 1;
    }
  }
}

// Has to agree with the endings ReadSpecialContent looks for, because the parser removes them from
// the stored text.
const char* SpecialCloser(const char* name) {
  if (strcmp(name, "!--") == 0) return "-->";
  if (strcasecmp(name, "![CDATA[") == 0) return "]]>";
  return ">";
}

// "<name" and the attributes; for "?xml" a non-empty version comes first.
void AppendStartTag(LStringLongTemplate<char>& out, const LXMLElement& element) {
  out.PushChar('<');
  out.Append(element.GetName());
  bool declaration = strcasecmp(element.GetName(), "?xml") == 0;
  const char* versionName = nullptr;
  if (declaration) {
    for (const auto& [name, value] : element.GetAttributes()) {
      if (strcasecmp(name.c_str(), "version") == 0 && !value.IsEmpty()) {
        versionName = name.c_str();
        out.PushChar(' ');
        out.Append(name.c_str(), name.size());
        out.Append("=\"");
        out.Append(value);
        out.PushChar('"');
        break;
      }
    }
  }
  for (const auto& [name, value] : element.GetAttributes()) {
    // Compares addresses, not text, so exactly the entry written above is skipped. This relies on
    // both loops running over the same stored names.
    if (versionName != nullptr && name.c_str() == versionName) continue;
    out.PushChar(' ');
    out.Append(name.c_str(), name.size());
    out.Append("=\"");
    AppendEscaped(out, value.GetString(), size_t(value.GetLength()));
    out.PushChar('"');
  }
}

void AppendSpecial(LStringLongTemplate<char>& out, const LXMLElement& element) {
  out.PushChar('<');
  out.Append(element.GetName());
  for (const LXMLElement* child = element.GetFirstChild(); child != nullptr; child = child->GetNext()) {
    // Written without escaping, because the parser reads this content raw: an '&' turned into
    // "&amp;" would come back as five characters.
    out.Append(child->GetElementData());
  }
  out.Append(SpecialCloser(element.GetName()));
}

bool HasElementChild(const LXMLElement& element) {
  for (const LXMLElement* child = element.GetFirstChild(); child != nullptr; child = child->GetNext()) {
    if (!child->IsText()) return true;
  }
  return false;
}

// With blankCounts any non-empty text counts, as the compact writer needs; without it, only text
// that is more than blanks, matching what the formatted writer will put out.
bool HasTextChild(const LXMLElement& element, bool blankCounts) {
  for (const LXMLElement* child = element.GetFirstChild(); child != nullptr; child = child->GetNext()) {
    if (!child->IsText()) continue;
    const char* text = TextOf(*child);
    if (blankCounts ? text[0] != 0 : !IsBlank(text)) return true;
  }
  return false;
}

// An element whose children are being written, and how its end tag is written.
struct OpenElement {
  const LXMLElement* element;
  const LXMLElement* nextChild;
  // -1 stands for no indentation and is passed on unchanged to all levels below.
  int childDepth;
  int endTabs;  // tabs before the end tag
};

// Writes node at depth. Returns true when something was written; an element with children
// to write is pushed on open instead of being finished.
bool WriteFormattedNode(LStringLongTemplate<char>& out, const LXMLElement& node, int depth,
                        std::vector<OpenElement>& open) {
  if (node.IsText()) {
    const char* text = TextOf(node);
    // Blank text is mostly old indentation, and writing it beside the new would add lines at each
    // save.
    if (IsBlank(text)) return false;
    AppendTextLines(out, text);
    return true;
  }
  AppendTabs(out, depth);
  const char* name = node.GetName();
  if (name[0] == '!') {
    AppendSpecial(out, node);
    if (depth >= 0) out.PushChar('\n');
    return true;
  }
  AppendStartTag(out, node);
  int childDepth = depth >= 0 ? depth + 1 : -1;
  // One child that is not text is enough for the layout with separate lines, even when there is
  // text beside it.
  if (HasElementChild(node)) {
    out.PushChar('>');
    if (depth >= 0) out.PushChar('\n');
    open.push_back({&node, node.GetFirstChild(), childDepth, depth});
  } else if (HasTextChild(node, false)) {
    out.PushChar('>');
    // Text alone stays on the line of its tags, as in "<a>text</a>", so there is no line end after
    // '>' and no tab before the end tag.
    open.push_back({&node, node.GetFirstChild(), childDepth, 0});
  } else {
    // Also reached by an element whose only content is blank text, which is therefore written as
    // "<a/>".
    out.Append(name[0] == '?' ? "?>" : "/>");
    if (depth >= 0) out.PushChar('\n');
  }
  return true;
}

bool WriteCompactNode(LStringLongTemplate<char>& out, const LXMLElement& node, std::vector<OpenElement>& open) {
  if (node.IsText()) {
    const char* text = TextOf(node);
    if (text[0] == 0) return false;
    AppendEscaped(out, text);
    return true;
  }
  const char* name = node.GetName();
  if (name[0] == '!') {
    AppendSpecial(out, node);
    return true;
  }
  AppendStartTag(out, node);
  // Must accept the same texts that the test above writes; otherwise text would be lost behind
  // "/>" or an empty pair of tags would appear.
  if (HasElementChild(node) || HasTextChild(node, true)) {
    out.PushChar('>');
    open.push_back({&node, node.GetFirstChild(), 0, 0});
  } else {
    out.Append(name[0] == '?' ? "?>" : "/>");
  }
  return true;
}

void AppendEndTag(LStringLongTemplate<char>& out, const OpenElement& open, bool formatted) {
  if (formatted) AppendTabs(out, open.endTabs);
  out.Append("</");
  out.Append(open.element->GetName());
  out.PushChar('>');
  if (formatted) out.PushChar('\n');
}

}  // namespace

// Returns false only when this node is itself a blank text, the one case in which nothing is
// written.
bool LXMLElement::SaveToBuffer(LStringLongTemplate<char>& out, int depth) const {
  std::vector<OpenElement> open;
  bool written = WriteFormattedNode(out, *this, depth, open);
  while (!open.empty()) {
    OpenElement& top = open.back();
    if (top.nextChild == nullptr) {
      AppendEndTag(out, top, true);
      open.pop_back();
      continue;
    }
    const LXMLElement* child = top.nextChild;
    // Moved on before the child is written, so that when the child's own content is finished, this
    // element continues with the next sibling.
    top.nextChild = child->GetNext();
    int childDepth = top.childDepth;
    WriteFormattedNode(out, *child, childDepth, open);  // may grow open: top is not used after
  }
  return written;
}

void LXMLElement::SaveToBufferNoFormatting(LStringLongTemplate<char>& out) const {
  std::vector<OpenElement> open;
  WriteCompactNode(out, *this, open);
  while (!open.empty()) {
    OpenElement& top = open.back();
    if (top.nextChild == nullptr) {
      AppendEndTag(out, top, false);
      open.pop_back();
      continue;
    }
    const LXMLElement* child = top.nextChild;
    // The step has to come before the write here as well: a push may move the vector's elements
    // and leave top dangling.
    top.nextChild = child->GetNext();
    WriteCompactNode(out, *child, open);
  }
}

void LXMLDocument::Save(LStringLongTemplate<char>& out) const {
  // The document has no tag of its own, so its children are written one after another at depth 0,
  // declaration and comments included.
  for (const LXMLElement* child = GetFirstChild(); child != nullptr; child = child->GetNext()) {
    child->SaveToBuffer(out, 0);
  }
}
