/*
 * Checks that keys are independent, that numbers and objects are not read as each other, and that
 * removal drops the reference.
 */
#include "lib/core/LAssociatedData.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

struct Thing final : LAssociatedObject {};

TEST(LAssociatedData, NumbersAndObjectsUnderKeys) {
  Thing thing;
  // Holds the same value as the default key; only its address makes it a different key.
  static const char otherKey = 0;
  EXPECT_EQ(LAssociatedData::GetDataForObject(&thing), 0u) << "nothing attached";
  LAssociatedData::SetDataForObject(42, &thing);
  LAssociatedData::SetDataForObject(7, &thing, &otherKey);
  EXPECT_EQ(LAssociatedData::GetDataForObject(&thing), 42u);
  EXPECT_EQ(LAssociatedData::GetDataForObject(&thing, &otherKey), 7u);
  LAssociatedData::SetDataForObject(1, nullptr);
  EXPECT_EQ(LAssociatedData::GetDataForObject(nullptr), 0u);

  auto text = std::make_shared<std::string>("attached");
  // Replaces the number 7 stored under this key.
  LAssociatedData::SetDataDirect(text, &thing, &otherKey);
  EXPECT_EQ(LAssociatedData::GetDataDirect(&thing, &otherKey), text);
  EXPECT_EQ(LAssociatedData::GetDataForObject(&thing, &otherKey), 0u) << "an object is not read as a number";
  EXPECT_EQ(LAssociatedData::GetDataDirect(&thing, &kAssociatedDataKey), nullptr)
      << "a number is not read as an object";
  std::weak_ptr<std::string> watch = text;
  // Leaves the attachment as the only owner, so the removal below must destroy the string.
  text.reset();
  LAssociatedData::SetDataDirect(nullptr, &thing, &otherKey);
  EXPECT_TRUE(watch.expired()) << "a removed attachment is let go";
}

}  // namespace
