/*
 * Checks UUID objects through the public C functions, then the COM-style plug-in declarations that
 * build on them. Created UUIDs are held in Ref, while constants are kept as plain pointers because
 * the table behind them owns them. Equality is tested in two ways: CFEqual for the same bytes in
 * different objects, and pointer comparison where interning must give one object.
 */
#include <CoreFoundation/CFPlugInCOM.h>
#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "TestSupport.h"

namespace {

using pelkin::cf::testing::MakeString;
using pelkin::cf::testing::Ref;
using pelkin::cf::testing::Text;

TEST(UUIDTest, StringFormRoundTrips) {
  // The first group is in lower case on purpose: parsing accepts either case, while the text made
  // below is upper case throughout.
  Ref<CFUUIDRef> uuid(CFUUIDCreateFromString(nullptr, CFSTR("443abab8-E7B3-491A-B985-BEB9187030DB")));
  ASSERT_NE(uuid.get(), nullptr);
  const CFUUIDBytes bytes = CFUUIDGetUUIDBytes(uuid);
  EXPECT_EQ(bytes.byte0, 0x44);
  EXPECT_EQ(bytes.byte15, 0xDB);
  Ref<CFStringRef> text(CFUUIDCreateString(nullptr, uuid));
  EXPECT_EQ(Text(text), "443ABAB8-E7B3-491A-B985-BEB9187030DB");
  Ref<CFUUIDRef> same(CFUUIDCreateFromUUIDBytes(nullptr, bytes));
  EXPECT_TRUE(CFEqual(uuid, same));
  Ref<CFUUIDRef> braced(CFUUIDCreateFromString(nullptr, CFSTR("{443ABAB8-E7B3-491A-B985-BEB9187030DB}")));
  EXPECT_TRUE(CFEqual(uuid, braced));
}

TEST(UUIDTest, MalformedStringsGiveNull) {
  // The cases cover a digit too few, a character too many, a missing first hyphen in a string of
  // the right length, a non-hex last digit, and an opening brace without its partner.
  for (const char* text : {"", "443ABAB8-E7B3-491A-B985-BEB9187030D", "443ABAB8-E7B3-491A-B985-BEB9187030DBX",
                           "443ABAB8E7B3-491A-B985-BEB9187030DB0", "443ABAB8-E7B3-491A-B985-BEB9187030DG",
                           "{443ABAB8-E7B3-491A-B985-BEB9187030DB"}) {
    SCOPED_TRACE(text);
    Ref<CFStringRef> string(MakeString(text));
    EXPECT_EQ(CFUUIDCreateFromString(nullptr, string), nullptr);
  }
}

TEST(UUIDTest, ConstantsAreOneObjectPerValueAndEqualCreatedOnes) {
  CFUUIDRef a = CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00,
                                               0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17);
  CFUUIDRef b = CFUUIDGetConstantUUIDWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00,
                                               0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17);
  // Compares the pointers themselves, not the values, to prove that the second call returned the
  // interned object.
  EXPECT_EQ(a, b);
  Ref<CFUUIDRef> created(CFUUIDCreateWithBytes(nullptr, 0xEE, 0xA5, 0x77, 0x3D, 0xCC, 0x43, 0x49, 0xF1, 0x8E, 0x00,
                                               0x8F, 0x96, 0xE7, 0xD2, 0x3B, 0x17));
  EXPECT_TRUE(CFEqual(a, created));
  // Equal objects must hash alike, even when one is interned and the other is not.
  EXPECT_EQ(CFHash(a), CFHash(created));
  Ref<CFUUIDRef> r1(CFUUIDCreate(nullptr));
  Ref<CFUUIDRef> r2(CFUUIDCreate(nullptr));
  EXPECT_FALSE(CFEqual(r1, r2));
  EXPECT_EQ(CFUUIDGetUUIDBytes(r1).byte6 >> 4, 4);  // version 4
}

// A plug-in interface as host code declares it.
struct TestInterface {
  // The macro supplies the leading members, so Extra lands after them, as the offsets checked
  // below show.
  IUNKNOWN_C_GUTS;
  int (*Extra)(void*);
};

TEST(PlugInCOMTest, ConventionsMatchTheInterfaceContract) {
  const CFUUIDBytes unknown = CFUUIDGetUUIDBytes(IUnknownUUID);
  const UInt8 expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
  EXPECT_EQ(memcmp(&unknown, expected, 16), 0);
  // The macro is evaluated twice here, so this passes only if both evaluations give the same
  // object.
  EXPECT_EQ(IUnknownUUID, IUnknownUUID);
  EXPECT_EQ(static_cast<uint32_t>(E_NOINTERFACE), 0x80000004u);
  EXPECT_TRUE(SUCCEEDED(S_OK));
  EXPECT_TRUE(FAILED(E_NOINTERFACE));
  // S_FALSE is a success code despite its name, so callers must test with the macros and not
  // compare against S_OK.
  EXPECT_FALSE(FAILED(S_FALSE));
  // Host and plug-in are compiled separately and share only this layout: one reserved pointer, the
  // three IUnknown functions, then the interface's own.
  EXPECT_EQ(offsetof(TestInterface, _reserved), 0u);
  EXPECT_EQ(offsetof(TestInterface, QueryInterface), sizeof(void*));
  EXPECT_EQ(offsetof(TestInterface, AddRef), 2 * sizeof(void*));
  EXPECT_EQ(offsetof(TestInterface, Release), 3 * sizeof(void*));
  EXPECT_EQ(offsetof(TestInterface, Extra), 4 * sizeof(void*));
  EXPECT_EQ(sizeof(REFIID), 16u);
}

}  // namespace
