// Pixel-format conversions on hostile pixels: the leading bytes choose the source format,
// the size (at most 64 x 64), the palette count the quantizer is asked for, the reduction
// settings, the dither method and the display range; the rest are the pixels (so qv32f
// samples can be NaN, infinities or huge). The source is converted to every other format.
#include <cstdint>
#include <cstring>
#include <limits>

#include "image/bitmap.h"
#include "image/conversions.h"
#include "platform/settings.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  auto& settings = QVGlobalSettings();
  settings.DefMinFileSize = -1;
  const auto format = static_cast<TQVPixelFormat>(1 + data[0] % 10);
  const int32_t width = 1 + data[1] % 64, height = 1 + data[2] % 64;
  const int32_t nCol = static_cast<int8_t>(data[3]) * 3;  // -384 .. 381
  settings.ColorReductionAlgorithm = data[4] % 4 - 1;
  settings.ColorReductionQuality = data[5] % 104 - 2;
  settings.UseCMYKProfile = (data[6] & 1) != 0;
  const TQVDitherMethod dither = (data[6] & 2) ? qvOrdered : qvThreshold;
  const double ranges[] = {0, 100, 200, -1e300, std::numeric_limits<double>::quiet_NaN(), 255.9};
  const double black = ranges[data[7] % 6], white = ranges[(data[7] / 6) % 6];
  data += 8;
  size -= 8;

  TQVBitmap source(width, height, format);
  if (source.IsEmpty()) return 0;
  size_t at = 0;
  const int64_t rowBytes = QVBitmapRowLen(width, source.BitCount(), 8);
  for (int32_t y = 0; y < height; ++y) {
    uint8_t* row = source.ScanLine(y);
    for (int64_t i = 0; i < rowBytes; ++i) row[i] = size ? data[at++ % size] : 0;
  }
  if (format == qv8p)
    for (int32_t i = 0; i < source.GetPaletteLen(); ++i)
      source.SetPalette(i, TRGB{size ? data[(3 * i) % size] : uint8_t(0), size ? data[(3 * i + 1) % size] : uint8_t(0),
                               size ? data[(3 * i + 2) % size] : uint8_t(0)});
  for (int f = qv1g; f <= qv32RGB; ++f) {
    if (f == format) continue;
    TQVBitmap work(source);  // conversions without a direct rule change the source
    TQVBitmap dest(width, height, static_cast<TQVPixelFormat>(f));
    dest.SetPaletteUsed(nCol);
    dest.SetDefaultDitherMethod(dither);
    dest.SetBlackValue(black);
    dest.SetWhiteValue(white);
    dest.CopyAndConvertFormat(work);
    (void)dest.Pixels(width - 1, height - 1);
  }
  return 0;
}
