// BMPs and icons against ImageMagick (/usr/bin/convert), Pillow (/usr/bin/python3) and
// netpbm: files they make decode here to the pixels they decode them to, and files made here
// decode there to the pixels written.
#include <cstdio>

#include <gmock/gmock.h>

#include "formats/bmp/bmp_test_util.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

bool HaveTools() {
  return HaveProgram("/usr/bin/convert") && RunCommand("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
}

// ImageMagick's decoding of a file (one entry of an icon with [i]): 8-bit RGB or RGBA.
Bytes MagickPixels(const std::string& file, bool alpha = false) {
  const std::string out =
      CaptureOutput("/usr/bin/convert '" + file + "' -depth 8 " + (alpha ? "rgba" : "rgb") + ":- 2>/dev/null");
  return Bytes(out.begin(), out.end());
}

Bytes PillowPixels(const std::string& file, const std::string& mode = "RGB", const std::string& select = "") {
  const std::string out = CaptureOutput("/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open('" +
                                        file + "'); " + select + "sys.stdout.buffer.write(im.convert('" + mode +
                                        "').tobytes())\" 2>/dev/null");
  return Bytes(out.begin(), out.end());
}

// netpbm's decoding of an icon's first image, RGBA.
Bytes WinIconPixels(const std::string& file) {
  const std::string out = CaptureOutput("/usr/bin/winicontopam '" + file + "' 2>/dev/null");
  const size_t end = out.find("ENDHDR\n");
  if (end == std::string::npos) return {};
  return Bytes(out.begin() + static_cast<std::ptrdiff_t>(end + 7), out.end());
}

// The largest difference of two byte strings of equal length; -1 when the lengths differ.
int32_t MaxDiff(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return -1;
  int32_t worst = 0;
  for (size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

// RGBA of a decoded bitmap and its mask (255 without one).
Bytes RGBAOf(TQVBitmap& b, TQVMask* mask) {
  Bytes out;
  for (int32_t y = 0; y < b.Height(); ++y)
    for (int32_t x = 0; x < b.Width(); ++x) {
      const TRGB c = b.Pixels(x, y);
      out.insert(out.end(), {c.r, c.g, c.b, static_cast<uint8_t>(mask ? mask->GetPixel(x, y) : 255)});
    }
  return out;
}

// Pixels shown where opaque, alpha 0 where transparent: how icons are compared, since the
// colour under a transparent pixel is the writer's choice.
Bytes Shown(Bytes rgba) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4)
    if (rgba[i + 3] == 0) rgba[i] = rgba[i + 1] = rgba[i + 2] = 0;
  return rgba;
}

class BmpInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveTools()) GTEST_SKIP() << "ImageMagick or Pillow is missing";
    // A 23 x 13 picture with many colours, as a PPM the tools read.
    TQVBitmap pic(23, 13, qv24RGB);
    FillPicture(pic);
    std::string ppm = "P6\n23 13\n255\n";
    const Bytes rgb = RGBOf(pic);
    ppm.append(rgb.begin(), rgb.end());
    source = dir.file("src.ppm");
    WriteFileBytes(source, Bytes(ppm.begin(), ppm.end()));
  }
  TempDir dir;
  std::string source;
};

