// CIELab to and from RGB (sRGB primaries, D65 white). The reference forms follow the
// formulas operation by operation in long double, keeping each named intermediate value in
// a double. The fast forms give the same bits with tables: the linearised channels, the
// inverse-f values per (L, a) and (L, b) byte pair, the gamma step as 255 exact thresholds,
// and a cube root that falls back to cbrtl whenever its double could round differently.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>

#include "image/conversions.h"

namespace quarvel {

namespace {

using LD = long double;

// The low 8 bits of trunc(v); sRGB input keeps v well inside int32.
uint8_t LowByte(double v) { return static_cast<uint8_t>(static_cast<int32_t>(std::trunc(v))); }
int8_t LowSignedByte(double v) { return static_cast<int8_t>(static_cast<uint8_t>(static_cast<int32_t>(std::trunc(v)))); }

double Linearise(uint8_t channel) {
  const LD c = channel / 255.0L;
  return static_cast<double>(c <= 0.04045L ? c / 12.92L : powl((c + 0.055L) / 1.055L, 2.4L));
}

double LabF(double t) { return static_cast<double>(t > 0.008856L ? cbrtl(t) : 7.787L * t + 16.0L / 116.0L); }

// cbrtl(t) rounded to double, faster: a double cube root refined by one Newton step in long
// double lands within a few long-double ulps of cbrtl; only when that neighbourhood straddles
// a double rounding boundary is cbrtl itself asked.
double FastLabF(double t) {
  if (!(t > 0.008856L)) return static_cast<double>(7.787L * t + 16.0L / 116.0L);
  const LD y0 = std::cbrt(t);
  const LD y = y0 - (y0 * y0 * y0 - t) / (3.0L * y0 * y0);
  const LD guard = y * 0x1p-58L;
  const double d = static_cast<double>(y);
  if (static_cast<double>(y - guard) != d || static_cast<double>(y + guard) != d) return static_cast<double>(cbrtl(t));
  return d;
}

template <double (*F)(double)>
TCIELab LabFromLinear(double R, double G, double B) {
  const double X = static_cast<double>((0.412453L * R + 0.35758L * G + 0.180423L * B) / 0.95047L);
  const double Y = static_cast<double>(0.212671L * R + 0.71516L * G + 0.072169L * B);
  const double Z = static_cast<double>((0.019334L * R + 0.119193L * G + 0.950227L * B) / 1.088883L);
  const double fX = F(X), fY = F(Y), fZ = F(Z);
  const double L = static_cast<double>(Y > 0.008856L ? 116.0L * fY - 16.0L : 903.3L * Y);
  const double a = static_cast<double>(500.0L * (static_cast<LD>(fX) - fY));
  const double b = static_cast<double>(200.0L * (static_cast<LD>(fY) - fZ));
  return TCIELab{LowByte(static_cast<double>(truncl(L * 2.55L))), LowSignedByte(a), LowSignedByte(b)};
}

const std::array<double, 256>& LinearTable() {
  static const std::array<double, 256> table = [] {
    std::array<double, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<size_t>(i)] = Linearise(static_cast<uint8_t>(i));
    return t;
  }();
  return table;
}

// ---- inverse ----

LD FInv(double f) {
  const LD cube = static_cast<LD>(f) * f * f;
  return cube > 0.008856L ? cube : (f - 0.13793103448L) / 7.787L;
}

double Fy(uint8_t l) { return static_cast<double>((l * 0.39215686275L + 16.0L) / 116.0L); }
double XFrom(double fy, int8_t a) { return static_cast<double>(FInv(static_cast<double>(fy + a / 500.0L)) * 0.95047L); }
double ZFrom(double fy, int8_t b) { return static_cast<double>(FInv(static_cast<double>(fy - b / 200.0L)) * 1.08883L); }

double Gamma(double v) {
  return static_cast<double>(v <= 0.0031308L ? 12.92L * v : 1.055L * powl(v, 0.41666666667L) - 0.055L);
}

uint8_t GammaByte(double v) {
  const LD r = nearbyintl(Gamma(v) * 255.0L);
  return r <= 0 ? 0 : r >= 255 ? 255 : static_cast<uint8_t>(r);
}

void LinearRGB(double X, double Y, double Z, double c[3]) {
  c[0] = static_cast<double>(3.2406L * X - 1.5372L * Y - 0.4986L * Z);
  c[1] = static_cast<double>(-0.9689L * X + 1.8758L * Y + 0.0415L * Z);
  c[2] = static_cast<double>(0.0557L * X - 0.204L * Y + 1.057L * Z);
}

struct TInverseTables {
  double Y[256];
  double X[256 * 256];  // [l][a byte]
  double Z[256 * 256];  // [l][b byte]
  // threshold[k] is the smallest double v with GammaByte(v) >= k, k = 1..255; [0] unused.
  double threshold[256];
};

// Smallest positive double v in (lo, hi] with GammaByte(v) >= k, by bisection on the bit
// patterns (ordered like the values for positive doubles).
double FindThreshold(int k) {
  uint64_t lo = 0, hi;  // GammaByte(0) = 0 < k
  const double two = 2.0;
  std::memcpy(&hi, &two, 8);  // GammaByte(2) = 255 >= k
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    double v;
    std::memcpy(&v, &mid, 8);
    if (GammaByte(v) >= k) hi = mid;
    else lo = mid;
  }
  double v;
  std::memcpy(&v, &hi, 8);
  return v;
}

