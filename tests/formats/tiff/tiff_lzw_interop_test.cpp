// Our LZW files read by others: libtiff (tiffinfo -D, tiffcp -c none) and Pillow give back
// the pixels we wrote; every strip is one code stream from a 9-bit clear code to the end
// code in its last byte. (libtiff's LZW files read by us: TiffInterop.LZWPixelsEqualLibtiffs.)
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/tempdir.h"
#include "tiff_lzw_test_util.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

TEST(TiffLZWInterop, OurFilesReadByLibtiffAndPillow) {
  if (!HaveProgram("tiffinfo") || !HaveProgram("tiffcp") || !HaveProgram("/usr/bin/python3"))
    GTEST_SKIP() << "tiffinfo, tiffcp or python3 missing";
  QVInitEngine();
  TempDir dir;
  struct Case {
    const char* name;
    TQVPixelFormat format;
    int w, h;
    bool alpha;
    int stripCount;   // 0: the writer's choice
    bool noiseOnly;   // every pixel noise: the encoder clears many times a strip
    int predictor;    // what the writer should choose
    int bits = 8, samples = 3;
    uint8_t photometric = ioTIFF_RGB;
  };
  const Case cases[] = {
      {"rgb", qv24RGB, 97, 61, false, 0, false, 2},
      {"rgb noise 512", qv24RGB, 512, 512, false, 1, true, 2},
      {"rgb a row a strip", qv24RGB, 97, 61, false, 61, false, 2},
      {"rgba", qv24RGB, 97, 61, true, 3, false, 1, 8, 4},
      {"gray", qv8g, 97, 61, false, 0, false, 1, 8, 1, ioTIFF_BLACKISZERO},
      {"palette", qv8p, 97, 61, false, 4, false, 1, 8, 1, ioTIFF_RGBPALETTE},
      {"bilevel", qv1g, 97, 61, false, 0, false, 1, 1, 1, ioTIFF_BLACKISZERO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQVBitmap b(c.w, c.h, c.format);
    uint32_t seed = 77;
    auto next = [&] {
      seed = seed * 1103515245u + 12345u;
      return static_cast<uint8_t>(seed >> 16);
    };
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        // Noise on the left, smooth ramps on the right (long strings, predictor runs).
        const bool noisy = c.noiseOnly || x < c.w / 3;
        const TRGB px = noisy ? TRGB{next(), next(), next()}
                              : TRGB{static_cast<uint8_t>(x), static_cast<uint8_t>(y * 2), static_cast<uint8_t>(x + y)};
        if (c.format == qv24RGB) *b.PPixels_qv24RGB(x, y) = px;
        else if (c.format == qv1g) b.SetPixels_qv1g(x, y, ((x / 7 + y / 5) & 1) != 0 || (noisy && (px.r & 1)));
        else b.ScanLine(y)[x] = px.r;
        if (c.alpha) b.SetAlpha(x, y, static_cast<uint8_t>(x * 3 + y));
      }
    if (c.format == qv8p)
      for (int i = 0; i < 256; ++i) b.SetPalette(i, TRGB{static_cast<uint8_t>(i), static_cast<uint8_t>(i * 7), 40});
    TIOParams params;
    params.SetBitsPerSample(c.bits);
    params.SetSamplesPerPixel(c.samples);
    params.SetTIFF_PhotometInterpret(c.photometric);
    params.SetTIFF_Compression(ioTIFF_LZW);
    params.SetTIFF_StripCount(c.stripCount);
    const Saved s = Save(&b, params);
    ASSERT_FALSE(s.aborted) << s.reason;
    const std::string file = dir.file(std::string("page-") + std::to_string(&c - cases) + ".tif");
    WriteFileBytes(file, s.bytes);

    Tags tags(s.bytes);
    ASSERT_EQ(tags.Int(259), 5);
    EXPECT_EQ(tags.Count(317) < 0 ? 1 : tags.Int(317), c.predictor);
    EXPECT_EQ(tags.Count(266), -1);  // no FillOrder: LZW is always MSB first
    const int64_t strips = tags.Count(273);
    if (c.stripCount == c.h) EXPECT_EQ(strips, c.h);
    for (int64_t k = 0; k < strips; ++k) {
      const int64_t at = tags.Int(273, static_cast<int32_t>(k)), count = tags.Int(279, static_cast<int32_t>(k));
      const Bytes strip(s.bytes.begin() + at, s.bytes.begin() + at + count);
      const Parsed p = Parse(strip);
      ASSERT_GE(p.codes.size(), 2u);
      EXPECT_EQ(p.codes.front(), 256) << "strip " << k;
      EXPECT_EQ(p.codes.back(), 257) << "strip " << k;
      EXPECT_LT(p.bitsLeft, 8) << "strip " << k;
      if (c.noiseOnly) EXPECT_GT(p.sizesAtClear.size(), 100u);
    }

    // libtiff reads every strip without a word.
    EXPECT_EQ(CaptureOutput("tiffinfo -D " + file + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(RunCommand("tiffinfo -D " + file + " >/dev/null 2>&1"), 0);
    // libtiff's decode, stored uncompressed, read back by us.
    ASSERT_EQ(RunCommand("tiffcp -c none " + file + " " + file + ".none.tif"), 0);
    auto d = DecodeTiff(ReadFileBytes(file + ".none.tif"), [](TIOParams& p) { p.SetIsNativePixelFormat(true); });
    ASSERT_FALSE(d->aborted) << d->reason;
    // Pillow's decode as RGB.
    const std::vector<uint8_t> rgb = PillowRGB(file, file + ".rgb");
    ASSERT_EQ(rgb.size(), static_cast<size_t>(c.w) * c.h * 3);
    int bad = 0;
    for (int y = 0; y < c.h && bad < 5; ++y)
      for (int x = 0; x < c.w && bad < 5; ++x) {
        const TRGB want = b.Pixels(x, y);
        const uint8_t* p = &rgb[(static_cast<size_t>(y) * c.w + x) * 3];
        const bool libtiffOk = d->bitmap.Pixels(x, y) == want;
        const bool pillowOk = p[0] == want.r && p[1] == want.g && p[2] == want.b;
        const bool alphaOk = !c.alpha || (d->mask && d->mask->GetPixel(x, y) == b.Alpha(x, y));
        if (!libtiffOk || !pillowOk || !alphaOk) {
          ++bad;
          ADD_FAILURE() << "pixel " << x << "," << y << (libtiffOk ? "" : " libtiff") << (pillowOk ? "" : " Pillow")
                        << (alphaOk ? "" : " alpha");
        }
      }
  }
}

}  // namespace
}  // namespace quarvel::test
