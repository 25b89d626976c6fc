/*
 * Checks the colour conversion routines at three levels: single-pixel formulas for gray, CMYK,
 * YCbCr and CIELab against fixed values; the row converter QVDefaultConvertColorFunction over
 * pairs of colour spaces; and TQVBitmap format changes through CopyAndConvertFormat and
 * SetPixelFormat. Tests that change QVGlobalSettings first create a ColourSettings guard, and most
 * of them set UseCMYKProfile to false so CMYK results follow the plain formulas and the expected
 * values are exact. The round-trip suite at the end converts a 16x16 image between every pair of
 * ten formats, both in memory and with file-backed storage.
 */
#include "image/conversions.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "image/bitmap.h"
#include "platform/settings.h"
#include "support/colour_support.h"
#include "support/tempdir.h"

using namespace quarvel;

namespace {

using ColourSettings = test::ScopedColourSettings;

// The braces list blue first, so this takes red first and reorders the arguments for TRGB's
// aggregate initialisation; the expected values below then read as ordinary RGB triples.
TRGB RGB(int r, int g, int b) { return TRGB{static_cast<uint8_t>(b), static_cast<uint8_t>(g), static_cast<uint8_t>(r)}; }

// Formats a pixel as "(r,g,b)" for failure messages; the round-trip test also compares pixels
// through these strings.
std::string Str(TRGB c) {
  return "(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) + ")";
}

// ---------------------------------------------------------------------------------------
// single pixels

TEST(ColourFormulas, PublishedExamples) {
  ColourSettings keep;
  // With the CMYK profile off, QVRGB2CMYK and QVCMYK2RGB use the plain formulas, so the CMYK
  // values below are exact rather than within a tolerance.
  QVGlobalSettings().UseCMYKProfile = false;
  struct Gray {
    TRGB c;
    int gray8;
  } grays[] = {{RGB(255, 255, 255), 255}, {RGB(0, 0, 0), 0}, {RGB(255, 0, 0), 53}, {RGB(0, 255, 0), 181},
               {RGB(0, 0, 255), 20}};
  for (const auto& g : grays) EXPECT_EQ(QVGray8(g.c), g.gray8) << Str(g.c);

  // CMYK here comes in the form the plain division yields: k is the largest channel, so black is
  // {255,255,255,0} and white is all 255; for red, k = 255, the first value is 255 * 255 / 255 =
  // 255 and the other two are 0.
  struct Cmyk {
    TRGB c;
    TCMYK k;
  } cmyks[] = {{RGB(0, 0, 0), {255, 255, 255, 0}}, {RGB(255, 255, 255), {255, 255, 255, 255}},
               {RGB(255, 0, 0), {255, 0, 0, 255}}};
  for (const auto& k : cmyks) {
    EXPECT_EQ(QVRGB2CMYK(k.c), k.k) << Str(k.c);
    // Each CMYK value must also convert back to exactly the colour it came from.
    EXPECT_EQ(QVCMYK2RGB(k.k), k.c) << Str(k.c);
  }

  // Grays keep Cb = Cr = 128 with Y equal to the gray level, and pure red pushes Cr to the top of
  // the byte range.
  struct YCC {
    TRGB c;
    int y, cb, cr;
  } yccs[] = {{RGB(255, 255, 255), 255, 128, 128}, {RGB(0, 0, 0), 0, 128, 128},   {RGB(255, 0, 0), 76, 84, 255},
              {RGB(128, 128, 128), 128, 128, 128}, {RGB(0, 72, 24), 45, 116, 95}};
  for (const auto& e : yccs) {
    int32_t y, cb, cr;
    QVRGB2YCbCr(e.c, y, cb, cr);
    EXPECT_EQ(y, e.y) << Str(e.c);
    EXPECT_EQ(cb, e.cb) << Str(e.c);
    EXPECT_EQ(cr, e.cr) << Str(e.c);
  }

  // L is scaled to 0..255 and a, b are signed: white is {255,0,0}, mid gray 128 maps to L 136, and
  // blue gives b = -107.
  struct Lab {
    TRGB c;
    int l, a, b;
  } labs[] = {{RGB(255, 255, 255), 255, 0, 0}, {RGB(128, 128, 128), 136, 0, 0}, {RGB(255, 0, 0), 135, 80, 67},
              {RGB(0, 255, 0), 223, -86, 83},  {RGB(0, 0, 255), 82, 79, -107}};
  for (const auto& e : labs) {
    const TCIELab lab = QVRGB2CIELAB(e.c);
    EXPECT_EQ(lab.l, e.l) << Str(e.c);
    EXPECT_EQ(lab.a, e.a) << Str(e.c);
    EXPECT_EQ(lab.b, e.b) << Str(e.c);
  }
  // The inverse conversion must return white's Lab value to exactly white.
  EXPECT_EQ(QVCIELAB2RGB(TCIELab{255, 0, 0}), RGB(255, 255, 255));
}

