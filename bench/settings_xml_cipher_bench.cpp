// XML documents and the settings cipher, each beside a well-kept implementation doing the same
// work, alternated call by call in one loop in random order (see paired_ratio.h):
//   - parsing and saving a 5 MB settings document beside libxml2's xmlReadMemory and
//     xmlDocDumpMemory (goal: at most 2 times as long);
//   - Blowfish ECB over 16 MiB beside nettle's (goal: at least 0.8 of its speed, a time
//     ratio of at most 1.25);
//   - Base64 encoding and decoding of 16 MiB beside nettle's codec (goal as for Blowfish) and
//     beside a memcpy of the same bytes (no goal: the floor of any codec).
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <nettle/base64.h>
#include <nettle/blowfish.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/paired_ratio.h"
#include "lib/core/LProcessInterface.h"
#include "lib/settings/LBase64.h"
#include "lib/settings/LBlowFish.h"
#include "lib/settings/LXMLElement.h"

namespace {

// A threshold rather than the exact size: SettingsDocument adds whole sections until the text
// reaches it, so the document ends somewhat above 5,000,000 bytes.
constexpr size_t kDocumentBytes = 5 * 1000 * 1000;
// 16,777,216 bytes, a multiple of Blowfish's 8-byte block, so ECB needs no padding.
constexpr size_t kCipherBytes = size_t(16) << 20;
// Pairs per benchmark, the warm-up not counted. With 30, Median takes index 15 of the sorted
// ratios, the upper of the two middle ones.
constexpr int kXMLPairs = 30;
constexpr int kCipherPairs = 40;
constexpr double kXMLGoal = 2.0;
constexpr double kSpeedGoal = 1.25;

// A settings file as the stores write it: sections of keys with attributes and text values,
// some of them Base64 passwords, indented with tabs.
const std::string& SettingsDocument() {
  // Built on the first call and then shared by the parse and save benchmarks, outside their timed
  // calls. The fixed seed gives the same text in every run.
  static const std::string text = [] {
    std::mt19937 rng(5);
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<settings version=\"2\">\n";
    for (int section = 0; out.size() < kDocumentBytes; ++section) {
      out += "\t<section name=\"Section" + std::to_string(section) + "\" modified=\"2026-12-19 06:45:00\">\n";
      for (int key = 0; key < 40; ++key) {
        out += "\t\t<key name=\"Key" + std::to_string(key) + "\" type=\"" + (key % 3 == 0 ? "string" : "int") + "\">";
        // The value goes by key % 4 but the type attribute by key % 3, so the two need not agree:
        // key 2 is an "int" holding Base64, key 3 a "string" holding 0.750000. The first case
        // carries an entity, which makes a parser decode and a writer escape.
        switch (key % 4) {
          case 0:
            out += "Recording &amp; capture folder /home/user/Movies/Capture " + std::to_string(rng());
            break;
          case 1:
            out += std::to_string(rng() % 100000);
            break;
          case 2:
            out += "qnl0jkFOIFzvqcv3T2f6bQ==";
            break;
          default:
            out += "0.750000";
            break;
        }
        out += "</key>\n";
      }
      out += "\t</section>\n";
    }
    return out + "</settings>\n";
  }();
  return text;
}

void BM_ParseSettingsDocument_BesideLibxml2(benchmark::State& state) {
  const std::string& text = SettingsDocument();
  LProcessInterfaceVoid never;
  const paired::Times times = paired::Run(
      state, 2,
      [&] {
        // Declared outside the timed call, so that tearing down the tree is not counted; the
        // libxml2 side likewise frees its tree after timing.
        LXMLDocument document;
        char error[kLXMLBufferSize];
        double seconds = paired::TimeCall([&] { return document.Parse(text.data(), text.size(), error, never); });
        // An error text counts as a failure even when Parse returned true; a false return has
        // already made seconds -1.
        return error[0] == 0 ? seconds : -1;
      },
      [&] {
        xmlDoc* document = nullptr;
        double seconds = paired::TimeCall([&] {
          // The text comes from memory: "settings.xml" only names the document, and
          // XML_PARSE_NONET forbids network access.
          document = xmlReadMemory(text.data(), int(text.size()), "settings.xml", nullptr, XML_PARSE_NONET);
          return document != nullptr;
        });
        // Runs on the failed path too, where document is null, which xmlFreeDoc accepts.
        xmlFreeDoc(document);
        return seconds;
      });
  paired::Report(state, times, "parse 5 MB settings document, LXMLDocument::Parse / xmlReadMemory", kXMLGoal);
}
BENCHMARK(BM_ParseSettingsDocument_BesideLibxml2)
    ->UseManualTime()
    ->Iterations(kXMLPairs)
    ->Unit(benchmark::kMillisecond);

void BM_SaveSettingsDocument_BesideLibxml2(benchmark::State& state) {
  const std::string& text = SettingsDocument();
  LXMLDocument ours;
  char error[kLXMLBufferSize];
  ours.Parse(text.c_str(), error);
  // Both trees are parsed once, before the loop, and serialised again in each pair, so only saving
  // is measured.
  xmlDoc* theirs = xmlReadMemory(text.data(), int(text.size()), "settings.xml", nullptr, XML_PARSE_NONET);
  const paired::Times times = paired::Run(
      state, 2,
      [&] {
        // A fresh string per call makes Save grow its buffer from empty each time, as
        // xmlDocDumpMemory allocates a new one; both are released after the clock stops.
        LStringLongTemplate<char> out;
        return paired::TimeCall([&] {
          ours.Save(out);
          return out.GetLength() > 0;
        });
      },
      [&] {
        xmlChar* out = nullptr;
        int size = 0;
        double seconds = paired::TimeCall([&] {
          xmlDocDumpMemory(theirs, &out, &size);
          // The dump returns nothing, so a size still at 0 is the sign of failure.
          return size > 0;
        });
        xmlFree(out);
        return seconds;
      });
  xmlFreeDoc(theirs);
  paired::Report(state, times, "save 5 MB settings document, LXMLDocument::Save / xmlDocDumpMemory", kXMLGoal);
}
BENCHMARK(BM_SaveSettingsDocument_BesideLibxml2)->UseManualTime()->Iterations(kXMLPairs)->Unit(benchmark::kMillisecond);

// Same bytes for the same n on every call, since the seed is fixed; each keeps the low 8 bits of
// one generator output.
std::vector<uint8_t> RandomBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  std::mt19937 rng(16);
  for (uint8_t& b : bytes) b = uint8_t(rng());
  return bytes;
}

