// `vad record -`: the WAV stream on standard output, read by sox and by a small reader of our
// own, holds the same samples as a recording to a file of the same played signal.
#include "tests/CaptureRoad.h"

#include "tools/vad/control/ControlClient.h"
#include "tools/vad/control/ControlProtocol.h"
#include "tools/vad/wav/WavWriter.h"

#include <sys/stat.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace {

// Reads a WAV stream from argv[1] as a pipe gives it: chunks up to "data", then samples to the
// end (the lengths of a stream are left open). Prints the format tag, channels, rate, bits and
// the two lengths as stated; writes the samples to argv[2].
constexpr const char* kStreamReader = R"(
import struct, sys
src = open(sys.argv[1], 'rb')
def take(n):
    b = src.read(n)
    if len(b) != n:
        sys.exit('stream ended inside its header')
    return b
riff, riff_size, wave = struct.unpack('<4sI4s', take(12))
if riff != b'RIFF' or wave != b'WAVE':
    sys.exit('not a WAV stream')
fmt = None
while True:
    cid, size = struct.unpack('<4sI', take(8))
    if cid == b'data':
        break
    body = take(size + (size & 1))
    if cid == b'fmt ':
        fmt = struct.unpack('<HHIIHH', body[:16])
if fmt is None:
    sys.exit('no fmt chunk before the data')
tag, channels, rate, _, align, bits = fmt
data = src.read()
open(sys.argv[2], 'wb').write(data[:len(data) - len(data) % align])
print(tag, channels, rate, bits, riff_size, size)
)";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string SingleQuoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

class RecorderStream : public CaptureRoad {
protected:
  // A signal whose samples all differ, of a length that is no multiple of the period.
  void MakeSignal() {
    signal_.resize(2 * kFrames);
    for (uint64_t i = 0; i < kFrames; ++i) {
      signal_[2 * i] = static_cast<float>(i) / static_cast<float>(kFrames) - 0.5f;
      signal_[2 * i + 1] = -static_cast<float>(i % 997) / 1000.0f - 1e-8f * static_cast<float>(i);
    }
    WavWriter writer;
    std::string error;
    ASSERT_TRUE(writer.Create(Path("signal.wav"), {.sampleRate = 44100.0}, error) &&
                writer.Append(signal_.data(), kFrames, error) && writer.Close(error))
        << error;
  }

  // Plays the signal through the held audio server and waits until it has all been sent;
  // returns the frames sent (whole periods).
  uint64_t PlaySignal() {
    ControlClient client;
    std::string error;
    xpc_object_t play = ControlClient::Request(kControlOpPlay);
    xpc_dictionary_set_string(play, kControlKeyWav, Path("signal.wav").c_str());
    if (xpc_object_t reply = client.Call(play, 5000, error))
      xpc_release(reply);
    else
      ADD_FAILURE() << error;
    uint64_t sent = 0;
    EXPECT_TRUE(WaitUntil([&] {
      ControlClient status;
      xpc_object_t reply = status.Call(ControlClient::Request(kControlOpStatus), 5000, error);
      if (reply == nullptr) return false;
      const bool done =
          xpc_dictionary_get_bool(reply, kControlKeyFinished) && !xpc_dictionary_get_bool(reply, kControlKeyRunning);
      sent = xpc_dictionary_get_uint64(reply, kControlKeyFrames);
      xpc_release(reply);
      return done;
    }));
    return sent;
  }

  // `command` in a shell whose standard error joins its output lines (read by the fixture).
  ChildProcess* StartShell(const std::string& command, const std::string& log) {
    auto process = std::make_unique<ChildProcess>();
    std::string error;
    EXPECT_TRUE(
        process->Start({{"/bin/sh", "-c", command}, {"PELKIN_XPC_SERVICE_DIR=" + ServiceFolder()}, Path(log)}, error))
        << error;
    started_.push_back(std::move(process));
    return started_.back().get();
  }

  // `vad record - --rate 44100` with its standard output into `fifo`, its words as lines.
  ChildProcess* StartStreamRecorder(const std::string& fifo) {
    return StartShell("exec " + SingleQuoted(VAD_PATH) + " record - --rate 44100 2>&1 >" + SingleQuoted(fifo),
                      "stream.log");
  }

  // Records the played signal through a pipe read by `reader`; the reader's lines.
  std::vector<std::string> RecordThroughPipe(const std::string& reader, const std::string& name) {
    const std::string fifo = Path(name + ".fifo");
    EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    ChildProcess* readerProcess = StartShell("exec " + reader + " 2>&1", name + ".log");
    ChildProcess* recorder = StartStreamRecorder(fifo);
    EXPECT_FALSE(recorder->WaitForLine("device connected", 15s).empty());
    const uint64_t sent = PlaySignal();
    EXPECT_GE(sent, kFrames);
    // The recorder has written what was sent once it reports as many frames.
    EXPECT_FALSE(recorder->WaitForLine(std::to_string(sent) + " frames", 15s).empty());
    recorder->Signal(SIGINT);
    EXPECT_FALSE(recorder->WaitForLine("wrote standard output", 15s).empty());
    EXPECT_EQ(recorder->Wait(15s), 0);
    EXPECT_EQ(readerProcess->Wait(15s), 0) << name;
    return readerProcess->Lines();
  }

