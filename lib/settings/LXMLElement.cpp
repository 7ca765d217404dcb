// The XML tree: construction, copying and destruction without recursion, and tree access.
#include "lib/settings/LXMLElement.h"

#include <cerrno>
#include <charconv>
#include <climits>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <locale.h>

namespace {

// Builds, copies, edits and queries a tree whose nodes own their C strings and a singly linked
// list of children. Lookups by name go through FindChild; the typed getters take their text from
// GetStringRef, and the typed setters format a number and hand it to SetString, which swaps the
// child's content for one text node. Copying and deleting use loops, so tree depth costs no stack.
// The iterators walk the same sibling list, and the mutable one can also unlink from it.
char* Duplicate(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = strlen(text);
  char* copy = new char[n + 1];
  memcpy(copy, text, n + 1);
  return copy;
}

// A null name equals "", so a search for "" finds text nodes, whose name is null.
bool NameMatches(const LXMLElement* element, const char* name) {
  const char* own = element->GetName();
  return strcmp(own != nullptr ? own : "", name != nullptr ? name : "") == 0;
}

// The C locale, for numbers that files carry whatever the user's numeric locale is.
locale_t CLocale() {
  // Created once, on the first call, and kept for the life of the process. Passing it to strtod_l
  // leaves the process locale untouched.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  return locale;
}

}  // namespace

LXMLElement::LXMLElement(const char* name, bool preserveSpace)
    : bPreserveSpace(preserveSpace), pName(Duplicate(name)) {}

LXMLElement::LXMLElement(const LXMLElement& other) { CopyFrom(other); }

// The element's own pNext is not swapped, so it keeps its place among its siblings while its
// content changes.
LXMLElement& LXMLElement::operator=(const LXMLElement& other) {
  if (this != &other) {
    // Copy first: other may be a descendant of this element.
    LXMLElement copy(other);
    // If other was a descendant it is gone after this call, so the lines below read from copy
    // alone. The old name, data and attributes leave through copy's destructor.
    DeleteChildren();
    std::swap(bPreserveSpace, copy.bPreserveSpace);
    std::swap(mAttributes, copy.mAttributes);
    std::swap(pFirstChild, copy.pFirstChild);
    std::swap(pName, copy.pName);
    std::swap(pData, copy.pData);
  }
  return *this;
}

// Does not follow or repair sibling links: whoever deletes a linked node must take it out of the
// parent's list first, as DeleteElement does.
LXMLElement::~LXMLElement() {
  DeleteChildren();
  delete[] pName;
  delete[] pData;
}

LXMLElement* LXMLElement::NewText(const char* text, bool preserveSpace) {
  auto* node = new LXMLElement(nullptr, preserveSpace);
  // Null becomes "", so a node made here has non-null data.
  node->pData = Duplicate(text != nullptr ? text : "");
  return node;
}

void LXMLElement::SetData(const char* data) {
  // Duplicated before the old buffer is freed, so data may point into pData itself.
  char* copy = Duplicate(data);
  delete[] pData;
  pData = copy;
}

// Each node is copied on its own; an explicit list of (source, copy) pairs replaces the
// recursion over children.
void LXMLElement::CopyFrom(const LXMLElement& other) {
  // Overwrites the pointers without freeing what they held, so the target must be freshly
  // constructed. pNext is left null: a copy belongs to no list.
  bPreserveSpace = other.bPreserveSpace;
  mAttributes = other.mAttributes;
  pName = Duplicate(other.pName);
  pData = Duplicate(other.pData);
  std::vector<std::pair<const LXMLElement*, LXMLElement*>> pending;
  pending.emplace_back(&other, this);
  while (!pending.empty()) {
    // The pair is taken by value because pop_back destroys the entry, and emplace_back below may
    // move the vector's storage.
    auto [source, target] = pending.back();
    pending.pop_back();
    // Points at the slot that receives the next copy: first the parent's pFirstChild, then each
    // copy's pNext. This keeps the order of siblings without a special case for the first child.
    LXMLElement** link = &target->pFirstChild;
    for (const LXMLElement* child = source->pFirstChild; child != nullptr; child = child->pNext) {
      auto* copy = new LXMLElement(child->pName, child->bPreserveSpace);
      copy->mAttributes = child->mAttributes;
      copy->pData = Duplicate(child->pData);
      *link = copy;
      link = &copy->pNext;
      if (child->pFirstChild != nullptr) pending.emplace_back(child, copy);
    }
  }
}

