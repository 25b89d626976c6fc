/*
 * Converts single pixels between the bitmap pixel formats and TRGB, and between RGB and gray, CMYK
 * and CIELab. QVReadPixelRGB decodes the pixel at column x of a row and QVWritePixelRGB encodes
 * one. QVConvertBitmapRows uses the pair to turn any source format into any destination format by
 * passing each pixel through TRGB. Gray values depend on the weights held in the global settings,
 * so changing those settings changes every gray conversion here.
 */
#include "image/conversions.h"

#include <cmath>
#include <cstring>

#include "image/bitmap.h"
#include "platform/settings.h"

namespace quarvel {

int32_t QVGray8(TRGB c) {
  const auto& s = QVGlobalSettings();
  // The weights are percentages from the global settings and the sum is divided by 100 with
  // truncation, so weights summing to 100 map white to 255.
  return (c.r * s.RedToGrayCoef + c.g * s.GreenToGrayCoef + c.b * s.BlueToGrayCoef) / 100;
}

TCMYK QVRGB2CMYK(TRGB rgb) {
  // The largest channel becomes the fourth component and the other three are scaled so that
  // channel reaches 255: r = 100, g = 50, b = 0 gives 255, 127, 0 with 100. Black is handled first
  // to avoid dividing by zero.
  const int k = std::max({rgb.r, rgb.g, rgb.b});
  if (k == 0) return TCMYK{255, 255, 255, 0};
  return TCMYK{static_cast<uint8_t>(rgb.r * 255 / k), static_cast<uint8_t>(rgb.g * 255 / k),
               static_cast<uint8_t>(rgb.b * 255 / k), static_cast<uint8_t>(k)};
}

TRGB QVCMYK2RGB(TCMYK c) {
  // Each channel is the stored value times k over 255, undoing QVRGB2CMYK up to truncation: 127
  // with k = 100 gives 49, not the original 50.
  return TRGB{static_cast<uint8_t>(c.y * c.k / 255), static_cast<uint8_t>(c.m * c.k / 255),
              static_cast<uint8_t>(c.c * c.k / 255)};
}

namespace {
long double Linearise(long double c) {
  // The sRGB transfer curve, taking a 0..1 channel to linear light.
  return c <= 0.04045L ? c / 12.92L : std::pow((c + 0.055L) / 1.055L, 2.4L);
}
// Cube root above the small threshold and a straight line below it, as CIE Lab defines; LabFInv
// undoes it.
long double LabF(long double t) { return t > 0.008856L ? std::cbrt(t) : 7.787L * t + 16.0L / 116.0L; }
long double LabFInv(long double f) {
  const long double cube = f * f * f;
  return cube > 0.008856L ? cube : (f - 0.13793103448L) / 7.787L;
}
uint8_t ClampRound(long double v) {
  // Scales 0..1 to a byte, rounding to nearest and clamping, since the inverse matrix can leave
  // the 0..1 range.
  const long double r = std::nearbyint(v * 255.0L);
  return static_cast<uint8_t>(r < 0 ? 0 : r > 255 ? 255 : r);
}
}  // namespace

TCIELab QVRGB2CIELAB(TRGB rgb) {
  const long double r = Linearise(rgb.r / 255.0L), g = Linearise(rgb.g / 255.0L), b = Linearise(rgb.b / 255.0L);
  const long double X = (0.412453L * r + 0.35758L * g + 0.180423L * b) / 0.95047L;
  const long double Y = 0.212671L * r + 0.71516L * g + 0.072169L * b;
  const long double Z = (0.019334L * r + 0.119193L * g + 0.950227L * b) / 1.088883L;
  // L runs from 0 to 100 and is stored times 2.55, truncated; a and b are truncated to signed
  // bytes.
  const long double L = Y > 0.008856L ? 116.0L * LabF(Y) - 16.0L : 903.3L * Y;
  const long double a = 500.0L * (LabF(X) - LabF(Y));
  const long double bb = 200.0L * (LabF(Y) - LabF(Z));
  return TCIELab{static_cast<uint8_t>(static_cast<int32_t>(L * 2.55L)),
                 static_cast<int8_t>(static_cast<int32_t>(a)), static_cast<int8_t>(static_cast<int32_t>(bb))};
}

TRGB QVCIELAB2RGB(TCIELab lab) {
  // lab.l is mapped back from the byte range to the 0..100 scale before the Lab formulas run.
  const long double fy = (lab.l * 0.39215686275L + 16.0L) / 116.0L;
  const long double fx = fy + lab.a / 500.0L;
  const long double fz = fy - lab.b / 200.0L;
  const long double X = LabFInv(fx) * 0.95047L, Y = LabFInv(fy), Z = LabFInv(fz) * 1.08883L;
  long double c[3] = {3.2406L * X - 1.5372L * Y - 0.4986L * Z, -0.9689L * X + 1.8758L * Y + 0.0415L * Z,
                      0.0557L * X - 0.204L * Y + 1.057L * Z};
  for (auto& v : c) v = v <= 0.0031308L ? 12.92L * v : 1.055L * std::pow(v, 0.41666666667L) - 0.055L;
  // c holds R, G, B, and TRGB takes them in reverse order.
  return TRGB{ClampRound(c[2]), ClampRound(c[1]), ClampRound(c[0])};
}

TRGB QVReadPixelRGB(TQVPixelFormat format, const uint8_t* row, int32_t x, const TRGB* palette, int32_t paletteLen) {
  switch (format) {
    case qv1g: return (row[x >> 3] & qvbitmask1[x & 7]) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
    case qv8p: {
      const uint8_t i = row[x];
      // An index past the palette, or no palette at all, reads as black.
      return (palette && i < paletteLen) ? palette[i] : TRGB{0, 0, 0};
    }
    case qv8g: return TRGB{row[x], row[x], row[x]};
    case qv16g: {
      uint16_t v;
      std::memcpy(&v, row + 2 * static_cast<int64_t>(x), 2);
      // 16-bit gray keeps only its high byte.
      const uint8_t h = static_cast<uint8_t>(v >> 8);
      return TRGB{h, h, h};
    }
    case qv24RGB: {
      TRGB v;
      std::memcpy(&v, row + 3 * static_cast<int64_t>(x), 3);
      return v;
    }
    case qv32f: {
      float f;
      std::memcpy(&f, row + 4 * static_cast<int64_t>(x), 4);
      // Float gray is scaled by 255 and truncated: 0.5 gives 127.
      const uint8_t v = static_cast<uint8_t>(static_cast<int64_t>(f * 255.0));
      return TRGB{v, v, v};
    }
    case qvCMYK: {
      TCMYK c;
      std::memcpy(&c, row + 4 * static_cast<int64_t>(x), 4);
      return QVCMYK2RGB(c);
    }
    case qv48RGB: {
      TRGB48 v;
      std::memcpy(&v, row + 6 * static_cast<int64_t>(x), 6);
      return TRGB{static_cast<uint8_t>(v.b >> 8), static_cast<uint8_t>(v.g >> 8), static_cast<uint8_t>(v.r >> 8)};
    }
    case qvCIELab: {
      TCIELab v;
      std::memcpy(&v, row + 3 * static_cast<int64_t>(x), 3);
      return QVCIELAB2RGB(v);
    }
    case qv32RGB: {
      TRGB v;
      // Only the first three bytes are read; alpha is ignored.
      std::memcpy(&v, row + 4 * static_cast<int64_t>(x), 3);
      return v;
    }
    // Unknown formats read as black.
    default: return TRGB{0, 0, 0};
  }
}

void QVWritePixelRGB(TQVPixelFormat format, uint8_t* row, int32_t x, TRGB v) {
  switch (format) {
    case qv1g:
      // Any nonzero channel turns a 1-bit pixel on.
      if (v.r | v.g | v.b) row[x >> 3] |= qvbitmask1[x & 7];
      else row[x >> 3] &= static_cast<uint8_t>(~qvbitmask1[x & 7]);
      break;
    case qv8g: row[x] = static_cast<uint8_t>(QVGray8(v)); break;
    case qv16g: {
      // Gray times 257 fills the 16-bit range: 255 gives 65535.
      const uint16_t w = static_cast<uint16_t>(QVGray8(v) * 257);
      std::memcpy(row + 2 * static_cast<int64_t>(x), &w, 2);
      break;
    }
    case qv24RGB: std::memcpy(row + 3 * static_cast<int64_t>(x), &v, 3); break;
    case qv32f: {
      const float f = static_cast<float>(QVGray8(v) / 255.0);
      std::memcpy(row + 4 * static_cast<int64_t>(x), &f, 4);
      break;
    }
    case qvCMYK: {
      const TCMYK c = QVRGB2CMYK(v);
      std::memcpy(row + 4 * static_cast<int64_t>(x), &c, 4);
      break;
    }
    case qv48RGB: {
      const TRGB48 w{static_cast<uint16_t>(v.r * 257), static_cast<uint16_t>(v.g * 257),
                     static_cast<uint16_t>(v.b * 257)};
      std::memcpy(row + 6 * static_cast<int64_t>(x), &w, 6);
      break;
    }
    case qvCIELab: {
      const TCIELab l = QVRGB2CIELAB(v);
      std::memcpy(row + 3 * static_cast<int64_t>(x), &l, 3);
      break;
    }
    case qv32RGB: {
      // The packed format always gets alpha 255; qv8p and unknown formats are not written at all.
      const TRGBA a{v.b, v.g, v.r, 255};
      std::memcpy(row + 4 * static_cast<int64_t>(x), &a, 4);
      break;
    }
    default: break;
  }
}

// Interim converter: through TRGB per pixel. The full conversion matrix replaces it.
void QVConvertBitmapRows(TQVBitmap& source, TQVBitmap& dest) {
  // The loop runs over dest's size, so source must be at least as large.
  const int32_t w = dest.Width(), h = dest.Height();
  const TQVPixelFormat sf = source.PixelFormat(), df = dest.PixelFormat();
  // A palette destination gets a gray ramp, entry i set to gray i, and each pixel is stored as its
  // gray value used as an index.
  if (df == qv8p) {
    for (int32_t i = 0; i < dest.GetPaletteLen(); ++i)
      dest.SetPalette(i, TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(i), static_cast<uint8_t>(i)});
  }
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* src = source.GetRow(y);
    uint8_t* dst = dest.ScanLine(y);
    if (!src || !dst) {
      // Each source row is released with FreeRow after use, including rows skipped because either
      // side could not be reached.
      source.FreeRow(y);
      continue;
    }
    for (int32_t x = 0; x < w; ++x) {
      const TRGB c = QVReadPixelRGB(sf, src, x, source.GetPaletteBuffer(), source.GetPaletteLen());
      if (df == qv8p) dst[x] = static_cast<uint8_t>(QVGray8(c));
      else QVWritePixelRGB(df, dst, x, c);
    }
    source.FreeRow(y);
  }
}

}  // namespace quarvel
