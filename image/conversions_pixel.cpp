// Gray levels, CMYK (plain formulas and the built-in profile path), YCbCr, and the
// format-independent pixel access behind TQVBitmap::Pixels.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "image/conversions.h"
#include "image/pixel_access.h"
#include "image/icc.h"
#include "platform/settings.h"

namespace quarvel {

namespace {

using LD = long double;

// clamp(trunc(v)) to a byte, clamping before the cast.
uint8_t ClampTrunc(LD v) { return QVFloatToByte(v); }


// The process-wide CMYK profile and sRGB holders with their prepared transforms. Made once
// under call_once and never changed afterwards; the transforms skip the engine's pixel
// cache so the codecs' worker threads can share them.
struct TCMYKPath {
  TQVICC cmyk;
  TQVICC srgb;
  bool ok = false;
};

const TCMYKPath& CMYKPath() {
  static std::once_flag once;
  static TCMYKPath* path = nullptr;  // lives until the process ends
  // The profiles are loaded and both transforms prepared at most once, even when several threads
  // ask at the same time; a failed load still publishes a holder, with ok left false.
  std::call_once(once, [] {
    auto* p = new TCMYKPath();
    p->cmyk.SetThreadSafe(true);
    p->srgb.SetThreadSafe(true);
    if (p->cmyk.Assign_CMYKProfile() && p->cmyk.IsValid()) {
      p->srgb.Assign_sRGBProfile();
      // Both directions are prepared, CMYK to BGR on the CMYK holder and BGR to CMYK on the sRGB
      // holder, and ok is true only if both succeed.
      p->ok = p->cmyk.InitTransform(&p->srgb, qvcmsCMYK, 0, 0, qvcmsBGR) &&
              p->srgb.InitTransform(&p->cmyk, qvcmsBGR, 0, 0, qvcmsCMYK);
    }
    // The pointer is set last, so callers see it only once setup has finished.
    path = p;
  });
  return *path;
}

// The setting is checked first, so the profiles are never loaded while the profile path is
// switched off.
bool UseProfilePath() { return QVGlobalSettings().UseCMYKProfile && InitCMYKConversion(); }

}  // namespace

// ---------------------------------------------------------------------------------------
// gray

TQVGray8::TQVGray8()
    : fRed(QVGlobalSettings().RedToGrayCoef), fGreen(QVGlobalSettings().GreenToGrayCoef),
      fBlue(QVGlobalSettings().BlueToGrayCoef) {}

// A fresh TQVGray8 on each call picks up the red, green and blue coefficients in the current
// global settings.
int32_t QVGray8(TRGB c) { return TQVGray8()(c); }

float QVGrayF48(TRGB48 c) {
  // Each 16-bit channel is weighted with the Rec. 709 luma coefficients and the sum is scaled down
  // by 256 × 255, giving a float near the 0..1 range.
  return static_cast<float>((c.r * 0.2126L / 256.0L + c.g * 0.7152L / 256.0L + c.b * 0.0722L / 256.0L) / 255.0L);
}

// ---------------------------------------------------------------------------------------
// CMYK

namespace {

// The plain formula divides by a variable K: v x 255 div k is (v x 255 x ceil(2^24 / k)) >> 24,
// exact for every v x 255 < 2^16 and k <= 255 (the error term stays below 1/256 of the
// distance to the next integer); the tests check all of them.
const uint32_t* Reciprocals() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    // Entry 0 stays 0 and is never read, because PlainCMYK returns early when k is 0.
    for (uint32_t k = 1; k < 256; ++k) t[k] = ((1u << 24) + k - 1) / k;
    return t;
  }();
  return table.data();
}

// Branch-free maximum: on photographs the channel order is unpredictable.
inline uint32_t Max3(uint32_t a, uint32_t b, uint32_t c) {
  // The subtraction gives a mask of all ones when a < b, so the XOR swaps b into a; otherwise a is
  // unchanged.
  a ^= (a ^ b) & (0u - static_cast<uint32_t>(a < b));
  return a ^ ((a ^ c) & (0u - static_cast<uint32_t>(a < c)));
}

inline TCMYK PlainCMYK(TRGB rgb, const uint32_t* reciprocal) {
  // k is the largest channel. For rgb (100, 50, 0), k is 100 and the multiplier is ceil(2^24 /
  // 100) = 167773.
  const uint32_t k = Max3(rgb.r, rgb.g, rgb.b);
  // Black has no largest channel to divide by and gets its own result.
  if (k == 0) return TCMYK{255, 255, 255, 0};
  const uint64_t m = reciprocal[k];
  // Each channel becomes v × 255 / k. In the example, 100 gives 255, 50 gives 127 and 0 gives 0,
  // so the result is {255, 127, 0, 100}.
  return TCMYK{static_cast<uint8_t>((rgb.r * 255u * m) >> 24), static_cast<uint8_t>((rgb.g * 255u * m) >> 24),
               static_cast<uint8_t>((rgb.b * 255u * m) >> 24), static_cast<uint8_t>(k)};
}

}  // namespace

