// LXMLElement: the library's XML tree, used by the file-based settings stores.
//
// One type serves for elements and for text: a text node has no name and keeps its text in
// data. A comment, CDATA section or DOCTYPE is an element named "!--", "![CDATA[" or
// "!DOCTYPE" with one text child holding the raw content; a processing instruction (the XML
// declaration) is an element whose name starts with '?' and has no children. A document
// (LXMLDocument) is an element without a name whose children are the file's top-level nodes.
//
// Ownership: an element owns its attributes, its name, its data and its children; siblings
// are linked through next and owned by the parent. Destruction, copying and writing walk the
// tree without recursion, so a tree of any depth built through the API is safe; the parser
// refuses input nested deeper than kLXMLMaxDepth.
//
// Not thread-safe; owners serialise access.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "lib/core/LString.h"

class LProcessInterface;
template <typename T>
class LXMLLoaderTemplate;

// Names, error messages and the fixed-buffer text reads use 260-byte buffers.
inline constexpr int kLXMLBufferSize = 260;

class LXMLElement {
public:
  using AttributeMap = std::map<std::string, LStringLongTemplate<char>>;

  // An element named name (null: a text node or a document) with the given preserve space.
  explicit LXMLElement(const char* name = nullptr, bool preserveSpace = false);
  // The parser's constructor: the start tag's name was just read and ended with terminator;
  // reads the attributes and the content from the cursor.
  LXMLElement(const char* name, char terminator, LXMLLoaderTemplate<char>& loader, bool preserveSpace);
  LXMLElement(const LXMLElement& other);
  LXMLElement& operator=(const LXMLElement& other);
  ~LXMLElement();

  // A new text node holding text (copied).
  static LXMLElement* NewText(const char* text, bool preserveSpace);

  // --- Fields ---
  const char* GetName() const { return pName; }
  bool IsText() const { return pName == nullptr; }
  const char* GetData() const { return pData; }
  void SetData(const char* data);
  bool GetPreserveSpace() const { return bPreserveSpace; }
  void SetPreserveSpace(bool preserve) { bPreserveSpace = preserve; }
  LXMLElement* GetFirstChild() { return pFirstChild; }
  const LXMLElement* GetFirstChild() const { return pFirstChild; }
  LXMLElement* GetNext() { return pNext; }
  const LXMLElement* GetNext() const { return pNext; }

  // --- Attributes (ordered by strcmp of their names) ---
  const AttributeMap& GetAttributes() const { return mAttributes; }
  // The value, or null when the attribute is missing.
  const char* GetAttribute(const char* name) const;
  // Adds the attribute or replaces its value.
  void SetAttribute(const char* name, const char* value);
  void RemoveAttribute(const char* name);

  // --- Children ---
  // Takes ownership of child (which must not be linked anywhere) and appends it.
  void AppendChild(LXMLElement* child);
  // Removes and deletes every child.
  void DeleteChildren();

  // --- Tree access (the child named N: the first child whose name equals N; "" is text) ---
  LXMLElement* GetElement(const char* name);
  const LXMLElement* GetElement(const char* name) const;
  LXMLElement* AddElement(const char* name);
  const char* GetElementData() const;
  // Copies the child's text into a 260-byte buffer (cut to 259 bytes); the fallback when
  // there is no such child.
  void GetString(const char* name, const char* fallback, char* out) const;
  // The child's whole text, or null when there is no such child.
  const char* GetStringRef(const char* name) const;
  void SetString(const char* name, const char* value);
  int GetInt(const char* name, int fallback) const;
  void SetInt(const char* name, int value);
  // Numbers are read and written in the C locale, whatever the process's numeric locale.
  double GetFloat(const char* name) const;
  double GetFloat(const char* name, double fallback) const;
  void SetFloat(const char* name, double value);
  bool TestFieldExists(const char* name) const;
  // Removes the first child named name with everything below it; false when there is none.
  bool DeleteElement(const char* name);

  // Visits the children named name in order. It keeps the sibling in front of the current
  // child, so RemoveCurrent() may delete the current child and iteration goes on after it.
  class NamedElementIterator {
  public:
    NamedElementIterator(LXMLElement& parent, const char* name);
    // Moves to the next matching child; false when there is none.
    bool Next();
    LXMLElement* Get() const { return pCurrent; }
    LXMLElement* operator->() const { return pCurrent; }
    // Unlinks and deletes the current child; Get() is null until the next Next().
    void RemoveCurrent();

  private:
    LXMLElement& rParent;
    std::string sName;
    LXMLElement* pPrevious = nullptr;  // the sibling in front of the current child, or null
    LXMLElement* pCurrent = nullptr;
    bool bStarted = false;
    bool bRemoved = false;
  };
  class ConstNamedElementIterator {
  public:
    ConstNamedElementIterator(const LXMLElement& parent, const char* name);
    bool Next();
    const LXMLElement* Get() const { return pCurrent; }
    const LXMLElement* operator->() const { return pCurrent; }

  private:
    const LXMLElement& rParent;
    std::string sName;
    const LXMLElement* pCurrent = nullptr;
    bool bStarted = false;
  };

  // --- Parsing ---
  // Reads this element's content (text, children, up to and including its end tag) from the
  // cursor; for a document, the whole text. Problems go to the loader's error buffer.
  void LoadData(LXMLLoaderTemplate<char>& loader);

  // --- Writing ---
  // Appends the element in indented form (depth 0 for a top-level element; a negative depth
  // renders a subtree compactly). True when something was written.
  bool SaveToBuffer(LStringLongTemplate<char>& out, int depth) const;
  // Appends the element without added tabs or line breaks.
  void SaveToBufferNoFormatting(LStringLongTemplate<char>& out) const;

private:
  void ReadStartTag(char terminator, LXMLLoaderTemplate<char>& loader);
  void ReadSpecialContent(LXMLLoaderTemplate<char>& loader);
  void CopyFrom(const LXMLElement& other);
  LXMLElement* FindChild(const char* name, LXMLElement** previous) const;
  void ReplaceText(LXMLElement* child, const char* value);

  LXMLElement* pNext = nullptr;
  bool bPreserveSpace = false;
  AttributeMap mAttributes;
  LXMLElement* pFirstChild = nullptr;
  char* pName = nullptr;
  char* pData = nullptr;
};

// A document: an unnamed element whose children are the top-level nodes.
class LXMLDocument : public LXMLElement {
public:
  explicit LXMLDocument(bool preserveSpace = false) : LXMLElement(nullptr, preserveSpace) {}

  // Parses text (length bytes; the text ends earlier at a zero byte) as the whole document,
  // replacing the children. Problems go to error (260 bytes, emptied first, may be null).
  // Returns false when the process interface asked to stop.
  bool Parse(const char* text, size_t length, char* error, LProcessInterface& process);
  bool Parse(const char* text, char* error);

  // Appends every top-level node with depth 0, one after another.
  void Save(LStringLongTemplate<char>& out) const;
};

// Results of LXMLLoadFile.
inline constexpr int kLXMLLoadDone = 0;
inline constexpr int kLXMLLoadStopped = 1;
inline constexpr int kLXMLLoadFailed = 2;

// Loads the file at path (UTF-8, or UTF-16 with a byte-order mark) into document. Returns
// kLXMLLoadDone when the text was parsed (parse problems, if any, are in error),
// kLXMLLoadStopped when the process interface asked to stop, kLXMLLoadFailed when the file
// could not be loaded (the reason in error). error holds 260 bytes.
int LXMLLoadFile(LXMLDocument& document, LProcessInterface& process, const char* path, char* error);
