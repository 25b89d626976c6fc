// JPEG-compressed TIFF pages. Writing: every page kind goes out as one complete JPEG strip
// with consistent tags, proven by libtiff (tiffinfo -D, tiff2rgba) and Pillow against the
// source pixels; library errors leave as EQVJpegException. Reading: files that tiffcp, libvips
// and ImageMagick made (YCbCr with tables, RGB, many strips, edge tiles, gray) match libtiff's
// own decode, our own files round-trip, and a strip whose JPEG frame is larger than the page
// stays inside it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <vector>

#include "formats/jpeg/jpegfilt.h"
#include "support/tempdir.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

// Smooth colour with a white corner, so JPEG error stays small and white is checkable.
TRGB Pattern(int x, int y, int w, int h, bool gray) {
  if (x < 16 && y < 16) return TRGB{255, 255, 255};
  const auto r = static_cast<uint8_t>(x * 255 / (w - 1));
  const auto g = static_cast<uint8_t>(y * 255 / (h - 1));
  const auto b = static_cast<uint8_t>(255 - (x + y) * 255 / (w + h - 2));
  if (gray) return TRGB{r, r, r};
  return TRGB{b, g, r};
}

TEST(TiffJpegWrite, EveryPageKindIsOneCompleteJpegStrip) {
  const bool tools = HaveProgram("tiffinfo") && HaveProgram("tiff2rgba") && HaveProgram("/usr/bin/python3");
  struct Case {
    const char* name;
    TQVPixelFormat format;
    int bits, samples;
    uint8_t photometric, colorSpace;
    bool grayContent, alpha;
    int64_t tag262, tag277;
  };
  const Case cases[] = {
      {"rgb YCbCr", qv24RGB, 8, 3, ioTIFF_RGB, ioJPEG_YCbCr, false, false, 6, 3},
      {"rgb RGB", qv24RGB, 8, 3, ioTIFF_RGB, ioJPEG_RGB, false, false, 2, 3},
      {"rgb CMYK", qv24RGB, 8, 3, ioTIFF_RGB, ioJPEG_CMYK, false, false, 5, 4},
      {"rgb YCbCrK as RGB", qv24RGB, 8, 3, ioTIFF_RGB, ioJPEG_YCbCrK, false, false, 2, 3},
      {"gray page as read", qv24RGB, 8, 1, ioTIFF_BLACKISZERO, ioJPEG_YCbCr, true, false, 6, 3},
      // 16-bit gray parameters over an 8-bit JPEG: the tag says 8.
      {"gray 16 GRAYLEV", qv24RGB, 16, 1, ioTIFF_BLACKISZERO, ioJPEG_GRAYLEV, true, false, 1, 1},
      {"gray bytes GRAYLEV", qv8g, 8, 1, ioTIFF_BLACKISZERO, ioJPEG_GRAYLEV, true, false, 1, 1},
      // Bilevel pages are written like gray ones, never as a 1-bit JPEG.
      {"bilevel YCbCr", qv1g, 1, 1, ioTIFF_BLACKISZERO, ioJPEG_YCbCr, true, false, 6, 3},
      {"bilevel GRAYLEV", qv1g, 1, 1, ioTIFF_BLACKISZERO, ioJPEG_GRAYLEV, true, false, 1, 1},
      {"rgba over white", qv24RGB, 8, 4, ioTIFF_RGB, ioJPEG_YCbCr, false, true, 6, 3},
      {"rgb 48", qv48RGB, 16, 3, ioTIFF_RGB, ioJPEG_YCbCr, false, false, 6, 3},
      {"cmyk bitmap", qvCMYK, 8, 4, ioTIFF_CMYK, ioJPEG_CMYK, false, false, 5, 4},
  };
  TempDir dir;
  const int w = 67, h = 45;  // partial MCUs on both axes
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQVBitmap b(w, h, c.format);
    std::vector<TRGB> expected(static_cast<size_t>(w * h));
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        TRGB v = Pattern(x, y, w, h, c.grayContent);
        if (c.format == qv1g) v = ((x / 16 + y / 16) % 2) ? TRGB{255, 255, 255} : TRGB{0, 0, 0};
        b.SetPixels(x, y, v);
        expected[static_cast<size_t>(y * w + x)] = b.Pixels(x, y);
      }
    if (c.alpha) {
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const uint8_t a = x >= w / 2 ? 0 : 255;
          b.SetAlpha(x, y, a);
          if (a == 0) expected[static_cast<size_t>(y * w + x)] = TRGB{255, 255, 255};
        }
    }
    const TRGB before = b.Pixels(w - 1, h - 1);
    TIOParams params;
    params.SetBitsPerSample(c.bits);
    params.SetSamplesPerPixel(c.samples);
    params.SetTIFF_PhotometInterpret(c.photometric);
    params.SetTIFF_Compression(ioTIFF_JPEG);
    params.SetTIFF_JPEGColorSpace(c.colorSpace);
    const Saved s = Save(b, params);
    ASSERT_FALSE(s.aborted);
    ASSERT_EQ(s.pages, 1);
    EXPECT_EQ(params.TIFF_Compression(), ioTIFF_JPEG);
    EXPECT_EQ(params.BitsPerSample(), 8);
    // The caller's bitmap keeps its pixels and its alpha.
    EXPECT_EQ(b.Pixels(w - 1, h - 1), before);
    EXPECT_EQ(b.HasAlphaChannel(), c.alpha);

    Tags tags(s.bytes);
    EXPECT_EQ(tags.Int(259), 7);
    EXPECT_EQ(tags.Int(262), c.tag262);
    EXPECT_EQ(tags.Int(277), c.tag277);
    ASSERT_EQ(tags.Count(258), c.tag277);
    for (int i = 0; i < c.tag277; ++i) EXPECT_EQ(tags.Int(258, i), 8);
    EXPECT_EQ(tags.Int(278), h);
    EXPECT_EQ(tags.Count(273), 1);
    EXPECT_EQ(tags.Count(279), 1);
    for (uint16_t absent : {uint16_t{347}, uint16_t{512}, uint16_t{530}, uint16_t{338}, uint16_t{317}})
      EXPECT_EQ(tags.Count(absent), -1) << absent;
    const int64_t off = tags.Int(273), len = tags.Int(279);
    ASSERT_GT(len, 4);
    ASSERT_LE(off + len, static_cast<int64_t>(s.bytes.size()));
    EXPECT_EQ(s.bytes[off], 0xFF);
    EXPECT_EQ(s.bytes[off + 1], 0xD8);
    EXPECT_EQ(s.bytes[off + len - 2], 0xFF);
    EXPECT_EQ(s.bytes[off + len - 1], 0xD9);

    if (!tools) continue;
    const std::string path = dir.file("page.tif");
    WriteFileBytes(path, s.bytes);
    EXPECT_EQ(CaptureOutput("tiffinfo -D " + path + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(RunCommand("tiff2rgba " + path + " " + dir.file("rgba.tif") + " 2>/dev/null"), 0);
    const std::vector<uint8_t> rgb = PillowRGB(path, dir.file("pil.rgb"));
    ASSERT_EQ(rgb.size(), static_cast<size_t>(3 * w * h));
    const double psnr = Psnr(expected, rgb);
    std::printf("[ %s ] PSNR vs Pillow %.1f dB\n", c.name, psnr);
    EXPECT_GE(psnr, 30.0);
    // White stays white (CMYK written as 0 = no ink).
    const size_t white = c.format == qv1g ? 5 * w + 20 : 5 * w + 5;
    ASSERT_EQ(expected[white], (TRGB{255, 255, 255}));
    for (int k = 0; k < 3; ++k) EXPECT_GE(rgb[3 * white + k], 250) << k;
  }
}