// Recomputes the plain RGB-to-CMYK division for all 2^24 colours: k is the largest channel and
// each other value is its channel times 255 over k, so (10, 20, 40) gives k = 40 and {63, 127,
// 255, 40}; k = 0 is handled separately so nothing divides by zero.
TEST(ColourFormulas, PlainCMYKDivisionOnEveryColour) {
  int64_t mismatches = 0;
  for (uint32_t v = 0; v < (1u << 24); ++v) {
    // The braces fill TRGB in declaration order, so the low byte of v need not be red; every
    // combination is still visited exactly once.
    const TRGB c{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16)};
    // k is 32 bits and the products use 255u, so c.r * 255 cannot overflow before the division.
    const uint32_t k = std::max({c.r, c.g, c.b});
    const TCMYK expected = k == 0 ? TCMYK{255, 255, 255, 0}
                                  : TCMYK{static_cast<uint8_t>(c.r * 255u / k), static_cast<uint8_t>(c.g * 255u / k),
                                          static_cast<uint8_t>(c.b * 255u / k), static_cast<uint8_t>(k)};
    if (!(QVRGB2CMYKPlain(c) == expected)) ++mismatches;
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(ColourFormulas, YCbCrToRGBClampsAndTruncates) {
  TRGB c;
  // Feeding back the forward values from PublishedExamples: white returns exactly, while red loses
  // one step to truncation.
  QVYCbCr2RGB(c, 255, 128, 128);
  EXPECT_EQ(c, RGB(255, 255, 255));
  QVYCbCr2RGB(c, 76, 84, 255);  // red comes back within truncation
  EXPECT_EQ(c, RGB(254, 0, 0));
  // Far outside the byte range: clamped, not wrapped (and no undefined cast).
  QVYCbCr2RGB(c, 1000000, -1000000, 2000000000);
  EXPECT_EQ(c, RGB(255, 0, 0));
}

TEST(ColourFormulas, Gray8FollowsTheCoefficientsAndStaysInRange) {
  ColourSettings keep;
  auto& s = QVGlobalSettings();
  s.RedToGrayCoef = 100;
  s.GreenToGrayCoef = 0;
  s.BlueToGrayCoef = 0;
  // With weights 100, 0 and 0 the gray is the red channel alone, so the coefficients act as
  // percentages.
  EXPECT_EQ(QVGray8(RGB(77, 200, 3)), 77);
  s.RedToGrayCoef = 2000000000;  // settings are not trusted to sum to 100
  s.GreenToGrayCoef = 2000000000;
  // Huge and negative weights must still give results clamped to 0..255, not wrapped values.
  EXPECT_EQ(QVGray8(RGB(255, 255, 255)), 255);
  s.RedToGrayCoef = -50;
  EXPECT_EQ(QVGray8(RGB(255, 0, 0)), 0);
}

TEST(ColourFormulas, CMYKWeightsBlendTowardTheConvertedValue) {
  ColourSettings keep;
  QVGlobalSettings().UseCMYKProfile = false;
  const TCMYK in[3] = {{255, 255, 255, 255}, {255, 255, 255, 255}, {255, 255, 255, 0}};
  TRGB out[3] = {RGB(0, 0, 0), RGB(100, 100, 100), RGB(10, 10, 10)};
  // 262144 (2^18) is full weight and replaces the output with the converted pixel; 131072 moves
  // the old output pixel halfway toward it.
  const int32_t weights[3] = {262144, 131072, 262144};
  QVCMYK2RGBROW(in, out, 3, weights);
  EXPECT_EQ(out[0], RGB(255, 255, 255));  // full weight
  EXPECT_EQ(out[1], RGB(177, 177, 177));  // 100 + (155 * 0.5)
  EXPECT_EQ(out[2], RGB(0, 0, 0));        // toward black: arithmetic shift of a negative
}

// ---------------------------------------------------------------------------------------
// row converter

TEST(RowConverter, BuiltInRules) {
  ColourSettings keep;
  QVGlobalSettings().UseCMYKProfile = false;
  // The output is pre-filled with 0xAA so that bytes the converter does not write stay visible; no
  // I/O params are passed.
  auto convert = [](std::vector<uint8_t> in, TQVColorSpace ics, TQVColorSpace ocs, int32_t w, size_t outBytes) {
    std::vector<uint8_t> out(outBytes, 0xAA);
    QVDefaultConvertColorFunction(in.data(), ics, out.data(), ocs, w, nullptr);
    return out;
  };
  // qvcmsRGB48_SE keeps the first byte of each two-byte sample and qvcmsRGB48 keeps the second,
  // and both reverse the channels into BGR; the repeated 0x12,0x34 input isolates which byte is
  // chosen.
  EXPECT_EQ(convert({0x12, 0x34, 0x12, 0x34, 0x12, 0x34}, qvcmsRGB48_SE, qvcmsBGR, 1, 3),
            (std::vector<uint8_t>{0x12, 0x12, 0x12}));
  EXPECT_EQ(convert({0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC}, qvcmsRGB48, qvcmsBGR, 1, 3),
            (std::vector<uint8_t>{0xBC, 0x78, 0x34}));
  EXPECT_EQ(convert({0, 128, 255}, qvcmsGray8, qvcmsBGR, 3, 9),
            (std::vector<uint8_t>{0, 0, 0, 128, 128, 128, 255, 255, 255}));
  EXPECT_EQ(convert({1, 2, 3}, qvcmsRGB, qvcmsBGR, 1, 3), (std::vector<uint8_t>{3, 2, 1}));
  // BGR {255,0,0} is pure blue, so the gray is blue's 20 from PublishedExamples.
  EXPECT_EQ(convert({255, 0, 0}, qvcmsBGR, qvcmsGray8, 1, 1), (std::vector<uint8_t>{20}));
  // Two YCbCr pixels, white and the red from PublishedExamples, come back as BGR white and BGR
  // (0,0,254).
  EXPECT_EQ(convert({255, 128, 128, 76, 84, 255}, qvcmsYCBCR, qvcmsBGR, 2, 6),
            (std::vector<uint8_t>{255, 255, 255, 0, 0, 254}));
  EXPECT_EQ(convert({255, 255, 255}, qvcmsBGR, qvcmsCIELab, 1, 3), (std::vector<uint8_t>{255, 0, 0}));
  // BGR {0,0,255} is red, which gives the same CMYK {255,0,0,255} as the single-pixel test.
  EXPECT_EQ(convert({0, 0, 255}, qvcmsBGR, qvcmsCMYK, 1, 4), (std::vector<uint8_t>{255, 0, 0, 255}));
  // Unsupported pairs write nothing.
  EXPECT_EQ(convert({1, 2, 3, 4}, qvcmsCMYK, qvcmsCMYK, 1, 4), (std::vector<uint8_t>(4, 0xAA)));
  // RGB to Gray8 is not a supported pair, although BGR to Gray8 is.
  EXPECT_EQ(convert({1, 2, 3}, qvcmsRGB, qvcmsGray8, 1, 1), (std::vector<uint8_t>(1, 0xAA)));
  EXPECT_EQ(convert({1, 2, 3}, static_cast<TQVColorSpace>(42), qvcmsBGR, 1, 3), (std::vector<uint8_t>(3, 0xAA)));
}

// RGB to BGR at every width around the five-pixel steps, into another row (whose byte after
// the row stays untouched) and in place.
TEST(RowConverter, RedBlueSwapAtEveryWidth) {
  // Widths 0 to 41 span several five-pixel steps with every remainder, zero included; the byte
  // after 3 * w detects any write past the row.
  for (int32_t w = 0; w <= 41; ++w) {
    SCOPED_TRACE(w);
    std::vector<uint8_t> in(static_cast<size_t>(3 * w) + 1), expected(static_cast<size_t>(3 * w) + 1, 0xEE);
    for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i * 7 + 1);
    for (int32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) expected[static_cast<size_t>(3 * x + c)] = in[static_cast<size_t>(3 * x + 2 - c)];
    std::vector<uint8_t> out(in.size(), 0xEE);
    QVDefaultConvertColorFunction(in.data(), qvcmsRGB, out.data(), qvcmsBGR, w, nullptr);
    EXPECT_EQ(out, expected);
    std::vector<uint8_t> same = in;
    QVDefaultConvertColorFunction(same.data(), qvcmsRGB, same.data(), qvcmsBGR, w, nullptr);
    // In place, the trailing byte keeps its input value rather than 0xEE, because same started as
    // a copy of in.
    expected.back() = in.back();
    EXPECT_EQ(same, expected);
  }
}

