// Page decoding on files made by the byte-level builder: sample layouts the outside tools
// cannot write, the mended spots, and hostile files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>

#include "image/color_space.h"
#include "image/conversions.h"
#include "support/tempdir.h"
#include "tiff_test_util.h"

namespace quarvel::test {
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

// Packs samples MSB first, each row padded to a byte.
Bytes PackSamples(const std::vector<uint64_t>& samples, int bps, size_t perRow) {
  Bytes out;
  for (size_t start = 0; start < samples.size(); start += perRow) {
    // acc collects the bits of the current row, and every full byte is cut from its top. For bps
    // 4, the row {0, 1, 7, 15, 3} gives 0x01, 0x7F and then 0x30. Only the low bits of acc matter,
    // because each push casts to uint8_t. samples.size() must be a whole number of rows, since the
    // inner loop always reads perRow samples.
    uint64_t acc = 0;
    int bits = 0;
    for (size_t i = start; i < start + perRow; ++i) {
      acc = (acc << bps) | samples[i];
      bits += bps;
      while (bits >= 8) {
        out.push_back(static_cast<uint8_t>(acc >> (bits - 8)));
        bits -= 8;
      }
    }
    // A part byte left at the row's end is moved to the top bits and zero-filled, so the next row
    // starts on a fresh byte.
    if (bits > 0) out.push_back(static_cast<uint8_t>(acc << (8 - bits)));
  }
  return out;
}

// Returns a copy of the 24-bit pixel. Brace lists of TRGB in these tests give blue first: an RGB
// pixel 1, 2, 3 is expected as TRGB{3, 2, 1}.
TRGB Px(TQVBitmap& b, int x, int y) { return *b.PPixels_qv24RGB(x, y); }

TEST(TiffRead, GraySamplesScaleToEightBits) {
  struct Case {
    int bps;
    int photometric;
    bool little;
    std::vector<uint64_t> samples;
    std::vector<uint8_t> expected;
  };
  // The expected values follow from the samples. 4-bit samples scale by 17 (7 → 119) and 2-bit
  // samples by 85. Photometric 0 turns values over: 4-bit 1 → 238 and 8-bit 200 → 55. The 7-bit
  // case expects each sample doubled (64 → 128, 127 → 254).
  const Case cases[] = {
      {4, 1, true, {0, 1, 7, 15, 3}, {0, 17, 119, 255, 51}},
      {4, 0, true, {0, 1, 7, 15, 3}, {255, 238, 136, 0, 204}},
      {2, 1, true, {0, 1, 2, 3, 1}, {0, 85, 170, 255, 85}},
      {7, 1, false, {0, 1, 64, 127, 5}, {0, 2, 128, 254, 10}},
      {8, 0, true, {0, 1, 200, 255, 9}, {255, 254, 55, 0, 246}},
      // 16 bits keep the high byte, in either byte order.
      {16, 1, false, {0x1234, 0xABCD, 0x00FF, 0xFF00, 0x8000}, {0x12, 0xAB, 0x00, 0xFF, 0x80}},
      {16, 1, true, {0x1234, 0xABCD, 0x00FF, 0xFF00, 0x8000}, {0x12, 0xAB, 0x00, 0xFF, 0x80}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bps " << c.bps << " photometric " << c.photometric << " le " << c.little);
    TiffBuilder b(c.little);
    // Two rows, the second reversed, so row padding and stride are exercised.
    std::vector<uint64_t> all = c.samples;
    all.insert(all.end(), c.samples.rbegin(), c.samples.rend());
    Bytes data;
    // 16-bit samples are written whole by Num in the builder's byte order, so the le flag decides
    // which byte comes first on disk. Narrower depths go through PackSamples, one row of
    // c.samples.size() samples at a time.
    if (c.bps == 16) {
      for (uint64_t v : all) {
        Bytes n = b.Num(v, 2);
        data.insert(data.end(), n.begin(), n.end());
      }
    } else {
      data = PackSamples(all, c.bps, c.samples.size());
    }
    // The page has one sample per pixel and two rows. Row length follows from the packing: 5
    // samples of 7 bits are 35 bits, padded to 5 bytes per row.
    b.AddImage(static_cast<uint32_t>(c.samples.size()), 2, 1, static_cast<uint16_t>(c.bps),
               static_cast<uint16_t>(c.photometric), data);
    auto d = DecodeTiff(b.bytes);
    ASSERT_FALSE(d->aborted);
    ASSERT_EQ(d->bitmap.PixelFormat(), qv24RGB);
    const int n = static_cast<int>(c.samples.size());
    for (int x = 0; x < n; ++x) {
      EXPECT_EQ(Px(d->bitmap, x, 0), (TRGB{c.expected[x], c.expected[x], c.expected[x]})) << x;
      // Row 1 holds the samples reversed, so pixel n-1-x carries sample x. Only red is checked
      // here, because row 0 already shows that gray fills all three channels.
      EXPECT_EQ(Px(d->bitmap, n - 1 - x, 1).r, c.expected[x]) << x;
    }
  }
}

TEST(TiffRead, TwelveBitGray) {
  const std::vector<uint64_t> samples = {0x000, 0xFFF, 0x123, 0xABC, 0x801};
  TiffBuilder b;
  b.AddImage(5, 1, 1, 12, 1, PackSamples(samples, 12, 5));
  // The native read keeps 16-bit gray with each 12-bit sample moved to the top bits (0xABC →
  // 0xABC0). The plain read keeps only the top eight bits (0xABC → 0xAB).
  auto native = DecodeTiff(b.bytes, [](TIOParams& p) { p.SetIsNativePixelFormat(true); });
  ASSERT_FALSE(native->aborted);
  ASSERT_EQ(native->bitmap.PixelFormat(), qv16g);
  auto plain = DecodeTiff(b.bytes);
  ASSERT_EQ(plain->bitmap.PixelFormat(), qv24RGB);
  for (int x = 0; x < 5; ++x) {
    EXPECT_EQ(native->bitmap.Pixels_qv16g(x, 0), samples[x] << 4);
    EXPECT_EQ(Px(plain->bitmap, x, 0).g, samples[x] >> 4);
  }
}

TEST(TiffRead, YCbCrTwoByOneRowsDoNotDrift) {
  // Widths 1 and 37 are odd, so each row ends in a half-used group; width 2 fills its group
  // exactly.
  for (uint32_t width : {1u, 2u, 37u}) {
    SCOPED_TRACE(width);
    // 2 x 1 subsampling stores each pair of pixels as Y0, Y1, Cb, Cr. An odd width still fills a
    // whole last group, so width 37 gives 19 groups (76 bytes) per row. The check locates every
    // row at y × groups × 4, so any miscount per row shows up in the later rows.
    const uint32_t height = 3, groups = (width + 1) / 2;
    Bytes data;
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t g = 0; g < groups; ++g)
        for (uint8_t v : {uint8_t(10 + 7 * g + y), uint8_t(200 - 3 * g), uint8_t(90 + y * 20), uint8_t(160 - g)})
          data.push_back(v);
    TiffBuilder b;
    const uint64_t at = b.Append(data);
    // These are the standard TIFF tag numbers: photometric 6 is YCbCr, and tag 530 sets the
    // subsampling to 2, 1. A single strip holds all three rows.
    b.AddIFD({b.Long(256, {width}), b.Long(257, {height}), b.Short(258, {8, 8, 8}), b.Short(259, {1}),
              b.Short(262, {6}), b.Long(273, {at}), b.Short(277, {3}), b.Long(278, {height}),
              b.Long(279, {data.size()}), b.Short(530, {2, 1})});
    auto d = DecodeTiff(b.bytes);
    ASSERT_FALSE(d->aborted);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) {
        // Pixel x reads luma x & 1 of group x / 2 and shares that group's Cb and Cr. The expected
        // colour comes from the library's own converter into BGR order, so the test checks the
        // sample layout rather than the colour maths.
        const uint8_t* g = data.data() + (y * groups + x / 2) * 4;
        const uint8_t ycc[3] = {g[x & 1], g[2], g[3]};
        TRGB want;
        QVDefaultConvertColorFunction(ycc, qvcmsYCBCR, &want, qvcmsBGR, 1, nullptr);
        EXPECT_EQ(Px(d->bitmap, x, y), want) << x << "," << y;
      }
  }
}

