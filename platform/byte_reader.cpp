#include "platform/byte_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/checked.h"
#include "platform/stream.h"

namespace quarvel {

int64_t QVReadAt(TQVStream& stream, int64_t position, void* buffer, int64_t count) {
  if (count <= 0) return 0;
  std::memset(buffer, 0, static_cast<size_t>(count));
  if (position < 0 || stream.Seek(position, soBeginning) != position) return 0;
  const int64_t got = stream.Read(buffer, count);
  // A read that started past the end leaves the stream at its end, not beyond it, so no
  // caller finds a position outside the stream after a hostile offset.
  if (got <= 0) {
    const int64_t size = stream.Size();
    if (stream.Position() > size) stream.Seek(size, soBeginning);
  }
  return got < 0 ? 0 : got;
}

TQVByteReader::TQVByteReader(TQVStream& stream, int64_t position) : fStream(stream), fPosition(position) {}

bool TQVByteReader::Fill() {
  // The buffer never starts before 0, so position - start cannot overflow.
  fBufferStart = std::max<int64_t>(fPosition, 0);
  fBufferLength = fPosition < 0 ? 0 : QVReadAt(fStream, fPosition, fBuffer, kBufferSize);
  return fBufferLength > 0;
}

bool TQVByteReader::Buffered(int64_t& offset) const {
  if (fPosition < fBufferStart) return false;
  offset = fPosition - fBufferStart;
  return offset < fBufferLength;
}

void TQVByteReader::Read(void* buffer, int64_t count) {
  if (count <= 0) return;
  auto* out = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    int64_t offset = 0;
    if (Buffered(offset)) {
      const int64_t n = std::min(count, fBufferLength - offset);
      std::memcpy(out, fBuffer + offset, static_cast<size_t>(n));
      out += n;
      count -= n;
      Skip(n);
      continue;
    }
    if (count >= kBufferSize) {
      // Large blocks go straight to the caller's memory.
      if (QVReadAt(fStream, fPosition, out, count) < count) fOverrun = true;
      Skip(count);
      return;
    }
    if (!Fill()) {
      std::memset(out, 0, static_cast<size_t>(count));
      fOverrun = true;
      Skip(count);
      return;
    }
  }
}

uint8_t TQVByteReader::U8() {
  int64_t offset = 0;
  if (Buffered(offset)) {
    ++fPosition;
    return fBuffer[offset];
  }
  uint8_t b = 0;
  Read(&b, 1);
  return b;
}

uint16_t TQVByteReader::U16(bool littleEndian) {
  uint8_t b[2];
  Read(b, 2);
  return littleEndian ? static_cast<uint16_t>(b[0] | (b[1] << 8)) : static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t TQVByteReader::U32(bool littleEndian) {
  uint8_t b[4];
  Read(b, 4);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(b[littleEndian ? i : 3 - i]) << (8 * i);
  return v;
}

void TQVByteReader::Skip(int64_t count) {
  int64_t to = 0;
  // A position beyond any stream reads as zeros from then on.
  Seek(QVCheckedAdd(to, fPosition, count) ? to : std::numeric_limits<int64_t>::max());
}

void TQVByteReader::Seek(int64_t position) { fPosition = position; }

}  // namespace quarvel
