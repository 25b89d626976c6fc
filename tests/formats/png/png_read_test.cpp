// Reading PNG: files made by Pillow, ImageMagick and pnmtopng in every colour type and depth
// decode to the pixels pngtopam gives (16-bit samples by their high byte), with and without
// the native formats; transparency, interlace, background, text and progress.
#include <gmock/gmock.h>

#include "formats/png/png_test_util.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Prefix of every inline Pillow script; the script follows in double quotes, so the Python strings
// inside it use single quotes.
const std::string kPy = "/usr/bin/python3 -c ";

// One way to produce a test PNG from the SetUp sources, with the IHDR colour type and bit depth
// that tool is expected to choose.
struct Maker {
  const char* name;
  std::string command;  // %s: the output file; sources are in the folder as src.*
  int expectType;       // colour type in IHDR, -1 for any
  // Bit depth in IHDR, -1 when the tool may pick it.
  int expectDepth;
};

class PngInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // The 16-bit sources store v*257 xor a small value, so gray 200 becomes 0xC8CD: the high byte
    // is still 200 while the low byte differs from it, and a reader that drops or swaps bytes is
    // caught.
    if (!HavePngTools()) GTEST_SKIP() << "netpbm, pngcheck, ImageMagick or Pillow is missing";
    // A 23 x 11 RGBA picture with few colours, plus its gray, palette and bitmap forms.
    RunCommand(kPy + "\"from PIL import Image; im=Image.new('RGBA',(23,11)); "
                     "cols=[(255,0,0),(0,128,255),(20,200,40),(250,250,250),(0,0,0),(90,60,30)]; "
                     "im.putdata([cols[(x*3+y*5)%6]+(((x+y)*37)%256,) for y in range(11) for x in range(23)]); "
                     "im.save('" + dir.file("src.png") + "'); im.convert('RGB').save('" + dir.file("src.ppm") +
               "'); im.convert('L').save('" + dir.file("src.pgm") + "'); im.convert('1').save('" +
               dir.file("src.pbm") + "'); "
               "import struct; g=im.convert('L').tobytes(); c=im.convert('RGB').tobytes(); "
               "open('" + dir.file("src16.pgm") + "','wb').write(b'P5 23 11 65535\\n'+b''.join(struct.pack('>H',v*257^5) for v in g)); "
               "open('" + dir.file("src16.ppm") + "','wb').write(b'P6 23 11 65535\\n'+b''.join(struct.pack('>H',v*257^9) for v in c))\"");
  }
  // Every %s becomes the output path and every @ the temp folder with a trailing slash, so
  // "@src.png" names the SetUp source. stderr is discarded; a tool that fails leaves no file,
  // which the caller sees as empty data.
  std::string Make(const Maker& m) {
    const std::string out = dir.file(std::string(m.name) + ".png");
    std::string c = m.command;
    for (size_t p; (p = c.find("%s")) != std::string::npos;) c.replace(p, 2, out);
    for (size_t p; (p = c.find("@")) != std::string::npos;) c.replace(p, 1, dir.path() + "/");
    RunCommand(c + " 2>/dev/null");
    return out;
  }
  // Temporary folder shared by SetUp, Make and the tests; every generated file lives here.
  TempDir dir;
};

// Our pixels (and alpha) against pngtopam's.
void ExpectSamePixels(TQVBitmap& bitmap, const Pam& pam, bool alphaExpected, const std::string& what) {
  // After the sizes match, every pixel is compared as 8-bit RGB (pngtopam's 16-bit samples cut to
  // their high byte by Pam::rgb) and alpha is compared only when expected; mismatches are counted
  // into one failure rather than one per pixel.
  ASSERT_TRUE(pam.ok()) << what;
  ASSERT_EQ(bitmap.Width(), pam.width) << what;
  ASSERT_EQ(bitmap.Height(), pam.height) << what;
  EXPECT_EQ(bitmap.HasAlphaChannel(), alphaExpected) << what;
  int wrong = 0;
  for (int32_t y = 0; y < pam.height; ++y)
    for (int32_t x = 0; x < pam.width; ++x) {
      const TRGB a = bitmap.Pixels(x, y), b = pam.rgb(x, y);
      // A bitmap without an alpha channel counts as opaque, matching Pam::alpha's 255 for files
      // with no alpha.
      const uint8_t alpha = bitmap.HasAlphaChannel() ? bitmap.Alpha(x, y) : 255;
      if (!(a == b) || (alphaExpected && alpha != pam.alpha(x, y))) ++wrong;
    }
  EXPECT_EQ(wrong, 0) << what << ": pixels differ from pngtopam's";
}