TEST(TiffRead, AlphaSamples) {
  // Five samples with associated alpha first: colours are un-premultiplied and clamped.
  {
    TiffBuilder b;
    const Bytes px = {100, 50, 0, 128, 7, 200, 10, 5, 100, 0, 0, 0, 0, 0, 0};
    // Photometric 2 with five samples: ExtraSamples {1, 0} makes the fourth associated alpha and
    // the fifth unspecified. Pixel 0 is 100, 50, 0 at alpha 128: 100 × 255 / 128 → 199 and 50 ×
    // 255 / 128 → 99, both rounded down. Pixel 1 at alpha 100 gives 510 for red, clamped to 255,
    // then 25 and 12.
    b.AddImage(3, 1, 5, 8, 2, px, {b.Short(338, {1, 0})});
    auto d = DecodeTiff(b.bytes);
    ASSERT_FALSE(d->aborted);
    ASSERT_TRUE(d->mask);
    EXPECT_EQ(Px(d->bitmap, 0, 0), (TRGB{0, 99, 199}));
    EXPECT_EQ(d->mask->GetPixel(0, 0), 128);
    EXPECT_EQ(Px(d->bitmap, 1, 0), (TRGB{12, 25, 255}));
    EXPECT_EQ(d->mask->GetPixel(1, 0), 100);
    EXPECT_EQ(d->mask->GetPixel(2, 0), 0);
  }
  // Four RGB samples: colours unchanged, the fourth is alpha.
  {
    TiffBuilder b;
    // There is no ExtraSamples tag here, yet the fourth sample still becomes the mask. Full() is
    // false because not every mask value is 255.
    b.AddImage(2, 1, 4, 8, 2, {1, 2, 3, 4, 250, 251, 252, 253});
    auto d = DecodeTiff(b.bytes);
    ASSERT_TRUE(d->mask);
    EXPECT_EQ(Px(d->bitmap, 0, 0), (TRGB{3, 2, 1}));
    EXPECT_EQ(d->mask->GetPixel(0, 0), 4);
    EXPECT_EQ(d->mask->GetPixel(1, 0), 253);
    EXPECT_FALSE(d->mask->Full());
  }
  // Palette with a second sample: alpha is 255 minus it.
  {
    TiffBuilder b;
    // The colour map holds three 256-entry tables: red, then green, then blue. The expectations
    // take each 16-bit entry's high byte, so 0xFF00 → 255 and 0x8000 → 128.
    std::vector<uint64_t> map(768, 0);
    map[1] = 0xFF00;        // red of entry 1
    map[512 + 2] = 0x8000;  // blue of entry 2
    // The pixels are index 1 with extra 0 and index 2 with extra 255, so the mask comes out 255
    // and 0.
    b.AddImage(2, 1, 2, 8, 3, {1, 0, 2, 255}, {b.Shorts(320, map)});
    auto d = DecodeTiff(b.bytes);
    ASSERT_FALSE(d->aborted);
    EXPECT_EQ(Px(d->bitmap, 0, 0), (TRGB{0, 0, 255}));
    EXPECT_EQ(Px(d->bitmap, 1, 0), (TRGB{128, 0, 0}));
    EXPECT_EQ(d->mask->GetPixel(0, 0), 255);
    EXPECT_EQ(d->mask->GetPixel(1, 0), 0);
  }
}