TCMYK QVRGB2CMYKPlain(TRGB rgb) { return PlainCMYK(rgb, Reciprocals()); }

// Each output channel is one stored value scaled by k / 255, which undoes the division in
// PlainCMYK.
TRGB QVCMYK2RGBPlain(TCMYK c) {
  return TRGB{static_cast<uint8_t>(c.y * c.k / 255u), static_cast<uint8_t>(c.m * c.k / 255u),
              static_cast<uint8_t>(c.c * c.k / 255u)};
}

bool InitCMYKConversion() { return CMYKPath().ok; }

const TQVICC* QVCMYKProfileHolder() { return CMYKPath().ok ? &CMYKPath().cmyk : nullptr; }
const TQVICC* QVsRGBProfileHolder() { return CMYKPath().ok ? &CMYKPath().srgb : nullptr; }

TCMYK QVRGB2CMYK(TRGB rgb) {
  TCMYK out;
  // If the profile transform is off or fails, the plain formula is used.
  if (UseProfilePath() && CMYKPath().srgb.TransformPrepared(&rgb, &out, 1)) return out;
  return QVRGB2CMYKPlain(rgb);
}

TRGB QVCMYK2RGB(TCMYK cmyk) {
  TRGB out;
  if (UseProfilePath() && CMYKPath().cmyk.TransformPrepared(&cmyk, &out, 1)) return out;
  return QVCMYK2RGBPlain(cmyk);
}

void QVRGB2CMYKROW(const TRGB* input, TCMYK* output, int32_t count) {
  if (count <= 0) return;
  // A failed profile transform falls back to the plain formula for the whole row.
  if (UseProfilePath() && CMYKPath().srgb.TransformPrepared(input, output, count)) return;
  const uint32_t* reciprocal = Reciprocals();
  for (int32_t i = 0; i < count; ++i) output[i] = PlainCMYK(input[i], reciprocal);
}

namespace {

void CMYKRowTo(const TCMYK* input, TRGB* output, int32_t count, const TQVICC* profile) {
  // A caller's profile is used only if it is transforming from CMYK to BGR. Otherwise the shared
  // profile is tried, and then the plain formula.
  if (profile && profile->IsTransforming() && profile->InputFormat() == qvcmsCMYK &&
      profile->OutputFormat() == qvcmsBGR && profile->TransformPrepared(input, output, count))
    return;
  if (UseProfilePath() && CMYKPath().cmyk.TransformPrepared(input, output, count)) return;
  for (int32_t i = 0; i < count; ++i) output[i] = QVCMYK2RGBPlain(input[i]);
}

}  // namespace

void QVCMYK2RGBROW(const TCMYK* input, TRGB* output, int32_t count, const int32_t* weights, const TQVICC* profile) {
  if (count <= 0) return;
  if (!weights) {
    CMYKRowTo(input, output, count, profile);
    return;
  }
  // The conversion goes through a stack buffer of 512 pixels at a time, so rows of any length need
  // no heap memory.
  constexpr int32_t kChunk = 512;
  TRGB converted[kChunk];
  for (int32_t done = 0; done < count; done += kChunk) {
    const int32_t n = std::min(kChunk, count - done);
    CMYKRowTo(input + done, converted, n, profile);
    for (int32_t i = 0; i < n; ++i) {
      const int64_t w = weights[done + i];
      // The three channels are walked as consecutive bytes starting at b, in both output and
      // converted.
      uint8_t* o = &output[done + i].b;
      const uint8_t* v = &converted[i].b;
      // The add wraps modulo 256 by design.
      for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(o[c] + (((v[c] - o[c]) * w) >> 18));
    }
  }
}

void QVCMYK2RGBROW(const TCMYK* input, TRGB* output, int32_t count, const int32_t* weights) {
  QVCMYK2RGBROW(input, output, count, weights, nullptr);
}

// ---------------------------------------------------------------------------------------
// YCbCr (JFIF coefficients), truncating.