TEST(RowConverter, CMYK6InvertsTheInputRowInPlace) {
  ColourSettings keep;
  QVGlobalSettings().UseCMYKProfile = false;
  // Ink form: no ink at all, then full black ink; two ignored bytes per pixel.
  std::vector<uint8_t> in = {0, 0, 0, 0, 9, 9, 0, 0, 0, 255, 9, 9};
  uint8_t out[6];
  // Each qvcmsCMYK6 pixel is six bytes: four ink bytes and two that are skipped. The converter
  // inverts the four ink bytes inside the caller's input row and converts the inverted values, so
  // no ink gives white and full black ink gives black.
  QVDefaultConvertColorFunction(in.data(), qvcmsCMYK6, out, qvcmsBGR, 2, nullptr);
  EXPECT_EQ(std::vector<uint8_t>(out, out + 6), (std::vector<uint8_t>{255, 255, 255, 0, 0, 0}));
  // The input row itself is changed: the ink bytes are inverted and the skipped bytes are still 9.
  EXPECT_EQ(in, (std::vector<uint8_t>{255, 255, 255, 255, 9, 9, 255, 255, 255, 0, 9, 9}));
}

TEST(RowConverter, SettingFallsBackToTheDefault) {
  auto& s = QVGlobalSettings();
  const TQVConvertColorFunction saved = s.ConvertColorFunction;
  // With no function stored, QVConvertColorFunction must return the default converter.
  s.ConvertColorFunction = nullptr;
  EXPECT_EQ(QVConvertColorFunction(), &QVDefaultConvertColorFunction);
  s.ConvertColorFunction = saved;
  // The saved value is restored first, so this checks that QVInitEngine itself stores the default
  // back into the setting.
  QVInitEngine();
  EXPECT_EQ(s.ConvertColorFunction, &QVDefaultConvertColorFunction);
}

