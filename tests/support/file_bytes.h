// Small helpers for tests that work on whole files: read and write bytes, and lower the
// engine-wide pixel limit for one scope.
#pragma once
#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/settings.h"

namespace quarvel::test {

// One read of the whole file: tests read documents of tens of megabytes, and a byte-wise
// copy is slow in the unoptimised sanitizer build.
inline std::vector<uint8_t> ReadFileBytes(const std::string& name) {
  std::ifstream f(name, std::ios::binary | std::ios::ate);
  if (!f) return {};
  const std::streamoff size = f.tellg();
  if (size <= 0) return {};
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(bytes.data()), size);
  bytes.resize(static_cast<size_t>(std::max<std::streamsize>(f.gcount(), 0)));
  return bytes;
}

inline void WriteFileBytes(const std::string& name, const std::vector<uint8_t>& data) {
  std::ofstream f(name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

class ScopedPixelLimit {
 public:
  explicit ScopedPixelLimit(int64_t limit) : fOld(QVGlobalSettings().MaxImagePixels) {
    QVGlobalSettings().MaxImagePixels = limit;
  }
  ~ScopedPixelLimit() { QVGlobalSettings().MaxImagePixels = fOld; }
  ScopedPixelLimit(const ScopedPixelLimit&) = delete;
  ScopedPixelLimit& operator=(const ScopedPixelLimit&) = delete;

 private:
  int64_t fOld;
};

}  // namespace quarvel::test