void QVRGB2YCbCr(TRGB rgb, int32_t& Y, int32_t& Cb, int32_t& Cr) {
  const LD r = rgb.r, g = rgb.g, b = rgb.b;
  // For white (255, 255, 255), Y is 255, and the chroma terms cancel to leave Cb and Cr at 128.
  Y = ClampTrunc(0.299L * r + 0.587L * g + 0.114L * b);
  Cb = ClampTrunc(-0.16874L * r - 0.33126L * g + 0.5L * b + 128.0L);
  Cr = ClampTrunc(0.5L * r - 0.41869L * g - 0.08131L * b + 128.0L);
}

void QVYCbCr2RGB(TRGB& rgb, int32_t Y, int32_t Cb, int32_t Cr) {
  // Cb and Cr are recentred on 0 before the inverse matrix is applied.
  const LD y = Y, cb = static_cast<LD>(Cb) - 128.0L, cr = static_cast<LD>(Cr) - 128.0L;
  rgb.r = ClampTrunc(y + 1.402L * cr);
  rgb.g = ClampTrunc(y - 0.34414L * cb - 0.71414L * cr);
  rgb.b = ClampTrunc(y + 1.772L * cb);
}

// ---------------------------------------------------------------------------------------
// format-independent pixel access

TRGB QVReadPixelRGB(TQVPixelFormat format, const uint8_t* row, int32_t x, const TRGB* palette, int32_t paletteLen) {
  switch (format) {
    // Byte x >> 3 holds the pixel, and qvbitmask1 picks its bit; a set bit reads as white.
    case qv1g: return (row[x >> 3] & qvbitmask1[x & 7]) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    case qv8p: {
      const uint8_t i = row[x];
      // A missing palette or an index at or past paletteLen reads as black.
      return (palette && i < paletteLen) ? palette[i] : TRGB{0, 0, 0};
    }
    case qv8g: return TRGB{row[x], row[x], row[x]};
    case qv16g: {
      // Only the high byte is kept, so 0xABCD reads as gray 0xAB.
      const uint8_t h = static_cast<uint8_t>(QVLoadPixel<uint16_t>(row, x) >> 8);
      return TRGB{h, h, h};
    }
    case qv24RGB: return QVLoadPixel<TRGB>(row, x);
    case qv32f: {
      const uint8_t v = QVSampleToByte(QVLoadPixel<float>(row, x));
      return TRGB{v, v, v};
    }
    case qvCMYK: return QVCMYK2RGB(QVLoadPixel<TCMYK>(row, x));
    case qv48RGB: {
      const TRGB48 v = QVLoadPixel<TRGB48>(row, x);
      // Each 16-bit channel keeps only its high byte.
      return TRGB{static_cast<uint8_t>(v.b >> 8), static_cast<uint8_t>(v.g >> 8), static_cast<uint8_t>(v.r >> 8)};
    }
    case qvCIELab: return QVCIELAB2RGB(QVLoadPixel<TCIELab>(row, x));
    case qv32RGB: {
      const TRGBA v = QVLoadPixel<TRGBA>(row, x);
      return TRGB{v.b, v.g, v.r};
    }
    // Formats not listed here read as black.
    default: return TRGB{0, 0, 0};
  }
}

void QVWritePixelRGB(TQVPixelFormat format, uint8_t* row, int32_t x, TRGB v) {
  switch (format) {
    case qv1g:
      // Any nonzero channel sets the bit; only pure black clears it.
      if (v.r | v.g | v.b) row[x >> 3] |= qvbitmask1[x & 7];
      else row[x >> 3] &= static_cast<uint8_t>(~qvbitmask1[x & 7]);
      break;
    case qv8g: row[x] = static_cast<uint8_t>(QVGray8(v)); break;
    // Multiplying by 257 spreads the byte over 16 bits: 255 becomes 65535 and 128 becomes 32896.
    case qv16g: QVStorePixel(row, x, static_cast<uint16_t>(QVGray8(v) * 257)); break;
    case qv24RGB: QVStorePixel(row, x, v); break;
    // Gray is stored as a float from 0 to 1.
    case qv32f: QVStorePixel(row, x, static_cast<float>(QVGray8(v) / 255.0L)); break;
    case qvCMYK: QVStorePixel(row, x, QVRGB2CMYK(v)); break;
    case qv48RGB:
      QVStorePixel(row, x, TRGB48{static_cast<uint16_t>(v.r * 257), static_cast<uint16_t>(v.g * 257),
                             static_cast<uint16_t>(v.b * 257)});
      break;
    case qvCIELab: QVStorePixel(row, x, QVRGB2CIELAB(v)); break;
    // Alpha is always written as 255.
    case qv32RGB: QVStorePixel(row, x, TRGBA{v.b, v.g, v.r, 255}); break;
    // Formats not listed here leave the row untouched.
    default: break;
  }
}

}  // namespace quarvel
