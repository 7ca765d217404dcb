/*
 * Checks line reading, length-prefixed records, formatted output and chunked transfers against
 * real files in a temporary folder. The tests put known bytes in a file, work on it through a
 * descriptor, and compare the text, the return codes and often the file offset with expected
 * values. Buffered and unbuffered readers run over the same line cases, which pins down where they
 * differ. The tests open and close the descriptors themselves, and one that writes and then reads
 * through the same descriptor has to seek back to the start in between.
 */
#include "lib/core/LFileRef.h"

#include <gtest/gtest.h>

#include <fcntl.h>

#include <vector>

#include "tools/process/ChildProcess.h"
#include "tools/process/FileText.h"
#include "tools/process/TempFolder.h"
#include "lib/core/LProcessInterface.h"
#include "lib/core/LReadFileBuffered.h"

using namespace pelkin::process;

namespace {

// Rewrites the same file on every call, so a descriptor from an earlier call should be finished
// with first. The caller closes the result.
int OpenWith(const TempFolder& dir, const std::string& bytes) {
  WriteWholeFile(dir / "f", bytes);
  return open((dir / "f").c_str(), O_RDONLY);
}

// A template, so that both reader types go through the same loop. It ends at the first false,
// which is why an empty line must still return true.
template <typename Reader>
std::vector<std::string> AllLines(Reader& reader) {
  std::vector<std::string> lines;
  char line[64];
  while (reader.ReadLine(line, sizeof line)) lines.push_back(line);
  return lines;
}

using Lines = std::vector<std::string>;

}  // namespace

TEST(ReadLine, SplitsAtEachKindOfLineEnd) {
  struct Case {
    std::string bytes;
    Lines unbuffered;  // LReadFileRef: CR LF and LF CR are one line end
    Lines buffered;    // LReadFileBuffered: CR LF is one, LF CR two
  };
  // A final line end does not open another line: "\n" gives one empty line, while an empty file
  // gives none.
  const Case cases[] = {
      {"a\r\nb\n\n", {"a", "b", ""}, {"a", "b", ""}},
      {"a\n\rb", {"a", "b"}, {"a", "", "b"}},
      {"a\r\rb", {"a", "", "b"}, {"a", "", "b"}},
      {"last", {"last"}, {"last"}},
      {"", {}, {}},
      {"\n", {""}, {""}},
  };
  TempFolder dir;
  for (const Case& c : cases) {
    int fd = OpenWith(dir, c.bytes);
    LReadFileRef ref(fd);
    EXPECT_EQ(AllLines(ref), c.unbuffered) << testing::PrintToString(c.bytes);
    close(fd);
    // Opened afresh because the first reader has moved its descriptor to the end.
    fd = OpenWith(dir, c.bytes);
    LReadFileBuffered buffered(fd);
    EXPECT_EQ(AllLines(buffered), c.buffered) << testing::PrintToString(c.bytes);
    close(fd);
  }
}

TEST(ReadLine, CutsALongLineAndConsumesItsRest) {
  TempFolder dir;
  std::string longLine(20000, 'x');
  int fd = OpenWith(dir, longLine + "\nnext\n");
  LReadFileRef ref(fd);
  char small[8];
  ASSERT_TRUE(ref.ReadLine(small, sizeof small));
  EXPECT_STREQ(small, "xxxxxxx");
  LStringLongTemplate<char> grown;
  // Getting "next" here shows that the 19993 characters that did not fit in small were consumed
  // with their line end.
  ASSERT_TRUE(ref.ReadLine(grown));
  EXPECT_STREQ(grown.GetString(), "next");
  close(fd);

  fd = OpenWith(dir, longLine + "\nnext\n");
  LReadFileBuffered buffered(fd);
  ASSERT_TRUE(buffered.ReadLine(small, sizeof small));
  EXPECT_STREQ(small, "xxxxxxx");
  ASSERT_TRUE(buffered.ReadLine(small, sizeof small));
  EXPECT_STREQ(small, "next");
  // The 6 is the length of "\nnext\n", so the position is the end of the file.
  EXPECT_EQ(buffered.Tell64(), longLine.size() + 6);
  close(fd);

  LReadFileRef closed;
  EXPECT_FALSE(closed.ReadLine(small, sizeof small));
}

TEST(StringLenUTF8, WritesTheLongFormAndReadsBackTheFirst259Bytes) {
  TempFolder dir;
  std::string path = dir / "rec";
  std::string text(300, 'q');
  // Marks index 258, the last byte that is kept, so that keeping one byte too few would show.
  text[258] = 'E';
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  LWriteFileRef writer(fd);
  ASSERT_TRUE(writer.WriteStringLenUTF8(text.c_str()));
  ASSERT_TRUE(writer.WriteStringLenUTF8("short"));
  std::string bytes = ReadWholeFile(path);
  ASSERT_EQ(bytes.size(), 5u + 300 + 1 + 5);
  // 300 is 0x012C, stored low byte first after the marker.
  EXPECT_EQ(bytes.substr(0, 5), std::string("\xFF\x2C\x01\x00\x00", 5));
  lseek(fd, 0, SEEK_SET);
  LReadFileRef reader(fd);
  char out[260];
  ASSERT_TRUE(reader.ReadStringLenUTF8(out));
  EXPECT_EQ(std::string(out), text.substr(0, 259));
  // 5 bytes of head and 300 of text: the offset stands at the second record although only 259
  // bytes were kept.
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 305);
  ASSERT_TRUE(reader.ReadStringLenUTF8(out));
  EXPECT_STREQ(out, "short");
  EXPECT_FALSE(reader.ReadStringLenUTF8(out)) << "reading past the end";
  close(fd);
}

