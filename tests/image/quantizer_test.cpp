/*
 * Checks how TQVQuantizer builds a colour map from a bitmap into a caller's array and maps colours
 * to indices. It covers exact lists for pictures with few colours, gray ramps, palette sources,
 * the automatic choice between methods driven by global settings, the NeuQuant sampling factor,
 * and clamping of out-of-range colour counts. Gradient makes a many-coloured test picture, and
 * MeanError measures mapping quality. ReductionSettings restores the global reduction settings
 * when a test ends.
 */
#include "image/quantizer.h"

#include <cmath>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "image/bitmap.h"
#include "platform/settings.h"
#include "support/colour_support.h"

using namespace quarvel;

namespace {

// TRGB stores channels as b, g, r; the helper takes them as r, g, b.
TRGB RGB(int r, int g, int b) { return TRGB{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)}; }

using ReductionSettings = test::ScopedColourSettings;

// A smooth picture with many colours (about w x h distinct ones).
void Gradient(TQVBitmap& b, int w, int h) {
  // w and h must be at least 2, since both are used as divisors minus one.
  b.Allocate(w, h, qv24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetPixels_qv24RGB(x, y, RGB(x * 255 / (w - 1), y * 255 / (h - 1), (x + y) & 255));
}

// Returns the mean absolute error per channel. The index is clamped before the map lookup, so an
// out-of-range result is reported by the EXPECTs without reading outside the map.
double MeanError(TQVBitmap& b, const TQVQuantizer& q, const TRGB* map) {
  double sum = 0;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) {
      const TRGB c = b.Pixels_qv24RGB(x, y);
      const int32_t i = q.GetRGBIndex(c);
      EXPECT_GE(i, 0);
      EXPECT_LT(i, q.NCol());
      const TRGB m = map[std::clamp(i, 0, 255)];
      sum += std::abs(c.r - m.r) + std::abs(c.g - m.g) + std::abs(c.b - m.b);
    }
  return sum / (3.0 * b.Width() * b.Height());
}

TEST(Quantizer, ExactListKeepsTheOrderOfFirstAppearance) {
  TQVBitmap b(4, 2, qv24RGB);
  b.Fill(TRGB2TColor(RGB(0, 0, 255)));
  // Pixel (0, 0) is scanned first, so red takes entry 0 even though blue covers most of the
  // picture.
  b.SetPixels_qv24RGB(0, 0, RGB(255, 0, 0));
  TRGB map[256];
  TQVQuantizer q(b, map, 256);
  ASSERT_TRUE(q.HasExactList());
  EXPECT_EQ(map[0], RGB(255, 0, 0));
  EXPECT_EQ(map[1], RGB(0, 0, 255));
  EXPECT_EQ(map[2], RGB(0, 0, 0));  // unfilled entries are zero
  EXPECT_EQ(q.GetRGBIndex(RGB(255, 0, 0)), 0);
  EXPECT_EQ(q.GetRGBIndex(RGB(0, 0, 255)), 1);
  EXPECT_EQ(q.GetRGBIndex(RGB(1, 2, 3)), -1);
}

TEST(Quantizer, GrayRamp) {
  TQVBitmap b(256, 1, qv24RGB);
  for (int x = 0; x < 256; ++x) b.SetPixels_qv24RGB(x, 0, RGB(x, x, x));
  TRGB map[256];
  TQVQuantizer q(b, map, 16);
  EXPECT_TRUE(q.GrayScale());
  // 256 grays into 16 entries: entry i is 16*i, and gray v maps to v >> 4, so 37 goes to entry 2
  // (value 32).
  for (int i = 0; i < 16; ++i) EXPECT_EQ(map[i], RGB(16 * i, 16 * i, 16 * i)) << i;
  for (int v = 0; v < 256; ++v) EXPECT_EQ(q.GetRGBIndex(RGB(v, v, v)), v >> 4);
}

TEST(Quantizer, NeuQuantSamplingFactor) {
  struct Case {
    int64_t pixels;
    int32_t quality, factor;
  } cases[] = {{1999, -1, 1}, {2000, -1, 2},   {640 * 480, -1, 29}, {100000000, -1, 30}, {10, 50, 15},
               {10, 100, 1},  {10, 0, 30},     {10, 200, 1},        {10, -7, 30}};
  for (const Case& c : cases)
    EXPECT_EQ(TQVQuantizer::NeuQuantSamplingFactor(c.pixels, c.quality), c.factor) << c.pixels << " q " << c.quality;
}