// ---------------------------------------------------------------------------------------
// conversion matrix

TEST(ConversionMatrix, OneBitToPaletteSetsTwoEntriesOnly) {
  // Converting qv1g to qv8p writes the bits as indices 0 and 1 and sets palette entries 0 and 1 to
  // black and white, while entry 5, set beforehand, keeps its colour.
  TQVBitmap src(9, 1, qv1g);
  src.Fill(0);
  src.SetPixels_qv1g(3, 0, true);
  TQVBitmap dst(9, 1, qv8p);
  dst.SetPalette(5, RGB(1, 2, 3));
  dst.SetPalette(1, RGB(9, 9, 9));
  dst.CopyAndConvertFormat(src);
  EXPECT_EQ(dst.Pixels_qv8(3, 0), 1);
  EXPECT_EQ(dst.Pixels_qv8(4, 0), 0);
  EXPECT_EQ(dst.GetPalette(0), RGB(0, 0, 0));
  EXPECT_EQ(dst.GetPalette(1), RGB(255, 255, 255));
  EXPECT_EQ(dst.GetPalette(5), RGB(1, 2, 3));
}

TEST(ConversionMatrix, DisplayRangeIsAppliedAndConsumed) {
  for (TQVPixelFormat f : {qv8g, qv16g}) {
    TQVBitmap src(4, 1, f);
    const int values[4] = {50, 150, 250, 100};
    for (int x = 0; x < 4; ++x) {
      if (f == qv8g) src.SetPixels_qv8(x, 0, static_cast<uint8_t>(values[x]));
      else src.SetPixels_qv16g(x, 0, static_cast<uint16_t>(values[x]));
    }
    TQVBitmap dst(4, 1, qv24RGB);
    dst.SetBlackValue(100);
    dst.SetWhiteValue(200);
    dst.CopyAndConvertFormat(src);
    // Black 100 and white 200 map gray onto 0..255: 150 gives (150 - 100) * 255 / 100 = 127.5,
    // truncated to 127, while 50 and 250 clamp to 0 and 255.
    const int expected[4] = {0, 127, 255, 0};
    for (int x = 0; x < 4; ++x) EXPECT_EQ(dst.Pixels(x, 0), RGB(expected[x], expected[x], expected[x])) << x;
    // Both range values read back as 0 afterwards, so a range applies to a single conversion only.
    EXPECT_EQ(dst.BlackValue(), 0);
    EXPECT_EQ(dst.WhiteValue(), 0);
    // With no range the gray is copied (16-bit: the high byte).
    dst.CopyAndConvertFormat(src);
    // Without a range, the 16-bit sample 150 has a high byte of 0.
    EXPECT_EQ(dst.Pixels(1, 0).r, f == qv8g ? 150 : 0);
  }
  // An inverted or NaN range stays defined.
  TQVBitmap src(1, 1, qv8g);
  src.SetPixels_qv8(0, 0, 120);
  TQVBitmap dst(1, 1, qv24RGB);
  dst.SetBlackValue(200);
  dst.SetWhiteValue(100);
  dst.CopyAndConvertFormat(src);
  EXPECT_EQ(dst.Pixels(0, 0).r, 255);  // limited to 100, then (100 - 200) / -100
  dst.SetBlackValue(std::numeric_limits<double>::quiet_NaN());
  dst.SetWhiteValue(1e300);
  dst.CopyAndConvertFormat(src);
  // A NaN black value with a huge white value must still give a defined 0.
  EXPECT_EQ(dst.Pixels(0, 0).r, 0);
}

