/*
 * Stores and reads attachments in the map each object carries, holding that object's mutex for the
 * whole access. A slot is either a number or an object, told apart by bIsNumber, and a setter
 * clears the other kind.
 */
#include "lib/core/LAssociatedData.h"

const char kAssociatedDataKey = 0;

void LAssociatedData::SetDataForObject(uint64_t value, LAssociatedObject* object, const void* key) {
  if (object == nullptr) return;
  std::lock_guard<std::mutex> lock(object->mtxAssociations);
  LAssociatedObject::Attachment& slot = object->mapAssociations[key];
  // The old object is let go under the lock, so its destructor must not touch this object's
  // attachments.
  slot.object.reset();
  slot.number = value;
  slot.bIsNumber = true;
}

uint64_t LAssociatedData::GetDataForObject(LAssociatedObject* object, const void* key) {
  if (object == nullptr) return 0;
  std::lock_guard<std::mutex> lock(object->mtxAssociations);
  auto found = object->mapAssociations.find(key);
  return found != object->mapAssociations.end() && found->second.bIsNumber ? found->second.number : 0;
}

void LAssociatedData::SetDataDirect(std::shared_ptr<void> attached, LAssociatedObject* object, const void* key) {
  if (object == nullptr) return;
  std::lock_guard<std::mutex> lock(object->mtxAssociations);
  // Null removes the whole slot, even one holding a number.
  if (attached == nullptr) {
    object->mapAssociations.erase(key);
    return;
  }
  LAssociatedObject::Attachment& slot = object->mapAssociations[key];
  slot.object = std::move(attached);
  slot.number = 0;
  slot.bIsNumber = false;
}

std::shared_ptr<void> LAssociatedData::GetDataDirect(LAssociatedObject* object, const void* key) {
  if (object == nullptr) return nullptr;
  std::lock_guard<std::mutex> lock(object->mtxAssociations);
  auto found = object->mapAssociations.find(key);
  return found != object->mapAssociations.end() && !found->second.bIsNumber ? found->second.object : nullptr;
}
