// LList: the library's intrusive singly linked list.
//
// The list is a head pointer; each item carries its own `next` pointer (the item types whose
// names end in "Listable"). The list owns its items: Clear() and the destructor delete them
// one by one from the head. Items are inserted at the head, so a list built by repeated
// AddHead holds its items newest first. Not thread-safe; owners serialise access.
#pragma once

template <typename T>
class LList {
public:
  LList() = default;
  LList(const LList&) = delete;
  LList& operator=(const LList&) = delete;
  LList(LList&& other) noexcept : pHead(other.pHead) { other.pHead = nullptr; }
  LList& operator=(LList&& other) noexcept {
    if (this != &other) {
      Clear();
      pHead = other.pHead;
      other.pHead = nullptr;
    }
    return *this;
  }
  ~LList() { Clear(); }

  T* GetHead() const { return pHead; }
  bool IsEmpty() const { return pHead == nullptr; }

  // Takes ownership of the item and puts it first.
  void AddHead(T* item) {
    item->next = pHead;
    pHead = item;
  }

  // The item after this one. An item type may inherit its `next` pointer from a base class
  // that is itself listable; every item of a list is of the list's type.
  static T* Next(const T* item) { return static_cast<T*>(item->next); }

  // Unlinks the item without deleting it; false when it is not in the list.
  bool Unlink(T* item) {
    if (pHead == nullptr) return false;
    if (pHead == item) {
      RemoveHead();
      return true;
    }
    for (T* prev = pHead; Next(prev) != nullptr; prev = Next(prev)) {
      if (Next(prev) == item) {
        prev->next = item->next;
        item->next = nullptr;
        return true;
      }
    }
    return false;
  }

  // Unlinks and returns the first item, or null; the caller owns it.
  T* RemoveHead() {
    T* item = pHead;
    if (item != nullptr) {
      pHead = Next(item);
      item->next = nullptr;
    }
    return item;
  }

  void Clear() {
    while (T* item = RemoveHead()) delete item;
  }

  unsigned long GetCount() const {
    unsigned long count = 0;
    for (T* item = pHead; item != nullptr; item = Next(item)) ++count;
    return count;
  }

private:
  T* pHead = nullptr;
};