TEST(TiffRead, PaletteWithoutOrWithShortColorMap) {
  TiffBuilder b;
  // A palette page with no ColorMap tag still reads, and index 255 comes out black.
  b.AddImage(3, 1, 1, 8, 3, {0, 200, 255});
  auto none = DecodeTiff(b.bytes);
  ASSERT_FALSE(none->aborted);
  EXPECT_EQ(Px(none->bitmap, 2, 0), (TRGB{0, 0, 0}));
  TiffBuilder s;
  // The 4-bit indices are 0, 1 and 15, the last taken from the high nibble of 0xF0. The map holds
  // three values where a full 4-bit map has 3 × 16.
  s.AddImage(3, 1, 1, 4, 3, {0x01, 0xF0}, {s.Shorts(320, {10, 20, 30})});
  auto shortMap = DecodeTiff(s.bytes);
  ASSERT_FALSE(shortMap->aborted);
  EXPECT_EQ(Px(shortMap->bitmap, 1, 0), (TRGB{0, 0, 20}));   // red only: index 1
  EXPECT_EQ(Px(shortMap->bitmap, 2, 0), (TRGB{0, 0, 0}));    // index 15: past the map
}

TEST(TiffRead, MissingPageReportsCountWithoutAbort) {
  TiffBuilder b;
  b.AddImage(2, 2, 1, 8, 1, Bytes(4, 1));
  b.AddImage(2, 2, 1, 8, 1, Bytes(4, 2));
  QVInitEngine();
  TiffDecoded d;
  // The bitmap is pre-filled with 77 at 5 x 5, so the test can see that asking for a page the file
  // lacks leaves it untouched.
  d.bitmap.Allocate(5, 5, qv8g);
  d.bitmap.Fill(77);
  d.params.SetImageIndex(3);
  TQVMemStream s(b.bytes.data(), static_cast<int64_t>(b.bytes.size()));
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  // Page index 3 lies past both pages. The call still reports the count of 2 in numi and leaves
  // the progress abort flag unset.
  TIFFReadStream(&d.bitmap, s, d.numi, d.params, progress, false, d.mask, true, false, false, false, nullptr);
  EXPECT_EQ(d.numi, 2);
  EXPECT_FALSE(aborting.load());
  EXPECT_EQ(d.bitmap.Width(), 5);
  EXPECT_EQ(d.bitmap.Pixels_qv8(4, 4), 77);
}

TEST(TiffRead, StripLayoutTolerances) {
  const Bytes pixels = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};  // 4 x 3 gray
  // check reads the page natively as 8-bit gray and compares pixel i at (i % 4, i / 4), so every
  // layout below must give back the same 4 x 3 page.
  auto check = [&](const Bytes& file) {
    auto d = DecodeTiff(file, [](TIOParams& p) { p.SetIsNativePixelFormat(true); });
    ASSERT_FALSE(d->aborted);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(d->bitmap.Pixels_qv8(i % 4, i / 4), pixels[i]) << i;
  };
  // page writes the size, depth and photometric tags shared by every case, then appends whichever
  // strip tags the case passes.
  auto page = [&](TiffBuilder& b, std::vector<qvtest::TiffTag> strips) {
    std::vector<qvtest::TiffTag> tags = {b.Long(256, {4}), b.Long(257, {3}), b.Short(258, {8}), b.Short(262, {1})};
    tags.insert(tags.end(), strips.begin(), strips.end());
    b.AddIFD(tags);
  };
  {  // RowsPerStrip with all bits set: one strip
    TiffBuilder b;
    const uint64_t at = b.Append(pixels);
    // 0xFFFFFFFF rows per strip exceeds the 3 rows, so the single offset covers the whole page.
    page(b, {b.Long(273, {at}), b.Long(278, {0xFFFFFFFF}), b.Long(279, {12})});
    check(b.bytes);
  }
  {  // an uncompressed count that is too small is read at the computed size
    TiffBuilder b;
    const uint64_t at = b.Append(pixels);
    // There is no RowsPerStrip tag, and the byte count is 1 for a 12-byte page.
    page(b, {b.Long(273, {at}), b.Long(279, {1})});
    check(b.bytes);
  }
  {  // no StripByteCounts: the strip runs to the end of the stream (data last)
    TiffBuilder b;
    page(b, {b.Long(273, {0})});
    const uint64_t at = b.Append(pixels);
    // The directory was written with offset 0 before the pixels existed. The real offset goes into
    // the value field, 8 bytes into the last 12-byte entry.
    b.PutAt(b.NextSlot(8) - 12 + 8, b.U32({at}));  // patch StripOffsets, the last entry
    check(b.bytes);
  }
  {  // RowsPerStrip 0 means the whole page
    TiffBuilder b;
    const uint64_t at = b.Append(pixels);
    page(b, {b.Long(273, {at}), b.Long(278, {0}), b.Long(279, {12})});
    check(b.bytes);
  }
  // Deflate strips whose rows are all there are read even when the stream's checksum is
  // missing or more data follows, as writers in the wild leave them.
  const Bytes z = Deflate(pixels);
  const std::vector<std::pair<const char*, Bytes>> lenient = {
      {"no checksum", Bytes(z.begin(), z.end() - 4)},
      {"longer stream", Deflate([&] { Bytes p = pixels; p.resize(40, 7); return p; }())},
  };
  for (const auto& [name, strip] : lenient) {
    SCOPED_TRACE(name);
    TiffBuilder b;
    const uint64_t at = b.Append(strip);
    // Compression 8 is Deflate, and the byte count is the stored stream's size.
    page(b, {b.Short(259, {8}), b.Long(273, {at}), b.Long(279, {strip.size()})});
    check(b.bytes);
  }
}

TEST(TiffRead, ResolutionInCentimetres) {
  TiffBuilder b;
  // ResolutionUnit 3 is centimetres: 100 px/cm × 2.54 = 254 dpi, and 300 gives 762. The third
  // DecodeTiff argument asks for a parameters-only read.
  b.AddImage(1, 1, 1, 8, 1, {0}, {b.Rational(282, 100, 1), b.Rational(283, 300, 1), b.Short(296, {3})});
  auto d = DecodeTiff(b.bytes, {}, true);
  EXPECT_EQ(d->params.DpiX(), 254);
  EXPECT_EQ(d->params.DpiY(), 762);
}

