// The PCX codec on handmade files and its own output: the RLE encoder, the five layouts, runs
// across lines, palettes, resolution, the writer's layouts, DCX pages read and inserted, and
// tables of broken files that must end in the abort flag with a reason.
#include <gmock/gmock.h>

#include "formats/pcx/pcx_test_util.h"

using namespace quarvel;
using namespace quarvel::test;
using ::testing::HasSubstr;

namespace {

// TRGB lists blue, green, red, so kRed is {0, 0, 255}.
const TRGB kRed{0, 0, 255}, kGreen{0, 255, 0}, kBlue{255, 0, 0}, kWhite{255, 255, 255}, kBlack{0, 0, 0};

// In the expected outputs, 0xC0 | n marks a run of n copies of the next byte, and n is at most 63.
// Example: 100 equal bytes encode as 0xFF (63) plus 0xE5 (37).
TEST(PcxRLE, EncodesRunsLiteralsHighBytesAndThePad) {
  struct Case {
    const char* what;
    Bytes src;
    Bytes expected;
  } cases[] = {
      {"100 equal bytes", Bytes(100, 7), {0xFF, 7, 0xE5, 7}},
      {"a single 200", {200}, {0xC1, 200, 0}},
      {"63 equal bytes, odd count", Bytes(63, 9), {0xFF, 9, 0}},
      {"64 low bytes", Bytes(64, 9), {0xFF, 9, 9}},
      {"64 high bytes", Bytes(64, 0xD0), {0xFF, 0xD0, 0xC1, 0xD0}},
      {"literals below 0xC0", {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"an odd count ends in the pad", {5, 6, 6}, {5, 0xC2, 6, 0}},
  };
  // A byte of 0xC0 or above is always written as a run of one, because a bare literal would be
  // read back as a count. The tables show a trailing 0 only when the source count is odd.
  for (const Case& c : cases) {
    // 2n + 2 bytes covers the worst case: every byte turned into a run of one, plus the pad.
    Bytes dst(2 * c.src.size() + 2);
    const int32_t n = PcxCompressRLE(dst.data(), c.src.data(), static_cast<int32_t>(c.src.size()), 1, 0);
    dst.resize(static_cast<size_t>(n));
    EXPECT_EQ(dst, c.expected) << c.what;
  }
  // The red samples of a BGR row: every third byte from the third.
  const Bytes bgr = {1, 2, 200, 1, 2, 200, 9, 9, 7};
  Bytes dst(8);
  // The call encodes 3 samples, taking every third byte starting from byte 2. That gives 200, 200,
  // 7: a run of two 200s, the literal 7, and a pad because the count is odd.
  dst.resize(static_cast<size_t>(PcxCompressRLE(dst.data(), bgr.data(), 3, 3, 2)));
  EXPECT_EQ(dst, (Bytes{0xC2, 200, 7, 0}));
}

// Each layout below encodes the same two rows of indexes, so one expected table serves them all.
TEST(PcxRead, EachLayoutDecodes) {
  // 3 x 2 in every layout; palettes give red, green, blue, white.
  Bytes pal16(48, 0);
  const TRGB colours[4] = {kRed, kGreen, kBlue, kWhite};
  for (int i = 0; i < 4; ++i) {
    pal16[3 * i] = colours[i].r;
    pal16[3 * i + 1] = colours[i].g;
    pal16[3 * i + 2] = colours[i].b;
  }
  auto withHeaderPalette = [&](Bytes f) {
    std::copy(pal16.begin(), pal16.end(), f.begin() + 16);
    return f;
  };
  // Index rows: 0 1 2 / 3 0 1.
  const std::vector<TRGB> expected = {kRed, kGreen, kBlue, kWhite, kRed, kGreen};

  // 8 bits, one plane, raw; trailing palette.
  Bytes eight = HandPCX(3, 2, 8, 1, 4, 0, {0, 1, 2, 0, 3, 0, 1, 0});
  // Byte 12 marks the 768-byte palette that follows the image data for 8-bit files; only its first
  // four entries are set here.
  eight.push_back(12);
  Bytes pal256(768, 0);
  std::copy(pal16.begin(), pal16.begin() + 12, pal256.begin());
  eight.insert(eight.end(), pal256.begin(), pal256.end());
  // 4 bits, one plane.
  const Bytes four = withHeaderPalette(HandPCX(3, 2, 4, 1, 2, 0, {0x01, 0x20, 0x30, 0x10}));
  // 1 bit in 4 planes: index bit k in plane k.
  const Bytes planar = withHeaderPalette(HandPCX(3, 2, 1, 4, 2, 0,
                                                 {0x40, 0, 0x20, 0, 0, 0, 0, 0,  // row 0: bits 0, 1 for 1, 2
                                                  0xA0, 0, 0x80, 0, 0, 0, 0, 0}));
  // 8 bits, three planes, RLE.
  Bytes rgb = HandPCX(3, 2, 8, 3, 4, 1, {});
  // Each plane line of 4 bytes is three runs of one (so no value is taken for a count) plus a raw
  // 0 filler. Planes go red, green, blue.
  for (int row = 0; row < 2; ++row)
    for (int p = 0; p < 3; ++p) {
      for (int x = 0; x < 3; ++x) {
        const TRGB c = expected[static_cast<size_t>(row * 3 + x)];
        const uint8_t v = p == 0 ? c.r : p == 1 ? c.g : c.b;
        rgb.insert(rgb.end(), {0xC1, v});
      }
      rgb.push_back(0);
    }
  struct Case {
    const char* what;
    Bytes file;
    // The 1-bit, 4-plane file is reported as 4 bits with 16 colours. The RGB file is reported as 8
    // bits, 3 samples, and no colour map.
    int32_t bits, samples, colours;
  } cases[] = {{"8 bits", eight, 8, 1, 256}, {"4 bits", four, 4, 1, 16}, {"1 bit x 4 planes", planar, 4, 1, 16},
               {"24 bits RLE", rgb, 8, 3, 0}};
  for (const Case& c : cases) {
    TQVBitmap bitmap;
    TIOParams params;
    const TOutcome r = ReadPCX(c.file, bitmap, params);
    ASSERT_FALSE(r.Aborted) << c.what << ": " << r.Reason;
    ASSERT_EQ(bitmap.Width(), 3);
    ASSERT_EQ(bitmap.Height(), 2);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(bitmap.Pixels(i % 3, i / 3), expected[i]) << c.what << " pixel " << i;
    EXPECT_EQ(params.BitsPerSample(), c.bits) << c.what;
    EXPECT_EQ(params.SamplesPerPixel(), c.samples) << c.what;
    EXPECT_EQ(params.ColorMapCount(), c.colours) << c.what;
    // Entry 1 is green in every palette built above.
    if (c.colours) EXPECT_EQ(params.ColorMap()[1], kGreen) << c.what;
  }

  // 1 bit, one plane: qv1g with set bits white, the header palette only in ColorMap.
  const Bytes mono = withHeaderPalette(HandPCX(3, 1, 1, 1, 2, 0, {0xA0, 0}));
  TQVBitmap bitmap;
  TIOParams params;
  ASSERT_FALSE(ReadPCX(mono, bitmap, params).Aborted);
  ASSERT_EQ(bitmap.PixelFormat(), qv1g);
  EXPECT_TRUE(bitmap.Pixels_qv1g(0, 0));
  EXPECT_FALSE(bitmap.Pixels_qv1g(1, 0));
  EXPECT_EQ(params.ColorMap(), (std::vector<TRGB>{kRed, kGreen}));
}

TEST(PcxRead, RunsCarryAcrossPlanesAndRowsAndAnEmptyRunIsLegal) {
  // 2 x 2 RGB, 2 bytes a plane line. One run of 7 covers R, G, B of row 0 and the first
  // byte of row 1's red line; 0xC0 writes nothing.
  const Bytes data = {0xC7, 50, 0xC0, 99, 60, 0xC4, 70};
  TQVBitmap bitmap;
  TIOParams params;
  const TOutcome r = ReadPCX(HandPCX(2, 2, 8, 3, 2, 1, data), bitmap, params);
  ASSERT_FALSE(r.Aborted) << r.Reason;
  EXPECT_EQ(bitmap.Pixels(0, 0), (TRGB{50, 50, 50}));
  EXPECT_EQ(bitmap.Pixels(1, 0), (TRGB{50, 50, 50}));
  // In brace order, blue 70, green 70 and red 50.
  EXPECT_EQ(bitmap.Pixels(0, 1), (TRGB{70, 70, 50}));
  EXPECT_EQ(bitmap.Pixels(1, 1), (TRGB{70, 70, 60}));
}

TEST(PcxRead, ResolutionFallsBackToTheDefaultsWhenEitherIsZero) {
  Bytes file = HandPCX(1, 1, 8, 3, 2, 0, Bytes(6, 0));
  // A zero at offset 12 alone is enough to make both axes fall back to the defaults, even though
  // offset 14 holds 300.
  Put16(file, 12, 0);
  Put16(file, 14, 300);
  TQVBitmap bitmap;
  TIOParams params;
  ASSERT_FALSE(ReadPCX(file, bitmap, params).Aborted);
  EXPECT_EQ(params.DpiX(), QVGlobalSettings().DefaultDPIX);
  EXPECT_EQ(params.DpiY(), QVGlobalSettings().DefaultDPIY);
  // The same bitmap and params are reused. Once both values are nonzero, both are taken from the
  // file.
  Put16(file, 12, 150);
  ASSERT_FALSE(ReadPCX(file, bitmap, params).Aborted);
  EXPECT_EQ(params.DpiX(), 150);
  EXPECT_EQ(params.DpiY(), 300);
}

TEST(PcxRead, BrokenFilesAbortWithAReason) {
  Bytes hugeWindow = HandPCX(1, 1, 8, 3, 0xFFFF, 1, Bytes(72, 0xC1));
  // With Xmin and Ymin at 0, these maxima declare 65536 x 65536 pixels, backed by only 72 bytes of
  // data.
  Put16(hugeWindow, 8, 0xFFFF);
  Put16(hugeWindow, 10, 0xFFFF);
  Bytes backwards = HandPCX(4, 4, 8, 3, 4, 0, Bytes(48, 0));
  // Xmin 10 against Xmax 3 gives a width of 3 - 10 + 1 = -6.
  Put16(backwards, 4, 10);  // Xmin past Xmax
  // The image needs 4 rows x 3 planes x 4 bytes = 48 bytes of data. The 20 given cover row 0 (12
  // bytes) and planes 0 and 1 of row 1, so the data stops in plane 2.
  Bytes truncated = HandPCX(4, 4, 8, 3, 4, 0, Bytes(20, 0));
  Bytes notPCX = HandPCX(2, 2, 8, 3, 2, 0, Bytes(12, 0));
  notPCX[0] = 0x0B;
  Bytes noRows = HandPCX(2, 1, 8, 3, 2, 0, Bytes(12, 0));
  Put16(noRows, 6, 1);  // Ymin 1, Ymax 0
  struct Case {
    const char* what;
    Bytes file;
    const char* reason;
  } cases[] = {
      {"under 128 bytes", Bytes(100, 10), "header is cut short"},
      {"not 10", notPCX, "starts with 11, not 10"},
      {"encoding 2", HandPCX(2, 2, 8, 3, 2, 2, Bytes(12, 0)), "encoding 2"},
      {"height 0", noRows, "gives 2 x 0 pixels"},
      {"Xmax below Xmin", backwards, "gives -6 x 4"},
      {"bits 5", HandPCX(2, 2, 5, 1, 2, 0, Bytes(12, 0)), "5 bits per pixel in 1 planes"},
      {"1 bit in 3 planes", HandPCX(16, 2, 1, 3, 2, 0, Bytes(12, 0)), "1 bits per pixel in 3 planes"},
      {"Bytes_Per_Line 0", HandPCX(2, 2, 8, 3, 0, 0, Bytes(12, 0)), "0 bytes per plane line"},
      {"Bytes_Per_Line below the width", HandPCX(9, 2, 4, 1, 4, 0, Bytes(16, 0)), "4 bytes per plane line"},
      {"256 colours in 600 bytes", HandPCX(2, 2, 8, 1, 2, 0, Bytes(472, 0)), "897 bytes"},
      {"65536 x 65536 in 200 bytes", hugeWindow, "65536"},
      {"data ends early", truncated, "ends after 20 bytes, in plane 2 of row 1"},
      {"a run's value byte missing", HandPCX(2, 1, 8, 3, 2, 1, {0xC2}), "ends after 1 bytes"},
  };
  for (const Case& c : cases) {
    TQVBitmap bitmap;
    TIOParams params;
    const TOutcome r = ReadPCX(c.file, bitmap, params);
    EXPECT_TRUE(r.Aborted) << c.what;
    EXPECT_THAT(r.Reason, HasSubstr(c.reason)) << c.what;
  }
  // Rows decoded before the end stay.
  std::fill(truncated.begin() + 128, truncated.end(), 0xAA);
  TQVBitmap bitmap;
  TIOParams params;
  ReadPCX(truncated, bitmap, params);
  EXPECT_EQ(bitmap.Pixels(3, 0), (TRGB{0xAA, 0xAA, 0xAA}));
  // A layout that is not decoded still gives its parameters.
  const TOutcome preview = ReadPCX(HandPCX(2, 2, 2, 1, 2, 0, Bytes(4, 0)), bitmap, params, false, true);
  EXPECT_FALSE(preview.Aborted);
  EXPECT_EQ(params.BitsPerSample(), 2);
  EXPECT_EQ(params.ColorMapCount(), 4);
}

TEST(PcxWrite, EveryDepthAndEncodingReadsBack) {
  TQVBitmap pic(13, 5, qv24RGB);
  FillPicture(pic);
  // For each depth, the file is checked against both the RLE and the uncompressed setting.
  for (const int32_t bits : {1, 4, 8, 24})
    for (const uint8_t compression : {ioPCX_RLE, ioPCX_UNCOMPRESSED}) {
      TIOParams params;
      params.SetBitsPerSample(bits == 24 ? 8 : bits);
      params.SetSamplesPerPixel(bits == 24 ? 3 : 1);
      params.SetPCX_Compression(compression);
      // Version 3 is asked for every time, but the checks below expect byte 1 to be 5 for depths
      // of 8 and above, and 3 below that.
      params.SetPCX_Version(3);
      TOutcome w;
      const Bytes file = WritePCX(pic, params, &w);
      ASSERT_FALSE(w.Aborted) << bits << ": " << w.Reason;
      EXPECT_EQ(file[1], bits >= 8 ? 5 : 3) << bits;
      EXPECT_EQ(file[2], compression) << bits;
      // Bits per plane times planes gives the total depth, for example 8 x 3 = 24.
      EXPECT_EQ(file[3] * file[65], bits) << bits;
      // Every depth must produce an even number of bytes per plane line.
      EXPECT_EQ(LE16(file, 66) % 2, 0) << bits;
      TQVBitmap back;
      TIOParams read;
      const TOutcome r = ReadPCX(file, back, read);
      ASSERT_FALSE(r.Aborted) << bits << ": " << r.Reason;
      ASSERT_EQ(back.Width(), 13);
      ASSERT_EQ(back.Height(), 5);
      if (bits == 24) EXPECT_EQ(RGBOf(back), RGBOf(pic));
      if (bits == 4 || bits == 8) {
        // Every pixel is one of the written palette's entries, and near the source.
        int worst = 0;
        const Bytes a = RGBOf(back), b = RGBOf(pic);
        // The 4-bit and 8-bit files go through a palette, so pixels are compared within a
        // tolerance: under 40 per channel for 8 bits and under 140 for 4 bits.
        for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
        EXPECT_LT(worst, bits == 8 ? 40 : 140) << bits;
      }
    }
}

TEST(PcxWrite, TwoColoursKeepTheirPaletteDarkerFirstAndOddSizesMapToALayout) {
  TQVBitmap pic(10, 2, qv24RGB);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 10; ++x) pic.SetPixels(x, y, x % 3 ? kRed : kWhite);
  TIOParams params;
  params.SetBitsPerSample(1);
  params.SetSamplesPerPixel(1);
  const Bytes file = WritePCX(pic, params);
  // The header palette is stored red, green, blue, so red (255, 0, 0) comes before white.
  EXPECT_EQ(Bytes(file.begin() + 16, file.begin() + 22), (Bytes{255, 0, 0, 255, 255, 255}));
  TQVBitmap back;
  TIOParams read;
  ASSERT_FALSE(ReadPCX(file, back, read).Aborted);
  ASSERT_EQ(back.PixelFormat(), qv1g);
  // White, at palette index 1, reads back as a set bit.
  for (int x = 0; x < 10; ++x) EXPECT_EQ(back.Pixels_qv1g(x, 1), x % 3 == 0) << x;

  // 16 x 3 (a 16-bit TIFF's) goes as 24 bits, 16 x 1 as 256 colours; samples above 3 become 3.
  struct Case {
    int32_t bps, spp, planes;
  } cases[] = {{16, 3, 3}, {16, 1, 1}, {8, 2, 3}, {8, 4, 3}};
  for (const Case& c : cases) {
    TIOParams p;
    p.SetBitsPerSample(c.bps);
    p.SetSamplesPerPixel(c.spp);
    TOutcome w;
    const Bytes f = WritePCX(pic, p, &w);
    ASSERT_FALSE(w.Aborted) << c.bps << "x" << c.spp;
    EXPECT_EQ(f[3], 8) << c.bps << "x" << c.spp;
    EXPECT_EQ(f[65], c.planes) << c.bps << "x" << c.spp;
    // The writer updates the params it is given, and this checks the samples count is left at 3 or
    // fewer.
    EXPECT_LE(p.SamplesPerPixel(), 3);
  }
}

TEST(PcxWrite, SizesTheHeaderCannotHoldAreRefused) {
  // Each width must be refused, and the reason must name that width.
  for (const int32_t width : {65535, 70000}) {
    TQVBitmap wide(width, 1, qv24RGB);
    TIOParams params;
    TOutcome w;
    WritePCX(wide, params, &w);
    EXPECT_TRUE(w.Aborted) << width;
    EXPECT_THAT(w.Reason, HasSubstr(std::to_string(width))) << width;
  }
  TQVBitmap empty;
  TIOParams params;
  TOutcome w;
  // A default, empty bitmap also ends in the abort flag.
  WritePCX(empty, params, &w);
  EXPECT_TRUE(w.Aborted);
}

// ---------------------------------------------------------------------------------------
// DCX

Bytes OnePage(TRGB colour, int32_t width) {
  TQVBitmap b(width, 2, qv24RGB);
  Paint(b, colour);
  TIOParams params;
  return WritePCX(b, params);
}

TEST(Dcx, ReadsThePageAskedForClampedAndCounts) {
  const Bytes file = HandDCX({OnePage(kRed, 3), OnePage(kGreen, 4), OnePage(kBlue, 5)});
  // An index past the end selects the last page and a negative one selects the first. Example:
  // asking for 5 reads page 2 (width 5), and asking for -3 reads page 0.
  for (const auto& [asked, page, colour] : {std::tuple{0, 0, kRed}, {1, 1, kGreen}, {5, 2, kBlue}, {-3, 0, kRed}}) {
    TQVBitmap bitmap;
    TIOParams params;
    params.SetDCX_ImageIndex(asked);
    const TOutcome r = ReadPCX(file, bitmap, params, true);
    ASSERT_FALSE(r.Aborted) << r.Reason;
    EXPECT_EQ(bitmap.Width(), 3 + page);
    EXPECT_EQ(bitmap.Pixels(0, 0), colour);
    // The params are rewritten to the page actually read, and the page count is reported.
    EXPECT_EQ(params.DCX_ImageIndex(), page);
    EXPECT_EQ(params.ImageIndex(), page);
    EXPECT_EQ(params.ImageCount(), 3);
  }
}

TEST(Dcx, PageSizesFollowTheNearestLargerOffsetInAnyOrder) {
  TQVMemoryStream stream;
  stream.SetSize(1000);
  stream.SetPosition(0);
  // Each size runs to the nearest larger offset, or to the stream's end at 1000. Example: 100 runs
  // to 300, giving 200; 300 runs to 600, giving 300; both 600s run to the end, giving 400.
  const std::vector<int64_t> sizes = QVDCXGetPCXSizes(stream, {600, 100, 600, 300});
  EXPECT_EQ(sizes, (std::vector<int64_t>{400, 200, 400, 300}));
}

TEST(Dcx, InsertsAtTheStartTheEndAndIntoAnEmptyStream) {
  TQVBitmap red(3, 2, qv24RGB), green(4, 2, qv24RGB), blue(5, 2, qv24RGB);
  Paint(red, kRed);
  Paint(green, kGreen);
  Paint(blue, kBlue);
  Bytes file;
  // Order after each call: [green], then [red, green], then [red, green, blue]. The widths 3, 4
  // and 5 read back below confirm it.
  EXPECT_EQ(InsertDCX(file, green, 0).Pages, 1);
  EXPECT_EQ(InsertDCX(file, red, 0).Pages, 2);
  EXPECT_EQ(InsertDCX(file, blue, 2).Pages, 3);
  for (int page = 0; page < 3; ++page) {
    TQVBitmap bitmap;
    TIOParams params;
    params.SetDCX_ImageIndex(page);
    ASSERT_FALSE(ReadPCX(file, bitmap, params, true).Aborted);
    EXPECT_EQ(bitmap.Width(), 3 + page);
  }
  // The table has n + 2 entries, the last ones 0.
  EXPECT_EQ(LE32(file, 16), 0u);

  // Bytes before the DCX's start stay; its offsets count from there.
  Bytes framed = {'x', 'y', 'z'};
  // Offsets count from byte 3, so the part after the prefix reads as a DCX of its own.
  ASSERT_EQ(InsertDCX(framed, red, 0, 3).Pages, 1);
  ASSERT_EQ(InsertDCX(framed, green, 1, 3).Pages, 2);
  EXPECT_EQ(Bytes(framed.begin(), framed.begin() + 3), (Bytes{'x', 'y', 'z'}));
  const Bytes inner(framed.begin() + 3, framed.end());
  TQVBitmap bitmap;
  TIOParams params;
  params.SetDCX_ImageIndex(1);
  ASSERT_FALSE(ReadPCX(inner, bitmap, params, true).Aborted);
  EXPECT_EQ(bitmap.Pixels(0, 0), kGreen);
}

TEST(Dcx, BrokenTablesAndRefusedInsertsLeaveTheFileAsItWas) {
  const Bytes page = OnePage(kRed, 3);
  Bytes empty = HandDCX({});
  Bytes magicOnly(4, 0);
  Put32(magicOnly, 0, 0x3ADE68B1u);
  Bytes outside = HandDCX({page});
  // Page 0's offset is far beyond the file's length.
  Put32(outside, 4, 100000);
  // 1024 entries, no terminator (as ImageMagick writes them), all the same page.
  Bytes full(4 + 4 * 1024, 0);
  Put32(full, 0, 0x3ADE68B1u);
  // Each entry points at the single page stored right after the table.
  for (size_t i = 0; i < 1024; ++i) Put32(full, 4 + 4 * i, static_cast<uint32_t>(full.size()));
  full.insert(full.end(), page.begin(), page.end());

  struct ReadCase {
    const char* what;
    Bytes file;
    const char* reason;
  } reads[] = {{"empty table", empty, "table is empty"},
               {"magic only", magicOnly, "table is empty"},
               {"offset past the end", outside, "past the end"},
               {"not a DCX", page, "magic number"}};
  for (const ReadCase& c : reads) {
    TQVBitmap bitmap;
    TIOParams params;
    const TOutcome r = ReadPCX(c.file, bitmap, params, true);
    EXPECT_TRUE(r.Aborted) << c.what;
    EXPECT_THAT(r.Reason, HasSubstr(c.reason)) << c.what;
  }
  {
    TQVBitmap bitmap;
    TIOParams params;
    // The 1024th entry is still read, and all 1024 entries are counted.
    params.SetDCX_ImageIndex(1023);
    const TOutcome r = ReadPCX(full, bitmap, params, true);
    EXPECT_FALSE(r.Aborted) << r.Reason;
    EXPECT_EQ(params.ImageCount(), 1024);
  }

  TQVBitmap red(3, 2, qv24RGB);
  struct InsertCase {
    const char* what;
    Bytes file;
    int32_t index;
    const char* reason;
  } inserts[] = {{"index past the end", HandDCX({page}), 2, "position 2 of a file with 1 pages"},
                 {"negative index", HandDCX({page}), -1, "position -1"},
                 {"a full table", full, 0, "1024 pages already"},
                 {"not a DCX", page, 0, "magic number"}};
  for (InsertCase& c : inserts) {
    // The insert works on a copy, so c.file stays available for the byte-for-byte comparison
    // below.
    Bytes file = c.file;
    const TOutcome r = InsertDCX(file, red, c.index);
    EXPECT_TRUE(r.Aborted) << c.what;
    // A refused insert reports 0 pages and must leave the file exactly as given.
    EXPECT_EQ(r.Pages, 0) << c.what;
    EXPECT_THAT(r.Reason, HasSubstr(c.reason)) << c.what;
    EXPECT_EQ(file, c.file) << c.what;
  }
}

}  // namespace
