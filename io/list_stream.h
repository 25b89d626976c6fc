// Little-endian fields of the serialised marker and IPTC lists, read with every count and
// length checked against the bytes the stream has left before anything is allocated.
#pragma once
#include <cstdint>
#include <string>

#include "io/shared_bytes.h"
#include "platform/errors.h"
#include "platform/stream.h"

namespace quarvel::list_stream {

inline void WriteLE32(TQVStream& s, uint32_t v) {
  const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                        static_cast<uint8_t>(v >> 24)};
  s.WriteBuffer(b, 4);
}

inline uint32_t ReadLE32(TQVStream& s) {
  uint8_t b[4];
  s.ReadBuffer(b, 4);
  return b[0] | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}

inline int64_t BytesLeft(TQVStream& s) {
  const int64_t left = s.Size() - s.Position();
  return left > 0 ? left : 0;
}

// `count` items of at least `minItem` bytes each must fit in what is left.
inline void CheckCount(TQVStream& s, uint32_t count, int64_t minItem, const char* what) {
  if (static_cast<int64_t>(count) * minItem > BytesLeft(s))
    throw EQVException(std::string(what) + ": " + std::to_string(count) + " items of at least " +
                       std::to_string(minItem) + " bytes claimed with " + std::to_string(BytesLeft(s)) +
                       " bytes left");
}

inline TQVBytes ReadBlock(TQVStream& s, uint32_t length, const char* what) {
  if (static_cast<int64_t>(length) > BytesLeft(s))
    throw EQVException(std::string(what) + ": a block of " + std::to_string(length) + " bytes claimed with " +
                       std::to_string(BytesLeft(s)) + " bytes left");
  TQVBytes data(length);
  if (length > 0) s.ReadBuffer(data.data(), length);
  return data;
}

}  // namespace quarvel::list_stream
