// Pieces the PCX codec's units share; not for other units.
#pragma once
#include <cstdint>

#include "platform/stream.h"

namespace quarvel::pcxfilt {

constexpr const char* kModule = "PCX";
constexpr const char* kDCXModule = "DCX";
constexpr int32_t kHeaderSize = 128;
constexpr uint32_t kDCXMagic = 0x3ADE68B1u;

inline uint16_t LE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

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
