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

  // Unlinks the item without deleting it; false when it is not in the list.
  bool Unlink(T* item) {
    for (T** link = &pHead; *link != nullptr; link = &(*link)->next) {
      if (*link == item) {
        *link = item->next;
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
      pHead = item->next;
      item->next = nullptr;
    }
    return item;
  }

  void Clear() {
    while (T* item = RemoveHead()) delete item;
  }

  unsigned long GetCount() const {
    unsigned long count = 0;
    for (T* item = pHead; item != nullptr; item = item->next) ++count;
    return count;
  }

private:
  T* pHead = nullptr;
};
