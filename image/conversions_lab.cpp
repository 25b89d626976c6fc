// CIELab to and from RGB (sRGB primaries, D65 white). The reference forms follow the
// formulas operation by operation in long double, keeping each named intermediate value in
// a double. The fast forms give the same bits (proved over every input by the tests) with
// tables: the linearised channels, the inverse-f values per (L, a) and (L, b) byte pair,
// the gamma step as 255 thresholds, and a cube root that falls back to cbrtl whenever its
// double could round differently.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>

#include "image/conversions.h"

namespace quarvel {

namespace {

using LD = long double;

// The low 8 bits of trunc(v); sRGB input keeps v well inside int32.
int8_t LowSignedByte(double v) { return static_cast<int8_t>(static_cast<uint8_t>(static_cast<int32_t>(v))); }

double Linearise(uint8_t channel) {
  const LD c = channel / 255.0L;
  return static_cast<double>(c <= 0.04045L ? c / 12.92L : powl((c + 0.055L) / 1.055L, 2.4L));
}

double LabF(double t) { return static_cast<double>(t > 0.008856L ? cbrtl(t) : 7.787L * t + 16.0L / 116.0L); }

// cbrtl(t) rounded to double, faster. t^(-1/3) comes from a table with a short series per
// bucket, one Newton step in long double (no division) makes it accurate to a few
// long-double ulps, and t x r x r gives the cube root. Rounding that to double agrees with
// rounding cbrtl(t) unless the value sits near the midpoint between two doubles (the 11 bits
// the rounding drops are close to 0x400); then cbrtl itself is asked.
constexpr int32_t kCbrtMinExponent = 1023 - 7;  // t from 2^-7 (below the 0.008856 branch point)
constexpr int32_t kCbrtBuckets = 8 * 256;        // 8 binades, 8 mantissa bits each

struct TCbrtTable {
  double r0[kCbrtBuckets];     // t0^(-1/3) at the bucket's first value t0
  double invT0[kCbrtBuckets];  // 1 / t0
};

const TCbrtTable& CbrtTable() {
  static const std::unique_ptr<TCbrtTable> table = [] {
    auto t = std::make_unique<TCbrtTable>();
    for (int32_t i = 0; i < kCbrtBuckets; ++i) {
      const double t0 = std::bit_cast<double>(static_cast<uint64_t>(i + (kCbrtMinExponent << 8)) << 44);
      t->r0[i] = static_cast<double>(1.0L / cbrtl(t0));
      t->invT0[i] = 1.0 / t0;
    }
    return t;
  }();
  return *table;
}

[[gnu::always_inline]] inline double FastLabF(const TCbrtTable& table, double t) {
  if (!(t > 0.008856L)) return static_cast<double>(7.787L * t + 16.0L / 116.0L);
  const int64_t bucket = static_cast<int64_t>(std::bit_cast<uint64_t>(t) >> 44) - (kCbrtMinExponent << 8);
  if (bucket >= kCbrtBuckets) return static_cast<double>(cbrtl(t));
  // (1 + u)^(-1/3) to the third power of u; u < 1/256 leaves about 4e-11, which the Newton
  // step squares away.
  const double u = (t - std::bit_cast<double>(static_cast<uint64_t>(bucket + (kCbrtMinExponent << 8)) << 44)) *
                   table.invT0[bucket];
  const double series = 1.0 + u * (-1.0 / 3.0 + u * (2.0 / 9.0 + u * (-14.0 / 81.0)));
  LD r = static_cast<LD>(table.r0[bucket]) * series;
  const LD e = 1.0L - t * r * r * r;
  r = r + r * e * (1.0L / 3.0L);
  const LD y = t * r * r;
  uint64_t mantissa;
  std::memcpy(&mantissa, &y, 8);  // x87 extended: the 64-bit significand comes first
  const int32_t dropped = static_cast<int32_t>(mantissa & 0x7FF);
  // The result is within 4 long-double ulps of cbrtl (measured); twice that is the margin.
  if (dropped > 0x400 - 8 && dropped < 0x400 + 8) return static_cast<double>(cbrtl(t));
  return static_cast<double>(y);
}

// f is LabF or a fast equivalent.
template <class F>
[[gnu::always_inline]] inline TCIELab LabFromLinear(double R, double G, double B, F f) {
  const double X = static_cast<double>((0.412453L * R + 0.35758L * G + 0.180423L * B) / 0.95047L);
  const double Y = static_cast<double>(0.212671L * R + 0.71516L * G + 0.072169L * B);
  const double Z = static_cast<double>((0.019334L * R + 0.119193L * G + 0.950227L * B) / 1.088883L);
  const double fX = f(X), fY = f(Y), fZ = f(Z);
  const double L = static_cast<double>(Y > 0.008856L ? 116.0L * fY - 16.0L : 903.3L * Y);
  const double a = static_cast<double>(500.0L * (static_cast<LD>(fX) - fY));
  const double b = static_cast<double>(200.0L * (static_cast<LD>(fY) - fZ));
  return TCIELab{static_cast<uint8_t>(QVTruncLD(L * 2.55L)), LowSignedByte(a), LowSignedByte(b)};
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

// The gamma step as a lookup: GammaByte is monotonic in v, so the byte is the number of
// thresholds at or below v. A bucket index over the double's exponent and top mantissa bits
// gives the byte at the bucket's start; at most a step or two remains.
constexpr int32_t kGammaMinExponent = 1023 - 20;  // below 2^-20 every v gives 0
constexpr int32_t kGammaBuckets = 21 * 256;       // up to 2^1, 8 mantissa bits

struct TInverseTables {
  double Y[256];
  double X[256 * 256];  // [l][a byte]
  double Z[256 * 256];  // [l][b byte]
  // threshold[k] is the smallest double v with GammaByte(v) >= k, k = 1..255; [0] unused.
  double threshold[256];
  uint8_t bucketStart[kGammaBuckets];
};

// Smallest positive double v in (0, 2] with GammaByte(v) >= k, by bisection on the bit
// patterns (ordered like the values for positive doubles).
double FindThreshold(int k) {
  uint64_t lo = 0, hi = std::bit_cast<uint64_t>(2.0);  // GammaByte(0) = 0 < k, GammaByte(2) = 255
  while (hi - lo > 1) {
    const uint64_t mid = lo + (hi - lo) / 2;
    if (GammaByte(std::bit_cast<double>(mid)) >= k) hi = mid;
    else lo = mid;
  }
  return std::bit_cast<double>(hi);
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
    for (int32_t i = 0; i < kGammaBuckets; ++i) {
      const double start = std::bit_cast<double>(static_cast<uint64_t>(i + (kGammaMinExponent << 8)) << 44);
      t->bucketStart[i] = static_cast<uint8_t>(std::upper_bound(t->threshold + 1, t->threshold + 256, start) - (t->threshold + 1));
    }
    return t;
  }();
  return *tables;
}

uint8_t FastGammaByte(const TInverseTables& t, double v) {
  if (!(v >= t.threshold[1])) return 0;  // also negative values; threshold[1] > 2^-20
  if (v >= t.threshold[255]) return 255;
  const int64_t bucket = static_cast<int64_t>(std::bit_cast<uint64_t>(v) >> 44) - (kGammaMinExponent << 8);
  int32_t k = t.bucketStart[bucket];
  while (v >= t.threshold[k + 1]) ++k;  // stops by threshold[255] > v
  return static_cast<uint8_t>(k);
}

}  // namespace

namespace detail {

TCIELab RGB2CIELABReference(TRGB rgb) {
  return LabFromLinear(Linearise(rgb.r), Linearise(rgb.g), Linearise(rgb.b), LabF);
}

TRGB CIELAB2RGBReference(TCIELab lab) {
  const double fy = Fy(lab.l);
  double c[3];
  LinearRGB(XFrom(fy, lab.a), static_cast<double>(FInv(fy)), ZFrom(fy, lab.b), c);
  return TRGB{GammaByte(c[2]), GammaByte(c[1]), GammaByte(c[0])};
}

}  // namespace detail

void QVRGB2CIELABROW(const TRGB* input, TCIELab* output, int32_t count) {
  const auto& lin = LinearTable();
  const TCbrtTable& table = CbrtTable();
  const auto f = [&table](double t) { return FastLabF(table, t); };
  for (int32_t i = 0; i < count; ++i) {
    TRGB c;
    std::memcpy(&c, input + i, 3);
    const TCIELab lab = LabFromLinear(lin[c.r], lin[c.g], lin[c.b], f);
    std::memcpy(output + i, &lab, 3);
  }
}

void QVCIELAB2RGBROW(const TCIELab* input, TRGB* output, int32_t count) {
  const TInverseTables& t = InverseTables();
  for (int32_t i = 0; i < count; ++i) {
    TCIELab lab;
    std::memcpy(&lab, input + i, 3);
    double c[3];
    LinearRGB(t.X[lab.l * 256 + static_cast<uint8_t>(lab.a)], t.Y[lab.l], t.Z[lab.l * 256 + static_cast<uint8_t>(lab.b)], c);
    const TRGB rgb{FastGammaByte(t, c[2]), FastGammaByte(t, c[1]), FastGammaByte(t, c[0])};
    std::memcpy(output + i, &rgb, 3);
  }
}

TCIELab QVRGB2CIELAB(TRGB rgb) {
  TCIELab lab;
  QVRGB2CIELABROW(&rgb, &lab, 1);
  return lab;
}

TRGB QVCIELAB2RGB(TCIELab lab) {
  TRGB rgb;
  QVCIELAB2RGBROW(&lab, &rgb, 1);
  return rgb;
}

}  // namespace quarvel