// Children of a deleted node are spliced into the list being deleted in its place, so every
// node is deleted with no children left and no destructor recurses.
void LXMLElement::DeleteChildren() {
  LXMLElement* list = std::exchange(pFirstChild, nullptr);
  while (list != nullptr) {
    LXMLElement* node = list;
    // Example: the list is a, d and a has children b, c. c is linked to d, the list becomes b, c,
    // d, and a is deleted childless. Each node's children are walked once, so the total work stays
    // linear.
    if (node->pFirstChild != nullptr) {
      LXMLElement* last = node->pFirstChild;
      while (last->pNext != nullptr) last = last->pNext;
      last->pNext = node->pNext;
      list = std::exchange(node->pFirstChild, nullptr);
    } else {
      list = node->pNext;
    }
    node->pNext = nullptr;
    delete node;
  }
}

const char* LXMLElement::GetAttribute(const char* name) const {
  auto it = mAttributes.find(name != nullptr ? name : "");
  return it != mAttributes.end() ? it->second.GetString() : nullptr;
}

void LXMLElement::SetAttribute(const char* name, const char* value) {
  // A null value is stored as "" and does not remove the attribute.
  mAttributes[name != nullptr ? name : ""] = value != nullptr ? value : "";
}

void LXMLElement::RemoveAttribute(const char* name) { mAttributes.erase(name != nullptr ? name : ""); }

void LXMLElement::AppendChild(LXMLElement* child) {
  if (child == nullptr) return;
  // Walking the links, not the nodes, also covers an empty list. Each append passes over the
  // existing children, so its cost grows with their number.
  LXMLElement** link = &pFirstChild;
  while (*link != nullptr) link = &(*link)->pNext;
  *link = child;
}

// previous is written only on a match, and is then null if the match is the first child.
LXMLElement* LXMLElement::FindChild(const char* name, LXMLElement** previous) const {
  LXMLElement* before = nullptr;
  for (LXMLElement* child = pFirstChild; child != nullptr; before = child, child = child->pNext) {
    if (NameMatches(child, name)) {
      if (previous != nullptr) *previous = before;
      return child;
    }
  }
  return nullptr;
}

LXMLElement* LXMLElement::GetElement(const char* name) { return FindChild(name, nullptr); }
const LXMLElement* LXMLElement::GetElement(const char* name) const { return FindChild(name, nullptr); }

LXMLElement* LXMLElement::AddElement(const char* name) {
  auto* child = new LXMLElement(name, bPreserveSpace);
  AppendChild(child);
  return child;
}

// The node's own data comes first, so a text node yields its text. Otherwise only the first child
// is looked at: in <a><b/>t</a> that is b, which has no data, so the result is "" and not "t".
const char* LXMLElement::GetElementData() const {
  if (pData != nullptr) return pData;
  if (pFirstChild != nullptr && pFirstChild->pData != nullptr) return pFirstChild->pData;
  return "";
}

const char* LXMLElement::GetStringRef(const char* name) const {
  const LXMLElement* child = GetElement(name);
  return child != nullptr ? child->GetElementData() : nullptr;
}

void LXMLElement::GetString(const char* name, const char* fallback, char* out) const {
  if (out == nullptr) return;
  const char* text = GetStringRef(name);
  // The fallback stands in for a missing child only; an existing empty child yields "".
  if (text == nullptr) text = fallback != nullptr ? fallback : "";
  // At most 259 bytes are taken, which leaves room for the zero in the 260-byte buffer. memmove
  // allows fallback to overlap out.
  size_t n = strnlen(text, kLXMLBufferSize - 1);
  memmove(out, text, n);
  out[n] = 0;
}

void LXMLElement::ReplaceText(LXMLElement* child, const char* value) {
  // Everything below child goes, nested elements included; its name and attributes stay.
  child->DeleteChildren();
  child->pFirstChild = NewText(value, child->bPreserveSpace);
}

// Does nothing when the child is missing; add it with AddElement first.
void LXMLElement::SetString(const char* name, const char* value) {
  LXMLElement* child = GetElement(name);
  if (child != nullptr) ReplaceText(child, value);
}

int LXMLElement::GetInt(const char* name, int fallback) const {
  const char* text = GetStringRef(name);
  if (text == nullptr) return fallback;
  // Parsing stops at the first character that is not part of the number: "-42x" gives -42, and
  // empty text gives 0, not the fallback.
  long value = strtol(text, nullptr, 10);
  // Where long has 64 bits, 99999999999 fits it but not an int, so it is clamped to 2147483647
  // before the cast.
  if (value > INT_MAX) return INT_MAX;
  if (value < INT_MIN) return INT_MIN;
  return int(value);
}