TEST(LWriteFileRef, WritesLinesAndFormatsAndRefusesTextWithoutAFile) {
  TempFolder dir;
  std::string path = dir / "w";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  LWriteFileRef writer(fd);
  EXPECT_TRUE(writer.WriteLineCRLF("a"));
  EXPECT_TRUE(writer.WriteLineLF("b"));
  EXPECT_EQ(fprintf(writer, "%d-%s", 42, "x"), 4u);
  close(fd);
  EXPECT_EQ(ReadWholeFile(path), "a\r\nb\n42-x");
  LWriteFileRef none;
  EXPECT_TRUE(none.WriteString(""));
  EXPECT_FALSE(none.WriteString("x"));
  // The length is returned although there is no file to write to.
  EXPECT_EQ(fprintf(none, "%s", "abc"), 3u);
}

TEST(LReadFileBuffered, ReadsPeeksAndSeeksInTheLogicalPosition) {
  TempFolder dir;
  std::string bytes;
  // The letters repeat every 26 bytes, so a block read from a wrong offset differs unless the
  // error is a multiple of 26.
  for (int i = 0; i < 20000; ++i) bytes.push_back(char('a' + i % 26));
  int fd = OpenWith(dir, bytes);
  LReadFileBuffered reader(fd);
  EXPECT_EQ(reader.GetFileSizeBytes64(), bytes.size());
  char small[10] = {};
  ASSERT_EQ(reader.Read(small, 3), 3u);
  EXPECT_EQ(std::string(small, 3), "abc");
  EXPECT_EQ(reader.Tell64(), 3u);
  // A peek beyond the buffer reads the file and puts the offset back.
  std::vector<char> big(10000);
  ASSERT_EQ(reader.Peek(big.data(), big.size()), big.size());
  EXPECT_EQ(std::string(big.data(), big.size()), bytes.substr(3, 10000));
  EXPECT_EQ(reader.Tell64(), 3u);
  ASSERT_EQ(reader.Read(big.data(), big.size()), big.size());
  EXPECT_EQ(std::string(big.data(), big.size()), bytes.substr(3, 10000));
  EXPECT_EQ(reader.Tell64(), 10003u);
  // Relative to the logical position: 10003 - 3 = 10000, wherever the descriptor itself stands
  // after buffering.
  ASSERT_TRUE(reader.SeekOffset64(-3));
  ASSERT_EQ(reader.Read(small, 3), 3u);
  EXPECT_EQ(std::string(small, 3), bytes.substr(10000, 3));
  // 2^63 does not fit a signed 64-bit offset, so the seek must be refused.
  EXPECT_FALSE(reader.Seek64(uint64_t(1) << 63));
  ASSERT_TRUE(reader.Seek(19998));
  EXPECT_EQ(reader.Read(small, 10), 2u) << "the end of the file";
  // Peek on an empty buffer: what was read becomes the buffer.
  ASSERT_TRUE(reader.Seek(5));
  ASSERT_EQ(reader.Peek(small, 4), 4u);
  EXPECT_EQ(reader.Tell64(), 5u);
  ASSERT_EQ(reader.Read(small, 4), 4u);
  EXPECT_EQ(std::string(small, 4), bytes.substr(5, 4));
  close(fd);
}

namespace {

// Records the progress reports and can request a stop at a chosen question; its waits return at
// once.
class CountingProcess final : public LProcessInterface {
public:
  explicit CountingProcess(int stopAfter = -1) : nStopAfter(stopAfter) {}
  // With a stop count of 2 the first two questions get false and the third true. A negative count
  // never stops, and questions are then not counted.
  bool IsToStop() override { return nStopAfter >= 0 && nAsked++ >= nStopAfter; }
  bool ProcessWait(unsigned) override { return false; }
  int ProcessWaitSignal(LSignalObjectRef, unsigned) override { return kLWaitTimedOut; }
  int ProcessWaitSignalObjectGroup(LSignalObjectGroup&, unsigned) override { return kLWaitTimedOut; }
  void SetProgress(double fraction) override {
    fLast = fraction;
    ++nReports;
  }
  int nStopAfter;
  int nAsked = 0;
  int nReports = 0;
  double fLast = -1;
};

}  // namespace

TEST(LProcessFileTransfer, MovesChunksReportsProgressAndStops) {
  TempFolder dir;
  std::string path = dir / "p";
  std::vector<char> data(3 * kLProcessFileChunk + 7, 'z');
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  LWriteFileRef writer(fd);
  CountingProcess all;
  EXPECT_EQ(LProcessFileWrite(all, writer, data.data(), data.size()), 0);
  // Three full chunks and the last 7 bytes make four reports.
  EXPECT_EQ(all.nReports, 4);
  EXPECT_DOUBLE_EQ(all.fLast, 1.0);
  lseek(fd, 0, SEEK_SET);
  LReadFileRef reader(fd);
  std::vector<char> back(data.size());
  CountingProcess stopping(2);
  // Two chunks are read before the third question stops the transfer, so the offset has moved and
  // must be reset for the full read.
  EXPECT_EQ(LProcessFileRead(stopping, reader, back.data(), back.size()), 1);
  lseek(fd, 0, SEEK_SET);
  EXPECT_EQ(LProcessFileRead(all, reader, back.data(), back.size()), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(LProcessFileRead(all, reader, back.data(), 1), 2) << "a short read at the end";
  close(fd);
  LReadFileRef closed;
  EXPECT_EQ(LProcessFileRead(all, closed, back.data(), 1), 2);
}