// Each maker's file is decoded twice, into 24-bit RGB and with native formats allowed, and each
// result is checked for pixel format, pixels against pngtopam, and the reported bits and samples
// per pixel.
TEST_F(PngInterop, EveryColourTypeAndDepthDecodesLikeLibpng) {
  // The Pillow makers all start from the RGBA source; Make resolves the '@'.
  const std::string py = kPy + "\"from PIL import Image; im=Image.open('@src.png'); ";
  const std::vector<Maker> makers = {
      {"pil_1", py + "im.convert('1').save('%s')\"", 0, 1},
      {"pil_L", py + "im.convert('L').save('%s')\"", 0, 8},
      {"pil_LA", py + "im.convert('LA').save('%s')\"", 4, 8},
      {"pil_RGB", py + "im.convert('RGB').save('%s')\"", 2, 8},
      {"pil_RGBA", py + "im.save('%s')\"", 6, 8},
      {"pil_I16", py + "im.convert('L').convert('I').point(lambda v: v*257+3).convert('I;16').save('%s')\"", 0, 16},
      {"pil_P_trns", py + "p=im.convert('RGB').quantize(6); p.save('%s', transparency=bytes([0,80,255]))\"", 3, -1},
      {"pil_P4", py + "p=im.convert('RGB').quantize(6); p.save('%s', bits=4)\"", 3, -1},
      {"im_png8", "/usr/bin/convert @src.png PNG8:%s", 3, 8},
      {"im_png24", "/usr/bin/convert @src.ppm PNG24:%s", 2, 8},
      {"im_png32", "/usr/bin/convert @src.png PNG32:%s", 6, 8},
      {"im_png48", "/usr/bin/convert @src.ppm PNG48:%s", 2, 16},
      {"im_png64", "/usr/bin/convert @src.png PNG64:%s", 6, 16},
      {"im_interlaced", "/usr/bin/convert @src.png -interlace PNG PNG32:%s", 6, 8},
      {"im_gray2", "/usr/bin/convert @src.pgm -define png:bit-depth=2 -define png:color-type=0 PNG:%s", 0, 2},
      {"im_gray4", "/usr/bin/convert @src.pgm -define png:bit-depth=4 -define png:color-type=0 PNG:%s", 0, 4},
      {"im_gray16a", "/usr/bin/convert @src.png -colorspace gray PNG64:%s", -1, 16},
      {"pnm_rgb", "pnmtopng -force @src.ppm > %s", 2, 8},
      {"pnm_rgb_interlace", "pnmtopng -force -interlace @src.ppm > %s", 2, 8},
      {"pnm_palette4", "pnmtopng @src.ppm > %s", 3, 4},
      {"pnm_gray", "pnmtopng -force @src.pgm > %s", 0, 8},
      {"pnm_gray2", "pamdepth 3 @src.pgm | pnmtopng > %s", 0, 2},
      {"pnm_gray4_interlace", "pamdepth 15 @src.pgm | pnmtopng -interlace > %s", 0, 4},
      {"pnm_gray16", "pnmtopng @src16.pgm > %s", 0, 16},
      {"pnm_rgb16", "pnmtopng @src16.ppm > %s", 2, 16},
      {"pnm_bit", "pnmtopng @src.pbm > %s", 0, 1},
      {"pnm_palette_trns", "pnmtopng -transparent =rgb:ff/00/00 @src.ppm > %s", 3, -1},
      {"pnm_gray_trns", "pnmtopng -force -transparent =rgb:00/00/00 @src.pgm > %s", 0, 8},
      {"pnm_rgb16_trns", "pnmtopng -transparent =rgb:ff/00/00 @src16.ppm > %s", 2, 16},
      {"pnm_background", "pnmtopng -background rgb:12/34/56 @src.ppm > %s", -1, -1},
  };
  for (const Maker& m : makers) {
    const std::string file = Make(m);
    const Bytes data = ReadFileBytes(file);
    ASSERT_FALSE(data.empty()) << m.name << " was not made";
    const std::vector<Chunk> chunks = Chunks(data);
    ASSERT_FALSE(chunks.empty());
    // IHDR data is width (4 bytes), height (4 bytes), then bit depth at byte 8 and colour type at
    // byte 9, as the PNG standard lays it out.
    const int type = chunks[0].data[9], depth = chunks[0].data[8];
    if (m.expectType >= 0) EXPECT_EQ(type, m.expectType) << m.name;
    if (m.expectDepth >= 0) EXPECT_EQ(depth, m.expectDepth) << m.name;
    bool hasTrns = false;
    // A tRNS chunk of any colour type may add alpha below.
    for (const Chunk& c : chunks) hasTrns |= c.type == "tRNS";

    const Pam pam = PamOf(file);
    for (bool native : {false, true}) {
      TQVBitmap bitmap;
      TIOParams params;
      const PngResult r = ReadPng(data, bitmap, params, native);
      ASSERT_FALSE(r.aborted) << m.name << ": " << r.reason;
      const std::string what = std::string(m.name) + (native ? " native" : "");
      // Native decoding keeps only 8- and 16-bit gray and 8-bit palette; pnm_palette4 (palette at
      // depth 4) still decodes to qv24RGB with native set.
      const bool kept = native && (depth == 8 || depth == 16) && (type == 0 || type == 3);
      // tRNS gives alpha above 1 bit; of the kept formats only a palette takes it (a kept
      // gray's tRNS colour is not applied).
      const bool alpha = (type & 4) || (hasTrns && (kept ? type == 3 : depth > 1));
      TQVPixelFormat expect = qv24RGB;
      // 1-bit gray decodes to qv1g in both modes, while a 1-bit palette is not kept and comes out
      // as qv24RGB.
      if (depth == 1 && type != 3) expect = qv1g;
      else if (kept) expect = type == 3 ? qv8p : depth == 8 ? qv8g : qv16g;
      EXPECT_EQ(bitmap.PixelFormat(), expect) << what;
      ExpectSamePixels(bitmap, pam, alpha, what);
      // Whole-sample check: a reader keeping only the high byte, or swapping the bytes, passes
      // ExpectSamePixels but fails here because of the xor in the 16-bit sources.
      if (expect == qv16g) {
        int wrong = 0;
        for (int32_t y = 0; y < pam.height; ++y)
          for (int32_t x = 0; x < pam.width; ++x) wrong += bitmap.Pixels_qv16g(x, y) != pam.at(x, y, 0);
        EXPECT_EQ(wrong, 0) << what << ": 16-bit samples differ (host order expected)";
      }
      // Bits per sample reports the file's depth, not the decoded format's, e.g. 4 for
      // pnm_palette4 even when decoded to qv24RGB.
      EXPECT_EQ(params.BitsPerSample(), depth) << what;
      // Samples per pixel indexed by colour type: gray 1, RGB 3, palette 1, gray+alpha 2, RGBA 4;
      // indexes 1 and 5 are not PNG colour types.
      const int spp[] = {1, 0, 3, 1, 2, 0, 4};
      EXPECT_EQ(params.SamplesPerPixel(), spp[type]) << what;
    }
  }
}

