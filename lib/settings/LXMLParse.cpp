// The forgiving single-pass parser: start tags, special nodes (comments, CDATA, DOCTYPE) and
// element content. It always produces a tree; the first problem is kept in the loader.
#include <strings.h>

#include <cstring>

#include "lib/core/LProcessInterface.h"
#include "lib/settings/LXMLElement.h"
#include "lib/settings/LXMLLoader.h"

namespace {

// Builds the element tree by recursive descent, in one pass over the loader's characters. LoadData
// collects text until a '<', then constructs the child, whose constructor reads its start tag and,
// through LoadData again, its content up to the end tag. Names that begin with '!' take the
// separate path of ReadSpecialContent. The document runs the same LoadData with a null name, which
// is how that method tells the top level from an element.
constexpr char kEOFMessage[] =
    "(EOF) Element <%s> should be terminated with </%s>. Check you have terminated your element properly.";

// Removes characters below 0x20 at both ends (spaces stay), unless space is preserved.
void TrimControls(LStringLongTemplate<char>& text) {
  const char* s = text.GetString();
  size_t begin = 0;
  size_t end = size_t(text.GetLength());
  while (begin < end && static_cast<unsigned char>(s[begin]) < 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(s[end - 1]) < 0x20) --end;
  if (begin == 0 && end == text.GetLength()) return;
  // Built in a second string because s points into text, which must stay unchanged until the copy
  // is done.
  LStringLongTemplate<char> trimmed;
  trimmed.Assign(s + begin, end - begin);
  text = std::move(trimmed);
}

bool EndsWith(const LStringLongTemplate<char>& collected, const char* tail) {
  size_t n = strlen(tail);
  return collected.GetLength() >= n && memcmp(collected.GetString() + collected.GetLength() - n, tail, n) == 0;
}

}  // namespace

// The delegated constructor sets the name and the space flag first, as both readers use them. When
// it returns, the cursor is behind the whole element, content included.
LXMLElement::LXMLElement(const char* name, char terminator, LXMLLoaderTemplate<char>& loader, bool preserveSpace)
    : LXMLElement(name, preserveSpace) {
  if (pName != nullptr && pName[0] == '!') {
    ReadSpecialContent(loader);
  } else {
    ReadStartTag(terminator, loader);
  }
}

// Comments and CDATA end at "-->" and "]]>", which are not kept; a DOCTYPE (and any other
// "!" declaration) ends at a '>' outside square brackets.
void LXMLElement::ReadSpecialContent(LXMLLoaderTemplate<char>& loader) {
  const char* tail = nullptr;
  if (strcmp(pName, "!--") == 0) {
    tail = "-->";
  } else if (strcmp(pName, "![CDATA[") == 0) {
    tail = "]]>";
  }
  LStringLongTemplate<char> collected;
  int brackets = 0;
  bool closed = false;
  for (;;) {
    char c = loader.ReadChar();
    if (c == 0) break;
    if (tail == nullptr) {
      if (c == '[') ++brackets;
      // A stray ']' must not take the count below zero, or the closing '>' would never be seen at
      // level 0. In "<!DOCTYPE a [<!ELEMENT a ANY>]>" the first '>' is met at level 1 and kept,
      // the second at level 0 and ends the declaration.
      if (c == ']' && brackets > 0) --brackets;
      if (c == '>' && brackets == 0) {
        closed = true;
        break;
      }
      collected.PushChar(c);
      continue;
    }
    collected.PushChar(c);
    if (EndsWith(collected, tail)) {
      // Both tails are three characters long, and they were collected before they could be
      // recognised.
      collected.SetLength(collected.GetLength() - 3);
      closed = true;
      break;
    }
  }
  if (!closed) loader.ReportError(kEOFMessage, pName, pName);
  // Runs for an unclosed node too, so what was read up to the end of the text is kept. No trimming
  // is applied.
  AppendChild(NewText(collected.GetString(), bPreserveSpace));
}

