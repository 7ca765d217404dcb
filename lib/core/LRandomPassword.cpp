#include "lib/core/LRandomPassword.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

namespace {

std::once_flag gLRandomSeeded;

void SeedOnce() {
  std::call_once(gLRandomSeeded, [] {
    timeval now{};
    gettimeofday(&now, nullptr);
    const unsigned long seconds = static_cast<unsigned long>(now.tv_sec);
    const unsigned long millis = seconds * 1000 + static_cast<unsigned long>(now.tv_usec) / 1000;
    std::srand(static_cast<unsigned>(static_cast<unsigned long>(getpid()) ^ seconds ^ millis));
  });
}

template <typename Map>
void Generate(char* out, size_t count, int range, Map map) {
  if (out == nullptr) return;
  for (size_t i = 0; i < count; ++i) {
    SeedOnce();
    out[i] = map(std::rand() % range);
  }
  out[count] = '\0';
}

char AlphaNum(int n) {
  if (n < 10) return char('0' + n);
  if (n < 36) return char('a' + n - 10);
  return char('A' + n - 36);
}

}  // namespace

void LStringGenerateRandomPassword(char* out, size_t count) {
  Generate(out, count, 26, [](int n) { return char('a' + n); });
}

void LStringGenerateRandomPasswordAlphaNumCI(char* out, size_t count) { Generate(out, count, 36, AlphaNum); }

void LStringGenerateRandomPasswordAlphaNumCS(char* out, size_t count) { Generate(out, count, 62, AlphaNum); }