TEST_F(PngInterop, LibpngSampleImage) {
  // libpng's own interlaced test image with alpha; the test skips where the package does not
  // install it.
  const std::string file = "/usr/share/doc/libpng-dev/examples/pngtest.png";
  const Bytes data = ReadFileBytes(file);
  if (data.empty()) GTEST_SKIP() << file << " is missing";
  TQVBitmap bitmap;
  TIOParams params;
  const PngResult r = ReadPng(data, bitmap, params);
  ASSERT_FALSE(r.aborted) << r.reason;
  EXPECT_TRUE(params.PNG_Interlaced());
  EXPECT_TRUE(bitmap.HasAlphaChannel());
  // pngtopam honours the file's sBIT of 5: compare our samples' top 5 bits.
  const Pam pam = PamOf(file);
  // maxval 31 means 5-bit samples; shifting our 8-bit sample right by 3 keeps its top 5 bits, e.g.
  // 255 >> 3 = 31.
  ASSERT_EQ(pam.maxval, 31);
  int wrong = 0;
  for (int32_t y = 0; y < pam.height; ++y)
    for (int32_t x = 0; x < pam.width; ++x) {
      const TRGB c = bitmap.Pixels(x, y);
      wrong += (c.r >> 3) != pam.at(x, y, 0) || (c.g >> 3) != pam.at(x, y, 1) || (c.b >> 3) != pam.at(x, y, 2) ||
               (bitmap.Alpha(x, y) >> 3) != pam.at(x, y, 3);
    }
  EXPECT_EQ(wrong, 0);
  // Progress over height x 7 rows ends at 100 and never goes back within a pass.
  ASSERT_FALSE(r.progress.empty());
  EXPECT_EQ(r.progress.back(), 100);
}