TEST(Quantizer, AutomaticMethodChoiceAndQuality) {
  ReductionSettings keep;
  QVGlobalSettings().ColorReductionAlgorithm = -1;
  QVGlobalSettings().ColorReductionQuality = -1;
  TQVBitmap b;
  Gradient(b, 64, 48);
  TRGB map[256];
  {
    TQVQuantizer q(b, map, 127);
    // With automatic settings, fewer than 128 colours uses method 1 and 128 or more uses method 0.
    EXPECT_EQ(q.Method(), 1);
    EXPECT_LT(MeanError(b, q, map), 8.0);
  }
  {
    TQVQuantizer q(b, map, 128);
    EXPECT_EQ(q.Method(), 0);
    EXPECT_LT(MeanError(b, q, map), 8.0);
  }
  QVGlobalSettings().ColorReductionAlgorithm = 1;
  {
    TQVQuantizer q(b, map, 256);
    EXPECT_EQ(q.Method(), 1);
    EXPECT_LT(MeanError(b, q, map), 5.0);
  }
  QVGlobalSettings().ColorReductionAlgorithm = 7;  // unknown: NeuQuant
  {
    TQVQuantizer q(b, map, 16);
    EXPECT_EQ(q.Method(), 0);
    EXPECT_LT(MeanError(b, q, map), 20.0);
  }
}

TEST(Quantizer, HostileColourCounts) {
  ReductionSettings keep;
  TQVBitmap b;
  Gradient(b, 40, 15);  // 600 pixels, many colours
  TRGB map[256];
  for (int32_t n : {0, -5, 300}) {
    TQVQuantizer q(b, map, n);
    // Counts of 0 and -5 become 1 colour and 300 caps at 256; lookups still return a valid index.
    EXPECT_EQ(q.NCol(), n == 300 ? 256 : 1);
    EXPECT_EQ(q.GetRGBIndex(RGB(1, 2, 3)) >= 0 && q.GetRGBIndex(RGB(1, 2, 3)) < q.NCol(), true);
  }
  // The caller's map is shorter than NCol: NCol follows the map.
  TRGB small[8];
  TQVQuantizer q(b, std::span<TRGB>(small, 8), 200);
  EXPECT_EQ(q.NCol(), 8);
  // NeuQuant on fewer than 100 samples (600 pixels, quality 0 = every 30th): no division by zero.
  QVGlobalSettings().ColorReductionAlgorithm = 0;
  QVGlobalSettings().ColorReductionQuality = 0;
  TQVQuantizer few(b, map, 128);
  EXPECT_EQ(few.Method(), 0);
  EXPECT_LT(few.GetRGBIndex(RGB(200, 100, 0)), 128);
  // A picture below NeuQuant's minimum size.
  TQVBitmap tiny;
  Gradient(tiny, 7, 3);
  // 7 x 3 is only 21 pixels, yet the lookup still stays below the requested 4 colours.
  TQVQuantizer t(tiny, map, 4);
  EXPECT_LT(t.GetRGBIndex(RGB(0, 0, 0)), 4);
}

TEST(Quantizer, PaletteSource) {
  TQVBitmap b(2, 1, qv8p);
  for (int i = 0; i < 256; ++i) b.SetPalette(i, RGB(i, 255 - i, 7));
  TRGB map[256];
  TQVQuantizer q(b, map, 4);
  EXPECT_FALSE(q.GrayScale());
  for (int i = 0; i < 4; ++i) EXPECT_EQ(map[i], RGB(i, 255 - i, 7));
  // Lookups search the whole source palette, so the colour at entry 200 returns 200 even with 4
  // colours requested.
  EXPECT_EQ(q.GetRGBIndex(RGB(200, 55, 7)), 200);
  EXPECT_EQ(q.GetRGBIndex(RGB(1, 1, 1)), 0);  // no entry: index 0
}

TEST(Quantizer, RGBToPaletteConversion) {
  ReductionSettings keep;
  TQVBitmap b;
  Gradient(b, 64, 48);
  TQVBitmap p(64, 48, qv8p);
  p.SetPaletteUsed(16);
  // The target's used-palette count of 16 limits the conversion to at most 16 distinct indices.
  p.CopyAndConvertFormat(b);
  EXPECT_EQ(p.GetPaletteUsed(), 16);
  std::set<int> used;
  double err = 0;
  for (int y = 0; y < 48; ++y)
    for (int x = 0; x < 64; ++x) {
      used.insert(p.Pixels_qv8(x, y));
      const TRGB a = b.Pixels(x, y), c = p.Pixels(x, y);
      err += std::abs(a.r - c.r) + std::abs(a.g - c.g) + std::abs(a.b - c.b);
    }
  EXPECT_LE(used.size(), 16u);
  EXPECT_LT(err / (3 * 64 * 48), 20.0);
  // A colours-used count from a file is not trusted.
  for (int32_t n : {0, 100000}) {
    TQVBitmap d(64, 48, qv8p);
    // Counts of 0 and 100000 are not honoured; the converted bitmap ends up with a 256-entry
    // palette.
    d.SetPaletteUsed(n);
    d.CopyAndConvertFormat(b);
    EXPECT_EQ(d.GetPaletteLen(), 256);
  }
}

}  // namespace
