// Differential check of TQVBufferedReadStream against a plain model over a vector: the
// input bytes choose the buffer size, the relative flag, the start position, the data
// length and a sequence of calls. Shared by the unit test and the fuzz target.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "io/streams.h"
#include "probe_stream.h"

namespace quarvel::test {

// pos and size are absolute, rel is the origin positions are reported from, and over mirrors
// OverPosition after each call.
struct BufferedModel {
  const std::vector<uint8_t>& d;
  int64_t pos, size, rel;
  bool over = false;

  int64_t Read(uint8_t* out, int64_t n) {
    over = false;
    // Asking for more than remains sets over and reads only the rest: size 10, pos 8, n 5 copies 2
    // bytes.
    if (n > size - pos) {
      over = true;
      n = size - pos;
    }
    if (n <= 0) return 0;
    std::memcpy(out, d.data() + pos, static_cast<size_t>(n));
    pos += n;
    return n;
  }
  int64_t Seek(int64_t off, int32_t origin) {
    over = false;
    // soEnd subtracts the offset from the size; an unknown origin keeps the position.
    int64_t t = origin == soBeginning ? rel + off : origin == soCurrent ? pos + off : origin == soEnd ? size - off : pos;
    if (t < 0) t = 0;
    // Targets below 0 clamp to 0 and targets at or past the end clamp to size with over set; the
    // result is relative to rel.
    if (t >= size) {
      t = size;
      over = true;
    }
    pos = t;
    return t - rel;
  }
  int64_t Position() { over = pos >= size; return pos - rel; }
  int64_t Size() { over = pos >= size; return size - rel; }
};

// "" when every call agreed with the model, else what differed first.
inline std::string RunBufferedDifferential(const uint8_t* in, size_t n) {
  if (n < 4) return {};
  // Buffer size is 1 to 64, data length 0 to 255 and the start 0 to length.
  const int32_t bufferSize = in[0] % 64 + 1;
  const bool relative = in[1] & 1;
  const size_t length = in[3];
  std::vector<uint8_t> data(length);
  for (size_t i = 0; i < length; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
  const int64_t start = in[2] % (length + 1);
  ProbeStream under(data);
  under.Seek(start, soBeginning);
  BufferedModel m{data, start, static_cast<int64_t>(length), relative ? start : 0};
  int64_t endPos = 0;
  {
    TQVBufferedReadStream s(under, bufferSize, relative);
    uint8_t got[96], want[96];
    for (size_t i = 4; i + 1 < n; i += 2) {
      const uint8_t op = in[i] % 8, arg = in[i + 1];
      // arg as a signed byte times 3 gives offsets from -384 to 381, reaching past both ends of
      // the data.
      const int64_t off = static_cast<int8_t>(arg) * 3;
      int64_t a = 0, b = 0;
      // Both buffers start as 0xEE so bytes neither side wrote compare equal.
      std::memset(got, 0xEE, sizeof got);
      std::memset(want, 0xEE, sizeof want);
      switch (op) {
        // arg % 90 stays within the 96-byte buffers.
        case 0: a = s.Read(got, arg % 90); b = m.Read(want, arg % 90); break;
        case 1: {
          uint8_t v = 0xEE;
          a = s.ReadByte(v);
          got[0] = v;
          b = m.Read(want, 1);
          break;
        }
        case 2: a = s.Seek(off, soBeginning); b = m.Seek(off, soBeginning); break;
        case 3: a = s.Seek(off, soCurrent); b = m.Seek(off, soCurrent); break;
        case 4: a = s.Seek(off, soEnd); b = m.Seek(off, soEnd); break;
        case 5: a = s.Position(); b = m.Position(); break;
        case 6: a = s.Size(); b = m.Size(); break;
        default: a = s.Read(got, 1); b = m.Read(want, 1); break;
      }
      // Seeks, positions and sizes compare results only; reads also compare the first b bytes.
      const bool bytes = op > 1 && op < 7 ? true : std::memcmp(got, want, static_cast<size_t>(b > 0 ? b : 0)) == 0;
      if (a != b || !bytes || s.OverPosition() != m.over)
        return "op " + std::to_string(op) + " arg " + std::to_string(arg) + " at call " + std::to_string((i - 4) / 2) +
               ": result " + std::to_string(a) + " vs " + std::to_string(b) + ", over " +
               std::to_string(s.OverPosition()) + " vs " + std::to_string(m.over) + (bytes ? "" : ", bytes differ");
    }
  }
  endPos = under.Position();
  if (endPos != m.pos) return "underlying left at " + std::to_string(endPos) + ", expected " + std::to_string(m.pos);
  return {};
}

}  // namespace quarvel::test