TEST(ConversionMatrix, FloatSamplesSaturate) {
  const float inf = std::numeric_limits<float>::infinity();
  const float samples[] = {1.0f, 0.5f, std::nanf(""), inf, -inf, 1e30f, -5.0f, 1.0039f};
  // 1.0 maps to 255 and 65535, 0.5 to 127 and 32767, so scaling truncates; NaN and negative values
  // give 0, while infinity, 1e30 and 1.0039 saturate at the top.
  const uint8_t bytes[] = {255, 127, 0, 255, 0, 255, 0, 255};
  const uint16_t words[] = {65535, 32767, 0, 65535, 0, 65535, 0, 65535};
  const int n = static_cast<int>(std::size(samples));
  TQVBitmap src(n, 1, qv32f);
  for (int x = 0; x < n; ++x) src.SetPixels_qv32f(x, 0, samples[x]);
  TQVBitmap g8(n, 1, qv8g), g16(n, 1, qv16g), rgb(n, 1, qv24RGB), p8(n, 1, qv8p), w48(n, 1, qv48RGB);
  // The same float source is converted into five destination formats, which must all agree with
  // the tables above.
  for (TQVBitmap* d : {&g8, &g16, &rgb, &p8, &w48}) d->CopyAndConvertFormat(src);
  for (int x = 0; x < n; ++x) {
    EXPECT_EQ(g8.Pixels_qv8(x, 0), bytes[x]) << x;
    EXPECT_EQ(g16.Pixels_qv16g(x, 0), words[x]) << x;
    EXPECT_EQ(rgb.Pixels(x, 0), RGB(bytes[x], bytes[x], bytes[x])) << x;
    EXPECT_EQ(p8.Pixels_qv8(x, 0), bytes[x]) << x;
    EXPECT_EQ(w48.Pixels_qv48RGB(x, 0).g, words[x]) << x;
    EXPECT_EQ(src.Pixels(x, 0).r, bytes[x]) << x;  // the Pixels getter saturates the same way
  }
}