void LXMLElement::SetInt(const char* name, int value) {
  char text[16];
  // The longest value, -2147483648, takes 11 characters, so the conversion cannot run out of room.
  // to_chars writes no terminating zero.
  auto result = std::to_chars(text, text + sizeof text - 1, value);
  *result.ptr = 0;
  SetString(name, text);
}

double LXMLElement::GetFloat(const char* name) const {
  const char* text = GetStringRef(name);
  return strtod_l(text != nullptr ? text : "", nullptr, CLocale());
}

double LXMLElement::GetFloat(const char* name, double fallback) const {
  const char* text = GetStringRef(name);
  // Unlike GetInt, empty text also selects the fallback. Text that holds no number still gives 0.
  if (text == nullptr || text[0] == 0) return fallback;
  return strtod_l(text, nullptr, CLocale());
}

void LXMLElement::SetFloat(const char* name, double value) {
  // "%f" in the C locale: six decimals, a decimal point whatever the user's locale.
  char text[400];
  // The largest finite double has 309 digits before the point; with sign, point and six decimals
  // that makes 317 characters, well within the buffer.
  auto result = std::to_chars(text, text + sizeof text - 1, value, std::chars_format::fixed, 6);
  if (result.ec != std::errc()) return;
  *result.ptr = 0;
  SetString(name, text);
}

bool LXMLElement::TestFieldExists(const char* name) const { return GetElement(name) != nullptr; }

bool LXMLElement::DeleteElement(const char* name) {
  // Remains null when the match is the first child, which makes pFirstChild the link to rewrite.
  LXMLElement* previous = nullptr;
  LXMLElement* child = FindChild(name, &previous);
  if (child == nullptr) return false;
  (previous != nullptr ? previous->pNext : pFirstChild) = child->pNext;
  child->pNext = nullptr;
  delete child;
  return true;
}

LXMLElement::NamedElementIterator::NamedElementIterator(LXMLElement& parent, const char* name)
    : rParent(parent), sName(name != nullptr ? name : "") {}

// Resumes from one of three places: the first child, the slot left by a removal, or the sibling
// after the current match. Once the list is exhausted pCurrent is null and further calls return
// false.
bool LXMLElement::NamedElementIterator::Next() {
  LXMLElement* candidate;
  if (!bStarted) {
    bStarted = true;
    candidate = rParent.pFirstChild;
  } else if (bRemoved) {
    // The removed child's place is taken by its follower.
    candidate = pPrevious != nullptr ? pPrevious->pNext : rParent.pFirstChild;
  } else if (pCurrent != nullptr) {
    pPrevious = pCurrent;
    candidate = pCurrent->pNext;
  } else {
    return false;
  }
  bRemoved = false;
  // pPrevious trails candidate by one step, so on a match it is the sibling whose link
  // RemoveCurrent must rewrite.
  for (; candidate != nullptr; pPrevious = candidate, candidate = candidate->pNext) {
    if (NameMatches(candidate, sName.c_str())) {
      pCurrent = candidate;
      return true;
    }
  }
  pCurrent = nullptr;
  return false;
}

// pPrevious is left as it is, because Next uses it to find the follower. A second call before Next
// does nothing.
void LXMLElement::NamedElementIterator::RemoveCurrent() {
  if (pCurrent == nullptr) return;
  (pPrevious != nullptr ? pPrevious->pNext : rParent.pFirstChild) = pCurrent->pNext;
  pCurrent->pNext = nullptr;
  delete pCurrent;
  pCurrent = nullptr;
  bRemoved = true;
}

LXMLElement::ConstNamedElementIterator::ConstNamedElementIterator(const LXMLElement& parent, const char* name)
    : rParent(parent), sName(name != nullptr ? name : "") {}

// Steps on from pCurrent itself, so that child must still exist and be linked when this is called
// again.
bool LXMLElement::ConstNamedElementIterator::Next() {
  const LXMLElement* candidate;
  if (!bStarted) {
    bStarted = true;
    candidate = rParent.pFirstChild;
  } else if (pCurrent != nullptr) {
    candidate = pCurrent->pNext;
  } else {
    return false;
  }
  for (; candidate != nullptr; candidate = candidate->pNext) {
    if (NameMatches(candidate, sName.c_str())) {
      pCurrent = candidate;
      return true;
    }
  }
  pCurrent = nullptr;
  return false;
}
