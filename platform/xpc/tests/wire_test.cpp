// The wire format on its own: every value kind survives a round trip, and every kind of bad
// record is refused with its own error while no descriptor or object is leaked.
#include "platform/xpc/src/wire.h"

#include "fd_count.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace pelkin::xpc;

namespace {

// Messages are encoded and decoded again to compare their values, and records assembled byte by
// byte are given to DecodeFrame to see which error each draws. Encode and Decode serve the round
// trips, while Record, U32, Key and Cat build the bad records that a table feeds to one
// parameterised test. DecodeFrame takes over the descriptors it receives, so Decode hands it
// duplicates, and FdBaseline shows whether one stayed open. The descriptors in Encoded are not
// closed by it, so the message they came from should be released only after they have been used.
struct Encoded {
  std::vector<uint8_t> bytes;
  FdList fds;
};

Encoded Encode(xpc_object_t message, FrameInfo info = {}) {
  Encoded e;
  // EXPECT rather than ASSERT, because ASSERT macros need a function returning void. After a
  // failure the test goes on with whatever `e` holds.
  EXPECT_EQ(EncodeFrame(message, info, e.bytes, e.fds), EncodeResult::kOk);
  return e;
}

// Decodes with fresh duplicates of the encoded descriptors, as the kernel would hand them over.
XPCProtocolError Decode(const std::vector<uint8_t>& bytes, const std::vector<int>& fds_to_dup, xpc_object_t* out,
                        FrameInfo* info = nullptr) {
  // Nothing here closes these: DecodeFrame owns them from the call on, whether it succeeds or
  // fails.
  std::vector<int> received;
  for (int fd : fds_to_dup) received.push_back(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  FrameInfo local;
  // Callers with no interest in the header pass null for `info`, and it is decoded into `local`
  // instead.
  return DecodeFrame(bytes.data(), bytes.size(), received.data(), received.size(), info ? info : &local, out);
}

std::vector<int> Fds(const FdList& list) { return {list.fds, list.fds + list.count}; }

// Overwrites four bytes in host byte order and does not grow the vector, so `b` must already reach
// at + 4.
void PutU32(std::vector<uint8_t>& b, size_t at, uint32_t v) { std::memcpy(b.data() + at, &v, 4); }

// A hand-made record: header plus the given body bytes.
std::vector<uint8_t> Record(const std::vector<uint8_t>& body, uint32_t fd_count = 0, uint32_t flags = 0) {
  // Fields sit at fixed offsets: magic at 0, flags at 4, body length at 8, descriptor count at 12;
  // header bytes from 16 on stay zero. The length is the true one, and a test wanting a false
  // length patches offset 8 afterwards. `fd_count` is only what the header claims, independent of
  // the descriptors really handed over.
  std::vector<uint8_t> r(kFrameHeaderBytes, 0);
  PutU32(r, 0, kFrameMagic);
  PutU32(r, 4, flags);
  PutU32(r, 8, static_cast<uint32_t>(body.size()));
  PutU32(r, 12, fd_count);
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

std::vector<uint8_t> U32(uint32_t v) {
  std::vector<uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

// In a call, a braced part such as {kDict} is a vector holding that one byte, 12, not twelve
// zeros, whereas std::vector<uint8_t>(8) with parentheses is eight zeros.
std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A length followed by the bytes, with no terminator: "k" becomes a four-byte 1 and then 'k', five
// bytes in all. A NUL inside the key is therefore possible to write.
std::vector<uint8_t> Key(const std::string& k) {
  return Cat({U32(static_cast<uint32_t>(k.size())), std::vector<uint8_t>(k.begin(), k.end())});
}

// Tag bytes for the hand-made bodies. They must agree with the decoder's numbers; otherwise a row
// expecting XPCProtocolErrorMalformedBody could pass merely because its tag is unknown, without
// reaching the check it is about.
constexpr uint8_t kDict = 12, kArray = 11, kBool = 1, kString = 8, kFd = 9, kData = 6;

}  // namespace

TEST(WireRoundTrip, EveryValueKindKeepsItsTypeAndValue) {
  const unsigned char uuid[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const uint8_t bytes[5] = {0, 255, 7, 0, 9};
  xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_bool(m, "b", true);
  xpc_dictionary_set_int64(m, "i", INT64_MIN);
  xpc_dictionary_set_uint64(m, "u", UINT64_MAX);
  // A negative power of two is exact in binary, so the comparison after the round trip can be
  // exact as well.
  xpc_dictionary_set_double(m, "d", -0.125);
  xpc_dictionary_set_date(m, "t", 1700000000123456789);
  xpc_dictionary_set_data(m, "data", bytes, sizeof bytes);
  // Length zero with a non-null pointer: an empty value must still be stored under its key, not
  // dropped.
  xpc_dictionary_set_data(m, "empty", bytes, 0);
  xpc_dictionary_set_uuid(m, "uuid", uuid);
  xpc_dictionary_set_string(m, "s", "héllo");
  xpc_object_t nested = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_int64(nested, "inner", 42);
  xpc_object_t list = xpc_array_create(nullptr, 0);
  // The containers keep their own references, so `nested` and `list` are still released by the
  // test at the end.
  xpc_array_append_value(list, nested);
  xpc_dictionary_set_value(m, "list", list);

  FrameInfo info{kFrameWantsReply, 77};
  Encoded e = Encode(m, info);
  xpc_object_t out = nullptr;
  FrameInfo got;
  ASSERT_EQ(Decode(e.bytes, {}, &out, &got), XPCProtocolErrorNone);
  EXPECT_EQ(got.flags, kFrameWantsReply);
  EXPECT_EQ(got.message_id, 77u);
  EXPECT_EQ(xpc_dictionary_get_count(out), 10u);
  EXPECT_TRUE(xpc_dictionary_get_bool(out, "b"));
  EXPECT_EQ(xpc_dictionary_get_int64(out, "i"), INT64_MIN);
  EXPECT_EQ(xpc_dictionary_get_uint64(out, "u"), UINT64_MAX);
  EXPECT_EQ(xpc_dictionary_get_double(out, "d"), -0.125);
  EXPECT_EQ(xpc_dictionary_get_date(out, "t"), 1700000000123456789);
  // A starting value no correct answer has, so a getter that leaves the length untouched is
  // noticed. The second call likewise starts from 5 and must write 0.
  size_t length = 99;
  const void* data = xpc_dictionary_get_data(out, "data", &length);
  ASSERT_EQ(length, sizeof bytes);
  EXPECT_EQ(std::memcmp(data, bytes, sizeof bytes), 0);
  xpc_dictionary_get_data(out, "empty", &length);
  EXPECT_EQ(length, 0u);
  // A length of 0 alone would also fit a missing key; this shows that the value is there.
  EXPECT_NE(xpc_dictionary_get_value(out, "empty"), nullptr);
  EXPECT_EQ(std::memcmp(xpc_dictionary_get_uuid(out, "uuid"), uuid, 16), 0);
  EXPECT_STREQ(xpc_dictionary_get_string(out, "s"), "héllo");
  // Borrowed from `out`, so it is not released separately and must not be used once `out` is gone.
  xpc_object_t got_list = xpc_dictionary_get_value(out, "list");
  ASSERT_EQ(xpc_get_type(got_list), XPC_TYPE_ARRAY);
  EXPECT_EQ(xpc_dictionary_get_int64(xpc_array_get_value(got_list, 0), "inner"), 42);
  // A getter of the wrong kind answers nothing rather than a reinterpretation.
  EXPECT_EQ(xpc_dictionary_get_string(out, "i"), nullptr);
  EXPECT_EQ(xpc_dictionary_get_int64(out, "s"), 0);

  xpc_release(out);
  xpc_release(list);
  xpc_release(nested);
  xpc_release(m);
}

TEST(WireRoundTrip, DescriptorArrivesAsAnotherDescriptorOfTheSameFile) {
  // Set up before the pipe is opened, so the final check covers the pipe, the message, the decoded
  // copy and both duplicates.
  FdBaseline baseline;
  int pipe_fds[2];
  ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
  xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_dictionary_set_fd(m, "fd", pipe_fds[1]);
  Encoded e = Encode(m);
  ASSERT_EQ(e.fds.count, 1u);

  xpc_object_t out = nullptr;
  ASSERT_EQ(Decode(e.bytes, Fds(e.fds), &out), XPCProtocolErrorNone);
  // Each call gives the caller a descriptor of its own to close.
  int a = xpc_dictionary_dup_fd(out, "fd");
  int b = xpc_dictionary_dup_fd(out, "fd");
  ASSERT_GE(a, 0);
  EXPECT_NE(a, b);  // a new descriptor each time
  EXPECT_NE(a, pipe_fds[1]);
  struct stat sa, sp;
  fstat(a, &sa);
  fstat(pipe_fds[1], &sp);
  EXPECT_EQ(sa.st_ino, sp.st_ino);
  // Stronger evidence than equal inode numbers: a byte written through the duplicate comes out of
  // the original pipe.
  ASSERT_EQ(write(a, "x", 1), 1);
  char c = 0;
  ASSERT_EQ(read(pipe_fds[0], &c, 1), 1);
  EXPECT_EQ(c, 'x');
  close(a);
  close(b);
  xpc_release(out);
  xpc_release(m);
  close(pipe_fds[0]);
  close(pipe_fds[1]);
  EXPECT_TRUE(baseline.Unchanged());
}

TEST(WireEncode, RefusesWhatNoPeerCouldAccept) {
  xpc_object_t m = xpc_dictionary_create(nullptr, nullptr, 0);
  // The data alone already uses the whole limit, so the header, key and tag around it push the
  // frame over.
  std::vector<uint8_t> big(kXPCMaxMessageBytes, 1);
  xpc_dictionary_set_data(m, "big", big.data(), big.size());
  std::vector<uint8_t> out;
  FdList fds;
  EXPECT_EQ(EncodeFrame(m, {}, out, fds), EncodeResult::kTooLarge);
  xpc_release(m);

  m = xpc_dictionary_create(nullptr, nullptr, 0);
  // With `<=` the loop adds one descriptor more than allowed. All are descriptor 0 under different
  // keys, so repeats of the same number are counted separately.
  for (size_t i = 0; i <= kXPCMaxDescriptorsPerMessage; ++i) {
    xpc_dictionary_set_fd(m, ("fd" + std::to_string(i)).c_str(), 0);
  }
  EXPECT_EQ(EncodeFrame(m, {}, out, fds), EncodeResult::kTooManyDescriptors);
  xpc_release(m);

  xpc_object_t root = xpc_dictionary_create(nullptr, nullptr, 0);
  xpc_object_t level = root;
  // The root plus kXPCMaxNestingDepth inner dictionaries gives one level too many: with a limit of
  // 3 there would be four.
  for (size_t i = 0; i < kXPCMaxNestingDepth; ++i) {
    xpc_object_t inner = xpc_dictionary_create(nullptr, nullptr, 0);
    xpc_dictionary_set_value(level, "in", inner);
    xpc_release(inner);
    // Still valid after the release above, because the parent dictionary holds a reference.
    level = inner;
  }
  EXPECT_EQ(EncodeFrame(root, {}, out, fds), EncodeResult::kTooDeep);
  xpc_release(root);
}

// One row of the table. `bytes` is the complete record, header included, and `fds` is kept apart
// from the count declared in that header so that the two can disagree.
struct BadRecord {
  // Also turned into the test's name, so two rows must still differ once punctuation and spaces
  // have become underscores.
  const char* what;
  std::vector<uint8_t> bytes;
  int fds;  // descriptors handed over with the record
  XPCProtocolError expected;
};

class WireDecodeRefuses : public ::testing::TestWithParam<BadRecord> {};

TEST_P(WireDecodeRefuses, WithItsNamedErrorAndClosesEveryDescriptor) {
  const BadRecord& c = GetParam();
  FdBaseline baseline;
  std::vector<int> fds;
  for (int i = 0; i < c.fds; ++i) fds.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
  // A non-null marker that is never dereferenced: finding nullptr afterwards proves that
  // DecodeFrame cleared the result on failure.
  xpc_object_t out = reinterpret_cast<xpc_object_t>(1);
  FrameInfo info;
  // The opened descriptors are not closed by the test, so the baseline holds only if DecodeFrame
  // closes them all on its error path.
  XPCProtocolError error = DecodeFrame(c.bytes.data(), c.bytes.size(), fds.data(), fds.size(), &info, &out);
  EXPECT_EQ(error, c.expected) << c.what << ": got " << xpc_protocol_error_name(error);
  EXPECT_EQ(out, nullptr) << c.what;
  EXPECT_TRUE(baseline.Unchanged()) << c.what;
}

// Wraps an empty dictionary in `depth` others, each with the single key "k", which makes depth + 1
// levels. DeepBody(2) is a dictionary holding a dictionary holding an empty one. Children are
// written directly after their key with no closing mark, so appending is enough.
std::vector<uint8_t> DeepBody(size_t depth) {
  std::vector<uint8_t> body;
  for (size_t i = 0; i < depth; ++i) body = Cat({body, {kDict}, U32(1), Key("k")});
  return Cat({body, {kDict}, U32(0)});
}

// Rows keep the rest of the record plausible so that the intended check is the one that answers.
// The wrong-magic row, for instance, still declares the right body length, 5: one tag byte and a
// four-byte count. In the row with an error after a descriptor was taken, "f" claims index 0
// first, then "d" promises nine bytes that are not there, so the descriptor already placed in the
// half-built message must be closed too.
INSTANTIATE_TEST_SUITE_P(
    Table, WireDecodeRefuses,
    ::testing::Values(
        BadRecord{"empty record", {}, 0, XPCProtocolErrorTruncatedFrame},
        BadRecord{"header cut short", {0x50, 0x58, 0x4D}, 0, XPCProtocolErrorTruncatedFrame},
        BadRecord{"wrong magic", Cat({U32(0xdeadbeef), U32(0), U32(5), U32(0), std::vector<uint8_t>(8), {kDict}, U32(0)}), 0,
                  XPCProtocolErrorBadMagic},
        BadRecord{"body longer than declared", [] {
                    auto r = Record(Cat({{kDict}, U32(0)}));
                    // Record declared 5 body bytes and now 6 follow. Surplus bytes count as a
                    // malformed body, not as a truncated frame.
                    r.push_back(0);
                    return r;
                  }(), 0, XPCProtocolErrorMalformedBody},
        BadRecord{"body shorter than declared", [] {
                    auto r = Record(Cat({{kDict}, U32(0)}));
                    // The length at offset 8 now claims 100 bytes while only 5 follow, which is
                    // reported as truncation.
                    PutU32(r, 8, 100);
                    return r;
                  }(), 0, XPCProtocolErrorTruncatedFrame},
        BadRecord{"root is not a dictionary", Record({kBool, 1}), 0, XPCProtocolErrorMalformedBody},
        BadRecord{"count larger than the bytes left", Record(Cat({{kDict}, U32(1000)})), 0, XPCProtocolErrorMalformedBody},
        BadRecord{"value cut off", Record(Cat({{kDict}, U32(1), Key("k"), {kString}, U32(10), {'a', 'b'}})), 0,
                  XPCProtocolErrorMalformedBody},
        BadRecord{"unknown tag", Record(Cat({{kDict}, U32(1), Key("k"), {200}})), 0, XPCProtocolErrorMalformedBody},
        BadRecord{"boolean that is neither 0 nor 1", Record(Cat({{kDict}, U32(1), Key("k"), {kBool, 7}})), 0,
                  XPCProtocolErrorMalformedBody},
        BadRecord{"string holding a NUL", Record(Cat({{kDict}, U32(1), Key("k"), {kString}, U32(3), {'a', 0, 'b'}})), 0,
                  XPCProtocolErrorMalformedBody},
        BadRecord{"key holding a NUL", Record(Cat({{kDict}, U32(1), U32(3), {'a', 0, 'b'}, {kBool, 1}})), 0,
                  XPCProtocolErrorMalformedBody},
        BadRecord{"key too long", Record(Cat({{kDict}, U32(1), Key(std::string(kXPCMaxKeyBytes + 1, 'k')), {kBool, 1}})), 0,
                  XPCProtocolErrorKeyTooLong},
        BadRecord{"duplicate key", Record(Cat({{kDict}, U32(2), Key("k"), {kBool, 1}, Key("k"), {kBool, 0}})), 0,
                  XPCProtocolErrorDuplicateKey},
        BadRecord{"nesting too deep", Record(DeepBody(kXPCMaxNestingDepth)), 0, XPCProtocolErrorNestingTooDeep},
        BadRecord{"array nesting too deep", [] {
                    std::vector<uint8_t> body = Cat({{kDict}, U32(1), Key("k")});
                    // The root dictionary is level one, so the loop starts at 1 and adds
                    // kXPCMaxNestingDepth - 1 arrays; the empty array after it is the level too
                    // many. With a limit of 4 that is 1 + 3 + 1 = 5. Array elements carry no key,
                    // only a tag and a count.
                    for (size_t i = 1; i < kXPCMaxNestingDepth; ++i) body = Cat({body, {kArray}, U32(1)});
                    return Record(Cat({body, {kArray}, U32(0)}));
                  }(), 0, XPCProtocolErrorNestingTooDeep},
        BadRecord{"descriptors where none are declared", Record(Cat({{kDict}, U32(0)})), 2,
                  XPCProtocolErrorDescriptorMismatch},
        BadRecord{"declared descriptors that did not come", Record(Cat({{kDict}, U32(1), Key("f"), {kFd}, U32(0)}), 1), 0,
                  XPCProtocolErrorDescriptorMismatch},
        BadRecord{"descriptor index out of range", Record(Cat({{kDict}, U32(1), Key("f"), {kFd}, U32(3)}), 1), 1,
                  XPCProtocolErrorDescriptorMismatch},
        BadRecord{"one descriptor used twice", Record(Cat({{kDict}, U32(2), Key("f"), {kFd}, U32(0), Key("g"), {kFd}, U32(0)}), 2), 2,
                  XPCProtocolErrorDescriptorMismatch},
        BadRecord{"descriptor the body never names", Record(Cat({{kDict}, U32(1), Key("f"), {kFd}, U32(0)}), 2), 2,
                  XPCProtocolErrorDescriptorMismatch},
        BadRecord{"error after a descriptor was taken", Record(Cat({{kDict}, U32(2), Key("f"), {kFd}, U32(0), Key("d"), {kData}, U32(9)}), 1), 1,
                  XPCProtocolErrorMalformedBody},
        BadRecord{"more descriptors than allowed", Record(Cat({{kDict}, U32(0)}), kXPCMaxDescriptorsPerMessage + 1),
                  static_cast<int>(kXPCMaxDescriptorsPerMessage + 1), XPCProtocolErrorTooManyDescriptors},
        BadRecord{"reply and wants-reply at once", Record(Cat({{kDict}, U32(0)}), 0, kFrameWantsReply | kFrameIsReply), 0,
                  XPCProtocolErrorMalformedBody},
        BadRecord{"oversize", std::vector<uint8_t>(kXPCMaxMessageBytes + 1, 0), 0, XPCProtocolErrorOversizeFrame}),
    [](const ::testing::TestParamInfo<BadRecord>& param) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so "header cut short" becomes
      // "header_cut_short". The cast matters because isalnum is undefined for negative char
      // values.
      for (const char* p = param.param.what; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
      return name;
    });