TEST(TiffRead, OrientationTurnsPageAndAlpha) {
  // 4 x 2 RGBA, every pixel distinct.
  Bytes px;
  for (int i = 0; i < 8; ++i)
    for (int c = 0; c < 4; ++c) px.push_back(static_cast<uint8_t>(i * 10 + c));
  TiffBuilder b;
  // Orientation 6 with ExtraSamples 2 (unassociated alpha). The page is turned only because
  // SetTIFF_EnableAdjustOrientation is on.
  b.AddImage(4, 2, 4, 8, 2, px, {b.Short(274, {6}), b.Short(338, {2})});
  auto d = DecodeTiff(b.bytes, [](TIOParams& p) { p.SetTIFF_EnableAdjustOrientation(true); });
  ASSERT_FALSE(d->aborted);
  ASSERT_EQ(d->bitmap.Width(), 2);
  ASSERT_EQ(d->bitmap.Height(), 4);
  ASSERT_EQ(d->mask->Width(), 2);
  // The pixels stand upright: the orientation says so, so a save does not turn them again.
  EXPECT_EQ(d->params.TIFF_Orientation(), 1);
  EXPECT_EQ(d->params.EXIF_Orientation(), 1);
  // A quarter turn clockwise: destination (x, y) is source (y, 1 - x).
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 2; ++x) {
      // For example, destination (0, 0) is source row 1, column 0, which is pixel i = 4, so red is
      // 40 and alpha is 43.
      const int i = (1 - x) * 4 + y;
      EXPECT_EQ(Px(d->bitmap, x, y).r, i * 10) << x << "," << y;
      EXPECT_EQ(d->mask->GetPixel(x, y), i * 10 + 3);
    }
}

TEST(TiffRead, SingleTile) {
  // 40 x 20 in 16 x 16 tiles (3 x 2); pixel value = tile index * 10 + row.
  TiffBuilder b;
  std::vector<uint64_t> offsets, counts;
  // The six tiles are appended in row order, 256 bytes each, and their offsets come from Append.
  for (int t = 0; t < 6; ++t) {
    Bytes tile(256);
    for (int i = 0; i < 256; ++i) tile[i] = static_cast<uint8_t>(t * 10 + i / 16);
    offsets.push_back(b.Append(tile));
    counts.push_back(256);
  }
  b.AddIFD({b.Long(256, {40}), b.Long(257, {20}), b.Short(258, {8}), b.Short(262, {1}), b.Long(322, {16}),
            b.Long(323, {16}), b.Longs(324, offsets), b.Longs(325, counts)});
  auto whole = DecodeTiff(b.bytes, [](TIOParams& p) { p.SetIsNativePixelFormat(true); });
  ASSERT_FALSE(whole->aborted);
  // (39, 19) lies in tile column 2, tile row 1, so it is tile 5, row 3 within it: 53. The page
  // keeps 40 x 20, so the tiles' columns past 39 and rows past 19 are dropped.
  EXPECT_EQ(whole->bitmap.Pixels_qv8(39, 19), 50 + 3);  // clipped edge tile
  EXPECT_EQ(whole->bitmap.Pixels_qv8(17, 2), 10 + 2);
  auto one = DecodeTiff(b.bytes, [](TIOParams& p) {
    p.SetIsNativePixelFormat(true);
    // Tile 2 is asked for alone. It comes back as a full 16 x 16 bitmap even though only 8 of its
    // columns lie on the page, and its row 15 gives 20 + 15.
    p.SetTIFF_GetTile(2);
  });
  ASSERT_FALSE(one->aborted);
  ASSERT_EQ(one->bitmap.Width(), 16);
  ASSERT_EQ(one->bitmap.Height(), 16);
  EXPECT_EQ(one->bitmap.Pixels_qv8(0, 0), 20);
  EXPECT_EQ(one->bitmap.Pixels_qv8(15, 15), 35);
  // The tiles are numbered 0..5 here, so index 6 aborts.
  auto beyond = DecodeTiff(b.bytes, [](TIOParams& p) { p.SetTIFF_GetTile(6); });
  EXPECT_TRUE(beyond->aborted);
}

TEST(TiffRead, SixteenBitCMYKEqualsEightBitPath) {
  // Big-endian 16-bit CMYK is compared against an 8-bit page built from the high bytes of the same
  // words. Both paths must give equal pixels, whether read natively or converted.
  const std::vector<uint64_t> words = {0x12FF, 0x8001, 0x0000, 0xFFFF, 0x4000, 0x00FF, 0xC0C0, 0x7F7F};
  for (bool native : {false, true}) {
    TiffBuilder w(false), n(false);
    Bytes wide, narrow;
    for (uint64_t v : words) {
      Bytes x = w.Num(v, 2);
      wide.insert(wide.end(), x.begin(), x.end());
      narrow.push_back(static_cast<uint8_t>(v >> 8));
    }
    w.AddImage(2, 1, 4, 16, 5, wide);
    n.AddImage(2, 1, 4, 8, 5, narrow);
    auto setup = [native](TIOParams& p) { p.SetIsNativePixelFormat(native); };
    auto a = DecodeTiff(w.bytes, setup), c = DecodeTiff(n.bytes, setup);
    ASSERT_FALSE(a->aborted);
    ASSERT_EQ(a->bitmap.PixelFormat(), native ? qvCMYK : qv24RGB);
    for (int x = 0; x < 2; ++x) EXPECT_EQ(a->bitmap.Pixels(x, 0), c->bitmap.Pixels(x, 0));
    if (native) {
      // Pixel 0 holds the high bytes 0x12, 0x80, 0x00, 0xFF. Each expected byte is 255 minus it,
      // so 0x12 → 0xED.
      EXPECT_EQ(a->bitmap.Pixels_qvCMYK(0, 0), (TCMYK{0xED, 0x7F, 0xFF, 0x00}));
    }
  }
}