TEST(ConversionMatrix, White48ToFloatTo16KeepsWhite) {
  TQVBitmap b(1, 1, qv48RGB);
  b.SetPixels_qv48RGB(0, 0, TRGB48{65535, 65535, 65535});
  b.SetPixelFormat(qv32f);
  // White is stored as about 1.0039, slightly above 1.0, and converting to 16-bit gray must give
  // 65535 rather than wrapping past it.
  EXPECT_NEAR(b.Pixels_qv32f(0, 0), 1.0039f, 1e-4);
  b.SetPixelFormat(qv16g);
  EXPECT_EQ(b.Pixels_qv16g(0, 0), 65535);
}

// CMYK to 8-bit gray goes through RGB by converting the source bitmap itself, so the source is
// expected to be qv24RGB afterwards.
TEST(ConversionMatrix, ViaChangesTheSourceToRGB) {
  ColourSettings keep;
  QVGlobalSettings().UseCMYKProfile = false;
  TQVBitmap src(2, 1, qvCMYK);
  src.SetPixels_qvCMYK(0, 0, TCMYK{255, 255, 255, 0});
  src.SetPixels_qvCMYK(1, 0, TCMYK{255, 255, 255, 255});
  TQVBitmap dst(2, 1, qv8g);
  dst.CopyAndConvertFormat(src);
  EXPECT_EQ(src.PixelFormat(), qv24RGB);
  EXPECT_EQ(dst.Pixels_qv8(0, 0), 0);
  EXPECT_EQ(dst.Pixels_qv8(1, 0), 255);
}

TEST(ConversionMatrix, EmptyBitmapsWithAFormatConvertNothing) {
  TQVBitmap src, dst;
  // Bitmaps that have a format but no pixels must convert to each of these formats without failing
  // and stay empty.
  src.SetPixelFormat(qv24RGB);
  for (TQVPixelFormat f : {qv1g, qv8p, qv8g}) {
    dst.SetPixelFormat(f);
    dst.CopyAndConvertFormat(src);  // 0 x 0: the automatic threshold would divide by the height
    EXPECT_TRUE(dst.IsEmpty());
  }
}

TEST(ConversionMatrix, OneBitToLabEqualsGoingThroughRGB) {
  TQVBitmap src(16, 2, qv1g);
  // Sets one bit per column, alternating between the two rows; converting straight to CIELab must
  // match going through qv24RGB pixel for pixel.
  for (int x = 0; x < 16; ++x) src.SetPixels_qv1g(x, x & 1, true);
  TQVBitmap a(src), b(src);
  a.SetPixelFormat(qvCIELab);
  b.SetPixelFormat(qv24RGB);
  b.SetPixelFormat(qvCIELab);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 16; ++x) EXPECT_EQ(a.Pixels_qvCIELab(x, y), b.Pixels_qvCIELab(x, y));
}

// ---------------------------------------------------------------------------------------
// one bit

std::vector<uint8_t> Bits(TQVBitmap& b) {
  // Reads a one-bit bitmap row by row into a flat vector of 0s and 1s so a whole image can be
  // compared at once.
  std::vector<uint8_t> out;
  for (int y = 0; y < b.Height(); ++y)
    for (int x = 0; x < b.Width(); ++x) out.push_back(b.Pixels_qv1g(x, y));
  return out;
}

TQVBitmap* Uniform(TQVPixelFormat f, int w, int h, uint8_t v) {
  // The caller owns the returned bitmap. It is filled as gray RGB and then converted, so every
  // format starts from the same gray level.
  auto* b = new TQVBitmap(w, h, qv24RGB);
  b->Fill(TRGB2TColor(RGB(v, v, v)));
  b->SetPixelFormat(f);
  return b;
}

TEST(OneBit, OrderedDither) {
  for (TQVPixelFormat f : {qv24RGB, qv8g, qv8p, qv16g, qv48RGB, qv32f}) {
    SCOPED_TRACE(QVPixelFormatName(f));
    for (int v : {255, 0, 128}) {
      std::unique_ptr<TQVBitmap> src(Uniform(f, 16, 16, static_cast<uint8_t>(v)));
      TQVBitmap dst(16, 16, qv1g);
      dst.SetDefaultDitherMethod(qvOrdered);
      dst.CopyAndConvertFormat(*src);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) {
          // White sets every bit except one per 8x8 tile, at x % 8 == 7 and y % 8 == 0; black sets
          // none; mid gray sets the bits where BWORDERPATTERN is below 32.
          bool expected = v == 255 ? !((x % 8) == 7 && (y % 8) == 0) : v == 0 ? false : BWORDERPATTERN[x & 7][y & 7] < 32;
          ASSERT_EQ(dst.Pixels_qv1g(x, y), expected) << v << " at " << x << "," << y;
        }
    }
  }
}