void LXMLElement::ReadStartTag(char terminator, LXMLLoaderTemplate<char>& loader) {
  bool empty = terminator == '/';
  char end = terminator;
  char attributeName[kLXMLBufferSize];
  while (end != '>' && end != 0) {
    end = XMLLoadTag(loader, attributeName);
    if (end == '/') empty = true;
    LStringLongTemplate<char> value;
    bool hasValue = end == '=';
    // Handles a blank before the '=', as in a = "1": the name ended at the blank, and without this
    // look ahead the value would be read as another attribute.
    if (!hasValue && end == ' ' && loader.PeekRaw() == '=') {
      loader.ReadChar();
      hasValue = true;
    }
    if (hasValue) {
      end = XMLLoadAttribute(loader, value);
      if (end == '/') empty = true;
      // A processing instruction's closing '?' (the XML declaration's) ends up in its last
      // value. Only there: in any other element a value ending in '?' is the value.
      if (end == '>' && pName[0] == '?' && value.GetLength() > 0 && value.GetString()[value.GetLength() - 1] == '?') {
        value.SetLength(value.GetLength() - 1);
      }
    }
    // An empty name comes from a second blank in a row or from the '/' in "<a/>", where the next
    // read meets '>' at once.
    if (attributeName[0] == 0) continue;
    if (strcasecmp(attributeName, "xml:space") == 0) {
      bPreserveSpace = true;
    } else {
      // A name that occurs twice keeps its later value.
      mAttributes[attributeName] = std::move(value);
    }
  }
  if (end != '>') {
    loader.ReportError("Tag <%s> does not have a closing '>'", pName);
    return;
  }
  // An element closed by '/' and a "?" node have no content and no end tag, so reading on would
  // swallow what follows as their children.
  if (!empty && pName[0] != '?') LoadData(loader);
}

void LXMLElement::LoadData(LXMLLoaderTemplate<char>& loader) {
  DeleteChildren();
  // Points at the pointer that the next node goes into: first pFirstChild, then the pNext of the
  // last node. Children are thus appended in order without walking the list.
  LXMLElement** link = &pFirstChild;
  LStringLongTemplate<char> text;
  text.Reserve(32);
  auto closeText = [&] {
    if (!bPreserveSpace) TrimControls(text);
    if (text.GetLength() > 0) {
      *link = NewText(text.GetString(), bPreserveSpace);
      link = &(*link)->pNext;
    }
    text.Empty();
  };
  char name[kLXMLBufferSize];
  for (;;) {
    char c = loader.ReadChar();
    if (c == 0) {
      // For the document, running out of text is the normal end; for an element its end tag is
      // still due.
      if (pName != nullptr) loader.ReportError(kEOFMessage, pName, pName);
      break;
    }
    if (c == '&') {
      // The decoded result goes straight into text, so a '<' written as "&lt;" is never taken for
      // a tag.
      XMLLoadEntity(loader, text);
      continue;
    }
    if (c != '<') {
      text.PushChar(c);
      continue;
    }
    char end = XMLLoadTag(loader, name);
    if (name[0] != 0) {
      // Text read so far must be linked before the child to keep the document order.
      closeText();
      if (!loader.EnterElement()) break;
      *link = new LXMLElement(name, end, loader, bPreserveSpace);
      link = &(*link)->pNext;
      loader.LeaveElement();
      continue;
    }
    if (end == '/') {
      end = XMLLoadTag(loader, name);
      if (pName == nullptr) {
        loader.ReportError("Misplaced </%s> which does not match a <%s>.", name, name);
      } else if (strcmp(pName, name) != 0) {
        loader.ReportError(
            "Element <%s> should be terminated with </%s>, was with %s. Check you have terminated your "
            "element properly.",
            pName, pName, name);
      }
      while (end != '>' && end != 0) end = loader.ReadChar();
      // A wrong end tag still closes this element, so the parent carries on behind it.
      break;
    }
    loader.ReportError("Misplaced < without name. Use &lt; instead of < if appropriate.");
    break;
  }
  closeText();
}

// Returns false only for a stop. A malformed text also returns true, with its problem in error and
// the tree built up to then.
bool LXMLDocument::Parse(const char* text, size_t length, char* error, LProcessInterface& process) {
  // Has to come before any reading, since the loader takes a non-empty buffer for a problem
  // already reported.
  if (error != nullptr) error[0] = 0;
  LXMLLoaderTemplate<char> loader(text, length, error, process);
  LoadData(loader);
  return !loader.IsStopped();
}

bool LXMLDocument::Parse(const char* text, char* error) {
  LProcessInterfaceVoid never;
  return Parse(text, text != nullptr ? strlen(text) : 0, error, never);
}