// Horizontal differencing of `samples`-sample pixels of `bps` bits, in place.
void Difference(std::vector<uint64_t>& v, int width, int samples, int bps) {
  // Each row is walked from its last sample back to the first pixel's, so every subtraction still
  // sees the undifferenced left neighbour, and the first pixel stays as it is. With one 8-bit
  // sample, row {10, 5} becomes {10, 251}. v.size() must be a whole number of rows of width ×
  // samples, and bps must stay below 64 for mod to fit.
  const uint64_t mod = uint64_t{1} << bps;
  for (size_t row = 0; row < v.size(); row += static_cast<size_t>(width) * samples)
    for (int i = width * samples - 1; i >= samples; --i) v[row + i] = (v[row + i] - v[row + i - samples] + mod) % mod;
}

TEST(TiffRead, PredictorUndoneForEveryLayout) {
  struct Case {
    const char* name;
    int spp, bps, photometric;
    bool planar;
  };
  // The cases cover chunky and planar layouts, 8 and 16 bits, and an extra sample on gray, RGB and
  // CMYK.
  const Case cases[] = {{"rgb16", 3, 16, 2, false},   {"rgba16", 4, 16, 2, false}, {"rgb16 planar", 3, 16, 2, true},
                        {"rgb8 planar", 3, 8, 2, true}, {"cmyka8", 5, 8, 5, false},  {"gray16", 1, 16, 1, false},
                        {"graya8", 2, 8, 1, false}};
  const int width = 7, height = 3;
  for (const Case& c : cases)
    for (bool little : {true, false}) {
      SCOPED_TRACE(testing::Message() << c.name << (little ? " LE" : " BE"));
      std::vector<uint64_t> samples(static_cast<size_t>(width) * height * c.spp);
      // A multiplicative step taken modulo 2^bps spreads the samples, so neighbouring samples
      // differ.
      for (size_t i = 0; i < samples.size(); ++i) samples[i] = (i * 2654435761u) % (uint64_t{1} << c.bps);
      // encode writes one strip per plane. With both flags off the strip is uncompressed; with
      // both on it is Deflate with horizontal differencing. The two pages must decode alike.
      auto encode = [&](TiffBuilder& b, const std::vector<uint64_t>& v, bool deflate, bool predictor) {
        // Planar pages put sample i into plane i % spp, one plane per sample; chunky pages keep a
        // single plane.
        std::vector<Bytes> planes(c.planar ? c.spp : 1);
        for (size_t i = 0; i < v.size(); ++i) {
          Bytes n = b.Num(v[i], c.bps / 8);
          Bytes& p = planes[c.planar ? i % c.spp : 0];
          p.insert(p.end(), n.begin(), n.end());
        }
        std::vector<uint64_t> offsets, counts;
        const int bytes = c.bps / 8;
        for (Bytes& p : planes) {
          if (predictor) {
            std::vector<uint64_t> vals;
            for (size_t k = 0; k < p.size(); k += bytes) {
              uint64_t x = 0;
              // Bytes are read back into values in the builder's order: in little-endian, byte q
              // is the q-th least significant.
              for (int q = 0; q < bytes; ++q) x |= uint64_t{p[k + (little ? q : bytes - 1 - q)]} << (8 * q);
              vals.push_back(x);
            }
            // Planar planes difference single samples. Chunky rows difference each sample against
            // the same sample of the previous pixel.
            Difference(vals, width, c.planar ? 1 : c.spp, c.bps);
            p.clear();
            for (uint64_t x : vals) {
              Bytes n = b.Num(x, bytes);
              p.insert(p.end(), n.begin(), n.end());
            }
          }
          const Bytes stored = deflate ? Deflate(p) : p;
          offsets.push_back(b.Append(stored));
          counts.push_back(stored.size());
        }
        std::vector<uint64_t> bits(c.spp, c.bps);
        std::vector<qvtest::TiffTag> tags = {b.Long(256, {width}), b.Long(257, {height}), b.Shorts(258, bits),
                                             b.Short(259, {uint64_t(deflate ? 8 : 1)}), b.Short(262, {uint64_t(c.photometric)}),
                                             b.Longs(273, offsets), b.Short(277, {uint64_t(c.spp)}),
                                             b.Longs(279, counts), b.Short(284, {uint64_t(c.planar ? 2 : 1)})};
        // Predictor 2 is horizontal differencing.
        if (predictor) tags.push_back(b.Short(317, {2}));
        // ExtraSamples 2 marks the one sample beyond the colour channels as unassociated alpha.
        // This applies to RGB plus one, CMYK plus one and gray plus one.
        if ((c.photometric == 2 && c.spp == 4) || (c.photometric == 5 && c.spp == 5) || c.spp == 2)
          tags.push_back(b.Short(338, {2}));
        b.AddIFD(tags);
      };
      TiffBuilder plain(little), predicted(little);
      encode(plain, samples, false, false);
      encode(predicted, samples, true, true);
      auto a = DecodeTiff(plain.bytes), p = DecodeTiff(predicted.bytes);
      ASSERT_FALSE(a->aborted);
      ASSERT_FALSE(p->aborted);
      for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) ASSERT_EQ(p->bitmap.Pixels(x, y), a->bitmap.Pixels(x, y)) << x << "," << y;
      // The mask is compared only when the plain page produced one, and then the predicted page
      // must have one too.
      if (a->mask) {
        ASSERT_TRUE(p->mask);
        for (int y = 0; y < height; ++y)
          for (int x = 0; x < width; ++x) ASSERT_EQ(p->mask->GetPixel(x, y), a->mask->GetPixel(x, y));
      }
    }
}