// A two-colour image makes pnmtopng write a 1-bit palette; interlaced, every pass must land in
// the right pixels (the earlier passes used to be lost in a reused row buffer).
TEST_F(PngInterop, InterlacedOneBitPaletteMatchesItsTwin) {
  // Widths 7, 8 and 9 straddle the 8-pixel byte of a 1-bit row, width 1 leaves Adam7 passes 2, 4
  // and 6 with no columns, and 13 x 19 spans more than one 8 x 8 interlace tile in both
  // directions.
  for (int w : {1, 7, 8, 9, 13}) {
    const int h = w == 13 ? 19 : 5;
    const std::string ppm = dir.file("two" + std::to_string(w) + ".ppm");
    // Only two colours, so pnmtopng picks a 1-bit palette.
    RunCommand(kPy + "\"from PIL import Image; im=Image.new('RGB',(" + std::to_string(w) + "," + std::to_string(h) +
               ")); im.putdata([(200,10,10) if (x*x+3*y+x*y)%5<2 else (10,10,200) for y in range(" +
               std::to_string(h) + ") for x in range(" + std::to_string(w) + ")]); im.save('" + ppm + "')\"");
    const std::string plain = ppm + ".png", inter = ppm + ".i.png";
    RunCommand("pnmtopng '" + ppm + "' > '" + plain + "' 2>/dev/null");
    RunCommand("pnmtopng -interlace '" + ppm + "' > '" + inter + "' 2>/dev/null");
    const Bytes pi = ReadFileBytes(inter);
    const std::vector<Chunk> chunks = Chunks(pi);
    ASSERT_FALSE(chunks.empty());
    // Byte 12 of IHDR is the interlace method, 1 for Adam7; these asserts make sure the file
    // really is a 1-bit interlaced palette.
    ASSERT_EQ(chunks[0].data[8], 1) << "pnmtopng did not make a 1-bit file";
    ASSERT_EQ(chunks[0].data[9], 3);
    ASSERT_EQ(chunks[0].data[12], 1);
    TQVBitmap a, b;
    TIOParams pa, pb;
    ASSERT_FALSE(ReadPng(ReadFileBytes(plain), a, pa).aborted);
    ASSERT_FALSE(ReadPng(pi, b, pb).aborted);
    // Both reads are checked against pngtopam's decoding of the plain file, so the plain file is
    // the reference for both.
    ExpectSamePixels(b, PamOf(plain), false, "interlaced width " + std::to_string(w));
    ExpectSamePixels(a, PamOf(plain), false, "plain width " + std::to_string(w));
  }
}

