// Colour arithmetic of the engine: gray levels, CMYK / YCbCr / CIELab to and from RGB (with a
// profile-based CMYK path), the colour-space row converter the codecs call, the conversion
// of every pixel format into every other behind TQVBitmap::CopyAndConvertFormat, the
// reductions to one bit, and small palette helpers. The colour quantizer is in quantizer.h,
// the profile holder in icc.h.
//
// Floating formulas run in long double (64-bit mantissa) in the order they are written,
// because several results truncate and the precision decides which way they fall.
#pragma once
#include <cstdint>
#include <limits>

#include "image/color_space.h"
#include "image/pixel_types.h"
#include "platform/settings.h"

static_assert(std::numeric_limits<long double>::digits == 64, "the colour formulas need x87 extended precision");

namespace quarvel {

class TQVBitmap;
class TQVICC;
class TIOParams;
struct TProgressRec;

// ---------------------------------------------------------------------------------------
// Saturating stores: every float-to-integer store goes through these, so NaN, infinities and
// out-of-range samples land on the destination's range instead of undefined behaviour.

// trunc(v) toward zero for |v| < 2^53, exact on long double without switching the x87
// rounding mode (a slow, serialising step a plain cast takes): round to double, truncate
// there, and step back when rounding went past v.
inline int64_t QVTruncLD(long double v) {
  int64_t i = static_cast<int64_t>(static_cast<double>(v));
  if (v >= 0) {
    if (static_cast<long double>(i) > v) --i;
  } else if (static_cast<long double>(i) < v) {
    ++i;
  }
  return i;
}

// trunc(v) limited to 0..maxValue; NaN gives 0.
inline int32_t QVSatTrunc(long double v, int32_t maxValue) {
  if (!(v > 0)) return 0;
  if (v >= maxValue) return maxValue;
  return static_cast<int32_t>(QVTruncLD(v));
}
inline uint8_t QVFloatToByte(long double v) { return static_cast<uint8_t>(QVSatTrunc(v, 255)); }
inline uint16_t QVFloatToWord(long double v) { return static_cast<uint16_t>(QVSatTrunc(v, 65535)); }
// A qv32f sample (nominally 0..1) as a byte: saturated trunc(v x 255).
inline uint8_t QVSampleToByte(float v) { return QVFloatToByte(static_cast<long double>(v) * 255.0L); }

// ---------------------------------------------------------------------------------------
// Gray levels.

// gray8 with the global coefficients, computed in 64 bits and limited to 0..255 (the
// coefficients are settings and may be anything).
int32_t QVGray8(TRGB c);
// The same with the coefficients read once, for row loops.
class TQVGray8 {
 public:
  TQVGray8();
  int32_t operator()(TRGB c) const {
    const int64_t v = (c.r * fRed + c.g * fGreen + c.b * fBlue) / 100;
    return v < 0 ? 0 : v > 255 ? 255 : static_cast<int32_t>(v);
  }

 private:
  int64_t fRed, fGreen, fBlue;
};
inline int32_t QVGray8(int32_t r, int32_t g, int32_t b) {
  return QVGray8(TRGB{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)});
}
// (R x 54484 + G x 183241 + B x 19275) div 1000 on 8-bit channels.
inline uint16_t QVGray16(TRGB c) {
  return static_cast<uint16_t>((c.r * 54484u + c.g * 183241u + c.b * 19275u) / 1000u);
}
// (R x 212 + G x 713 + B x 75) div 1000 on 16-bit channels.
inline uint16_t QVGray16W(TRGB48 c) { return static_cast<uint16_t>((c.r * 212u + c.g * 713u + c.b * 75u) / 1000u); }
// (R x 0.2126 + G x 0.7152 + B x 0.0722) / 255, rounded to float once.
inline float QVGrayF(TRGB c) { return static_cast<float>((c.r * 0.2126L + c.g * 0.7152L + c.b * 0.0722L) / 255.0L); }
// The same on 16-bit channels each divided by 256 (white gives 1.0039).
float QVGrayF48(TRGB48 c);

// ---------------------------------------------------------------------------------------
// Single pixels.

// Through the built-in CMYK profile when UseCMYKProfile is set and the profile path works,
// else the plain formulas.
TCMYK QVRGB2CMYK(TRGB rgb);
TRGB QVCMYK2RGB(TCMYK cmyk);
// The plain formulas alone.
TCMYK QVRGB2CMYKPlain(TRGB rgb);
TRGB QVCMYK2RGBPlain(TCMYK cmyk);

void QVRGB2YCbCr(TRGB rgb, int32_t& Y, int32_t& Cb, int32_t& Cr);
void QVYCbCr2RGB(TRGB& rgb, int32_t Y, int32_t Cb, int32_t Cr);

TCIELab QVRGB2CIELAB(TRGB rgb);
TRGB QVCIELAB2RGB(TCIELab lab);
// The same over count pixels.
void QVRGB2CIELABROW(const TRGB* input, TCIELab* output, int32_t count);
void QVCIELAB2RGBROW(const TCIELab* input, TRGB* output, int32_t count);

