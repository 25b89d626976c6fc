// A memory stream that counts what is asked of it, can shrink under a reader and can fail
// writes after a number of bytes: the underlying stream of the buffered-stream tests.
#pragma once
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/stream.h"

namespace quarvel::test {

class ProbeStream : public TQVStream {
 public:
  explicit ProbeStream(std::vector<uint8_t> data = {}) : fData(std::move(data)) {}

  int64_t Read(void* buffer, int64_t count) override {
    ++reads;
    if (count <= 0 || fPos >= static_cast<int64_t>(fData.size())) return 0;
    const int64_t n = std::min<int64_t>(count, static_cast<int64_t>(fData.size()) - fPos);
    std::memcpy(buffer, fData.data() + fPos, static_cast<size_t>(n));
    fPos += n;
    bytesRead += n;
    return n;
  }
  int64_t Write(const void* buffer, int64_t count) override {
    ++writes;
    if (count <= 0) return 0;
    int64_t n = count;
    if (failAfter >= 0) n = std::clamp<int64_t>(failAfter - bytesWritten, 0, count);
    if (fPos + n > static_cast<int64_t>(fData.size())) fData.resize(static_cast<size_t>(fPos + n));
    if (n > 0) std::memcpy(fData.data() + fPos, buffer, static_cast<size_t>(n));
    fPos += n;
    bytesWritten += n;
    writeSizes.push_back(n);
    return n;
  }
  int64_t Seek(int64_t offset, int32_t origin) override {
    ++seeks;
    switch (origin) {
      case soBeginning: fPos = offset; break;
      case soCurrent: fPos += offset; break;
      case soEnd: fPos = static_cast<int64_t>(fData.size()) + offset; break;
      default: break;
    }
    return fPos;
  }
  int64_t Position() override { return fPos; }
  int64_t Size() override { return static_cast<int64_t>(fData.size()); }

  void Shrink(size_t newSize) { fData.resize(std::min(newSize, fData.size())); }
  const std::vector<uint8_t>& Data() const { return fData; }

  int32_t reads = 0, seeks = 0, writes = 0;
  int64_t bytesRead = 0, bytesWritten = 0;
  int64_t failAfter = -1;  // >= 0: writes stop after this many bytes in all
  std::vector<int64_t> writeSizes;

 private:
  std::vector<uint8_t> fData;
  int64_t fPos = 0;
};

}  // namespace quarvel::test