TEST(OneBit, ThresholdOfAUniformImageIsWhite) {
  for (TQVPixelFormat f : {qv24RGB, qv8g, qv8p, qv16g, qv48RGB, qv32f, qvCMYK, qvCIELab, qv32RGB}) {
    for (int v : {0, 77, 255}) {
      // With the automatic threshold, a uniform image of any level in any format is expected to
      // come out all white, since no pixel falls below the others.
      std::unique_ptr<TQVBitmap> src(Uniform(f, 10, 3, static_cast<uint8_t>(v)));
      TQVBitmap dst(10, 3, qv1g);
      dst.CopyAndConvertFormat(*src);
      EXPECT_EQ(Bits(dst), std::vector<uint8_t>(30, 1)) << QVPixelFormatName(f) << " " << v;
    }
  }
}

TEST(OneBit, ThresholdSplitsAtTheMeanGray) {
  TQVBitmap src(4, 1, qv8g);
  const uint8_t v[4] = {0, 99, 101, 200};  // mean 100
  for (int x = 0; x < 4; ++x) src.SetPixels_qv8(x, 0, v[x]);
  TQVBitmap dst(4, 1, qv1g);
  // The automatic threshold is the mean gray, 100 here, so 99 becomes black and 101 white.
  dst.CopyAndConvertFormat(src);
  EXPECT_EQ(Bits(dst), (std::vector<uint8_t>{0, 0, 1, 1}));
  TQVBitmap explicitT;
  // With an explicit threshold of 200, only the pixel equal to 200 is white, so a value at the
  // threshold counts as white.
  _ConvertToBWThresholdEx(src, explicitT, 200, nullptr);
  EXPECT_EQ(Bits(explicitT), (std::vector<uint8_t>{0, 0, 0, 1}));
}

TEST(OneBit, InPlaceOrderedKeepsNearWhiteWhite) {
  TQVBitmap b(8, 8, qv24RGB);
  b.Fill(TRGB2TColor(RGB(252, 253, 251)));
  b.AlphaChannel()->Fill(7);
  // Converting in place turns near-white into all ones and keeps the alpha channel and its values.
  _ConvertToBWOrdered(b, nullptr);
  ASSERT_EQ(b.PixelFormat(), qv1g);
  EXPECT_EQ(Bits(b), std::vector<uint8_t>(64, 1));
  ASSERT_TRUE(b.HasAlphaChannel());
  EXPECT_EQ(b.AlphaChannel()->Pixels_qv8(3, 3), 7);
  TQVBitmap c(8, 1, qv24RGB);
  c.Fill(0);
  c.SetPixels_qv24RGB(5, 0, RGB(255, 255, 255));
  // A threshold of -1 lets the function pick its own; the single white pixel among black ones
  // stays the only set bit.
  _ConvertToBWThreshold(c, -1, nullptr);
  EXPECT_EQ(Bits(c), (std::vector<uint8_t>{0, 0, 0, 0, 0, 1, 0, 0}));
}

// ---------------------------------------------------------------------------------------
// palette helpers