// ---------------------------------------------------------------------------------------
// Rows.

// count pixels from TCMYK to TRGB, the whole row through the profile when it applies. With
// weights (one per pixel, 262144 = full weight) each output byte moves toward the converted
// value: o + (((value - o) x weight) >> 18), modulo 256.
void QVCMYK2RGBROW(const TCMYK* input, TRGB* output, int32_t count, const int32_t* weights = nullptr);
// Through `profile`'s prepared CMYK-to-BGR transform when it has one, else as above.
void QVCMYK2RGBROW(const TCMYK* input, TRGB* output, int32_t count, const int32_t* weights, const TQVICC* profile);
// count pixels from TRGB to TCMYK, the whole row through the profile when it applies.
void QVRGB2CMYKROW(const TRGB* input, TCMYK* output, int32_t count);
// count 3-byte pixels with their first and third bytes exchanged (RGB <-> BGR); `in` and
// `out` are the same row or do not overlap.
void QVSwapRedBlueRow(const uint8_t* in, uint8_t* out, int32_t count);

// Prepares the profile-based CMYK path once per process (thread-safe) and returns whether
// it works; later calls return the first answer.
bool InitCMYKConversion();
// The process-wide CMYK profile and sRGB holders (nullptr when the path failed).
const TQVICC* QVCMYKProfileHolder();
const TQVICC* QVsRGBProfileHolder();

// The default row converter between colour spaces. The input row is const except for
// qvcmsCMYK6, whose first four bytes per pixel are inverted in place before converting.
// Unsupported pairs write nothing.
void QVDefaultConvertColorFunction(const void* inputScanline, TQVColorSpace inputColorSpace, void* outputScanline,
                                   TQVColorSpace outputColorSpace, int32_t imageWidth, TIOParams* ioParams);
// The ConvertColorFunction setting, or the default when nobody has set it (no QVInitEngine).
TQVConvertColorFunction QVConvertColorFunction();

// ---------------------------------------------------------------------------------------
// Bitmaps.

// Fills `dest` (allocated, same size, another format) from `source` by the conversion
// matrix; pairs without a direct rule first convert `source` in place to qv24RGB.
void QVConvertBitmapRows(TQVBitmap& source, TQVBitmap& dest);

// Pixel x of a row of the given format, as TQVBitmap::Pixels reads and writes it. Palette
// entries at or beyond paletteLen read as black.
TRGB QVReadPixelRGB(TQVPixelFormat format, const uint8_t* row, int32_t x, const TRGB* palette, int32_t paletteLen);
void QVWritePixelRGB(TQVPixelFormat format, uint8_t* row, int32_t x, TRGB value);

// The 8 x 8 ordered-dither matrix, indexed [x and 7][y and 7].
extern const int32_t BWORDERPATTERN[8][8];

// Reduction to one bit by threshold: a set bit (white) where gray8 >= threshold; threshold
// -1 takes the gray8 of the image's mean colour. The destination is allocated as qv1g of
// the source's size. Sources: qv8p, qv8g, qv16g (v >> 8), qv24RGB, qv32f; others are
// converted to qv24RGB first (in place).
void _ConvertToBWThresholdEx(TQVBitmap& source, TQVBitmap& destination, int32_t threshold, TProgressRec* progress);
// The in-place reductions of a qv24RGB bitmap to qv1g (ordered dither; threshold, -1 for
// automatic). Other formats are left alone.
void _ConvertToBWOrdered(TQVBitmap& bitmap, TProgressRec* progress);
void _ConvertToBWThreshold(TQVBitmap& bitmap, int32_t threshold, TProgressRec* progress);

// This engine has no platform bitmap; these work on TQVBitmap, with qv8p and a gray
// palette standing for the 8-bit platform bitmap with a gray colour table.
// qv24RGB source -> destination qv8p of the same size with a gray palette, pixel = gray8.
void QVConv24To8(TQVBitmap& source, TQVBitmap& destination);
// Palette entry i := (i, i, i) for the first 256 entries.
void QVSetGrayPalette(TQVBitmap& bitmap);
// True when each of the first (up to 256) palette entries i is (i, i, i); no palette is gray.
bool QVIsGrayPalette(TQVBitmap& bitmap);

// Index of the entry nearest (squared distance) to rgb among the first count; the first of
// equal entries wins; 0 when count <= 0.
int32_t QVFindNearestColor(TRGB rgb, const TRGB* palette, int32_t count);

// ---------------------------------------------------------------------------------------
// Reference forms of the formulas that have faster table-driven paths. The fast paths must
// give identical bits; tests prove it over every input.
namespace detail {
TCIELab RGB2CIELABReference(TRGB rgb);
TRGB CIELAB2RGBReference(TCIELab lab);
}  // namespace detail

}  // namespace quarvel
