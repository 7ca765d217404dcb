/*
 * Tries every placement of a reference in a capture through one FFT product, then measures how
 * alike the two are at the best one. The search uses the left channels alone; a second pass over
 * both channels gives the correlation. An empty reference, a capture shorter than it, or a silent
 * left channel leaves the offset at -1.
 */
#include "tools/vad/pulse/testing/SignalAlign.h"

#include <cmath>
#include <complex>
#include <numbers>

namespace {

using Complex = std::complex<double>;

// In-place iterative radix-2 FFT; `inverse` leaves the result unscaled.
void Fft(std::vector<Complex>& a, bool inverse) {
  const size_t n = a.size();
  // Puts the input in bit-reversed order, which needs a power-of-two size. For n = 8, i = 1 meets
  // j = 4 and swaps; i = 4 meets j = 1 and is left alone, so no pair is swapped back.
  for (size_t i = 1, j = 0; i < n; ++i) {
    size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (size_t length = 2; length <= n; length <<= 1) {
    const double angle = 2 * std::numbers::pi / static_cast<double>(length) * (inverse ? 1 : -1);
    const Complex step(std::cos(angle), std::sin(angle));
    for (size_t start = 0; start < n; start += length) {
      Complex w(1);
      for (size_t k = 0; k < length / 2; ++k) {
        const Complex even = a[start + k], odd = a[start + k + length / 2] * w;
        a[start + k] = even + odd;
        a[start + k + length / 2] = even - odd;
        w *= step;
      }
    }
  }
}

}  // namespace

Alignment AlignStereo(const std::vector<float>& reference, const std::vector<float>& capture) {
  Alignment result;
  const size_t n = reference.size() / 2, m = capture.size() / 2;
  if (n == 0 || m < n) return result;
  size_t size = 1;
  while (size < m + n) size <<= 1;
  std::vector<Complex> a(size), b(size);
  for (size_t i = 0; i < m; ++i) a[i] = capture[2 * i];
  for (size_t i = 0; i < n; ++i) b[i] = reference[2 * i];
  Fft(a, false);
  Fft(b, false);
  // The conjugate turns convolution into correlation: after the inverse transform a[k] is size
  // times the sum of capture[k + i] * reference[i].
  for (size_t i = 0; i < size; ++i) a[i] *= std::conj(b[i]);
  Fft(a, true);

  // Energy of the capture's left channel under each placement, from running sums.
  std::vector<double> prefix(m + 1, 0.0);
  for (size_t i = 0; i < m; ++i) prefix[i + 1] = prefix[i] + static_cast<double>(capture[2 * i]) * capture[2 * i];
  double best = -1;
  for (size_t k = 0; k + n <= m; ++k) {
    // The reference's own energy is the same for every k, so the score leaves it out.
    const double energy = prefix[k + n] - prefix[k];
    if (energy <= 0) continue;
    const double score = a[k].real() / static_cast<double>(size) / std::sqrt(energy);
    if (score > best) {
      best = score;
      result.offsetFrames = static_cast<int64_t>(k);
    }
  }
  if (result.offsetFrames < 0) return result;

  double dot = 0, refEnergy = 0, capEnergy = 0;
  const size_t base = 2 * static_cast<size_t>(result.offsetFrames);
  for (size_t i = 0; i < 2 * n; ++i) {
    const double x = reference[i], y = capture[base + i];
    dot += x * y;
    refEnergy += x * x;
    capEnergy += y * y;
  }
  result.correlation = refEnergy > 0 && capEnergy > 0 ? dot / std::sqrt(refEnergy * capEnergy) : 0;
  return result;
}