TEST(PaletteHelpers, NearestColourAndGrayPalette) {
  const TRGB pal[3] = {RGB(10, 0, 0), RGB(0, 10, 0), RGB(10, 0, 0)};
  EXPECT_EQ(QVFindNearestColor(RGB(5, 5, 0), pal, 3), 0);  // two equally near: the first
  EXPECT_EQ(QVFindNearestColor(RGB(0, 9, 0), pal, 3), 1);
  // An empty or negative-sized palette, even with a null array, gives index 0.
  EXPECT_EQ(QVFindNearestColor(RGB(0, 9, 0), pal, 0), 0);
  EXPECT_EQ(QVFindNearestColor(RGB(0, 9, 0), nullptr, -3), 0);

  TQVBitmap rgb(3, 1, qv24RGB);
  rgb.SetPixels_qv24RGB(0, 0, RGB(255, 0, 0));
  rgb.SetPixels_qv24RGB(1, 0, RGB(0, 255, 0));
  rgb.SetPixels_qv24RGB(2, 0, RGB(255, 255, 255));
  TQVBitmap gray;
  // Produces a qv8p gray bitmap whose indices equal the Gray8 values from PublishedExamples.
  QVConv24To8(rgb, gray);
  ASSERT_EQ(gray.PixelFormat(), qv8p);
  EXPECT_TRUE(QVIsGrayPalette(gray));
  EXPECT_EQ(gray.Pixels_qv8(0, 0), 53);
  EXPECT_EQ(gray.Pixels_qv8(1, 0), 181);
  EXPECT_EQ(gray.Pixels_qv8(2, 0), 255);
  // Changing one entry away from gray makes the palette fail the gray check.
  gray.SetPalette(200, RGB(1, 2, 3));
  EXPECT_FALSE(QVIsGrayPalette(gray));
  EXPECT_TRUE(QVIsGrayPalette(rgb));  // no colour table
}

// ---------------------------------------------------------------------------------------
// Round trips: every pair of formats, on content both formats hold exactly.

enum Content { kBW = 0, kGray = 1, kColour = 2 };

// What each format holds exactly through the conversions: qv32f truncates v / 255 x 255
// and CIELab quantises, so they keep black and white only; the plain CMYK formulas keep grays.
Content Capacity(TQVPixelFormat f) {
  switch (f) {
    case qv1g:
    case qv32f:
    case qvCIELab: return kBW;
    case qv8g:
    case qv16g:
    case qvCMYK: return kGray;
    default: return kColour;
  }
}

void MakeContent(Content c, TQVBitmap& b) {
  // Builds a black-and-white checkerboard, a gray ramp over the 256 pixels, or a colour ramp with
  // channels varying independently; i runs 0..255, so each value fits a byte.
  b.Allocate(16, 16, qv24RGB);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      const int i = y * 16 + x;
      TRGB v;
      if (c == kBW) v = ((x + y) & 1) ? RGB(255, 255, 255) : RGB(0, 0, 0);
      else if (c == kGray) v = RGB(i, i, i);
      else v = RGB(i, (i * 7) & 255, 255 - i);
      b.SetPixels_qv24RGB(x, y, v);
    }
}

class RoundTrip : public ::testing::TestWithParam<bool> {};

TEST_P(RoundTrip, EveryPairWhereTheFormatsAllow) {
  ColourSettings keep;
  QVGlobalSettings().UseCMYKProfile = false;
  test::ScopedStorageSettings storage;
  test::TempDir dir;
  if (GetParam()) {  // file-backed bitmaps
    // Pointing DefTempPath at the temporary directory and setting DefMinFileSize to 0 selects the
    // file-backed variant of this test.
    QVGlobalSettings().DefTempPath = dir.path();
    QVGlobalSettings().DefMinFileSize = 0;
  }
  const TQVPixelFormat formats[] = {qv1g, qv8p, qv8g, qv16g, qv24RGB, qv32f, qvCMYK, qv48RGB, qvCIELab, qv32RGB};
  for (TQVPixelFormat a : formats) {
    for (TQVPixelFormat b : formats) {
      if (a == b) continue;
      SCOPED_TRACE(std::string(QVPixelFormatName(a)) + " -> " + QVPixelFormatName(b));
      // Each pair gets content both formats hold exactly. The image is checked after converting to
      // a, and checked again after a to b and back to a.
      const Content c = std::min(Capacity(a), Capacity(b));
      TQVBitmap reference;
      MakeContent(c, reference);
      TQVBitmap work(reference);
      work.SetPixelFormat(a);
      ASSERT_EQ(work.PixelFormat(), a);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(Str(work.Pixels(x, y)), Str(reference.Pixels(x, y))) << "setup";
      work.SetPixelFormat(b);
      ASSERT_EQ(work.PixelFormat(), b);
      work.SetPixelFormat(a);
      for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 16; ++x) ASSERT_EQ(Str(work.Pixels(x, y)), Str(reference.Pixels(x, y))) << x << "," << y;
    }
  }
}

// Runs the round trip twice, named Memory and File by the parameter.
INSTANTIATE_TEST_SUITE_P(Storage, RoundTrip, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "File" : "Memory"; });

}  // namespace