TEST(TiffRead, FileBackedBitmapMatchesMemory) {
  // Strips and tiles (partial rows) into a bitmap that lives in a temporary file.
  TiffBuilder b;
  Bytes px(37 * 23 * 3);
  // The bytes are i × 7 truncated to 8 bits, so neighbouring samples differ.
  for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i * 7);
  b.AddImage(37, 23, 3, 8, 2, px, {}, 5);
  TiffBuilder t;
  std::vector<uint64_t> offsets, counts;
  // 37 x 23 in 16 x 16 tiles gives 3 x 2 tiles. The parts of edge tiles that lie off the page stay
  // zero.
  for (int ty = 0; ty < 23; ty += 16)
    for (int tx = 0; tx < 37; tx += 16) {
      Bytes tile(16 * 16 * 3, 0);
      for (int y = 0; y < 16 && ty + y < 23; ++y)
        for (int x = 0; x < 16 && tx + x < 37; ++x)
          for (int c = 0; c < 3; ++c) tile[(y * 16 + x) * 3 + c] = px[((ty + y) * 37 + tx + x) * 3 + c];
      offsets.push_back(t.Append(tile));
      counts.push_back(tile.size());
    }
  t.AddIFD({t.Long(256, {37}), t.Long(257, {23}), t.Short(258, {8, 8, 8}), t.Short(262, {2}), t.Short(277, {3}),
            t.Long(322, {16}), t.Long(323, {16}), t.Longs(324, offsets), t.Longs(325, counts)});
  for (const Bytes* file : {&b.bytes, &t.bytes}) {
    // mem is decoded before the settings change, so it serves as the in-memory reference.
    auto mem = DecodeTiff(*file);
    TempDir dir;
    ScopedStorageSettings keep;
    // The temporary path points at the fresh directory and the minimum file size is 0, so the next
    // decode places its bitmap in a file (qvFile).
    QVGlobalSettings().DefTempPath = dir.path() + "/";
    QVGlobalSettings().DefMinFileSize = 0;
    auto disk = DecodeTiff(*file);
    ASSERT_FALSE(disk->aborted);
    ASSERT_EQ(disk->bitmap.Location(), qvFile);
    for (int y = 0; y < 23; ++y)
      for (int x = 0; x < 37; ++x) {
        ASSERT_EQ(disk->bitmap.Pixels(x, y), mem->bitmap.Pixels(x, y)) << x << "," << y;
        const uint8_t* s = px.data() + (y * 37 + x) * 3;
        // Each pixel compares as B, G, R against the source's R, G, B bytes.
        ASSERT_EQ(mem->bitmap.Pixels(x, y), (TRGB{s[2], s[1], s[0]}));
      }
  }
}

// ---------------------------------------------------------------------------------------
// Hostile and undecodable files: each ends at once, aborts as tabled, stays small.

struct HostileCase {
  // name labels the trace, and make builds the file afresh for each decode. aborts tells whether
  // the page must abort.
  const char* name;
  std::function<Bytes()> make;
  bool aborts;
  // Part of the reason when the page aborts, else of a warning; "" for a clean read.
  const char* says;
  // Changes applied to the read parameters before decoding. No case below sets it.
  std::function<void(TIOParams&)> setup = {};
};