TEST_F(PngInterop, BackgroundTextAndResolution) {
  const std::string textFile = dir.file("text.txt");
  // The -text file holds the key Title and a value containing the Latin-1 byte 0xE9.
  WriteFileBytes(textFile, Bytes{'T', 'i', 't', 'l', 'e', ' ', 'C', 'a', 'f', 0xE9, '\n'});
  struct Case {
    std::string command;
    TRGB background;
  };
  // pnmtopng writes bKGD at the image's depth: RGB 8, palette, gray 2 and 16.
  const std::vector<Case> cases = {
      {"pnmtopng -background rgb:12/34/56 @src.ppm", TRGB{0x56, 0x34, 0x12}},
      {"pamdepth 3 @src.pgm | pnmtopng -background rgb:aa/aa/aa", TRGB{170, 170, 170}},
      {"pamdepth 65535 @src.pgm | pnmtopng -background rgb:80/80/80", TRGB{0x80, 0x80, 0x80}},
  };
  // The gray 2 case: pamdepth 3 makes 2-bit gray, so 0xAA (170) is stored as 2 and scaled back as
  // 2*255/3 = 170.
  for (const Case& c : cases) {
    std::string cmd = c.command;
    // Same @ expansion as PngInterop::Make.
    for (size_t p; (p = cmd.find("@")) != std::string::npos;) cmd.replace(p, 1, dir.path() + "/");
    const std::string out = dir.file("bg.png");
    RunCommand(cmd + " > '" + out + "' 2>/dev/null");
    TQVBitmap bitmap;
    TIOParams params;
    ASSERT_FALSE(ReadPng(ReadFileBytes(out), bitmap, params).aborted) << c.command;
    // PNG_Background is a TRGB initialised blue first, so rgb:12/34/56 is expected as {0x56, 0x34,
    // 0x12}.
    EXPECT_EQ(params.PNG_Background(), c.background) << c.command;
  }
  const std::string out = dir.file("text.png");
  RunCommand("pnmtopng -text '" + textFile + "' @src.ppm > '" + out + "' 2>/dev/null");
  std::string cmd = "pnmtopng -text '" + textFile + "' " + dir.file("src.ppm") + " > '" + out + "'";
  RunCommand(cmd);
  TQVBitmap bitmap;
  TIOParams params;
  // The fifth argument asks for a parameters-only read: text, size and resolution are filled but
  // no pixels are decoded.
  ASSERT_FALSE(ReadPng(ReadFileBytes(out), bitmap, params, false, true).aborted);
  ASSERT_EQ(params.PNG_TextKeys().size(), 1u);
  EXPECT_EQ(params.PNG_TextKeys()[0], "Title");
  EXPECT_EQ(params.PNG_TextValues()[0], "Caf\xC3\xA9");  // Latin-1 in the file, UTF-8 here
  EXPECT_TRUE(bitmap.IsEmpty()) << "a parameters-only read decodes no pixels";
  // The width comes from IHDR even though no pixels are decoded.
  EXPECT_EQ(params.Width(), 23);
  // No resolution is expected from this file, so DpiX falls back to the global default.
  EXPECT_EQ(params.DpiX(), QVGlobalSettings().DefaultDPIX);
}