void BM_BlowfishECB16MiB_BesideNettle(benchmark::State& state) {
  std::vector<uint8_t> ours = RandomBytes(kCipherBytes);
  // A copy, because both ciphers encrypt in place: each call works on the output of the call
  // before it, and no untimed reset is needed as the length never changes.
  std::vector<uint8_t> theirs = ours;
  static const char kKey[] = "quietlymixtone947";
  LBlowFish cipher;
  cipher.SetKey(kKey);
  blowfish_ctx ctx;
  // Both key schedules are computed before the loop and stay out of the timing. strlen leaves out
  // the terminating null, which is not part of the key.
  blowfish_set_key(&ctx, strlen(kKey), reinterpret_cast<const uint8_t*>(kKey));
  const paired::Times times = paired::Run(
      state, 2, [&] { return paired::TimeCall([&] { return cipher.Encode(ours.data(), ours.size()); }); },
      [&] {
        return paired::TimeCall([&] {
          blowfish_encrypt(&ctx, theirs.size(), theirs.data(), theirs.data());
          return true;
        });
      });
  // Marks the results as used, so that the encryption cannot be dropped as dead work.
  benchmark::DoNotOptimize(ours.data());
  benchmark::DoNotOptimize(theirs.data());
  paired::Report(state, times, "Blowfish ECB 16 MiB, LBlowFish::Encode / nettle blowfish_encrypt", kSpeedGoal);
}
BENCHMARK(BM_BlowfishECB16MiB_BesideNettle)->UseManualTime()->Iterations(kCipherPairs)->Unit(benchmark::kMillisecond);