TEST(TiffRead, HostileFilesEndCleanly) {
  using T = std::vector<qvtest::TiffTag>;
  // A small gray page; `extra` tags replace the basic ones of the same number.
  auto page = [](uint64_t w, uint64_t h, T extra, uint16_t compression = 1) {
    // The 64-byte block is exactly one 8 x 8 page. Other sizes make the single strip too short or
    // too long.
    TiffBuilder b;
    const uint64_t at = b.Append(Bytes(64, 0x55));
    T tags = extra;
    // A default tag is added only if no extra tag carries its number, so the extras replace the
    // defaults.
    for (const auto& t : {b.Long(256, {w}), b.Long(257, {h}), b.Short(258, {8}), b.Short(259, {compression}),
                          b.Short(262, {1}), b.Long(273, {at}), b.Long(279, {64})})
      if (std::none_of(extra.begin(), extra.end(), [&](const qvtest::TiffTag& e) { return e.tag == t.tag; }))
        tags.push_back(t);
    b.AddIFD(tags);
    return b.bytes;
  };
  // Only its tag factories are used; its own bytes never become a file.
  TiffBuilder k;  // only for tag factories
  // A 1 x 1000 page whose thousand one-row strips all start at one 100000-byte block.
  auto thousandStrips = [](uint16_t compression, std::vector<uint64_t> counts) {
    TiffBuilder b;
    const uint64_t at = b.Append(Bytes(100000, 7));
    // RowsPerStrip is 1, so each of the thousand rows is its own strip, and every strip points at
    // the same offset.
    b.AddIFD({b.Long(256, {1}), b.Long(257, {1000}), b.Short(258, {8}), b.Short(259, {compression}), b.Short(262, {1}),
              b.Longs(273, std::vector<uint64_t>(1000, at)), b.Long(278, {1}), b.Longs(279, counts)});
    return b.bytes;
  };
  const std::vector<HostileCase> cases = {
      {"zero width", [&] { return page(0, 8, {}); }, true, "0 x 8 pixels: a page needs a width and a height"},
      {"width over int32", [&] { return page(0xFFFFFFFF, 1, {}); }, true, "0 x 1 pixels"},
      {"pixels over the limit", [&] { return page(100000, 100000, {}); }, true, "100000 x 100000 pixels; the limit is"},
      {"bits per sample 0", [&] { return page(8, 8, {k.Short(258, {0})}); }, true, "compression 1 with 0 bits"},
      {"bits per sample 32", [&] { return page(8, 8, {k.Short(258, {32})}); }, true, "with 32 bits"},
      {"bits per sample differ", [&] { return page(8, 8, {k.Short(258, {8, 8, 16}), k.Short(277, {3})}); }, true, "different bit depths (3 samples)"},
      {"samples per pixel 0", [&] { return page(8, 8, {k.Short(277, {0})}); }, true, "8 bits x 0 samples"},
      {"samples per pixel 65535", [&] { return page(30000, 30000, {k.Short(277, {65535})}); }, true, "30000 rows of 1966050000 bytes pass the limit"},
      {"strip past the end, uncompressed", [&] { return page(8, 8, {k.Long(273, {1u << 30})}); }, false, "strip 0 starts at byte 1073741824, past the end of the 162-byte stream"},
      {"strip past the end, deflate", [&] { return page(8, 8, {k.Long(273, {1u << 30})}, 8); }, true, "Deflate data of 0 bytes"},
      {"strip offsets count past the end", [&] { return page(8, 8, {k.Raw(273, 4, 0xFFFFFFFF, 8)}); }, true, "no strip offsets"},
      {"colour map count past the end", [&] { return page(8, 8, {k.Short(262, {3}), k.Raw(320, 3, 0xFFFFFFFF, 8)}); },
       false, ""},
      {"truncated deflate strip",
       [&] {
         TiffBuilder b;
         // A 64 x 64 page needs 4096 bytes, but only the first half of the stream is kept.
         Bytes z = Deflate(Bytes(64 * 64, 9));
         z.resize(z.size() / 2);
         const uint64_t at = b.Append(z);
         b.AddIFD({b.Long(256, {64}), b.Long(257, {64}), b.Short(258, {8}), b.Short(259, {8}), b.Short(262, {1}),
                   b.Long(273, {at}), b.Long(279, {z.size()})});
         return b.bytes;
       },
       true, "Deflate data of 13 bytes inflates to 0 of the 4096 bytes"},
      {"deflate bomb",
       [&] {
         TiffBuilder b;
         // 32 MiB of zeros is deflated for a 10 x 10 page that needs 100 bytes. The read must
         // finish with no abort and no warning, within the time and memory bounds checked below.
         const Bytes z = Deflate(Bytes(size_t{32} << 20, 0));
         const uint64_t at = b.Append(z);
         b.AddIFD({b.Long(256, {10}), b.Long(257, {10}), b.Short(258, {8}), b.Short(259, {8}), b.Short(262, {1}),
                   b.Long(273, {at}), b.Long(279, {z.size()})});
         return b.bytes;
       },
       false, ""},
      {"packbits run header as last byte",
       [&] {
         TiffBuilder b;
         // PackBits: 0x02 copies the next three bytes, and 0xFE repeats the next byte three times,
         // but no byte follows it. The 16-byte page still reads with no abort and no warning.
         const uint64_t at = b.Append({0x02, 1, 2, 3, 0xFE});
         b.AddIFD({b.Long(256, {8}), b.Long(257, {2}), b.Short(258, {8}), b.Short(259, {32773}), b.Short(262, {1}),
                   b.Long(273, {at}), b.Long(279, {5})});
         return b.bytes;
       },
       false, ""},
      {"tile width without tile length", [&] { return page(8, 8, {k.Long(322, {16})}); }, true, "tiles of 16 x -1 pixels"},
      {"tiles of 2^32 pixels", [&] { return page(8, 8, {k.Long(322, {65536}), k.Long(323, {65536})}); }, true, "tiles of 65536 x 65536 pixels pass the limit"},
      {"more tile offsets than tiles",
       [&] {
         TiffBuilder b;
         // One 16 x 16 tile covers the whole page, yet 100 offsets and counts name it. The read
         // neither aborts nor warns.
         const uint64_t at = b.Append(Bytes(256, 3));
         b.AddIFD({b.Long(256, {16}), b.Long(257, {16}), b.Short(258, {8}), b.Short(262, {1}), b.Long(322, {16}),
                   b.Long(323, {16}), b.Longs(324, std::vector<uint64_t>(100, at)),
                   b.Longs(325, std::vector<uint64_t>(100, 256))});
         return b.bytes;
       },
       false, ""},
      {"planar with fewer strips than planes",
       [&] { return page(8, 8, {k.Short(258, {8, 8, 8}), k.Short(262, {2}), k.Short(277, {3}), k.Short(284, {2})}); },
       false, ""},
      {"planar with eleven planes",
       [&] {
         // Eleven planes are declared, with 8 extra samples. The page aborts, and the reason names
         // the planar configuration.
         return page(8, 8, {k.Shorts(258, std::vector<uint64_t>(11, 8)), k.Short(262, {2}), k.Short(277, {11}),
                            k.Short(284, {2}), k.Shorts(338, std::vector<uint64_t>(8, 0))});
       },
       true, "photometric 2 with 8 bits x 11 samples (planar configuration 2)"},
      {"lzw: clear code, then a code the table does not hold",
       [&] {
         // 9-bit codes 256 and 300, MSB first.
         TiffBuilder b;
         const uint64_t at = b.Append({0x80, 0x4B, 0x00});
         b.AddIFD({b.Long(256, {8}), b.Long(257, {8}), b.Short(258, {8}), b.Short(259, {5}), b.Short(262, {1}),
                   b.Long(273, {at}), b.Long(279, {3})});
         return b.bytes;
       },
       true, "LZW: a code the table does not hold follows a clear code: code 300 with 258 entries, at byte 1 of a 3-byte strip"},
      {"ccitt group 4 of 8-bit samples", [&] { return page(8, 8, {}, 4); }, true, "compression 4 with 8 bits"},
      {"jpeg", [&] { return page(8, 8, {}, 7); }, true, "JPEG strip 0 (64 bytes): JPEG: no start-of-image marker"},
      {"stray JPEGInterchangeFormat", [&] { return page(8, 8, {k.Long(513, {8})}); }, true, "old-style JPEG strip 0"},
      {"unknown compression", [&] { return page(8, 8, {}, 12345); }, true, "compression 12345"},
      {"floating point predictor", [&] { return page(8, 8, {k.Short(317, {3})}, 8); }, true, "predictor 3"},
      {"predictor on 4-bit samples", [&] { return page(8, 8, {k.Short(258, {4}), k.Short(317, {2})}, 8); }, true, "4 bits x 1 samples and predictor 2"},
      {"ycbcr 2x2", [&] { return page(8, 8, {k.Short(258, {8, 8, 8}), k.Short(262, {6}), k.Short(277, {3})}); },
       true, "photometric 6"},
      {"photometric 4", [&] { return page(8, 8, {k.Short(262, {4})}); }, true, "photometric 4"},
      {"a thousand compressed strips claiming one large block",
       [&] { return thousandStrips(32773, std::vector<uint64_t>(1000, 100000)); }, true, "100000 bytes of strip or tile data at byte 8 go past what a page may read"},
      // Uncompressed rows are read at their raw size whatever the strips claim, or lack.
      {"a thousand uncompressed strips claiming one large block, or no size",
       [&] {
         // Even strips claim 0 bytes and odd strips claim 100000. Each 1-byte row is read at its
         // raw size, so there is no abort and no warning.
         std::vector<uint64_t> counts(1000, 100000);
         for (size_t i = 0; i < counts.size(); i += 2) counts[i] = 0;
         return thousandStrips(1, counts);
       },
       false, ""},
      {"a strip never written (offset 0, no byte count)",
       [&] {
         TiffBuilder b;
         const uint64_t at = b.Append(Bytes(8, 7));
         // Strip 1 has offset 0 and count 0 while strip 0 reads normally. The page gives a warning
         // rather than an abort.
         b.AddIFD({b.Long(256, {8}), b.Long(257, {2}), b.Short(258, {8}), b.Short(262, {1}), b.Longs(273, {at, 0}),
                   b.Long(278, {1}), b.Longs(279, {8, 0})});
         return b.bytes;
       },
       false, "strip 1 was never written (offset 0, no byte count); its rows are left black"},
  };
  struct rusage before {};
  // Peak resident size is sampled before and after all cases. ru_maxrss is in KiB on Linux, so the
  // bound below is 256 MiB.
  getrusage(RUSAGE_SELF, &before);
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each file is built inside the loop, so only one hostile file is alive at a time.
    const Bytes file = c.make();
    const auto start = std::chrono::steady_clock::now();
    auto d = DecodeTiff(file, c.setup);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(d->aborted, c.aborts);
    // Abort reasons must start with "TIFF: " and contain the tabled text. Clean reads must leave
    // the reason empty and either carry a warning holding `says` or carry no warning at all.
    if (c.aborts) {
      EXPECT_THAT(d->reason, StartsWith("TIFF: "));
      EXPECT_THAT(d->reason, HasSubstr(c.says));
    } else {
      EXPECT_EQ(d->reason, "");
      if (*c.says) {
        EXPECT_THAT(d->warnings, Contains(HasSubstr(c.says)));
      } else {
        EXPECT_THAT(d->warnings, IsEmpty());
      }
    }
    // Each read must finish within two seconds.
    EXPECT_LT(ms.count(), 2000);
    // A parameters-only read of the same file must still report one page, whether the full read
    // aborted or not.
    auto preview = DecodeTiff(file, c.setup, true);
    EXPECT_EQ(preview->numi, 1);
  }
  struct rusage after {};
  getrusage(RUSAGE_SELF, &after);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "peak resident set grew by KiB";
}

