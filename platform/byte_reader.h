// Bounds-safe reading for decoders of outside data. Past the end of the stream (or after a
// failed seek) reads give zeros and set a sticky flag, so the per-byte code of a decoder needs
// no checks of its own: it tests Overrun() at its block boundaries and gives up there.
#pragma once
#include <cstdint>

namespace quarvel {

class TQVStream;

// Reads `count` bytes at `position` into `buffer`; what the stream does not deliver (past the
// end, a negative position, a failed seek) reads as zeros. Returns the bytes delivered. A
// stream that raises on an error still raises.
int64_t QVReadAt(TQVStream& stream, int64_t position, void* buffer, int64_t count);

// A cursor over a stream with a small read-ahead buffer of its own; it never moves the
// stream's position except while reading.
class TQVByteReader {
 public:
  TQVByteReader(TQVStream& stream, int64_t position);
  TQVByteReader(const TQVByteReader&) = delete;
  TQVByteReader& operator=(const TQVByteReader&) = delete;

  uint8_t U8();
  uint16_t U16(bool littleEndian);
  uint32_t U32(bool littleEndian);
  uint16_t LE16() { return U16(true); }
  uint32_t LE32() { return U32(true); }
  uint16_t BE16() { return U16(false); }
  uint32_t BE32() { return U32(false); }
  // `count` bytes; what lies past the end reads as zeros and sets the flag.
  void Read(void* buffer, int64_t count);
  // A skip or seek that ends past the end sets the flag only when something is read there.
  void Skip(int64_t count);
  void Seek(int64_t position);

  int64_t Position() const { return fPosition; }
  // Sticky: set by the first read that was not fully delivered.
  bool Overrun() const { return fOverrun; }

 private:
  static constexpr int64_t kBufferSize = 4096;
  bool Fill();
  // Whether the position lies in the buffer, and where.
  bool Buffered(int64_t& offset) const;

  TQVStream& fStream;
  int64_t fPosition;
  int64_t fBufferStart = 0;
  int64_t fBufferLength = 0;
  bool fOverrun = false;
  uint8_t fBuffer[kBufferSize];
};

}  // namespace quarvel
