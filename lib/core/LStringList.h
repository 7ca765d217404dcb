// String lists: LStringListTemplate owns copies of its strings; LStringListRefTemplate borrows a
// null-terminated array of string pointers that someone else keeps alive.
//
// The owned list's array is always followed by a null entry, so GetList() can be handed to
// code that walks a null-terminated list. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstring>
#include <utility>

#include "lib/core/LString.h"

template <typename T>
class LStringListTemplate {
public:
  // Room for this many strings before the first growth.
  static constexpr size_t kInitialCapacity = 255;

  LStringListTemplate() : ppItems(new T*[kInitialCapacity + 1]), nCapacity(kInitialCapacity) { ppItems[0] = nullptr; }
  LStringListTemplate(const LStringListTemplate&) = delete;
  LStringListTemplate& operator=(const LStringListTemplate&) = delete;
  ~LStringListTemplate() {
    RemoveAll();
    delete[] ppItems;
  }

  // Adds a copy of text (a null text is stored as an empty string); returns its index.
  size_t Add(const T* text) {
    if (nCount == nCapacity) {
      size_t grown = 8 * nCount + 7;
      T** fresh = new T*[grown + 1];
      std::memcpy(fresh, ppItems, nCount * sizeof(T*));
      delete[] ppItems;
      ppItems = fresh;
      nCapacity = grown;
    }
    size_t n = LStringLength(text);
    T* copy = new T[n + 1];
    if (n != 0) std::memcpy(copy, text, n * sizeof(T));
    copy[n] = T(0);
    ppItems[nCount++] = copy;
    ppItems[nCount] = nullptr;
    return nCount - 1;
  }

  // Frees the entry and closes the gap; false when the index is out of range.
  bool Remove(size_t index) {
    if (index >= nCount) return false;
    delete[] ppItems[index];
    std::memmove(ppItems + index, ppItems + index + 1, (nCount - index) * sizeof(T*));
    --nCount;
    return true;
  }

  void RemoveAll() {
    for (size_t i = 0; i < nCount; ++i) delete[] ppItems[i];
    nCount = 0;
    ppItems[0] = nullptr;
  }

  size_t GetCount() const { return nCount; }
  size_t GetCapacity() const { return nCapacity; }
  // The string at index, or null when out of range.
  const T* Get(size_t index) const { return index < nCount ? ppItems[index] : nullptr; }
  // The null-terminated array of all strings.
  T* const* GetList() const { return ppItems; }

  // Index of the first string equal to text, or -1.
  long Find(const T* text) const {
    size_t n = LStringLength(text);
    for (size_t i = 0; i < nCount; ++i) {
      if (LStringLength(ppItems[i]) == n && std::memcmp(ppItems[i], text, n * sizeof(T)) == 0) {
        return long(i);
      }
    }
    return -1;
  }

private:
  T** ppItems;
  size_t nCount = 0;
  size_t nCapacity;
};

template <typename T>
class LStringListRefTemplate {
public:
  LStringListRefTemplate() = default;
  // list is a null-terminated array (or null for an empty list); it is not copied.
  explicit LStringListRefTemplate(const T* const* list) : ppList(list) {}

  size_t GetCount() const {
    size_t n = 0;
    if (ppList != nullptr) {
      while (ppList[n] != nullptr) ++n;
    }
    return n;
  }
  const T* Get(size_t index) const { return index < GetCount() ? ppList[index] : nullptr; }
  const T* const* GetList() const { return ppList; }

private:
  const T* const* ppList = nullptr;
};