TEST(TiffJpegWrite, DefaultQualityAndLibraryErrors) {
  // A side beyond the JPEG limit is a library error: it leaves as an exception.
  TQVBitmap wide(65501, 1, qv24RGB);
  TIOParams params;
  params.SetTIFF_Compression(ioTIFF_JPEG);
  EXPECT_THROW(Save(wide, params), EQVJpegException);

  // The quality reaches the codec: a lower quality gives a smaller strip.
  TQVBitmap b(64, 64, qv24RGB);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < 64; ++x) b.SetPixels(x, y, TRGB{uint8_t(x * 37 % 256), uint8_t(y * 11), uint8_t(x ^ y)});
  TIOParams high, low;
  high.SetTIFF_Compression(ioTIFF_JPEG);
  low.SetTIFF_Compression(ioTIFF_JPEG);
  high.SetTIFF_JPEGQuality(95);
  low.SetTIFF_JPEGQuality(20);
  const Saved sh = Save(b, high), sl = Save(b, low);
  ASSERT_FALSE(sh.aborted);
  ASSERT_FALSE(sl.aborted);
  EXPECT_LT(Tags(sl.bytes).Int(279) * 2, Tags(sh.bytes).Int(279));
}


// Gradients under fine stripes and hard edges: chroma detail that shows any difference in
// upsampling or colour conversion.
TRGB Detailed(int x, int y, bool gray) {
  const auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(v, 0.0, 255.0)); };
  const double stripes = 60 * std::sin(x * 0.9) * std::cos(y * 0.45);
  const bool block = (x / 9 + y / 7) % 3 == 0;
  const uint8_t r = clamp(x * 2.4 + stripes + (block ? 70 : 0));
  const uint8_t g = clamp(200 - y * 2.2 + stripes * 0.5);
  const uint8_t b = clamp(128 + 100 * std::sin((x + y) * 0.21) - (block ? 60 : 0));
  if (gray) return TRGB{g, g, g};
  return TRGB{b, g, r};
}

