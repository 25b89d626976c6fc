// Hostile and cut TGA files: refusals with their numbers before any large allocation, a
// footer or extension that does not fit is ignored, cut pixel data keeps the rows read.
#include <gmock/gmock.h>

#include <chrono>

#include "formats/tga/tga_test_util.h"
#include "support/file_bytes.h"

using namespace quarvel;
using namespace quarvel::test;
using ::testing::HasSubstr;

namespace {

TEST(TgaHostile, RefusedFiles) {
  struct Case {
    const char* name;
    TgaFile file;
    const char* says;
  };
  TgaFile huge;
  huge.width = huge.height = 65535;
  huge.pixels = Bytes(64, 1);
  TgaFile hugeRle = huge;
  hugeRle.type = 10;
  TgaFile zero;
  zero.width = 0;
  zero.pixels = {1, 2, 3};
  TgaFile mapPastEnd;
  mapPastEnd.mapType = 1, mapPastEnd.type = 1, mapPastEnd.depth = 8, mapPastEnd.mapLength = 200;
  mapPastEnd.mapBits = 24, mapPastEnd.map = Bytes(30, 0);
  TgaFile badType;
  badType.type = 5;
  TgaFile badDepth;
  badDepth.depth = 15;
  const Case cases[] = {
      {"65535 x 65535 raw", huge, "65535 x 65535"},
      {"65535 x 65535 RLE", hugeRle, "65535 x 65535"},
      {"zero width", zero, "0 x 1"},
      {"map past the end", mapPastEnd, "runs past the end"},
      {"image type 5", badType, "image type 5"},
      {"depth 15", badDepth, "15-bit"},
  };
  ScopedPixelLimit limit(int64_t{1} << 26);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQVBitmap bitmap;
    TIOParams params;
    const auto t0 = std::chrono::steady_clock::now();
    const TgaRead r = ReadTga(c.file.Make(), bitmap, params);
    EXPECT_TRUE(r.aborted);
    EXPECT_THAT(r.reason, HasSubstr(c.says));
    EXPECT_TRUE(bitmap.IsEmpty());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  }
  TQVBitmap bitmap;
  TIOParams params;
  EXPECT_THAT(ReadTga(Bytes{0, 0, 2, 0, 0}, bitmap, params).reason, HasSubstr("fewer than the 18"));
}

TEST(TgaHostile, FooterAndExtensionThatDoNotFit) {
  // Under 26 bytes after the header's start: no TGA 2.0 footer is looked for.
  TgaFile small;
  small.pixels = {1, 2, 3};
  TQVBitmap bitmap;
  TIOParams params;
  ASSERT_FALSE(ReadTga(small.Make(), bitmap, params).aborted);
  EXPECT_EQ(bitmap.Pixels_qv24RGB(0, 0), (TRGB{1, 2, 3}));

  // A footer whose extension lies past the end, or only partly inside: defaults kept.
  for (uint32_t offset : {0xFFFFFFF0u, 30u}) {
    SCOPED_TRACE(offset);
    TgaFile f;
    f.pixels = {1, 2, 3};
    f.tail = {static_cast<uint8_t>(offset), static_cast<uint8_t>(offset >> 8), static_cast<uint8_t>(offset >> 16),
              static_cast<uint8_t>(offset >> 24), 0, 0, 0, 0};
    const std::string sig = "TRUEVISION-XFILE.";
    f.tail.insert(f.tail.end(), sig.begin(), sig.end());
    f.tail.push_back(0);
    params.SetTGA_Author("stale");
    ASSERT_FALSE(ReadTga(f.Make(), bitmap, params).aborted);
    EXPECT_EQ(params.TGA_Author(), "");
    EXPECT_EQ(params.TGA_Gamma(), 2.2);
  }
}

TEST(TgaHostile, CutDataKeepsItsRows) {
  for (bool rle : {false, true}) {
    SCOPED_TRACE(rle);
    TgaFile f;
    f.width = 2, f.height = 3, f.type = rle ? 10 : 2;
    if (rle) f.pixels = {0x81, 9, 8, 7, 0x83, 6, 5};  // second run cut inside its value
    else f.pixels = {9, 8, 7, 9, 8, 7, 6, 5};
    TQVBitmap bitmap;
    TIOParams params;
    const TgaRead r = ReadTga(f.Make(), bitmap, params);
    EXPECT_TRUE(r.aborted);
    EXPECT_THAT(r.reason, HasSubstr("line 2 of 3"));
    EXPECT_EQ(bitmap.Pixels_qv24RGB(1, 0), (TRGB{9, 8, 7}));
    EXPECT_EQ(bitmap.Pixels_qv24RGB(0, 1), (TRGB{0, 0, 0}));  // never stale bytes
  }
}

}  // namespace
