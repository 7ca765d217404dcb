/*
 * Checks one expected row against a driver: existence, settable flag and size first, then the
 * value, read with several buffer sizes that depend on the shape of the expected value. Reads go
 * through GetData into a buffer with a tail of known bytes, and CanaryIntact then tells whether
 * the driver wrote past the point it should have stopped at. The checks are non-fatal, so one
 * mismatch does not hide the later ones.
 */
#include "driver/tests/LVADPropertyCheck.h"

#include <algorithm>

namespace {

// Not zero, so that stray zero bytes also count as a write.
constexpr uint8_t kCanary = 0xA5;

struct Answer {
  OSStatus status;
  UInt32 written;
  std::vector<uint8_t> buffer;  // dataSize bytes followed by a canary zone
};

Answer GetData(AudioServerPlugInDriverRef driver, const LVADPropertyCase& row, UInt32 dataSize) {
  // The driver is told only dataSize, while the buffer has 32 bytes more. For 4 bytes of data the
  // vector holds 36, and an overrun into bytes 4 to 35 stays inside it and can be detected.
  Answer answer{0, 0xFFFFFFFFu, std::vector<uint8_t>(dataSize + 32, kCanary)};
  const AudioObjectPropertyAddress address{row.selector, row.scope, row.element};
  answer.status = (*driver)->GetPropertyData(driver, row.object, 0, &address, 0, nullptr, dataSize, &answer.written,
                                             answer.buffer.data());
  return answer;
}

// from may lie below dataSize: when one 4-byte ID is read into 36 bytes, everything from byte 4 on
// must be untouched, including the unused part of the data area.
bool CanaryIntact(const Answer& answer, UInt32 from) {
  return std::all_of(answer.buffer.begin() + from, answer.buffer.end(), [](uint8_t b) { return b == kCanary; });
}

}  // namespace

std::string LVADCaseName(const LVADPropertyCase& row) {
  return "object " + std::to_string(row.object) + " " + LVADTestFourCC(row.selector) + " scope " +
         LVADTestFourCC(row.scope) + " element " + std::to_string(row.element);
}

void LVADCheckPropertyCase(AudioServerPlugInDriverRef driver, const LVADPropertyCase& row) {
  SCOPED_TRACE(LVADCaseName(row));
  const AudioObjectPropertyAddress address{row.selector, row.scope, row.element};
  EXPECT_EQ((*driver)->HasProperty(driver, row.object, 0, &address), row.has);

  // Starts as the opposite of what is expected, so a driver that leaves it unwritten fails.
  Boolean settable = !row.settable;
  // Expected to succeed even where row.has is false: such a property is denied by HasProperty, yet
  // still answers the other queries.
  EXPECT_EQ((*driver)->IsPropertySettable(driver, row.object, 0, &address, &settable), 0);
  EXPECT_EQ(settable, row.settable);

  UInt32 size = 0xFFFFFFFFu;
  EXPECT_EQ((*driver)->GetPropertyDataSize(driver, row.object, 0, &address, 0, nullptr, &size), 0);
  EXPECT_EQ(size, row.size);

  const LVADExpected& want = row.value;
  switch (want.shape) {
    case LVADExpected::Shape::Fixed: {
      const auto full = static_cast<UInt32>(want.bytes.size());
      Answer answer = GetData(driver, row, full);
      EXPECT_EQ(answer.status, 0);
      EXPECT_EQ(answer.written, full);
      EXPECT_TRUE(std::equal(want.bytes.begin(), want.bytes.end(), answer.buffer.begin())) << "value differs";
      EXPECT_TRUE(CanaryIntact(answer, full));
      Answer shorter = GetData(driver, row, full - 1);
      EXPECT_EQ(shorter.status, kAudioHardwareBadPropertySizeError) << "a buffer one byte short";
      EXPECT_TRUE(CanaryIntact(shorter, full - 1));
      break;
    }
    case LVADExpected::Shape::List: {
      const std::size_t count = want.bytes.size() / want.entry;
      // Room for many more entries than the list has: the whole list and nothing more.
      const auto large = static_cast<UInt32>((count + 8) * want.entry);
      Answer answer = GetData(driver, row, large);
      EXPECT_EQ(answer.status, 0);
      EXPECT_EQ(answer.written, want.bytes.size());
      EXPECT_TRUE(std::equal(want.bytes.begin(), want.bytes.end(), answer.buffer.begin())) << "list differs";
      EXPECT_TRUE(CanaryIntact(answer, static_cast<UInt32>(want.bytes.size())));
      // A buffer sized from the size query: the entries that fit.
      Answer sized = GetData(driver, row, row.size);
      // Only whole entries count. Five 4-byte IDs with a row size of 16 give min(5, 4) * 4 = 16
      // bytes, so the fifth ID is left out without an error.
      const std::size_t fit = std::min<std::size_t>(count, row.size / want.entry) * want.entry;
      EXPECT_EQ(sized.status, 0);
      EXPECT_EQ(sized.written, fit);
      EXPECT_TRUE(
          std::equal(want.bytes.begin(), want.bytes.begin() + static_cast<std::ptrdiff_t>(fit), sized.buffer.begin()));
      EXPECT_TRUE(CanaryIntact(sized, static_cast<UInt32>(fit)));
      // Less than one entry: an empty answer, no error.
      if (want.entry > 1) {
        Answer tiny = GetData(driver, row, static_cast<UInt32>(want.entry - 1));
        EXPECT_EQ(tiny.status, 0);
        EXPECT_EQ(tiny.written, 0u);
        EXPECT_TRUE(CanaryIntact(tiny, 0));
      }
      break;
    }
    case LVADExpected::Shape::String: {
      Answer answer = GetData(driver, row, sizeof(CFStringRef));
      EXPECT_EQ(answer.status, 0);
      EXPECT_EQ(answer.written, sizeof(CFStringRef));
      CFStringRef text = nullptr;
      // The buffer holds raw bytes, so the reference is copied out and not read through a cast
      // pointer.
      std::memcpy(&text, answer.buffer.data(), sizeof(text));
      EXPECT_EQ(LVADTestText(text), want.text);
      if (answer.status == 0 && text != nullptr) CFRelease(text);  // the caller's reference
      EXPECT_TRUE(CanaryIntact(answer, sizeof(CFStringRef)));
      Answer shorter = GetData(driver, row, sizeof(CFStringRef) - 1);
      EXPECT_EQ(shorter.status, kAudioHardwareBadPropertySizeError);
      break;
    }
  }
}
