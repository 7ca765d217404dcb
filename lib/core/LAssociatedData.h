// Numbers and objects attached to an object under a key.
//
// An object that can carry attachments derives from LAssociatedObject; what is attached lives
// as long as the object (or until it is replaced under the same key). Keys are addresses,
// compared, never read; the default key is &kAssociatedDataKey. Thread-safe per object.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

extern const char kAssociatedDataKey;

class LAssociatedObject {
public:
  LAssociatedObject() = default;
  LAssociatedObject(const LAssociatedObject&) = delete;
  LAssociatedObject& operator=(const LAssociatedObject&) = delete;

protected:
  ~LAssociatedObject() = default;

private:
  friend class LAssociatedData;
  std::mutex mtxAssociations;
  // What is attached under one key: a number (SetDataForObject) or an object (SetDataDirect).
  struct Attachment {
    std::shared_ptr<void> object;
    uint64_t number = 0;
    bool bIsNumber = false;
  };
  std::map<const void*, Attachment> mapAssociations;  // guarded by mtxAssociations
};

// One attached number, and the class functions that attach and read.
class LAssociatedData {
public:
  explicit LAssociatedData(uint64_t value = 0) : nData(value) {}
  uint64_t GetData() const { return nData; }
  void SetData(uint64_t value) { nData = value; }

  // A null object: nothing attached, 0 or null read. A number read where an object is attached
  // reads 0, and an object read where a number is attached reads null.
  static void SetDataForObject(uint64_t value, LAssociatedObject* object, const void* key = &kAssociatedDataKey);
  static uint64_t GetDataForObject(LAssociatedObject* object, const void* key = &kAssociatedDataKey);
  static void SetDataDirect(std::shared_ptr<void> attached, LAssociatedObject* object, const void* key);
  static std::shared_ptr<void> GetDataDirect(LAssociatedObject* object, const void* key);

private:
  uint64_t nData;
};
