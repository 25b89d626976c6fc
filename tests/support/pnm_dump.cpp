/*
 * Writes a bitmap as binary PNM: a text header of magic, width, height and maxval 255, then one
 * packed row after another with no padding. An 8-bit gray bitmap goes out as P5 with one byte per
 * pixel, and every other format goes through Pixels as P6 with three.
 */
#include "support/pnm_dump.h"

#include <cstdio>
#include <vector>

#include "image/bitmap.h"

namespace quarvel::test {

bool DumpPNM(TQVBitmap& bitmap, const std::string& fileName) {
  FILE* f = std::fopen(fileName.c_str(), "wb");
  if (!f) return false;
  const bool gray = bitmap.PixelFormat() == qv8g;
  std::fprintf(f, "%s\n%d %d\n255\n", gray ? "P5" : "P6", bitmap.Width(), bitmap.Height());
  std::vector<uint8_t> line(static_cast<size_t>(bitmap.Width()) * (gray ? 1 : 3));
  for (int32_t y = 0; y < bitmap.Height(); ++y) {
    for (int32_t x = 0; x < bitmap.Width(); ++x) {
      if (gray) {
        line[static_cast<size_t>(x)] = bitmap.Pixels_qv8(x, y);
      } else {
        const TRGB c = bitmap.Pixels(x, y);
        line[3 * static_cast<size_t>(x)] = c.r;
        line[3 * static_cast<size_t>(x) + 1] = c.g;
        line[3 * static_cast<size_t>(x) + 2] = c.b;
      }
    }
    std::fwrite(line.data(), 1, line.size(), f);
  }
  // The result of fclose is returned, so a failed flush of buffered rows counts as failure.
  return std::fclose(f) == 0;
}

}  // namespace quarvel::test
