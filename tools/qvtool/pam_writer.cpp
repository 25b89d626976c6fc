/*
 * Writes a bitmap as a binary PAM file. Pixels in any other format are first converted to 24-bit
 * RGB, and an alpha plane of the same size in 8-bit gray is interleaved as a fourth sample. Rows
 * are turned from the engine's blue-first order into RGB and gathered into chunks, and the chunks
 * go through QVSafeWriteFile.
 */
#include "tools/qvtool/pam_writer.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "image/bitmap.h"
#include "image/conversions.h"
#include "platform/safe_replace.h"

namespace quarvel {

bool QVWritePAM(TQVBitmap& bitmap, const std::string& fileName, std::string* why) {
  if (bitmap.IsEmpty()) {
    if (why) *why = "the image is empty";
    return false;
  }
  const int32_t width = bitmap.Width(), height = bitmap.Height();
  // Every other pixel format goes through the engine's own conversion to 24-bit colour, so
  // the file shows what a save as RGB would show.
  TQVBitmap* rgb = &bitmap;
  std::unique_ptr<TQVBitmap> converted;
  if (bitmap.PixelFormat() != qv24RGB) {
    converted = std::make_unique<TQVBitmap>(width, height, qv24RGB);
    converted->CopyAndConvertFormat(bitmap);
    rgb = converted.get();
  }
  TQVBitmap* alpha = bitmap.HasAlphaChannel() ? bitmap.AlphaChannel() : nullptr;
  // An alpha plane of another size or format is dropped, so the file is plain RGB and no row of it
  // is read past its end.
  if (alpha && (alpha->Width() != width || alpha->Height() != height || alpha->PixelFormat() != qv8g)) alpha = nullptr;
  const int32_t depth = alpha ? 4 : 3;

  char header[128];
  const int headerLen = std::snprintf(header, sizeof header,
                                      "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", width,
                                      height, depth, alpha ? "RGB_ALPHA" : "RGB");
  const size_t rowBytes = static_cast<size_t>(width) * depth;
  // Rows are gathered into about a megabyte per write.
  const size_t rowsPerChunk = std::max<size_t>(1, (size_t{1} << 20) / rowBytes);
  return QVSafeWriteFile(
      fileName,
      [&](TQVStream& file) {
        file.WriteBuffer(header, headerLen);
        std::vector<uint8_t> chunk(rowBytes * rowsPerChunk);
        size_t filled = 0;
        for (int32_t y = 0; y < height; ++y) {
          uint8_t* row = chunk.data() + filled;
          // On file storage a row address holds only until the next ScanLine call.
          const uint8_t* src = rgb->ScanLine(y);
          // Without alpha, one call swaps the whole row into the chunk; with alpha, the three
          // colour bytes are spread at a stride of 4, leaving byte 3 of each pixel for the alpha
          // loop below.
          if (depth == 3) {
            QVSwapRedBlueRow(src, row, width);
          } else {
            for (int32_t x = 0; x < width; ++x) {
              uint8_t* d = &row[static_cast<size_t>(x) * depth];
              d[0] = src[3 * x + 2];
              d[1] = src[3 * x + 1];
              d[2] = src[3 * x];
            }
          }
          if (alpha) {
            const uint8_t* a = alpha->ScanLine(y);
            for (int32_t x = 0; x < width; ++x) row[static_cast<size_t>(x) * 4 + 3] = a[x];
          }
          filled += rowBytes;
          // filled grows in whole rows, so it meets chunk.size() exactly; the last-row test
          // flushes a final chunk that is only partly filled.
          if (filled == chunk.size() || y + 1 == height) {
            file.WriteBuffer(chunk.data(), static_cast<int64_t>(filled));
            filled = 0;
          }
        }
        return true;
      },
      why);
}

}  // namespace quarvel
