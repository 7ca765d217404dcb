// LStringLongTemplate: the library's growable, NUL-terminated string, and
// LFixedLengthStringWriterTemplate: an appender into a caller-owned fixed buffer.
//
// LStringLongTemplate owns its buffer (array new/delete). A null buffer is the empty string;
// GetString() never returns null. Two growth rules exist on purpose and callers pick one:
//   - PushChar / Append (parsers, writers): grow to max(needed + capacity, 260);
//   - PushCharQuadrupling (formatting engine, line readers): capacity × 4, but never beyond
//     kLStringQuadruplingCeiling; past it characters are silently dropped, so a runaway
//     producer truncates instead of exhausting memory.
// Instantiated for char (UTF-8), char16_t (UTF-16, native byte order) and wchar_t (UTF-32).
// Not thread-safe; owners serialise access.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

template <typename T>
inline size_t LStringLength(const T* text) {
  size_t n = 0;
  if (text != nullptr) {
    while (text[n] != T(0)) ++n;
  }
  return n;
}

// UTF-16 unit counts up to the terminator.
inline size_t tplstrlen(const char16_t* text) { return LStringLength(text); }
inline size_t lstrlen(const char16_t* text) { return LStringLength(text); }

// Above this capacity (in characters) the quadrupling rule stops growing the string.
inline constexpr uint64_t kLStringQuadruplingCeiling = uint64_t(1) << 29;
// Smallest allocation of the push and append rules.
inline constexpr uint64_t kLStringMinimumGrowth = 260;

template <typename T>
class LStringLongTemplate {
public:
  LStringLongTemplate() = default;
  LStringLongTemplate(const T* text) { Assign(text); }  // NOLINT: implicit on purpose
  LStringLongTemplate(const LStringLongTemplate& other) { Assign(other); }
  LStringLongTemplate(LStringLongTemplate&& other) noexcept
      : pBuffer(other.pBuffer), nLength(other.nLength), nCapacity(other.nCapacity) {
    other.pBuffer = nullptr;
    other.nLength = other.nCapacity = 0;
  }
  LStringLongTemplate& operator=(const LStringLongTemplate& other) {
    if (this != &other) Assign(other);
    return *this;
  }
  LStringLongTemplate& operator=(LStringLongTemplate&& other) noexcept {
    if (this != &other) {
      delete[] pBuffer;
      pBuffer = std::exchange(other.pBuffer, nullptr);
      nLength = std::exchange(other.nLength, 0);
      nCapacity = std::exchange(other.nCapacity, 0);
    }
    return *this;
  }
  LStringLongTemplate& operator=(const T* text) {
    Assign(text);
    return *this;
  }
  ~LStringLongTemplate() { delete[] pBuffer; }

  // The characters, or a static empty string when there is no buffer.
  const T* GetString() const {
    static const T empty[1] = {T(0)};
    return pBuffer != nullptr ? pBuffer : empty;
  }
  // The raw buffer: null for a string that never allocated.
  T* GetBuffer() { return pBuffer; }
  const T* GetBuffer() const { return pBuffer; }
  uint64_t GetLength() const { return nLength; }
  uint64_t GetCapacity() const { return nCapacity; }
  bool IsEmpty() const { return nLength == 0; }

  // Grows to exactly n characters (terminator included) when smaller; never shrinks.
  bool Reserve(uint64_t n) {
    if (nCapacity >= n) return true;
    T* fresh = new T[n];
    if (pBuffer != nullptr) std::memcpy(fresh, pBuffer, nLength * sizeof(T));
    fresh[nLength] = T(0);
    delete[] pBuffer;
    pBuffer = fresh;
    nCapacity = n;
    return true;
  }

  // Sets the length after the buffer was filled directly (for example by a converter) and
  // terminates there. The length is clamped to what the buffer can hold.
  void SetLength(uint64_t n) {
    if (pBuffer == nullptr) return;
    if (n >= nCapacity) n = nCapacity - 1;
    nLength = n;
    pBuffer[n] = T(0);
  }
  // Empties the text but keeps the buffer.
  void Empty() { SetLength(0); }

