// UTF-8 to UTF-32 and UTF-8 to UTF-16 over mixed-script text: the library's converters beside
// the system's iconv, alternated conversion by conversion (see paired_ratio.h). Throughput
// counts input bytes.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

#include "bench/paired_ratio.h"
#include "lib/core/LCharSetUTF.h"

namespace {

// About 1 MiB of prose-like text mixing scripts of 1, 2, 3 and 4 bytes per character.
const std::string& MixedText() {
  static const std::string text = [] {
    const char* pieces[] = {
        "The quick brown fox jumps over the lazy dog. ",
        "Grüße aus Köln, garçon, ¿qué tal? ",
        "Съешь же ещё этих мягких французских булок. ",
        "Ελληνικά γράμματα και λέξεις. ",
        "日本語のテキストとカタカナ、ひらがな。",
        "中文测试文本，简体与繁體。",
        "한국어 문장입니다. ",
        "مرحبا بالعالم ",
        "Emoji \xF0\x9F\x98\x80\xF0\x9F\x8E\xB5\xF0\x9F\x8C\x8D and math \xF0\x9D\x90\x80. ",
    };
    std::string all;
    while (all.size() < (1u << 20)) {
      for (const char* piece : pieces) all += piece;
    }
    return all;
  }();
  return text;
}

constexpr int kPairs = 300;
constexpr int kWarmUpPairs = 5;

// iconv with its descriptor opened once, outside the timed loop; one call converts the text.
class Iconv {
public:
  Iconv(const char* target, size_t unitSize)
      : cd_(iconv_open(target, "UTF-8")), out_((MixedText().size() + 1) * unitSize) {}
  ~Iconv() {
    if (Open()) iconv_close(cd_);
  }
  bool Open() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  bool Convert() {
    const std::string& text = MixedText();
    iconv(cd_, nullptr, nullptr, nullptr, nullptr);
    char* source = const_cast<char*>(text.data());
    size_t sourceLeft = text.size();
    char* dest = out_.data();
    size_t destLeft = out_.size();
    const size_t result = iconv(cd_, &source, &sourceLeft, &dest, &destLeft);
    benchmark::DoNotOptimize(out_.data());
    benchmark::ClobberMemory();
    return result != static_cast<size_t>(-1) && sourceLeft == 0;
  }

private:
  iconv_t cd_;
  std::vector<char> out_;
};

template <typename Unit, typename Convert>
void RunBesideIconv(benchmark::State& state, const char* what, const char* target, Convert convert) {
  const std::string& text = MixedText();
  std::vector<Unit> out(text.size() + 1);
  Iconv system(target, sizeof(Unit));
  if (!system.Open()) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  const paired::Times times = paired::Run(
      state, kWarmUpPairs,
      [&] {
        return paired::TimeCall([&] {
          const int status = convert(out.data(), text.c_str(), out.size());
          benchmark::DoNotOptimize(out.data());
          benchmark::ClobberMemory();
          return status == kLConvertOK;
        });
      },
      [&] { return paired::TimeCall([&] { return system.Convert(); }); });
  paired::Report(state, times, what, 0);
  if (!times.ratios.empty()) {
    state.counters["library_MB_per_s"] = static_cast<double>(text.size()) / paired::Median(times.measured) / 1e6;
    state.counters["iconv_MB_per_s"] = static_cast<double>(text.size()) / paired::Median(times.baseline) / 1e6;
  }
}

// The ratio is the library's time over iconv's for the same text: below 1, the library is faster.
void BM_UTF8ToUTF32_LibraryBesideIconv(benchmark::State& state) {
  RunBesideIconv<char32_t>(
      state, "UTF-8 to UTF-32, library time / iconv time", "UTF-32LE",
      [](char32_t* out, const char* in, size_t size) { return LCopyUTF32FromUTF8Native(out, in, size); });
}

void BM_UTF8ToUTF16_LibraryBesideIconv(benchmark::State& state) {
  RunBesideIconv<char16_t>(
      state, "UTF-8 to UTF-16, library time / iconv time", "UTF-16LE",
      [](char16_t* out, const char* in, size_t size) { return LCopyUnicodeFromUTF8(out, in, size); });
}

}  // namespace

BENCHMARK(BM_UTF8ToUTF32_LibraryBesideIconv)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UTF8ToUTF16_LibraryBesideIconv)->UseManualTime()->Iterations(kPairs)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
