// The pixel-format conversion matrix behind TQVBitmap::CopyAndConvertFormat, the reductions
// to one bit, and the palette helpers.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "image/bitmap.h"
#include "image/conversions.h"
#include "image/icc.h"
#include "image/pixel_access.h"
#include "image/quantizer.h"
#include "platform/progress.h"

namespace quarvel {

// Each value 0..63 appears exactly once. A pixel with level L (0..63) sets the bit in the cells
// whose entry is below L, so L cells out of 64 turn white. Level 0 leaves the whole 8 x 8 block
// black, and level 32 sets half of it. Both dither paths index the table as [x & 7][y & 7].
const int32_t BWORDERPATTERN[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},   {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

namespace {

using LD = long double;


// Reads pixel x of a packed one-bit row: byte x >> 3, tested with the qvbitmask1 entry for x & 7.
bool Bit(const uint8_t* row, int32_t x) { return (row[x >> 3] & qvbitmask1[x & 7]) != 0; }
TRGB Gray(uint8_t v) { return TRGB{v, v, v}; }
TRGBA WithAlpha(TRGB c) { return TRGBA{c.b, c.g, c.r, 255}; }
// Multiplying by 257 maps 0..255 onto the full 0..65535 range, with 0 -> 0, 128 -> 32896 and 255
// -> 65535. HighBytes is its exact inverse: (257 v) >> 8 = v for every byte v.
TRGB48 Wide(TRGB c) {
  return TRGB48{static_cast<uint16_t>(c.r * 257), static_cast<uint16_t>(c.g * 257), static_cast<uint16_t>(c.b * 257)};
}
TRGB HighBytes(TRGB48 c) {
  return TRGB{static_cast<uint8_t>(c.b >> 8), static_cast<uint8_t>(c.g >> 8), static_cast<uint8_t>(c.r >> 8)};
}
uint8_t SampleByte(float v) { return QVSampleToByte(v); }
// Saturated trunc(v x 65535): 1.0 gives 65535, 0.5 gives 32767, and NaN or negative samples give
// 0.
uint16_t SampleWord(float v) { return QVFloatToWord(static_cast<LD>(v) * 65535.0L); }

// The source palette as 256 entries; entries the palette does not have read as black.
struct TPalette {
  // Always 256 entries, so any index byte of a qv8p row can be looked up without a bounds check.
  TRGB e[256];
  explicit TPalette(TQVBitmap& b) {
    // Zero-filling first is what makes indices past the bitmap's palette length read as black.
    std::memset(e, 0, sizeof e);
    const int32_t n = std::min(b.GetPaletteLen(), 256);
    if (b.GetPaletteBuffer() && n > 0) std::memcpy(e, b.GetPaletteBuffer(), sizeof(TRGB) * static_cast<size_t>(n));
  }
};

// Restores a bitmap's access when the conversion ends (also by an exception).
class TAccessScope {
 public:
  // Keeps the bitmap's previous access mode so the destructor can put it back.
  TAccessScope(TQVBitmap& b, TQVDataAccess a) : fBitmap(b), fOld(b.Access()) { b.SetAccess(a); }
  ~TAccessScope() { fBitmap.SetAccess(fOld); }
  TAccessScope(const TAccessScope&) = delete;
  TAccessScope& operator=(const TAccessScope&) = delete;

 private:
  TQVBitmap& fBitmap;
  TQVDataAccess fOld;
};

// The product is taken in 64 bits so done x 100 cannot overflow on tall images. For example, row
// 50 of 200 reports 25.
void ReportRow(TProgressRec* progress, int32_t done, int32_t all) {
  if (progress && progress->fOnProgress && all > 0)
    progress->Report(static_cast<int32_t>(static_cast<int64_t>(done) * 100 / all));
}
bool Aborting(TProgressRec* progress) { return progress && progress->IsAborting(); }

// The display range of gray-to-colour conversions (the destination's BlackValue and
// WhiteValue). Limits are applied as min(max(v, lo), hi), which stays defined when lo > hi.
struct TDisplayRange {
  // False when WhiteValue equals BlackValue. The 0/0 reset done after gray-to-RGB conversions
  // produces this case, which then makes the conversion a plain copy.
  bool active;
  LD lo, hi, range;
  explicit TDisplayRange(const TQVBitmap& dest)
      : active(dest.WhiteValue() - dest.BlackValue() != 0), lo(truncl(static_cast<LD>(dest.BlackValue()))),
        hi(truncl(static_cast<LD>(dest.WhiteValue()))), range(static_cast<LD>(dest.WhiteValue()) - dest.BlackValue()) {}
  // Example with black 16 and white 235: v = 16 gives 0, v = 235 gives 255, and v = 100 gives 84 /
  // 219 x 255 = 97.8, truncated to 97. Values outside the range are clamped to its ends first.
  uint8_t Map(LD v) const { return QVFloatToByte((std::min(std::max(v, lo), hi) - lo) / range * 255.0L); }
};

// Which pairs have a rule of their own; the rest go through qv24RGB.
bool HasDirectRule(TQVPixelFormat s, TQVPixelFormat d) {
  switch (s) {
    case qv1g:
    case qv8p:
    case qv8g:
    case qv16g:
    case qv32f: return d != qvCMYK && d != qvCIELab;
    case qv24RGB: return true;
    case qvCMYK:
    case qvCIELab: return d == qv24RGB || d == qv32RGB;
    case qv48RGB: return d != qv8p && d != qvCMYK && d != qvCIELab;
    case qv32RGB: return d == qv24RGB;
    default: return false;
  }
}

// ---------------------------------------------------------------------------------------
// Rows for every direct pair except those into qv1g and qv8p.

void ConvertRow(TQVPixelFormat sf, TQVPixelFormat df, const uint8_t* s, uint8_t* d, int32_t w, const TPalette& pal,
                const TDisplayRange& range, std::vector<TRGB>& scratch) {
  // Reads the gray coefficients once for the whole row instead of once per pixel.
  const TQVGray8 gray8;
  switch (sf) {
    // A set bit stands for white, so it becomes the destination's full value: 255, 65535 or 1.0.
    case qv1g:
      for (int32_t x = 0; x < w; ++x) {
        const bool on = Bit(s, x);
        switch (df) {
          case qv8g: d[x] = on ? 255 : 0; break;
          case qv16g: QVStorePixel<uint16_t>(d, x, on ? 65535 : 0); break;
          case qv24RGB: QVStorePixel(d, x, Gray(on ? 255 : 0)); break;
          case qv32f: QVStorePixel<float>(d, x, on ? 1.0f : 0.0f); break;
          case qv48RGB: {
            const uint16_t v = on ? 65535 : 0;
            QVStorePixel(d, x, TRGB48{v, v, v});
            break;
          }
          case qv32RGB: QVStorePixel(d, x, WithAlpha(Gray(on ? 255 : 0))); break;
          // A destination with no rule here leaves the row unwritten.
          default: return;
        }
      }
      return;
    case qv8p:
      for (int32_t x = 0; x < w; ++x) {
        const TRGB e = pal.e[s[x]];
        switch (df) {
          case qv8g: d[x] = static_cast<uint8_t>(gray8(e)); break;
          case qv16g: QVStorePixel(d, x, QVGray16(e)); break;
          case qv24RGB: QVStorePixel(d, x, e); break;
          case qv32f: QVStorePixel(d, x, QVGrayF(e)); break;
          case qv48RGB: QVStorePixel(d, x, Wide(e)); break;
          case qv32RGB: QVStorePixel(d, x, WithAlpha(e)); break;
          default: return;
        }
      }
      return;
    case qv8g:
      switch (df) {
        case qv16g:
          // s x 257 spreads 0..255 over 0..65535, keeping black and white exact.
          for (int32_t x = 0; x < w; ++x) QVStorePixel<uint16_t>(d, x, static_cast<uint16_t>(s[x] * 257));
          return;
        case qv24RGB: {
          uint8_t map[256];
          // The 256-entry map is built once per row instead of mapping each pixel. Without an
          // active display range it is the identity.
          for (int v = 0; v < 256; ++v) map[v] = range.active ? range.Map(v) : static_cast<uint8_t>(v);
          for (int32_t x = 0; x < w; ++x) QVStorePixel(d, x, Gray(map[s[x]]));
          return;
        }
        case qv32f:
          // The division runs in long double and is rounded to float only once, so 255 gives
          // exactly 1.0.
          for (int32_t x = 0; x < w; ++x) QVStorePixel(d, x, static_cast<float>(s[x] / 255.0L));
          return;
        case qv48RGB:
          for (int32_t x = 0; x < w; ++x) QVStorePixel(d, x, Wide(Gray(s[x])));
          return;
        case qv32RGB:
          for (int32_t x = 0; x < w; ++x) QVStorePixel(d, x, WithAlpha(Gray(s[x])));
          return;
        default: return;
      }
    case qv16g:
      for (int32_t x = 0; x < w; ++x) {
        const uint16_t v = QVLoadPixel<uint16_t>(s, x);
        switch (df) {
          case qv8g: d[x] = static_cast<uint8_t>(v >> 8); break;
          // The display range is applied to the full 16-bit value here, so BlackValue and
          // WhiteValue are in 16-bit units for this source. Without a range, the high byte is
          // used.
          case qv24RGB: QVStorePixel(d, x, Gray(range.active ? range.Map(v) : static_cast<uint8_t>(v >> 8))); break;
          case qv32f: QVStorePixel(d, x, static_cast<float>(v / 65535.0L)); break;
          case qv48RGB: QVStorePixel(d, x, TRGB48{v, v, v}); break;
          case qv32RGB: QVStorePixel(d, x, WithAlpha(Gray(static_cast<uint8_t>(v >> 8)))); break;
          default: return;
        }
      }
      return;
    case qv24RGB:
      switch (df) {
        case qv8g:
          for (int32_t x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(gray8(QVLoadPixel<TRGB>(s, x)));
          return;
        case qv16g:
          for (int32_t x = 0; x < w; ++x) QVStorePixel(d, x, QVGray16(QVLoadPixel<TRGB>(s, x)));
          return;
        case qv32f:
          for (int32_t x = 0; x < w; ++x) QVStorePixel(d, x, QVGrayF(QVLoadPixel<TRGB>(s, x)));
          return;
        // Goes through the profile-based CMYK path when it applies, as QVRGB2CMYKROW does for any
        // row.
        case qvCMYK: QVRGB2CMYKROW(reinterpret_cast<const TRGB*>(s), reinterpret_cast<TCMYK*>(d), w); return;
        case qv48RGB:
          for (int32_t x = 0; x < w; ++x) QVStorePixel(d, x, Wide(QVLoadPixel<TRGB>(s, x)));
          return;
        case qvCIELab:
          QVRGB2CIELABROW(reinterpret_cast<const TRGB*>(s), reinterpret_cast<TCIELab*>(d), w);
          return;
        case qv32RGB:
          for (int32_t x = 0; x < w; ++x) QVStorePixel(d, x, WithAlpha(QVLoadPixel<TRGB>(s, x)));
          return;
        default: return;
      }
    case qv32f:
      for (int32_t x = 0; x < w; ++x) {
        const float v = QVLoadPixel<float>(s, x);
        switch (df) {
          case qv8g: d[x] = SampleByte(v); break;
          case qv16g: QVStorePixel(d, x, SampleWord(v)); break;
          case qv24RGB: QVStorePixel(d, x, Gray(SampleByte(v))); break;
          case qv48RGB: {
            const uint16_t c = SampleWord(v);
            QVStorePixel(d, x, TRGB48{c, c, c});
            break;
          }
          case qv32RGB: QVStorePixel(d, x, WithAlpha(Gray(SampleByte(v)))); break;
          default: return;
        }
      }
      return;
    case qvCMYK: {
      // A qv24RGB destination is written directly. For qv32RGB the colours go into scratch, which
      // holds w entries, and are then widened with alpha 255. HasDirectRule lets only these two
      // destinations reach this case.
      TRGB* out = df == qv24RGB ? reinterpret_cast<TRGB*>(d) : scratch.data();
      QVCMYK2RGBROW(reinterpret_cast<const TCMYK*>(s), out, w, nullptr);
      if (df == qv32RGB)
        for (int32_t x = 0; x < w; ++x) QVStorePixel(d, x, WithAlpha(out[x]));
      return;
    }
    case qv48RGB:
      for (int32_t x = 0; x < w; ++x) {
        const TRGB48 v = QVLoadPixel<TRGB48>(s, x);
        switch (df) {
          // The 8-bit gray is computed from the high bytes. The 16-bit gray below is computed from
          // the full words instead, so the two can differ in their low bits.
          case qv8g: d[x] = static_cast<uint8_t>(gray8(HighBytes(v))); break;
          case qv16g: QVStorePixel(d, x, QVGray16W(v)); break;
          case qv24RGB: QVStorePixel(d, x, HighBytes(v)); break;
          case qv32f: QVStorePixel(d, x, QVGrayF48(v)); break;
          case qv32RGB: QVStorePixel(d, x, WithAlpha(HighBytes(v))); break;
          default: return;
        }
      }
      return;
    case qvCIELab: {
      TRGB* out = df == qv24RGB ? reinterpret_cast<TRGB*>(d) : scratch.data();
      QVCIELAB2RGBROW(reinterpret_cast<const TCIELab*>(s), out, w);
      if (df == qv32RGB)
        for (int32_t x = 0; x < w; ++x) QVStorePixel(d, x, WithAlpha(out[x]));
      return;
    }
    case qv32RGB:
      for (int32_t x = 0; x < w; ++x) {
        const TRGBA c = QVLoadPixel<TRGBA>(s, x);
        // The alpha byte is dropped; only the three colour bytes are kept.
        QVStorePixel(d, x, TRGB{c.b, c.g, c.r});
      }
      return;
    default: return;
  }
}

// ---------------------------------------------------------------------------------------
// One bit.

// Ordered-dither levels (0..63).
void OrderedLevels(TQVPixelFormat sf, const uint8_t* s, int32_t w, const TPalette& pal, uint8_t* level) {
  const TQVGray8 gray8;
  switch (sf) {
    case qv8p:
      // gray8 >> 2 gives levels 0..63, matching the dither matrix's range. qv16g takes the top six
      // bits of the word (>> 10) for the same range.
      for (int32_t x = 0; x < w; ++x) level[x] = static_cast<uint8_t>(gray8(pal.e[s[x]]) >> 2);
      return;
    case qv8g:
      for (int32_t x = 0; x < w; ++x) level[x] = static_cast<uint8_t>(s[x] >> 2);
      return;
    case qv16g:
      for (int32_t x = 0; x < w; ++x) level[x] = static_cast<uint8_t>(QVLoadPixel<uint16_t>(s, x) >> 10);
      return;
    case qv24RGB:
      for (int32_t x = 0; x < w; ++x) level[x] = static_cast<uint8_t>(gray8(QVLoadPixel<TRGB>(s, x)) >> 2);
      return;
    case qv32f:
      for (int32_t x = 0; x < w; ++x) level[x] = static_cast<uint8_t>(SampleByte(QVLoadPixel<float>(s, x)) >> 2);
      return;
    case qv48RGB:
      for (int32_t x = 0; x < w; ++x) level[x] = static_cast<uint8_t>(gray8(HighBytes(QVLoadPixel<TRGB48>(s, x))) >> 2);
      return;
    // Formats without a level rule get level 0, which produces an all-black row.
    default: std::memset(level, 0, static_cast<size_t>(w)); return;
  }
}

// Threshold colours of one row.
void ThresholdColours(TQVPixelFormat sf, const uint8_t* s, int32_t w, const TPalette& pal, TRGB* c) {
  // Expresses each source format as TRGB so one gray8 comparison serves them all. Formats not
  // listed here give black.
  switch (sf) {
    case qv8p:
      for (int32_t x = 0; x < w; ++x) c[x] = pal.e[s[x]];
      return;
    case qv8g:
      for (int32_t x = 0; x < w; ++x) c[x] = Gray(s[x]);
      return;
    case qv16g:
      for (int32_t x = 0; x < w; ++x) c[x] = Gray(static_cast<uint8_t>(QVLoadPixel<uint16_t>(s, x) >> 8));
      return;
    // qv24RGB rows are copied as they are. The threshold loops read such rows directly and do not
    // call this.
    case qv24RGB: std::memcpy(c, s, static_cast<size_t>(w) * 3); return;
    case qv32f:
      for (int32_t x = 0; x < w; ++x) c[x] = Gray(SampleByte(QVLoadPixel<float>(s, x)));
      return;
    default: std::memset(c, 0, static_cast<size_t>(w) * 3); return;
  }
}

// Bits of one row where value[x] compared with the row's limits sets the bit.
template <class Set>
void PackRow(int32_t w, uint8_t* d, Set set) {
  // Pixel x + 0 goes to the most significant bit of its byte. The last partial byte is padded with
  // zero bits. Example with w = 10: byte 0 holds pixels 0..7, and byte 1 has pixels 8 and 9 in its
  // top two bits, with six zero bits below them.
  int32_t x = 0;
  for (; x + 8 <= w; x += 8) {
    uint32_t byte = 0;
    for (int32_t i = 0; i < 8; ++i) byte = (byte << 1) | (set(x + i) ? 1u : 0u);
    d[x >> 3] = static_cast<uint8_t>(byte);
  }
  if (x < w) {
    uint32_t byte = 0;
    for (int32_t i = 0; i < 8; ++i) byte = (byte << 1) | (x + i < w && set(x + i) ? 1u : 0u);
    d[x >> 3] = static_cast<uint8_t>(byte);
  }
}

void OrderedToBits(TQVBitmap& src, TQVBitmap& dst, TProgressRec* progress) {
  const int32_t w = dst.Width(), h = dst.Height();
  const TPalette pal(src);
  std::vector<uint8_t> level(static_cast<size_t>(w));
  // An abort stops the loop and leaves the remaining destination rows unwritten.
  for (int32_t y = 0; y < h && !Aborting(progress); ++y) {
    const uint8_t* s = src.ScanLine(y);
    uint8_t* d = dst.ScanLine(y);
    // A row with no memory is skipped rather than treated as an error.
    if (!s || !d) continue;
    OrderedLevels(src.PixelFormat(), s, w, pal, level.data());
    int32_t pattern[8];
    // Taking column y & 7 of the matrix for this row lets each pixel be tested with pattern[x &
    // 7].
    for (int i = 0; i < 8; ++i) pattern[i] = BWORDERPATTERN[i][y & 7];
    PackRow(w, d, [&](int32_t x) { return pattern[x & 7] < level[static_cast<size_t>(x)]; });
    ReportRow(progress, y + 1, h);
  }
}

// Gray8 of the image's mean colour: per row the channel sums div the width, those row
// means summed and div the height.
int32_t AutomaticThreshold(TQVBitmap& src, const TPalette& pal, std::vector<TRGB>& colours) {
  // Each row mean is truncated before being summed, and the sum is truncated again when divided by
  // the height. Example with w = 3 and red values 255, 0, 0: the row's red mean is 85. Rows
  // without memory add nothing but still count in h.
  const TQVGray8 gray8;
  const int32_t w = src.Width(), h = src.Height();
  int64_t total[3] = {0, 0, 0};
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src.ScanLine(y);
    if (!s) continue;
    const TRGB* c = reinterpret_cast<const TRGB*>(s);
    if (src.PixelFormat() != qv24RGB) {
      ThresholdColours(src.PixelFormat(), s, w, pal, colours.data());
      c = colours.data();
    }
    int64_t sum[3] = {0, 0, 0};
    for (int32_t x = 0; x < w; ++x) {
      sum[0] += c[x].r;
      sum[1] += c[x].g;
      sum[2] += c[x].b;
    }
    for (int c = 0; c < 3; ++c) total[c] += sum[c] / w;
  }
  // Each total over h is at most 255, since every row mean is at most 255, so the byte casts keep
  // the value.
  return gray8(TRGB{static_cast<uint8_t>(total[2] / h), static_cast<uint8_t>(total[1] / h), static_cast<uint8_t>(total[0] / h)});
}

void ThresholdToBits(TQVBitmap& src, TQVBitmap& dst, int32_t threshold, TProgressRec* progress) {
  const TQVGray8 gray8;
  const int32_t w = dst.Width(), h = dst.Height();
  const TPalette pal(src);
  std::vector<TRGB> colours(static_cast<size_t>(w));
  // Any negative threshold selects the automatic value. Because gray8 is 0..255, a threshold of 0
  // gives an all-white result and one above 255 gives an all-black result.
  const int32_t t = threshold < 0 ? AutomaticThreshold(src, pal, colours) : threshold;
  for (int32_t y = 0; y < h && !Aborting(progress); ++y) {
    const uint8_t* s = src.ScanLine(y);
    uint8_t* d = dst.ScanLine(y);
    if (!s || !d) continue;
    const TRGB* c = reinterpret_cast<const TRGB*>(s);
    if (src.PixelFormat() != qv24RGB) {
      ThresholdColours(src.PixelFormat(), s, w, pal, colours.data());
      c = colours.data();
    }
    PackRow(w, d, [&](int32_t x) { return gray8(c[x]) >= t; });
    ReportRow(progress, y + 1, h);
  }
}

// These are exactly the formats ThresholdColours and OrderedLevels both handle. Anything else is
// converted to qv24RGB first.
bool ThresholdSource(TQVPixelFormat f) {
  return f == qv8p || f == qv8g || f == qv16g || f == qv24RGB || f == qv32f;
}

// ---------------------------------------------------------------------------------------
// Into qv8p.

void SetRamp(TQVBitmap& dest) {
  // Writes at most the palette's own length, so a short palette gets only its first entries.
  const int32_t n = std::min(dest.GetPaletteLen(), 256);
  for (int32_t i = 0; i < n; ++i) dest.SetPalette(i, Gray(static_cast<uint8_t>(i)));
}

void ToPalette(TQVBitmap& src, TQVBitmap& dst) {
  const int32_t w = dst.Width(), h = dst.Height();
  const TQVPixelFormat sf = src.PixelFormat();
  if (sf == qv24RGB) {
    TRGB colorMap[256];
    // The quantizer builds a palette of dst's used-entry count from the whole source; each pixel
    // is then mapped to an index.
    TQVQuantizer quantizer(src, colorMap, dst.GetPaletteUsed());
    const int32_t n = std::min(dst.GetPaletteLen(), 256);
    for (int32_t i = 0; i < n; ++i) dst.SetPalette(i, colorMap[i]);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* s = src.ScanLine(y);
      uint8_t* d = dst.ScanLine(y);
      if (!s || !d) continue;
      TRGB last{0, 0, 0};
      // The value -2 forces a lookup on the first pixel. After that, runs of equal colours reuse
      // the previous index, and the clamp keeps it a valid byte.
      int32_t lastIndex = -2;
      for (int32_t x = 0; x < w; ++x) {
        const TRGB c = QVLoadPixel<TRGB>(s, x);
        if (lastIndex == -2 || !(c == last)) {
          last = c;
          lastIndex = std::clamp(quantizer.GetRGBIndex(c), 0, 255);
        }
        d[x] = static_cast<uint8_t>(lastIndex);
      }
    }
    return;
  }
  if (sf == qv1g) {
    // A qv1g source maps bit 0 to black and bit 1 to white, but only when the palette has room for
    // two entries.
    if (dst.GetPaletteLen() >= 2) {
      dst.SetPalette(0, Gray(0));
      dst.SetPalette(1, Gray(255));
    }
  } else {
    SetRamp(dst);
  }
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = src.ScanLine(y);
    uint8_t* d = dst.ScanLine(y);
    if (!s || !d) continue;
    switch (sf) {
      case qv1g:
        for (int32_t x = 0; x < w; ++x) d[x] = Bit(s, x) ? 1 : 0;
        break;
      // With the gray ramp as palette, a gray byte serves as its own index. qv16g uses the high
      // byte, and qv32f uses the saturated sample byte.
      case qv8g: std::memcpy(d, s, static_cast<size_t>(w)); break;
      case qv16g:
        for (int32_t x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(QVLoadPixel<uint16_t>(s, x) >> 8);
        break;
      case qv32f:
        for (int32_t x = 0; x < w; ++x) d[x] = SampleByte(QVLoadPixel<float>(s, x));
        break;
      default: break;
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------------------

void QVConvertBitmapRows(TQVBitmap& source, TQVBitmap& dest) {
  // Nothing happens when the formats are equal, either one is qvnull, the sizes differ, or the
  // size is zero.
  TQVPixelFormat sf = source.PixelFormat();
  const TQVPixelFormat df = dest.PixelFormat();
  if (sf == df || sf == qvnull || df == qvnull || dest.Width() != source.Width() || dest.Height() != source.Height() ||
      dest.Width() <= 0 || dest.Height() <= 0)
    return;
  const bool threshold = df == qv1g && dest.DefaultDitherMethod() == qvThreshold;
  // qv48RGB can reach qv1g directly only by ordered dither. ThresholdColours has no qv48RGB rule
  // and would read it as black, so the threshold case goes through qv24RGB first.
  if (!HasDirectRule(sf, df) || (threshold && sf == qv48RGB)) {
    source.SetPixelFormat(qv24RGB);  // the caller's source changes format, by design
    sf = source.PixelFormat();
    // If the source could not be turned into qv24RGB, the destination is left untouched.
    if (sf != qv24RGB) return;
  }
  const int32_t w = dest.Width(), h = dest.Height();
  {
    // Read the source without writing it back, and write the destination without reading it.
    TAccessScope sourceAccess(source, qvdRead);
    TAccessScope destAccess(dest, qvdWrite);
    if (df == qv1g) {
      // The threshold is chosen automatically (-1), and no progress is reported.
      if (threshold) ThresholdToBits(source, dest, -1, nullptr);
      else OrderedToBits(source, dest, nullptr);
    } else if (df == qv8p) {
      ToPalette(source, dest);
    } else {
      const TPalette pal(source);
      const TDisplayRange range(dest);
      // The scratch row is used only by CMYK and CIELab sources going into qv32RGB.
      std::vector<TRGB> scratch(static_cast<size_t>(w));
      for (int32_t y = 0; y < h; ++y) {
        const uint8_t* s = source.ScanLine(y);
        uint8_t* d = dest.ScanLine(y);
        if (s && d) ConvertRow(sf, df, s, d, w, pal, range, scratch);
      }
      // The display range is consumed by the conversion.
      if (df == qv24RGB && (sf == qv8g || sf == qv16g)) {
        // Setting both values to 0 makes TDisplayRange inactive for later conversions. This is
        // done only for the two pairs that applied the range.
        dest.SetBlackValue(0);
        dest.SetWhiteValue(0);
      }
    }
    dest.UnMapAll();
    source.UnMapAll();
  }
}

void _ConvertToBWThresholdEx(TQVBitmap& source, TQVBitmap& destination, int32_t threshold, TProgressRec* progress) {
  // An empty source returns. So does a destination that is the source itself, because it would be
  // reallocated while being read.
  if (source.IsEmpty() || &source == &destination) return;
  if (!ThresholdSource(source.PixelFormat())) source.SetPixelFormat(qv24RGB);
  if (!ThresholdSource(source.PixelFormat())) return;
  if (destination.PixelFormat() != qv1g || destination.Width() != source.Width() ||
      destination.Height() != source.Height()) {
    // The destination is kept when it is already qv1g of the right size; otherwise it is
    // reallocated, and a failed allocation returns with nothing written.
    if (!destination.Allocate(source.Width(), source.Height(), qv1g)) return;
  }
  TAccessScope sourceAccess(source, qvdRead);
  ThresholdToBits(source, destination, threshold, progress);
  destination.UnMapAll();
  source.UnMapAll();
}

namespace {

// Replaces a qv24RGB bitmap's pixels by the qv1g result, keeping its alpha channel and
// colour profile.
template <class Fill>
void ReduceInPlace(TQVBitmap& bitmap, Fill fill) {
  // Any format other than qv24RGB, and any empty bitmap, is left unchanged.
  if (bitmap.PixelFormat() != qv24RGB || bitmap.IsEmpty()) return;
  TQVBitmap bits(bitmap.Width(), bitmap.Height(), qv1g);
  if (bits.IsEmpty()) return;
  // fill reads the original bitmap's rows while writing the separate qv1g bitmap, so the source
  // stays intact until AssignImage.
  fill(bits);
  std::unique_ptr<TQVBitmap> alpha;
  // Copies of the alpha channel and the profile are taken before AssignImage and put back after
  // it, so the one-bit result keeps them.
  if (bitmap.HasAlphaChannel()) alpha = std::make_unique<TQVBitmap>(*bitmap.AlphaChannel());
  const TQVICC profile(bitmap.ColorProfile());
  bitmap.AssignImage(&bits);
  bitmap.ColorProfile().Assign(&profile);
  if (alpha) bitmap.SetAlphaChannel(std::move(alpha));
}

}  // namespace

void _ConvertToBWOrdered(TQVBitmap& bitmap, TProgressRec* progress) {
  ReduceInPlace(bitmap, [&](TQVBitmap& bits) {
    const TQVGray8 gray8;
    const int32_t w = bitmap.Width(), h = bitmap.Height();
    for (int32_t y = 0; y < h && !Aborting(progress); ++y) {
      const uint8_t* s = bitmap.ScanLine(y);
      uint8_t* d = bits.ScanLine(y);
      if (!s || !d) continue;
      PackRow(w, d, [&](int32_t x) {
        const TRGB c = QVLoadPixel<TRGB>(s, x);
        // Near-white pixels get level 64 so the matrix's 63 cannot leave them black.
        const int32_t level = (c.r >= 251 && c.g >= 251 && c.b >= 251) ? 64 : gray8(c) >> 2;
        return BWORDERPATTERN[x & 7][y & 7] < level;
      });
      ReportRow(progress, y + 1, h);
    }
  });
}

void _ConvertToBWThreshold(TQVBitmap& bitmap, int32_t threshold, TProgressRec* progress) {
  // The bitmap is both the threshold source and the owner of the result. ThresholdToBits fills the
  // temporary bits before they replace the pixels.
  ReduceInPlace(bitmap, [&](TQVBitmap& bits) { ThresholdToBits(bitmap, bits, threshold, progress); });
}

void QVConv24To8(TQVBitmap& source, TQVBitmap& destination) {
  const TQVGray8 gray8;
  if (source.PixelFormat() != qv24RGB || source.IsEmpty() || &source == &destination) return;
  const int32_t w = source.Width(), h = source.Height();
  // The destination is reallocated as qv8p on every call, and any earlier content is discarded.
  if (!destination.Allocate(w, h, qv8p)) return;
  QVSetGrayPalette(destination);
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* s = source.ScanLine(y);
    uint8_t* d = destination.ScanLine(y);
    if (!s || !d) continue;
    for (int32_t x = 0; x < w; ++x) d[x] = static_cast<uint8_t>(gray8(QVLoadPixel<TRGB>(s, x)));
  }
  destination.UnMapAll();
}

void QVSetGrayPalette(TQVBitmap& bitmap) { SetRamp(bitmap); }

bool QVIsGrayPalette(TQVBitmap& bitmap) {
  // A zero-length palette makes the loop do nothing, so the result is true.
  const int32_t n = std::min(bitmap.GetPaletteLen(), 256);
  for (int32_t i = 0; i < n; ++i)
    if (!(bitmap.GetPalette(i) == Gray(static_cast<uint8_t>(i)))) return false;
  return true;
}

int32_t QVFindNearestColor(TRGB rgb, const TRGB* palette, int32_t count) {
  int32_t best = 0;
  // The start exceeds the largest possible distance (3 x 255^2), so the first entry always
  // replaces it.
  int32_t bestDistance = 195076;  // 3 x 255^2 + 1
  for (int32_t i = 0; i < count && palette; ++i) {
    const int32_t dr = rgb.r - palette[i].r, dg = rgb.g - palette[i].g, db = rgb.b - palette[i].b;
    const int32_t d = dr * dr + dg * dg + db * db;
    // The strict comparison keeps the first of equal entries. Example: for rgb (10, 10, 10),
    // entries (0, 0, 0) and (20, 20, 20) are both at distance 300, so index 0 is returned.
    if (d < bestDistance) {
      bestDistance = d;
      best = i;
    }
  }
  return best;
}

}  // namespace quarvel