Bytes SourcePage(bool gray, int w, int h) {
  TQVBitmap b(w, h, gray ? qv8g : qv24RGB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetPixels(x, y, Detailed(x, y, gray));
  TIOParams params;
  params.SetBitsPerSample(8);
  params.SetSamplesPerPixel(gray ? 1 : 3);
  params.SetTIFF_PhotometInterpret(gray ? ioTIFF_BLACKISZERO : ioTIFF_RGB);
  params.SetDpiX(150);
  params.SetDpiY(150);
  return Save(b, params).bytes;
}

// JPEG pages made by libtiff's tiffcp, libvips and ImageMagick load with the pixels libtiff's
// own decode gives (tiff2rgba, read back), within one level per channel.
TEST(TiffJpegRead, PeerFilesMatchLibtiffDecode) {
  if (!HaveProgram("tiffcp") || !HaveProgram("tiff2rgba") || !HaveProgram("/usr/bin/python3"))
    GTEST_SKIP() << "tiffcp, tiff2rgba or python3 missing";
  struct Case {
    const char* name;
    bool gray;
    const char* tool;  // the program the row needs
    const char* command;  // {src} and {out} are replaced
  };
  const Case cases[] = {
      {"tiffcp YCbCr 2x2 with tables", false, "tiffcp", "tiffcp -r 80 -c jpeg:90 {src} {out}"},
      {"tiffcp RGB (raw path)", false, "tiffcp", "tiffcp -r 80 -c jpeg:r {src} {out}"},
      {"tiffcp many strips", false, "tiffcp", "tiffcp -r 16 -c jpeg {src} {out}"},
      {"tiffcp edge tiles", false, "tiffcp", "tiffcp -t -w 32 -l 32 -c jpeg {src} {out}"},
      {"tiffcp gray", true, "tiffcp", "tiffcp -r 80 -c jpeg {src} {out}"},
      {"vips strips", false, "vips", "vips tiffsave {src} {out} --compression jpeg"},
      {"vips edge tiles", false, "vips", "vips tiffsave {src} {out} --compression jpeg --tile --tile-width 32 --tile-height 32"},
      {"vips gray", true, "vips", "vips tiffsave {src} {out} --compression jpeg"},
      {"ImageMagick RGB", false, "/usr/bin/convert", "/usr/bin/convert {src} -compress jpeg {out}"},
      {"ImageMagick gray", true, "/usr/bin/convert", "/usr/bin/convert {src} -compress jpeg {out}"},
  };
  TempDir dir;
  const int w = 100, h = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!HaveProgram(c.tool)) {
      std::printf("[ %s ] skipped: %s missing\n", c.name, c.tool);
      continue;
    }
    const std::string src = dir.file("src.tif"), jpg = dir.file("jpeg.tif"), rgb = dir.file("rgb.tif");
    WriteFileBytes(src, SourcePage(c.gray, w, h));
    std::string command = c.command;
    command.replace(command.find("{src}"), 5, src);
    command.replace(command.find("{out}"), 5, jpg);
    ASSERT_EQ(RunCommand(command + " >/dev/null 2>&1"), 0);
    ASSERT_EQ(Tags(ReadFileBytes(jpg)).Int(259), 7);
    ASSERT_EQ(RunCommand("tiff2rgba -n " + jpg + " " + rgb), 0);
    const std::vector<uint8_t> ref = PillowRGB(rgb, dir.file("ref.rgb"));
    ASSERT_EQ(ref.size(), static_cast<size_t>(3 * w * h));
    std::vector<int32_t> percents;
    const Bytes file = ReadFileBytes(jpg);
    QVInitEngine();
    TiffDecoded d;
    TQVMemStream s(file.data(), static_cast<int64_t>(file.size()));
    std::atomic<bool> aborting{false};
    TProgressRec progress = NullProgressRec(aborting, true);
    progress.fOnProgress = [&](void*, int32_t per) { percents.push_back(per); };
    TIFFReadStream(&d.bitmap, s, d.numi, d.params, progress, false, d.mask, true, false, false, false, nullptr);
    ASSERT_FALSE(aborting.load());
    ASSERT_EQ(d.bitmap.Width(), w);
    ASSERT_EQ(d.bitmap.Height(), h);
    // The page's size and resolution, not the last strip's.
    EXPECT_EQ(d.params.Width(), w);
    EXPECT_EQ(d.params.Height(), h);
    EXPECT_EQ(d.params.DpiX(), 150);
    EXPECT_EQ(d.params.TIFF_Compression(), ioTIFF_JPEG);
    int maxDiff = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const TRGB p = d.bitmap.Pixels(x, y);
        const uint8_t* r = &ref[3 * static_cast<size_t>(y * w + x)];
        maxDiff = std::max({maxDiff, std::abs(p.r - r[0]), std::abs(p.g - r[1]), std::abs(p.b - r[2])});
      }
    std::printf("[ %s ] max difference to libtiff %d\n", c.name, maxDiff);
    EXPECT_LE(maxDiff, 1);
    if (std::string(c.command).find("-r 16") != std::string::npos) {
      // Five strips: the page reports once per strip, the codec not at all.
      EXPECT_EQ(percents.size(), 5u);
      EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
      if (!percents.empty()) {
        EXPECT_EQ(percents.back(), 100);
      }
    }
  }
}