const TInverseTables& InverseTables() {
  static const std::unique_ptr<TInverseTables> tables = [] {
    auto t = std::make_unique<TInverseTables>();
    for (int l = 0; l < 256; ++l) {
      const double fy = Fy(static_cast<uint8_t>(l));
      t->Y[l] = static_cast<double>(FInv(fy));
      for (int v = 0; v < 256; ++v) {
        t->X[l * 256 + v] = XFrom(fy, static_cast<int8_t>(v));
        t->Z[l * 256 + v] = ZFrom(fy, static_cast<int8_t>(v));
      }
    }
    t->threshold[0] = 0;
    for (int k = 1; k < 256; ++k) t->threshold[k] = FindThreshold(k);
    return t;
  }();
  return *tables;
}

uint8_t FastGammaByte(const double* threshold, double v) {
  if (!(v >= threshold[1])) return 0;
  return static_cast<uint8_t>(std::upper_bound(threshold + 1, threshold + 256, v) - threshold - 1);
}

}  // namespace

namespace detail {

TCIELab RGB2CIELABReference(TRGB rgb) {
  return LabFromLinear<LabF>(Linearise(rgb.r), Linearise(rgb.g), Linearise(rgb.b));
}

TRGB CIELAB2RGBReference(TCIELab lab) {
  const double fy = Fy(lab.l);
  double c[3];
  LinearRGB(XFrom(fy, lab.a), static_cast<double>(FInv(fy)), ZFrom(fy, lab.b), c);
  return TRGB{GammaByte(c[2]), GammaByte(c[1]), GammaByte(c[0])};
}

}  // namespace detail

TCIELab QVRGB2CIELAB(TRGB rgb) {
  const auto& lin = LinearTable();
  return LabFromLinear<FastLabF>(lin[rgb.r], lin[rgb.g], lin[rgb.b]);
}

TRGB QVCIELAB2RGB(TCIELab lab) {
  const TInverseTables& t = InverseTables();
  double c[3];
  LinearRGB(t.X[lab.l * 256 + static_cast<uint8_t>(lab.a)], t.Y[lab.l], t.Z[lab.l * 256 + static_cast<uint8_t>(lab.b)], c);
  return TRGB{FastGammaByte(t.threshold, c[2]), FastGammaByte(t.threshold, c[1]), FastGammaByte(t.threshold, c[0])};
}

}  // namespace quarvel
