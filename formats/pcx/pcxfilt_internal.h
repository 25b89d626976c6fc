// Pieces the PCX codec's units share; not for other units.
#pragma once
#include <cstdint>

#include "platform/byte_order.h"
#include "platform/stream.h"

namespace quarvel::pcxfilt {

constexpr const char* kModule = "PCX";
constexpr const char* kDCXModule = "DCX";
constexpr int32_t kHeaderSize = 128;
constexpr uint32_t kDCXMagic = 0x3ADE68B1u;

// Reads until `count` bytes or the end of the stream; returns the bytes read.
inline int64_t ReadUpTo(TQVStream& stream, void* buffer, int64_t count) {
  int64_t done = 0;
  auto* p = static_cast<uint8_t*>(buffer);
  while (done < count) {
    const int64_t got = stream.Read(p + done, count - done);
    if (got <= 0) break;
    done += got;
  }
  return done;
}

}  // namespace quarvel::pcxfilt
