#include "tools/qvtool/pam_writer.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "image/bitmap.h"

namespace quarvel {

namespace {

struct TFileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool QVWritePAM(TQVBitmap& bitmap, const std::string& fileName) {
  if (bitmap.IsEmpty()) return false;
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
  if (alpha && (alpha->Width() != width || alpha->Height() != height || alpha->PixelFormat() != qv8g)) alpha = nullptr;
  const int32_t depth = alpha ? 4 : 3;

  std::unique_ptr<std::FILE, TFileCloser> file(std::fopen(fileName.c_str(), "wb"));
  if (!file) return false;
  if (std::fprintf(file.get(), "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n", width, height,
                   depth, alpha ? "RGB_ALPHA" : "RGB") < 0)
    return false;
  std::vector<uint8_t> row(static_cast<size_t>(width) * depth);
  for (int32_t y = 0; y < height; ++y) {
    // On file storage a row address holds only until the next ScanLine call.
    const uint8_t* src = rgb->ScanLine(y);
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* d = &row[static_cast<size_t>(x) * depth];
      d[0] = src[3 * x + 2];
      d[1] = src[3 * x + 1];
      d[2] = src[3 * x];
    }
    if (alpha) {
      const uint8_t* a = alpha->ScanLine(y);
      for (int32_t x = 0; x < width; ++x) row[static_cast<size_t>(x) * 4 + 3] = a[x];
    }
    if (std::fwrite(row.data(), 1, row.size(), file.get()) != row.size()) return false;
  }
  return std::fclose(file.release()) == 0;
}

}  // namespace quarvel
