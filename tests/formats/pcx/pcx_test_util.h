// Helpers of the PCX codec's tests: read and write through memory streams, handmade headers.
#pragma once
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/pcx/pcxfilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/stream.h"

namespace quarvel::test {

using Bytes = std::vector<uint8_t>;

// Aborted takes the abort flag's value after the codec returns and Reason the failure's text;
// Pages is filled only by InsertDCX, while the read and write helpers leave it 0.
struct TOutcome {
  bool Aborted = false;
  std::string Reason;
  int32_t Pages = 0;
};

// The static local runs QVInitEngine on the first call of any helper and never again; C++
// initialises the static once, even across threads.
inline void InitOnce() {
  static bool done = [] {
    QVInitEngine();
    return true;
  }();
  (void)done;
}

// Walks rows top to bottom and emits r, g, b for each pixel, so whole images can be compared as
// one byte vector with a single EXPECT_EQ.
inline Bytes RGBOf(TQVBitmap& b) {
  Bytes out;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const TRGB c = b.Pixels(x, y);
      out.insert(out.end(), {c.r, c.g, c.b});
    }
  return out;
}

inline void FillPicture(TQVBitmap& b) {
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      // Red ramps from 0 at the left edge to 255 at the right; the max(1, ...) keeps a width of 1
      // from dividing by zero. Example: width 13, x 6 gives 6 * 255 / 12 = 127.
      const uint8_t r = static_cast<uint8_t>(x * 255 / std::max(1, b.Width() - 1));
      const uint8_t g = static_cast<uint8_t>(y * 255 / std::max(1, b.Height() - 1));
      // Blue alternates 200 and 30 in 4 x 4 squares, so the picture has edges as well as smooth
      // ramps.
      const uint8_t bl = static_cast<uint8_t>((x / 4 + y / 4) % 2 ? 200 : 30);
      // TRGB's brace order is blue, green, red, the same as the colour constants in the tests.
      b.SetPixels(x, y, TRGB{bl, g, r});
    }
}

inline void Paint(TQVBitmap& b, TRGB colour) {
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) b.SetPixels(x, y, colour);
}

// Reads `data` as a PCX (fsDim: its size) or, with dcx, as a DCX.
inline TOutcome ReadPCX(const Bytes& data, TQVBitmap& bitmap, TIOParams& params, bool dcx = false,
                        bool preview = false) {
  InitOnce();
  TQVMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  // The abort flag and failure record are local. The codec reports trouble through them, and their
  // values are copied into the returned TOutcome.
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  if (dcx) QVDCXReadStream(stream, &bitmap, params, progress, preview);
  else ReadPcxStream(stream, &bitmap, params, static_cast<int64_t>(data.size()), progress, preview);
  return TOutcome{aborting, failure.Reason(), 0};
}

inline Bytes WritePCX(TQVBitmap& bitmap, TIOParams& params, TOutcome* outcome = nullptr) {
  InitOnce();
  TQVMemoryStream stream;
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  WritePcxStream(stream, bitmap, params, progress);
  if (outcome) *outcome = TOutcome{aborting, failure.Reason(), 0};
  // Copies the first Size bytes of the stream's memory, which is the whole written file.
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// Inserts into `file` (the DCX from byte `start`) at page `index`.
inline TOutcome InsertDCX(Bytes& file, TQVBitmap& bitmap, int32_t index, int64_t start = 0) {
  InitOnce();
  TQVMemoryStream stream;
  // Loads the existing file into a fresh memory stream and then seeks to `start`. The insert
  // therefore reads the DCX table from there and leaves the earlier bytes where they are.
  stream.WriteBuffer(file.data(), static_cast<int64_t>(file.size()));
  stream.SetPosition(start);
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  TIOParams params;
  params.SetDCX_ImageIndex(index);
  const int32_t pages = QVDCXInsertStream(stream, bitmap, params, progress);
  // `file` is replaced by the stream's contents whether or not the insert aborted. The tests check
  // that a refused insert leaves those bytes equal to the input.
  file.assign(stream.Memory(), stream.Memory() + stream.Size());
  return TOutcome{aborting, failure.Reason(), pages};
}

// Little-endian, keeping only the low 16 bits of v. Example: 0x1234 becomes 0x34, 0x12.
inline void Put16(Bytes& b, size_t at, uint32_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each byte is promoted to int before the shift, so LE32 combines two 16-bit halves without losing
// bits.
inline uint32_t LE16(const Bytes& b, size_t at) { return b[at] | (b[at + 1] << 8u); }
inline uint32_t LE32(const Bytes& b, size_t at) { return LE16(b, at) | (LE16(b, at + 2) << 16u); }

// A 128-byte header; the data follows.
inline Bytes HandPCX(int32_t width, int32_t height, int32_t bits, int32_t planes, int32_t bytesPerLine,
                     int32_t encoding, const Bytes& data) {
  // The header is zero-filled, so Xmin and Ymin (offsets 4 and 6) are 0 and the bytes 16 to 63
  // that hold the header palette stay zero.
  Bytes h(128, 0);
  // The reader checks byte 0 against 10. Byte 1 is the version, the same byte the writer test
  // expects to be 5 for deep images.
  h[0] = 10;
  h[1] = 5;
  // The encoding byte is 0 for raw and 1 for RLE in these tests; the reader refuses other values.
  h[2] = static_cast<uint8_t>(encoding);
  h[3] = static_cast<uint8_t>(bits);
  // These are stored as maxima, so a width of 3 gives an Xmax of 2.
  Put16(h, 8, static_cast<uint32_t>(width - 1));
  Put16(h, 10, static_cast<uint32_t>(height - 1));
  // A resolution of 72 is written for both axes, at offsets 12 and 14.
  Put16(h, 12, 72);
  Put16(h, 14, 72);
  // Byte 65 is the plane count and offsets 66 and 67 the bytes per plane line. Both must agree
  // with `data`, because HandPCX does not check them.
  h[65] = static_cast<uint8_t>(planes);
  Put16(h, 66, static_cast<uint32_t>(bytesPerLine));
  h.insert(h.end(), data.begin(), data.end());
  return h;
}

// A DCX of the given pages, table ended by 0.
inline Bytes HandDCX(const std::vector<Bytes>& pages) {
  // Four magic bytes come first, then one offset slot per page plus one more. That last slot stays
  // 0 and ends the table.
  Bytes f(4 + 4 * (pages.size() + 1), 0);
  Put32(f, 0, 0x3ADE68B1u);
  for (size_t i = 0; i < pages.size(); ++i) {
    // Before the insert, f.size() is where this page will begin. Example: with two pages the table
    // takes 12 bytes, so page 0 starts at 12 and page 1 at 12 plus page 0's size.
    Put32(f, 4 + 4 * i, static_cast<uint32_t>(f.size()));
    f.insert(f.end(), pages[i].begin(), pages[i].end());
  }
  return f;
}

}  // namespace quarvel::test
