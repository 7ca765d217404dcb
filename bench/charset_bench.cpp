// UTF-8 to UTF-32 and UTF-8 to UTF-16 throughput over mixed-script text, for the library's
// converters and for the system's iconv in the same run. Throughput counts input bytes.
#include <benchmark/benchmark.h>
#include <iconv.h>

#include <string>
#include <vector>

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

void BM_UTF8ToUTF32_Library(benchmark::State& state) {
  const std::string& text = MixedText();
  std::vector<char32_t> out(text.size() + 1);
  for (auto _ : state) {
    int status = LCopyUTF32FromUTF8Native(out.data(), text.c_str(), out.size());
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_UTF8ToUTF16_Library(benchmark::State& state) {
  const std::string& text = MixedText();
  std::vector<char16_t> out(text.size() + 1);
  for (auto _ : state) {
    int status = LCopyUnicodeFromUTF8(out.data(), text.c_str(), out.size());
    benchmark::DoNotOptimize(status);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

// iconv with its descriptor opened once, outside the timed loop.
void RunIconv(benchmark::State& state, const char* target, size_t unitSize) {
  const std::string& text = MixedText();
  std::vector<char> out((text.size() + 1) * unitSize);
  iconv_t cd = iconv_open(target, "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    state.SkipWithError("iconv_open failed");
    return;
  }
  for (auto _ : state) {
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* source = const_cast<char*>(text.data());
    size_t sourceLeft = text.size();
    char* dest = out.data();
    size_t destLeft = out.size();
    size_t result = iconv(cd, &source, &sourceLeft, &dest, &destLeft);
    benchmark::DoNotOptimize(result);
    benchmark::ClobberMemory();
  }
  iconv_close(cd);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
}

void BM_UTF8ToUTF32_Iconv(benchmark::State& state) { RunIconv(state, "UTF-32LE", 4); }
void BM_UTF8ToUTF16_Iconv(benchmark::State& state) { RunIconv(state, "UTF-16LE", 2); }

}  // namespace

BENCHMARK(BM_UTF8ToUTF32_Library);
BENCHMARK(BM_UTF8ToUTF32_Iconv);
BENCHMARK(BM_UTF8ToUTF16_Library);
BENCHMARK(BM_UTF8ToUTF16_Iconv);

BENCHMARK_MAIN();
