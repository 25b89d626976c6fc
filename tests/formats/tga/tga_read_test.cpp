// Reading TGA from hand-made files: the four orientations, run-length packets across lines,
// colour maps (16-bit entries, an offset first entry, more than 256 entries, an entry size
// nothing decodes), alpha from 32-bit pixels and 32-bit map entries, and the layouts that
// are refused after their parameters.
#include <gmock/gmock.h>

#include "formats/tga/tga_test_util.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Pixel i of the file: blue 10i+1, green 10i+2, red 10i+3.
Bytes Pixels24(int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.insert(b.end(), {uint8_t(10 * i + 1), uint8_t(10 * i + 2), uint8_t(10 * i + 3)});
  return b;
}

// Which file pixel each bitmap position holds, top row first.
std::vector<int> Order(TQVBitmap& b) {
  std::vector<int> out;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) out.push_back((b.Pixels_qv24RGB(x, y).b - 1) / 10);
  return out;
}

TEST(TgaRead, OrientationsRawAndRunLength) {
  struct Case {
    uint8_t descriptor;
    std::vector<int> order;
  };
  const Case cases[] = {
      {0x00, {3, 4, 5, 0, 1, 2}},  // bottom-up
      {0x10, {5, 4, 3, 2, 1, 0}},  // bottom-up, right to left
      {0x20, {0, 1, 2, 3, 4, 5}},  // top-down
      {0x30, {2, 1, 0, 5, 4, 3}},  // top-down, right to left
  };
  for (bool rle : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(c.descriptor) + (rle ? " RLE" : " raw"));
      TgaFile f;
      f.width = 3, f.height = 2, f.descriptor = c.descriptor;
      f.type = rle ? 10 : 2;
      if (rle) f.pixels.push_back(5);  // one raw packet of 6 pixels across both lines
      const Bytes px = Pixels24(6);
      f.pixels.insert(f.pixels.end(), px.begin(), px.end());
      TQVBitmap bitmap;
      TIOParams params;
      const TgaRead r = ReadTga(f.Make(), bitmap, params);
      ASSERT_FALSE(r.aborted) << r.reason;
      EXPECT_EQ(Order(bitmap), c.order);
      EXPECT_EQ(params.TGA_Compressed(), rle);
    }
  }
}

// A run of 10 that starts 4 pixels before the end of a line finishes in the next one.
TEST(TgaRead, RunCarriedIntoTheNextLine) {
  TgaFile f;
  f.type = 10, f.width = 7, f.height = 2;
  const Bytes raw = Pixels24(3);
  f.pixels.push_back(2);
  f.pixels.insert(f.pixels.end(), raw.begin(), raw.end());
  f.pixels.insert(f.pixels.end(), {0x89, 91, 92, 93});  // run of 10 of pixel 9
  f.pixels.insert(f.pixels.end(), {0x00, 41, 42, 43});  // one raw pixel (4)
  TQVBitmap bitmap;
  TIOParams params;
  ASSERT_FALSE(ReadTga(f.Make(), bitmap, params).aborted);
  EXPECT_EQ(Order(bitmap), (std::vector<int>{0, 1, 2, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 4}));
}