TEST(TiffJpegRead, OwnFilesRoundTrip) {
  const int w = 67, h = 45;
  for (const uint8_t space : {ioJPEG_YCbCr, ioJPEG_RGB, ioJPEG_GRAYLEV, ioJPEG_CMYK}) {
    SCOPED_TRACE(static_cast<int>(space));
    const bool gray = space == ioJPEG_GRAYLEV;
    TQVBitmap b(w, h, qv24RGB);
    std::vector<TRGB> expected;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        b.SetPixels(x, y, Pattern(x, y, w, h, gray));
        expected.push_back(Pattern(x, y, w, h, gray));
      }
    TIOParams params;
    params.SetTIFF_Compression(ioTIFF_JPEG);
    params.SetTIFF_JPEGColorSpace(space);
    const Saved s = Save(b, params);
    ASSERT_FALSE(s.aborted);
    for (const bool native : {false, true}) {
      auto d = DecodeTiff(s.bytes, [&](TIOParams& p) { p.SetIsNativePixelFormat(native); });
      ASSERT_FALSE(d->aborted);
      ASSERT_EQ(d->bitmap.Width(), w);
      ASSERT_EQ(d->bitmap.Height(), h);
      std::vector<uint8_t> rgb;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const TRGB p = d->bitmap.Pixels(x, y);
          rgb.insert(rgb.end(), {p.r, p.g, p.b});
        }
      EXPECT_GE(Psnr(expected, rgb), 30.0) << native;
      // White stays white: CMYK is not read back as a negative.
      EXPECT_GE(rgb[3 * (5 * w + 5)], 250) << native;
    }
  }
}

