// Helpers of the bitmap codec's tests: encode and decode through memory streams, pixels as
// RGB bytes, and files for the outside tools.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "formats/bmp/bmpfilt.h"
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "platform/stream.h"

namespace quarvel::test {

using Bytes = std::vector<uint8_t>;

// The outcome of one read.
struct TReadResult {
  // Copied from the atomic flag handed to the progress record once the codec returns; true means
  // the read gave up, and Reason then says why.
  bool Aborted = false;
  // The failure record's reason text; the broken-file tests match substrings of it.
  std::string Reason;
  // Filled only by ReadBMP; ReadIcon leaves it empty.
  std::vector<std::string> Warnings;
  // Out-parameter of the codec: it stays null when the file carries no alpha, as with 32-bit
  // pixels whose fourth bytes are all zero.
  std::unique_ptr<TQVMask> Alpha;
};

// Runs QVInitEngine once per process through a function-local static, whose initialisation C++
// performs only once even across threads; every helper below calls this before touching the codec.
inline void InitOnce() {
  static bool done = [] {
    QVInitEngine();
    return true;
  }();
  (void)done;
}

// RGB bytes (r, g, b) of every pixel, top row first.
inline Bytes RGBOf(TQVBitmap& b) {
  // TRGB is initialised blue first (see FillPicture), but the bytes come out red first, in the
  // same order as the tools' rgb:- output; a 23 x 13 picture gives 897 bytes.
  Bytes out;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const TRGB c = b.Pixels(x, y);
      out.insert(out.end(), {c.r, c.g, c.b});
    }
  return out;
}

// Decodes from memory with a fresh abort flag and failure record on each call, so one read's
// outcome never carries into the next; preview, missingFileHead and ignoreAlpha go straight to
// BMPReadStream.
inline TReadResult ReadBMP(const Bytes& data, TQVBitmap& bitmap, TIOParams& params, bool preview = false,
                           bool missingFileHead = false, bool ignoreAlpha = false) {
  InitOnce();
  TQVMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  TReadResult r;
  // Any mask is created straight into r.Alpha; the flag and failure record are read only after the
  // call.
  BMPReadStream(stream, &bitmap, 0, params, progress, preview, missingFileHead, r.Alpha, ignoreAlpha);
  r.Aborted = aborting;
  r.Reason = failure.Reason();
  r.Warnings = failure.Warnings();
  return r;
}

// cursor picks the CUR reader over the ICO reader; both get the same stream and progress record.
inline TReadResult ReadIcon(const Bytes& data, TQVBitmap& bitmap, TIOParams& params, bool cursor = false,
                            bool preview = false) {
  InitOnce();
  TQVMemStream stream(data.data(), static_cast<int64_t>(data.size()));
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  TReadResult r;
  if (cursor) CURReadStream(stream, &bitmap, params, preview, progress, r.Alpha, false);
  else ICOReadStream(stream, &bitmap, params, preview, progress, r.Alpha, false, false);
  r.Aborted = aborting;
  r.Reason = failure.Reason();
  return r;
}

// Returns the whole stream as written; with no failure record, only the abort flag reports
// trouble, and the tests expect no bytes when it is set. save32BitAsAlpha true keeps alpha in
// 32-bit pixels, false merges it away.
inline Bytes WriteBMP(TQVBitmap& bitmap, TIOParams& params, bool save32BitAsAlpha = false, bool* aborted = nullptr) {
  InitOnce();
  TQVMemoryStream stream;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  BMPWriteStream(stream, bitmap, params, progress, save32BitAsAlpha);
  if (aborted) *aborted = aborting;
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// sizes and bitCounts run in parallel, one element per icon image, such as three sizes with {32,
// 32, 32}.
inline Bytes WriteICO(TQVBitmap& bitmap, TIOParams& params, const std::vector<TQVIconSize>& sizes,
                      const std::vector<int32_t>& bitCounts, bool* aborted = nullptr, std::string* reason = nullptr) {
  InitOnce();
  TQVMemoryStream stream;
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  ICOWriteStream(stream, bitmap, params, progress, sizes, bitCounts);
  if (aborted) *aborted = aborting;
  if (reason) *reason = failure.Reason();
  return Bytes(stream.Memory(), stream.Memory() + stream.Size());
}

// A picture with many colours: gradients and a few flat areas.
inline void FillPicture(TQVBitmap& b) {
  // Red rises left to right and green top to bottom; at 23 wide, x = 11 gives 11 * 255 / 22 = 127.
  // std::max(1, ...) keeps a one-pixel dimension from dividing by zero.
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const uint8_t r = static_cast<uint8_t>(x * 255 / std::max(1, b.Width() - 1));
      const uint8_t g = static_cast<uint8_t>(y * 255 / std::max(1, b.Height() - 1));
      // Blue alternates 200 and 30 in 4 x 4 blocks, so flat areas sit beside the gradients.
      const uint8_t bl = static_cast<uint8_t>((x / 4 + y / 4) % 2 ? 200 : 30);
      b.SetPixels(x, y, TRGB{bl, g, r});
    }
}

// Little-endian field writers for handmade files.
inline void Put16(Bytes& b, size_t at, uint32_t v) {
  // Low byte first; bits above 16 are dropped, and at + 1 must lie inside b.
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
// For example -2, cast to 0xFFFFFFFE, is stored FE FF FF FF, which is how the tests write negative
// heights.
inline void Put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// A BMP with a 40-byte header, `bits` per pixel, a palette of `palette` entries and the
// pixel data given (stored rows, padded by the caller).
inline Bytes HandBMP(int32_t width, int32_t height, int32_t bits, uint32_t compression,
                     const std::vector<TRGB>& palette, const Bytes& pixels, uint32_t clrUsed = 0) {
  // The 14-byte file header plus the 40-byte info header make 54, then four bytes follow per
  // palette entry.
  Bytes b(54 + palette.size() * 4, 0);
  b[0] = 'B', b[1] = 'M';
  // The pixel offset is the size before the pixels are appended: headers plus palette.
  Put32(b, 10, static_cast<uint32_t>(b.size()));
  Put32(b, 14, 40);
  Put32(b, 18, static_cast<uint32_t>(width));
  Put32(b, 22, static_cast<uint32_t>(height));
  Put16(b, 26, 1);
  Put16(b, 28, static_cast<uint32_t>(bits));
  Put32(b, 30, compression);
  Put32(b, 34, static_cast<uint32_t>(pixels.size()));
  // A nonzero clrUsed overrides the entry count, so a file can claim more palette entries than it
  // stores.
  Put32(b, 46, clrUsed ? clrUsed : static_cast<uint32_t>(palette.size()));
  for (size_t i = 0; i < palette.size(); ++i) {
    // Entries are stored blue, green, red, with the fourth byte left zero.
    b[54 + 4 * i] = palette[i].b;
    b[55 + 4 * i] = palette[i].g;
    b[56 + 4 * i] = palette[i].r;
  }
  b.insert(b.end(), pixels.begin(), pixels.end());
  // The file size is written last, once the appended pixels make the length final.
  Put32(b, 2, static_cast<uint32_t>(b.size()));
  return b;
}

}  // namespace quarvel::test