TEST(TgaRead, ThirtyTwoBitAlpha) {
  struct Case {
    const char* name;
    Bytes pixels;
    bool rle, ignore;
    std::vector<int> alpha;  // empty: no mask
  };
  const Case cases[] = {
      {"varying", {1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255}, false, false, {0, 128, 255}},
      {"all zero", {1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}, false, false, {}},
      {"ignored", {1, 2, 3, 0, 4, 5, 6, 128, 7, 8, 9, 255}, false, true, {}},
      {"run carries alpha", {0x81, 1, 2, 3, 77, 0x00, 7, 8, 9, 5}, true, false, {77, 77, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TgaFile f;
    f.depth = 32, f.width = 3, f.type = c.rle ? 10 : 2;
    f.pixels = c.pixels;
    TQVBitmap bitmap;
    TIOParams params;
    const TgaRead r = ReadTga(f.Make(), bitmap, params, false, c.ignore);
    ASSERT_FALSE(r.aborted) << r.reason;
    EXPECT_EQ(params.SamplesPerPixel(), 4);
    EXPECT_EQ(bitmap.Pixels_qv24RGB(2, 0), (TRGB{7, 8, 9}));
    if (c.alpha.empty()) {
      EXPECT_EQ(r.alpha, nullptr);
    } else {
      ASSERT_NE(r.alpha, nullptr);
      for (int x = 0; x < 3; ++x) EXPECT_EQ(r.alpha->ScanLine(0)[x], c.alpha[static_cast<size_t>(x)]) << x;
    }
  }
}

TEST(TgaRead, ColourMaps) {
  struct Case {
    const char* name;
    uint16_t first, length;
    uint8_t bits;
    Bytes map;
    uint8_t index;
    TRGB expected;
    int32_t colorMapCount;
  };
  Bytes longMap;  // 300 24-bit entries from 200: entry k is (k, k, k) truncated to a byte
  for (int k = 0; k < 300; ++k) longMap.insert(longMap.end(), {uint8_t(k), uint8_t(k + 1), uint8_t(k + 2)});
  const Case cases[] = {
      // 15/16-bit entries: x R5 G5 B5, each expanded by 8.
      {"16-bit entries", 0, 2, 16, {0x00, 0x00, 0xFF, 0x7F}, 1, TRGB{248, 248, 248}, 2},
      {"16-bit red", 0, 1, 16, {0x00, 0x7C}, 0, TRGB{0, 0, 248}, 1},
      {"first 2", 2, 1, 24, {30, 20, 10}, 2, TRGB{30, 20, 10}, 1},
      {"first 200, length 300", 200, 300, 24, longMap, 255, TRGB{55, 56, 57}, 256},
      // 8-bit entries are not decoded but skipped: the 3-3-2 palette stays and the pixels align.
      {"8-bit entries", 0, 4, 8, {9, 9, 9, 9}, 0xFF, TRGB{252, 252, 252}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TgaFile f;
    f.mapType = 1, f.type = 1, f.depth = 8, f.mapFirst = c.first, f.mapLength = c.length, f.mapBits = c.bits;
    f.map = c.map;
    f.pixels = {c.index};
    TQVBitmap bitmap;
    TIOParams params;
    const TgaRead r = ReadTga(f.Make(), bitmap, params);
    ASSERT_FALSE(r.aborted) << r.reason;
    EXPECT_EQ(bitmap.Pixels_qv24RGB(0, 0), c.expected);
    EXPECT_EQ(params.ColorMapCount(), c.colorMapCount);
    EXPECT_FALSE(params.TGA_GrayLevel());
  }
}

// Lines far longer than any read-ahead buffer: a 32-bit line of 12000 bytes.
TEST(TgaRead, WideLines) {
  TgaFile f;
  f.depth = 32, f.width = 3000, f.height = 2;
  for (int i = 0; i < 6000; ++i) f.pixels.insert(f.pixels.end(), {uint8_t(i), uint8_t(i >> 8), 7, 200});
  TQVBitmap bitmap;
  TIOParams params;
  const TgaRead r = ReadTga(f.Make(), bitmap, params);
  ASSERT_FALSE(r.aborted) << r.reason;
  EXPECT_EQ(bitmap.Pixels_qv24RGB(2999, 0), (TRGB{uint8_t(2999), uint8_t(2999 >> 8), 7}));
  EXPECT_EQ(bitmap.Pixels_qv24RGB(2999, 1), (TRGB{uint8_t(5999), uint8_t(5999 >> 8), 7}));
  ASSERT_NE(r.alpha, nullptr);
  EXPECT_EQ(r.alpha->ScanLine(1)[2999], 200);
}

TEST(TgaRead, ThirtyTwoBitMapEntriesGiveAlpha) {
  TgaFile f;
  f.mapType = 1, f.type = 1, f.depth = 8, f.mapLength = 2, f.mapBits = 32, f.width = 2;
  f.map = {1, 2, 3, 40, 4, 5, 6, 200};
  f.pixels = {1, 0};
  TQVBitmap bitmap;
  TIOParams params;
  const TgaRead r = ReadTga(f.Make(), bitmap, params);
  ASSERT_FALSE(r.aborted) << r.reason;
  ASSERT_NE(r.alpha, nullptr);
  EXPECT_EQ(r.alpha->ScanLine(0)[0], 200);
  EXPECT_EQ(r.alpha->ScanLine(0)[1], 40);
}

TEST(TgaRead, DepthsWithoutMap) {
  TQVBitmap bitmap;
  TIOParams params;
  TgaFile gray;
  gray.type = 11, gray.depth = 8, gray.width = 4;
  gray.pixels = {0x83, 77};
  ASSERT_FALSE(ReadTga(gray.Make(), bitmap, params).aborted);
  EXPECT_EQ(bitmap.Pixels_qv24RGB(3, 0), (TRGB{77, 77, 77}));
  EXPECT_TRUE(params.TGA_GrayLevel());
  EXPECT_EQ(params.BitsPerSample(), 8);
  EXPECT_EQ(params.SamplesPerPixel(), 1);

  TgaFile cube;  // 8-bit true colour: the 3-3-2 palette
  cube.type = 2, cube.depth = 8;
  cube.pixels = {0xE3};  // red 7, green 0, blue 3
  ASSERT_FALSE(ReadTga(cube.Make(), bitmap, params).aborted);
  EXPECT_EQ(bitmap.Pixels_qv24RGB(0, 0), (TRGB{252, 28, 252}));

  TgaFile words;  // 16-bit: white is 248, bit 15 ignored
  words.depth = 16, words.width = 2;
  words.pixels = {0xFF, 0xFF, 0x1F, 0x00};
  ASSERT_FALSE(ReadTga(words.Make(), bitmap, params).aborted);
  EXPECT_EQ(bitmap.Pixels_qv24RGB(0, 0), (TRGB{248, 248, 248}));
  EXPECT_EQ(bitmap.Pixels_qv24RGB(1, 0), (TRGB{248, 0, 0}));
  EXPECT_EQ(params.BitsPerSample(), 5);

  TgaFile bits;  // 1 bit, bottom-up, mirrored
  bits.type = 3, bits.depth = 1, bits.width = 10, bits.height = 1, bits.descriptor = 0x10;
  bits.pixels = {0xC0, 0x40};  // pixels 0, 1 and 9 set
  ASSERT_FALSE(ReadTga(bits.Make(), bitmap, params).aborted);
  ASSERT_EQ(bitmap.PixelFormat(), qv1g);
  for (int x = 0; x < 10; ++x) EXPECT_EQ(bitmap.Pixels_qv1g(x, 0), x == 0 || x == 8 || x == 9) << x;
}

TEST(TgaRead, UndecodedLayoutsFailAfterTheirParameters) {
  TgaFile four;
  four.type = 1, four.depth = 4, four.width = 6, four.height = 5;
  four.pixels = Bytes(15, 0);
  TgaFile rleBits;
  rleBits.type = 11, rleBits.depth = 1, rleBits.width = 8;
  rleBits.pixels = {0x80, 0xFF};
  for (const TgaFile* f : {&four, &rleBits}) {
    TQVBitmap bitmap;
    TIOParams params;
    const TgaRead r = ReadTga(f->Make(), bitmap, params);
    EXPECT_TRUE(r.aborted);
    EXPECT_THAT(r.reason, ::testing::HasSubstr("are not decoded"));
    EXPECT_EQ(params.Width(), f->width);
    EXPECT_TRUE(bitmap.IsEmpty());
  }
}

}  // namespace