  // Copies with capacity exactly length + 1; a null source (or an empty string that never
  // allocated) leaves no buffer.
  void Assign(const T* text) { Assign(text, LStringLength(text)); }
  void Assign(const T* text, size_t n) {
    if (text == nullptr) {
      delete[] pBuffer;
      pBuffer = nullptr;
      nLength = nCapacity = 0;
      return;
    }
    T* fresh = new T[n + 1];
    std::memcpy(fresh, text, n * sizeof(T));
    fresh[n] = T(0);
    delete[] pBuffer;
    pBuffer = fresh;
    nLength = n;
    nCapacity = n + 1;
  }
  void Assign(const LStringLongTemplate& other) { Assign(other.pBuffer, other.nLength); }

  // The parsers' push: room for the character and the terminator, growing generously.
  void PushChar(T c) {
    if (nLength + 2 > nCapacity) {
      uint64_t grown = nLength + 2 + nCapacity;
      Reserve(grown > kLStringMinimumGrowth ? grown : kLStringMinimumGrowth);
    }
    pBuffer[nLength++] = c;
    pBuffer[nLength] = T(0);
  }

  // The formatting engine's push. It does not terminate: the producer terminates once at the
  // end (Terminate). Between calls length < capacity always holds, so the store is in bounds.
  void PushCharQuadrupling(T c) {
    if (nLength + 1 > nCapacity) Reserve(nLength + kLStringMinimumGrowth);
    pBuffer[nLength++] = c;
    if (nLength == nCapacity) {
      if (nCapacity > kLStringQuadruplingCeiling) {
        --nLength;
      } else {
        Reserve(nCapacity * 4);
      }
    }
  }
  void Terminate() {
    if (pBuffer != nullptr) pBuffer[nLength] = T(0);
  }

  // Appends n characters (the XML writer's and formatting helpers' rule).
  void Append(const T* text, size_t n) {
    if (text == nullptr || n == 0) return;
    if (nCapacity < nLength + n + 1) {
      // The text may be a part of this string; keep reading it from the new buffer.
      bool inside = pBuffer != nullptr && text >= pBuffer && text < pBuffer + nCapacity;
      size_t offset = inside ? size_t(text - pBuffer) : 0;
      uint64_t grown = nCapacity + nLength + n + 1;
      Reserve(grown > kLStringMinimumGrowth ? grown : kLStringMinimumGrowth);
      if (inside) text = pBuffer + offset;
    }
    std::memmove(pBuffer + nLength, text, n * sizeof(T));
    nLength += n;
    pBuffer[nLength] = T(0);
  }
  void Append(const T* text) { Append(text, LStringLength(text)); }
  void Append(const LStringLongTemplate& other) { Append(other.pBuffer, other.nLength); }

  bool operator==(const LStringLongTemplate& other) const {
    return nLength == other.nLength && std::memcmp(GetString(), other.GetString(), nLength * sizeof(T)) == 0;
  }

private:
  T* pBuffer = nullptr;
  uint64_t nLength = 0;
  uint64_t nCapacity = 0;
};

// A non-owning view of a UTF-8 string's text; valid while the source is unchanged.
class LUTF8StringLongRef {
public:
  explicit LUTF8StringLongRef(const LStringLongTemplate<char>& source) : pText(source.GetString()) {}
  const char* GetString() const { return pText; }
  operator const char*() const { return pText; }

private:
  const char* pText;
};

// Appends into a caller-owned buffer of capacity + 1 characters and drops what does not fit.
// It does not terminate after each append: whoever owns the writer calls Terminate() when done,
// on every exit path.
template <typename T>
class LFixedLengthStringWriterTemplate {
public:
  // capacity is the most characters the buffer may hold, i.e. its size minus one.
  LFixedLengthStringWriterTemplate(T* buffer, uint64_t capacity, uint64_t length = 0)
      : pBuffer(buffer), nLength(length), nCapacity(capacity) {}

  void PushChar(T c) {
    if (nLength < nCapacity) pBuffer[nLength++] = c;
  }
  void Append(const T* text, size_t n) {
    for (size_t i = 0; i < n && nLength < nCapacity; ++i) pBuffer[nLength++] = text[i];
  }
  void Append(const T* text) { Append(text, LStringLength(text)); }
  void Terminate() { pBuffer[nLength] = T(0); }

  T* GetBuffer() const { return pBuffer; }
  uint64_t GetLength() const { return nLength; }
  uint64_t GetCapacity() const { return nCapacity; }

private:
  T* pBuffer;
  uint64_t nLength;
  uint64_t nCapacity;
};