TEST(TiffRead, CutFileFailsOnThePageItNamesButLacks) {
  // As libtiff lays pages out (pixels, then their directory), a file cut after page 0 still
  // names directory 1: page 0 reads, page 1 fails with where it would have been.
  TiffBuilder b;
  // The pixel block comes first, then the directory, whose next-directory link is then pointed
  // past the end of the file.
  const uint64_t at = b.Append(Bytes(64, 0x55));
  const uint64_t ifd = b.AddIFD({b.Long(256, {8}), b.Long(257, {8}), b.Short(258, {8}), b.Short(262, {1}),
                                 b.Long(273, {at}), b.Long(279, {64})});
  b.SetNext(ifd, 1u << 30);
  auto first = DecodeTiff(b.bytes);
  EXPECT_FALSE(first->aborted) << first->reason;
  // numi counts directory 1 because the link names it, even though it cannot be read.
  EXPECT_EQ(first->numi, 2);
  auto second = DecodeTiff(b.bytes, [](TIOParams& p) { p.SetTIFF_ImageIndex(1); });
  EXPECT_TRUE(second->aborted);
  EXPECT_THAT(second->reason, HasSubstr("directory 1 would start at byte 1073741824, past the end of the"));
  EXPECT_THAT(second->reason, HasSubstr("the file is cut short"));
}

TEST(TiffRead, UndecodablePagesStillFillParameters) {
  // Compressions whose decoders are not here yet end at dispatch: parameters filled,
  // nothing left in the bitmap (also a bitmap that held an image before).
  const std::pair<uint16_t, uint8_t> cases[] = {{2, ioTIFF_CCITT1D}, {3, ioTIFF_G3FAX1D},
                                                {4, ioTIFF_G4FAX},   {6, ioTIFF_OLDJPEG}, {7, ioTIFF_JPEG},
                                                {999, ioTIFF_UNKNOWN}};
  for (auto [compression, expected] : cases) {
    SCOPED_TRACE(compression);
    TiffBuilder b;
    b.AddImage(9, 4, 1, 8, 1, Bytes(36, 1), {}, 0, compression);
    auto d = DecodeTiff(b.bytes, [](TIOParams& p) { p.SetTIFF_LZWDecompFunc(nullptr); });
    // Each compression must abort, yet still report width 9, the compression mapped to the
    // constant in the table, and a count of one page.
    EXPECT_TRUE(d->aborted);
    EXPECT_TRUE(d->bitmap.IsEmpty());
    EXPECT_EQ(d->params.Width(), 9);
    EXPECT_EQ(d->params.TIFF_Compression(), expected);
    EXPECT_EQ(d->numi, 1);
  }
}

TEST(TiffRead, PixelLimitIsOneSetting) {
  TiffBuilder b;
  b.AddImage(100, 100, 1, 8, 1, Bytes(10000, 4));
  {
    // 100 x 100 = 10000 pixels, one more than the limit of 9999.
    ScopedPixelLimit limit(9999);
    EXPECT_TRUE(DecodeTiff(b.bytes)->aborted);
    // Parameters-only reads are not limited: nothing is allocated.
    EXPECT_FALSE(DecodeTiff(b.bytes, {}, true)->aborted);
  }
  // Once the scope has closed, the same page reads again.
  EXPECT_FALSE(DecodeTiff(b.bytes)->aborted);
}

}  // namespace
}  // namespace quarvel::test
