// Small helpers for tests that work on whole files: read and write bytes, and lower the
// engine-wide pixel limit for one scope.
#pragma once
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/settings.h"

namespace quarvel::test {

inline std::vector<uint8_t> ReadFileBytes(const std::string& name) {
  std::ifstream f(name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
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