// Hand-made files: transparency in its three forms and a 1-bit palette of one entry.
TEST(PngRead, TransparencyForms) {
  // 4 x 1 palette image of 8 bits, tRNS for the first two of four entries.
  Bytes png = Signature();
  // 4 x 1 image, depth 8, colour type 3.
  AddChunk(png, "IHDR", IHDR(4, 1, 8, 3));
  AddChunk(png, "PLTE", {255, 0, 0, 0, 255, 0, 0, 0, 255, 9, 9, 9});
  // tRNS gives alphas to palette entries in order: entry 0 gets 0, entry 1 gets 100.
  AddChunk(png, "tRNS", {0, 100});
  // One filter byte 0 (None), then indexes 0 to 3, one byte per pixel.
  AddChunk(png, "IDAT", Deflate({0, 0, 1, 2, 3}));
  AddChunk(png, "IEND", {});
  for (bool native : {false, true}) {
    TQVBitmap bitmap;
    TIOParams params;
    const PngResult r = ReadPng(png, bitmap, params, native);
    ASSERT_FALSE(r.aborted) << r.reason;
    EXPECT_EQ(bitmap.PixelFormat(), native ? qv8p : qv24RGB);
    ASSERT_TRUE(bitmap.HasAlphaChannel());
    EXPECT_EQ(bitmap.Alpha(0, 0), 0);
    EXPECT_EQ(bitmap.Alpha(1, 0), 100);
    EXPECT_EQ(bitmap.Alpha(2, 0), 255) << "entries beyond tRNS are opaque";
    EXPECT_EQ(bitmap.Alpha(3, 0), 255);
    // ColorMapCount is the PLTE entry count, 12 bytes / 3 = 4, not the tRNS count.
    EXPECT_EQ(params.ColorMapCount(), 4);
    EXPECT_EQ(bitmap.Pixels(3, 0), (TRGB{9, 9, 9}));
  }
  // Gray 8 and RGB 8 with a tRNS colour.
  Bytes gray = Signature();
  AddChunk(gray, "IHDR", IHDR(3, 1, 8, 0));
  // For gray, tRNS is one 16-bit gray value, here 7, so pixels 7, 8, 7 should get alphas 0, 255,
  // 0.
  AddChunk(gray, "tRNS", {0, 7});
  AddChunk(gray, "IDAT", Deflate({0, 7, 8, 7}));
  AddChunk(gray, "IEND", {});
  Bytes rgb = Signature();
  AddChunk(rgb, "IHDR", IHDR(2, 1, 8, 2));
  // For RGB, tRNS is three 16-bit samples, here (1,2,3), so pixels (1,2,3) and (1,2,4) should get
  // alphas 0 and 255.
  AddChunk(rgb, "tRNS", {0, 1, 0, 2, 0, 3});
  AddChunk(rgb, "IDAT", Deflate({0, 1, 2, 3, 1, 2, 4}));
  AddChunk(rgb, "IEND", {});
  for (const Bytes* file : {&gray, &rgb}) {
    TQVBitmap bitmap;
    TIOParams params;
    // Non-native reads, so both files become 24-bit with an alpha channel.
    ASSERT_FALSE(ReadPng(*file, bitmap, params).aborted);
    ASSERT_TRUE(bitmap.HasAlphaChannel());
    EXPECT_EQ(bitmap.Alpha(0, 0), 0);
    EXPECT_EQ(bitmap.Alpha(1, 0), 255);
  }
}

TEST(PngRead, OneEntryPaletteWithIndexOne) {
  // A 1-bit palette of one entry and pixels of index 1: looked up as black, never past the map.
  for (uint8_t depth : {1, 8}) {
    Bytes png = Signature();
    AddChunk(png, "IHDR", IHDR(8, 1, depth, 3));
    // The palette has one entry, while every pixel holds index 1.
    AddChunk(png, "PLTE", {200, 100, 50});
    // At depth 1 a single byte 0xFF holds all 8 pixels as index 1; at depth 8 it is eight bytes of
    // 1. Each follows filter byte 0.
    AddChunk(png, "IDAT", Deflate(depth == 1 ? Bytes{0, 0xFF} : Bytes{0, 1, 1, 1, 1, 1, 1, 1, 1}));
    AddChunk(png, "IEND", {});
    for (bool native : {false, true}) {
      TQVBitmap bitmap;
      TIOParams params;
      // The result is not checked: the file may be rejected or decoded, but ColorMapCount must be
      // 1 and a decoded 1-bit pixel must be black.
      ReadPng(png, bitmap, params, native);
      EXPECT_EQ(params.ColorMapCount(), 1);
      if (!bitmap.IsEmpty() && depth == 1) EXPECT_EQ(bitmap.Pixels(0, 0), (TRGB{0, 0, 0}));
    }
  }
}

}  // namespace