  static constexpr uint64_t kFrames = 44100 + 123;
  std::vector<float> signal_;
};

TEST_F(RecorderStream, AStreamReadBySoxAndByAReaderHoldsWhatAFileRecordingHolds) {
  MakeSignal();
  StartHelper();

  // The same signal recorded to a file.
  ChildProcess* fileRecorder = StartRecorder(Path("file.wav"));
  ASSERT_FALSE(fileRecorder->WaitForLine("registered with the helper", 15s).empty());
  StartAudioServer({"--hold", "--source", "silence"});
  ASSERT_FALSE(fileRecorder->WaitForLine("device connected", 15s).empty());
  const uint64_t sent = PlaySignal();
  ASSERT_TRUE(WaitUntil([&] { return FramesIn(Path("file.wav")) == sent; })) << FramesIn(Path("file.wav"));
  fileRecorder->Signal(SIGINT);
  ASSERT_FALSE(fileRecorder->WaitForLine("wrote ", 15s).empty());
  WavContents file;
  std::string error;
  ASSERT_TRUE(ReadWavFile(Path("file.wav"), file, error)) << error;
  ASSERT_GE(file.Frames(), kFrames);
  ASSERT_EQ(std::memcmp(file.samples.data(), signal_.data(), signal_.size() * sizeof(float)), 0);
  const std::string fileSamples(reinterpret_cast<const char*>(file.samples.data()), 2 * kFrames * sizeof(float));

  // Through a pipe into sox, which turns the stream into bare little-endian floats. sox carries
  // samples as integers and converts in single precision, so what it gives for the stream is
  // compared with what it gives for the file, bit for bit.
  const std::string soxToRaw = " -t raw -e floating-point -b 32 -L ";
  ASSERT_EQ(std::system(("sox " + SingleQuoted(Path("file.wav")) + soxToRaw + SingleQuoted(Path("file-sox.raw")) +
                         " 2>" + SingleQuoted(Path("file-sox.err")))
                            .c_str()),
            0);
  EXPECT_EQ(ReadAll(Path("file-sox.err")), "");
  const std::string soxFromFile = ReadAll(Path("file-sox.raw"));
  ASSERT_GE(soxFromFile.size(), fileSamples.size());
  const std::vector<std::string> soxSaid = RecordThroughPipe(
      "sox -t wav " + SingleQuoted(Path("sox.fifo")) + soxToRaw + SingleQuoted(Path("sox.raw")), "sox");
  for (const auto& line : soxSaid) ADD_FAILURE() << "sox said: " << line;
  const std::string bySox = ReadAll(Path("sox.raw"));
  ASSERT_GE(bySox.size(), fileSamples.size());
  EXPECT_TRUE(bySox.compare(0, fileSamples.size(), soxFromFile, 0, fileSamples.size()) == 0)
      << "sox reads other samples from the stream than from the file";

  // Through a pipe into the small reader above.
  std::ofstream(Path("reader.py")) << kStreamReader;
  const std::vector<std::string> readerSaid =
      RecordThroughPipe("python3 " + SingleQuoted(Path("reader.py")) + " " + SingleQuoted(Path("reader.fifo")) + " " +
                            SingleQuoted(Path("reader.raw")),
                        "reader");
  ASSERT_EQ(readerSaid.size(), 1u) << (readerSaid.empty() ? "" : readerSaid.back());
  // Float (plain or extensible), stereo, 44100 Hz, 32 bits, the lengths left open as sox does.
  std::istringstream format(readerSaid[0]);
  unsigned tag = 0, channels = 0, rate = 0, bits = 0;
  unsigned long long riffSize = 0, dataSize = 0;
  format >> tag >> channels >> rate >> bits >> riffSize >> dataSize;
  EXPECT_TRUE(tag == 3 || tag == 0xFFFE) << readerSaid[0];
  EXPECT_EQ(channels, 2u);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(bits, 32u);
  EXPECT_EQ(dataSize, 0x7FFFF000ull);
  EXPECT_GT(riffSize, dataSize);
  const std::string byReader = ReadAll(Path("reader.raw"));
  ASSERT_GE(byReader.size(), fileSamples.size());
  EXPECT_TRUE(byReader.compare(0, fileSamples.size(), fileSamples) == 0)
      << "the reader finds other samples in the stream than in the file";
}

}  // namespace