TEST_F(BmpInterop, FilesMadeByImageMagickNetpbmAndPillowDecodeToTheirPixels) {
  // ImageMagick pads RLE8 rows of odd width with one pixel: its RLE files are made at an odd
  // width, so the padding must not land on the last pixel.
  struct Case {
    const char* what;
    std::string command;  // makes out.bmp from src.ppm
    int32_t tolerance;    // 16-bit samples: the tools widen them by repeating bits
    bool alpha;
    uint8_t version;
  } cases[] = {
      {"BMP2 24 bits", "/usr/bin/convert src.ppm BMP2:out.bmp", 0, false, ioBMP_BMOS2V1},
      {"BMP2 8 bits", "/usr/bin/convert src.ppm -colors 200 -type Palette -compress None BMP2:out.bmp", 0, false, ioBMP_BMOS2V1},
      {"BMP2 4 bits", "/usr/bin/convert src.ppm -colors 12 -type Palette -compress None BMP2:out.bmp", 0, false, ioBMP_BMOS2V1},
      {"BMP2 1 bit", "/usr/bin/convert src.ppm -monochrome BMP2:out.bmp", 0, false, ioBMP_BMOS2V1},
      {"BMP3 24 bits", "/usr/bin/convert src.ppm BMP3:out.bmp", 0, false, ioBMP_BM3},
      {"BMP3 8 bits", "/usr/bin/convert src.ppm -colors 200 -type Palette -compress None BMP3:out.bmp", 0, false, ioBMP_BM3},
      {"BMP3 4 bits", "/usr/bin/convert src.ppm -colors 12 -type Palette -compress None BMP3:out.bmp", 0, false, ioBMP_BM3},
      {"BMP3 1 bit", "/usr/bin/convert src.ppm -monochrome BMP3:out.bmp", 0, false, ioBMP_BM3},
      {"BMP3 RLE8", "/usr/bin/convert src.ppm -colors 40 -type Palette -compress RLE BMP3:out.bmp", 0, false, ioBMP_BM3},
      {"BMP 24 bits, 124-byte header", "/usr/bin/convert src.ppm BMP:out.bmp", 0, false, ioBMP_BM},
      {"BMP 8 bits, 124-byte header", "/usr/bin/convert src.ppm -colors 200 -type Palette -compress None BMP:out.bmp", 0, false, ioBMP_BM},
      {"BMP RLE8, 124-byte header", "/usr/bin/convert src.ppm -colors 40 -type Palette -compress RLE BMP:out.bmp", 0, false,
       ioBMP_BM},
      {"BMP 5-6-5 bit fields", "/usr/bin/convert src.ppm -define bmp:subtype=RGB565 BMP:out.bmp", 7, false, ioBMP_BM},
      {"BMP 5-5-5 bit fields", "/usr/bin/convert src.ppm -define bmp:subtype=RGB555 BMP:out.bmp", 7, false, ioBMP_BM},
      {"BMP 32 bits with alpha",
       "/usr/bin/convert src.ppm -alpha set -channel A -fx '(i+j)/40' +channel BMP:out.bmp", 0, true, ioBMP_BM},
      {"ppmtobmp OS/2", "/usr/bin/ppmtobmp -os2 src.ppm > out.bmp 2>/dev/null", 0, false, ioBMP_BMOS2V1},
      {"ppmtobmp Windows", "/usr/bin/ppmtobmp -windows src.ppm > out.bmp 2>/dev/null", 0, false, ioBMP_BM3},
      {"Pillow RGB", "/usr/bin/python3 -c \"from PIL import Image; Image.open('src.ppm').save('out.bmp')\"", 0, false,
       ioBMP_BM3},
      {"Pillow P", "/usr/bin/python3 -c \"from PIL import Image; Image.open('src.ppm').quantize(50).save('out.bmp')\"", 0,
       false, ioBMP_BM3},
      {"Pillow L", "/usr/bin/python3 -c \"from PIL import Image; Image.open('src.ppm').convert('L').save('out.bmp')\"", 0,
       false, ioBMP_BM3},
      {"Pillow 1", "/usr/bin/python3 -c \"from PIL import Image; Image.open('src.ppm').convert('1').save('out.bmp')\"", 0,
       false, ioBMP_BM3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string out = dir.file("out.bmp");
    std::remove(out.c_str());
    ASSERT_EQ(RunCommand("cd '" + dir.path() + "' && " + c.command), 0);
    TQVBitmap bitmap;
    TIOParams params;
    const TReadResult r = ReadBMP(ReadFileBytes(out), bitmap, params);
    ASSERT_FALSE(r.Aborted) << r.Reason;
    EXPECT_EQ(params.BMP_Version(), c.version);
    const Bytes mine = c.alpha ? RGBAOf(bitmap, r.Alpha.get()) : RGBOf(bitmap);
    const int32_t diff = MaxDiff(mine, MagickPixels(out, c.alpha));
    EXPECT_GE(diff, 0) << "sizes differ";
    EXPECT_LE(diff, c.tolerance);
    if (!c.alpha) {
      EXPECT_LE(MaxDiff(mine, PillowPixels(out)), c.tolerance) << "against Pillow";
    }
  }
}

TEST_F(BmpInterop, TopDownFileReadsAsItsBottomUpTwin) {
  ASSERT_EQ(RunCommand("cd '" + dir.path() + "' && /usr/bin/convert src.ppm BMP3:up.bmp"), 0);
  Bytes up = ReadFileBytes(dir.file("up.bmp"));
  // Reverse the stored rows and negate the height.
  Bytes down = up;
  const size_t offset = up[10] | (up[11] << 8), stride = (23 * 3 + 3) / 4 * 4;
  for (size_t k = 0; k < 13; ++k)
    std::copy_n(up.begin() + static_cast<std::ptrdiff_t>(offset + k * stride), stride,
                down.begin() + static_cast<std::ptrdiff_t>(offset + (12 - k) * stride));
  Put32(down, 22, static_cast<uint32_t>(-13));
  TQVBitmap a, b;
  TIOParams pa, pb;
  ASSERT_FALSE(ReadBMP(up, a, pa).Aborted);
  ASSERT_FALSE(ReadBMP(down, b, pb).Aborted);
  EXPECT_EQ(RGBOf(a), RGBOf(b));
}

TEST_F(BmpInterop, FilesWrittenHereDecodeElsewhereToTheSamePixels) {
  // Few colours, so every layout holds them exactly.
  TQVBitmap pic(23, 13, qv24RGB);
  for (int32_t y = 0; y < 13; ++y)
    for (int32_t x = 0; x < 23; ++x)
      pic.SetPixels(x, y, TRGB{static_cast<uint8_t>((x / 6) * 60), static_cast<uint8_t>(y % 3 * 100), 77});
  TQVBitmap bw(23, 13, qv1g);
  for (int32_t y = 0; y < 13; ++y)
    for (int32_t x = 0; x < 23; ++x) bw.SetPixels_qv1g(x, y, (x * y) % 5 == 0);
  struct Case {
    const char* what;
    TQVBitmap* image;
    int32_t bps, spp;
    uint8_t version, compression;
    bool pillow;  // Pillow 9.4 drops the last pixel of odd RLE4 literals
    bool netpbm = true;  // bmptopnm reads no 64-byte OS/2 2.x header
  } cases[] = {
      {"24 bits", &pic, 8, 3, ioBMP_BM3, ioBMP_UNCOMPRESSED, true},
      {"24 bits OS/2 1.x", &pic, 8, 3, ioBMP_BMOS2V1, ioBMP_UNCOMPRESSED, true},
      {"24 bits OS/2 2.x", &pic, 8, 3, ioBMP_BMOS2V2, ioBMP_UNCOMPRESSED, false, false},
      {"8 bits", &pic, 8, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, true},
      {"8 bits RLE", &pic, 8, 1, ioBMP_BM3, ioBMP_RLE, true},
      {"4 bits", &pic, 4, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, true},
      {"4 bits RLE", &pic, 4, 1, ioBMP_BM3, ioBMP_RLE, false},
      {"1 bit", &bw, 1, 1, ioBMP_BM3, ioBMP_UNCOMPRESSED, true},
      {"1 bit OS/2 1.x", &bw, 1, 1, ioBMP_BMOS2V1, ioBMP_UNCOMPRESSED, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TIOParams params;
    params.SetBitsPerSample(c.bps);
    params.SetSamplesPerPixel(c.spp);
    params.SetBMP_Version(c.version);
    params.SetBMP_Compression(c.compression);
    const std::string file = dir.file("mine.bmp");
    WriteFileBytes(file, WriteBMP(*c.image, params));
    const Bytes expected = RGBOf(*c.image);
    EXPECT_EQ(MagickPixels(file), expected) << "ImageMagick";
    if (c.pillow) {
      EXPECT_EQ(PillowPixels(file), expected) << "Pillow";
    }
    if (c.netpbm)
      EXPECT_EQ(CaptureOutput("/usr/bin/bmptopnm '" + file + "' 2>/dev/null | /usr/bin/convert - -depth 8 rgb:-"),
              std::string(expected.begin(), expected.end()))
        << "bmptopnm";
  }
  // 32 bits with alpha: ImageMagick reads the fourth byte as alpha.
  TQVBitmap alpha(5, 3, qv24RGB);
  alpha.Fill(TRGBA{10, 20, 30, 255});
  alpha.SetAlpha(2, 1, 90);
  TIOParams params;
  const std::string file = dir.file("alpha.bmp");
  WriteFileBytes(file, WriteBMP(alpha, params, true));
  const Bytes rgba = MagickPixels(file, true);
  ASSERT_EQ(rgba.size(), 60u);
  EXPECT_EQ(rgba[(1 * 5 + 2) * 4 + 3], 90);
  EXPECT_EQ(rgba[3], 255);
}

// Icons written here, with several sizes and every layout, read by Pillow and ImageMagick;
// icons they write read here.
TEST_F(BmpInterop, IconsBothWays) {
  TQVBitmap pic(64, 64, qv24RGB);
  FillPicture(pic);
  for (int32_t y = 0; y < 64; ++y)
    for (int32_t x = 0; x < 64; ++x) pic.SetAlpha(x, y, (x < 8 && y < 8) ? 0 : 255);
  const std::vector<TQVIconSize> sizes = {{64, 64}, {32, 32}, {256, 256}};
  for (int32_t bits : {32, 24, 8, 4, 1}) {
    SCOPED_TRACE("bits " + std::to_string(bits));
    TIOParams params;
    bool aborted = true;
    const Bytes ico = WriteICO(pic, params, sizes, {bits, bits, bits}, &aborted);
    ASSERT_FALSE(aborted);
    const std::string file = dir.file("mine.ico");
    WriteFileBytes(file, ico);
    EXPECT_EQ(ico[6 + 32], 0) << "256 is stored as 0";
    const std::string pillowSizes = CaptureOutput(
        "/usr/bin/python3 -c \"from PIL import Image; print(sorted(Image.open('" + file + "').info['sizes']))\"");
    EXPECT_EQ(pillowSizes, "[(32, 32), (64, 64), (256, 256)]\n");
    for (int32_t i = 0; i < 3; ++i) {
      SCOPED_TRACE("entry " + std::to_string(i));
      TQVBitmap back;
      TIOParams read;
      read.SetICO_ImageIndex(i);
      const TReadResult r = ReadIcon(ico, back, read);
      ASSERT_FALSE(r.Aborted) << r.Reason;
      ASSERT_EQ(back.Width(), sizes[static_cast<size_t>(i)].Width);
      const Bytes mine = Shown(RGBAOf(back, r.Alpha.get()));
      EXPECT_EQ(Shown(MagickPixels(file + "[" + std::to_string(i) + "]", true)), mine) << "ImageMagick";
      const std::string size = std::to_string(sizes[static_cast<size_t>(i)].Width);
      EXPECT_EQ(Shown(PillowPixels(file, "RGBA", "im.size = (" + size + ", " + size + "); ")), mine) << "Pillow";
      if (bits == 32 && i == 0) {
        TQVBitmap expected(pic);
        EXPECT_EQ(RGBOf(back), RGBOf(expected)) << "the 64 x 64 entry is the picture itself";
        EXPECT_EQ(r.Alpha->GetPixel(0, 0), 0);
        EXPECT_EQ(r.Alpha->GetPixel(9, 9), 255);
      }
    }
  }
  // Icons by Pillow (BMP entries with short palettes, and PNG entries) and ImageMagick.
  // ImageMagick stops at the short AND masks Pillow writes, and Pillow reads past them: its
  // icons are checked against netpbm.
  struct Made {
    const char* what;
    std::string command;
    bool png;  // entries stored as PNG, read through the PNG codec
  } made[] = {
      {"Pillow, BMP entries",
       "/usr/bin/python3 -c \"from PIL import Image; Image.open('src.ppm').quantize(3).save('o.ico', sizes=[(23, 13)], "
       "bitmap_format='bmp')\"",
       false},
      {"ImageMagick", "/usr/bin/convert src.ppm -alpha set -channel A -fx 'i<5?0:1' +channel o.ico", false},
      {"Pillow, PNG entries", "/usr/bin/python3 -c \"from PIL import Image; Image.open('src.ppm').save('o.ico', sizes=[(23, 13)])\"",
       true},
  };
  for (const Made& m : made) {
    SCOPED_TRACE(m.what);
    ASSERT_EQ(RunCommand("cd '" + dir.path() + "' && " + m.command), 0);
    const std::string file = dir.file("o.ico");
    TQVBitmap back;
    TIOParams read;
    const TReadResult r = ReadIcon(ReadFileBytes(file), back, read);
    ASSERT_FALSE(r.Aborted) << r.Reason;
    const bool pillow = std::string(m.what).rfind("Pillow", 0) == 0;
    EXPECT_EQ(Shown(RGBAOf(back, r.Alpha.get())),
              Shown(pillow ? WinIconPixels(file) : MagickPixels(file + "[0]", true)));
  }
}

}  // namespace