// Base64 of the same bytes: ours without line breaks (as nettle's raw encoder), nettle's, and a
// memcpy of the encoded size.
void BM_Base64Encode16MiB(benchmark::State& state, bool besideMemcpy) {
  const std::vector<uint8_t> bytes = RandomBytes(kCipherBytes);
  std::vector<char> ours(LBase64EncodedLength(bytes.size(), kLBase64NoCRLF));
  // Four characters per started group of three bytes, with no terminator: 5,592,406 groups give
  // 22,369,624 characters.
  std::vector<char> theirs(BASE64_ENCODE_RAW_LENGTH(bytes.size()));
  // As long as the encoded text, so memcpy writes as many bytes as the encoder does.
  std::vector<char> source(theirs.size(), 'x');
  const paired::Times times = paired::Run(
      state, 2,
      [&] {
        return paired::TimeCall([&] {
          LBase64EncodeTo(bytes.data(), bytes.size(), kLBase64NoCRLF, ours.data());
          return true;
        });
      },
      [&] {
        return paired::TimeCall([&] {
          if (besideMemcpy) {
            memcpy(theirs.data(), source.data(), theirs.size());
          } else {
            base64_encode_raw(theirs.data(), bytes.size(), bytes.data());
          }
          // Forces the writes to count as visible; otherwise a memcpy whose target is not read
          // could be removed.
          benchmark::ClobberMemory();
          return true;
        });
      });
  // Compares lengths as well as contents. Beside memcpy, theirs holds only the filler, so there is
  // nothing to compare.
  if (!besideMemcpy && ours != theirs) state.SkipWithError("the encoders disagree");
  paired::Report(state, times,
                 besideMemcpy ? "Base64 encode 16 MiB, LBase64EncodeTo / memcpy"
                              : "Base64 encode 16 MiB, LBase64EncodeTo / nettle base64_encode_raw",
                 besideMemcpy ? 0 : kSpeedGoal);
}
BENCHMARK_CAPTURE(BM_Base64Encode16MiB, BesideNettle, false)
    ->UseManualTime()
    ->Iterations(kCipherPairs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Base64Encode16MiB, BesideMemcpy, true)
    ->UseManualTime()
    ->Iterations(kCipherPairs)
    ->Unit(benchmark::kMillisecond);

// Both sides decode text made by nettle's encoder, prepared before timing, so this does not depend
// on our encoder.
void BM_Base64Decode16MiB(benchmark::State& state, bool besideMemcpy) {
  const std::vector<uint8_t> bytes = RandomBytes(kCipherBytes);
  std::string text(BASE64_ENCODE_RAW_LENGTH(bytes.size()), 0);
  base64_encode_raw(text.data(), bytes.size(), bytes.data());
  std::vector<uint8_t> ours(LBase64DecodeBufferSize(text.size()));
  // An upper bound that ignores padding: 16,777,218 here, two more than the decoded bytes. Hence
  // the checks below go by bytes.size(), not by the buffers' sizes.
  std::vector<uint8_t> theirs(BASE64_DECODE_LENGTH(text.size()));
  bool agree = true;
  const paired::Times times = paired::Run(
      state, 2,
      [&] {
        size_t n = 0;
        double seconds = paired::TimeCall([&] {
          n = LBase64DecodeTo(text.data(), text.size(), ours.data(), ours.size());
          // A short or failed decode gives another count, which TimeCall turns into -1 and Run
          // into an error.
          return n == bytes.size();
        });
        return seconds;
      },
      [&] {
        return paired::TimeCall([&] {
          if (besideMemcpy) {
            // Copies only the first 16 MiB of the longer text, to match the amount a decoder
            // writes.
            memcpy(theirs.data(), text.data(), bytes.size());
            benchmark::ClobberMemory();
            return true;
          }
          // The decoder keeps state between updates, so each call starts with a new context.
          base64_decode_ctx ctx;
          base64_decode_init(&ctx);
          size_t n = theirs.size();
          // The update must come first: final then confirms that the input did not stop inside a
          // group, and n, by now the decoded count, must match the original length.
          return base64_decode_update(&ctx, &n, theirs.data(), text.size(), text.data()) == 1 &&
                 base64_decode_final(&ctx) == 1 && n == bytes.size();
        });
      });
  if (!besideMemcpy) agree = memcmp(ours.data(), theirs.data(), bytes.size()) == 0;
  if (!agree) state.SkipWithError("the decoders disagree");
  paired::Report(state, times,
                 besideMemcpy ? "Base64 decode 16 MiB, LBase64DecodeTo / memcpy"
                              : "Base64 decode 16 MiB, LBase64DecodeTo / nettle base64_decode_update",
                 besideMemcpy ? 0 : kSpeedGoal);
}
BENCHMARK_CAPTURE(BM_Base64Decode16MiB, BesideNettle, false)
    ->UseManualTime()
    ->Iterations(kCipherPairs)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Base64Decode16MiB, BesideMemcpy, true)
    ->UseManualTime()
    ->Iterations(kCipherPairs)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