// A JPEG strip whose frame is larger than the page, and shared tables that are not JPEG.
TEST(TiffJpegRead, StripsCannotLeaveThePage) {
  QVInitEngine();
  TQVBitmap big(64, 64, qv24RGB);
  big.Fill(0x00FF00);
  TQVMemoryStream jpeg;
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  TIOParams jp;
  WriteJpegStream(jpeg, big, jp, progress);
  const Bytes stream(jpeg.Memory(), jpeg.Memory() + jpeg.Size());
  {
    TiffBuilder b;
    b.AddImage(16, 16, 3, 8, 6, stream, {}, 0, 7);
    auto d = DecodeTiff(b.bytes);
    EXPECT_FALSE(d->aborted);
    ASSERT_EQ(d->bitmap.Width(), 16);
    ASSERT_EQ(d->bitmap.Height(), 16);
    const TRGB p = d->bitmap.Pixels(15, 15);
    EXPECT_GT(p.g, 200);
    EXPECT_LT(p.r, 50);
  }
  {
    TiffBuilder b;
    const Bytes badTables = {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x01, 0xFF, 0xD9};
    b.AddImage(16, 16, 3, 8, 2, stream, {b.Data(347, 7, badTables.size(), badTables)}, 0, 7);
    auto d = DecodeTiff(b.bytes);
    EXPECT_TRUE(d->aborted);
  }
}


// tiffcp keeps CMYK samples as stored (0 = no ink): our decode of its JPEG page agrees with
// our decode of the uncompressed source, and white stays white.
TEST(TiffJpegRead, LibtiffCMYKMatchesUncompressed) {
  if (!HaveProgram("tiffcp")) GTEST_SKIP() << "tiffcp missing";
  const int w = 64, h = 48;
  TQVBitmap b(w, h, qvCMYK);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) b.SetPixels(x, y, Pattern(x, y, w, h, false));
  TIOParams params;
  params.SetBitsPerSample(8);
  params.SetSamplesPerPixel(4);
  params.SetTIFF_PhotometInterpret(ioTIFF_CMYK);
  const Saved src = Save(b, params);
  ASSERT_FALSE(src.aborted);
  TempDir dir;
  WriteFileBytes(dir.file("src.tif"), src.bytes);
  ASSERT_EQ(RunCommand("tiffcp -r 48 -c jpeg:95 " + dir.file("src.tif") + " " + dir.file("jpeg.tif")), 0);
  for (const bool native : {false, true}) {
    SCOPED_TRACE(native);
    const auto setup = [&](TIOParams& p) { p.SetIsNativePixelFormat(native); };
    auto plain = DecodeTiff(src.bytes, setup);
    auto jpeg = DecodeTiff(ReadFileBytes(dir.file("jpeg.tif")), setup);
    ASSERT_FALSE(plain->aborted);
    ASSERT_FALSE(jpeg->aborted);
    ASSERT_EQ(jpeg->bitmap.PixelFormat(), plain->bitmap.PixelFormat());
    std::vector<TRGB> expected;
    std::vector<uint8_t> got;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        expected.push_back(plain->bitmap.Pixels(x, y));
        const TRGB p = jpeg->bitmap.Pixels(x, y);
        got.insert(got.end(), {p.r, p.g, p.b});
      }
    EXPECT_GE(Psnr(expected, got), 30.0);
    EXPECT_GE(got[3 * (5 * w + 5)], 250);
  }
}

}  // namespace
}  // namespace quarvel::test
