// The codec against the library's own tools (cjpeg, djpeg), ImageMagick, exiftool and
// Pillow, on files made at test time: decodes equal djpeg's byte for byte, and what we write
// is read back by the others with the settings we asked for.
#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include "formats/jpeg/jpeg_test_util.h"
#include "support/pnm_dump.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Every test gets its own fixture with a TempDir `dir` that holds the source PPMs, the JPEGs and
// the djpeg output. Tests that also need ImageMagick, exiftool or Pillow add their own skip at the
// top of the body.
class JpegInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp skips the test body too, so Cjpeg and Djpeg only ever run when both tools
    // are present.
    if (!HaveJpegTools()) GTEST_SKIP() << "cjpeg/djpeg (libjpeg-turbo-progs) are not installed";
  }

  // A photo-like PPM of the given size, written once per size.
  std::string Photo(int32_t width, int32_t height) {
    // The name holds both sizes, so every call with the same size in this fixture's directory
    // shares one file and one fill seed. For example, two cases at 61 x 47 compare against the
    // same pixels.
    const std::string path = dir.file("photo" + std::to_string(width) + "x" + std::to_string(height) + ".ppm");
    // `test -f` exits 0 only when the file exists. Any other status, a shell failure included,
    // writes the file again.
    if (RunCommand("test -f " + path) != 0) {
      TQVBitmap bitmap(width, height, qv24RGB);
      // The seed comes from the size: 61 x 47 gives 61 * 31 + 47 = 1938. Different sizes get
      // different content.
      FillPhoto(bitmap, static_cast<uint32_t>(width * 31 + height));
      EXPECT_TRUE(DumpPNM(bitmap, path));
    }
    return path;
  }

  // Runs a shell command that makes `out`; fails the test when it does not.
  std::string Make(const std::string& command, const std::string& out) {
    // Stderr is dropped so tool chatter stays out of the log. The check is EXPECT, not ASSERT, so
    // the test goes on; `out` is returned either way and a later read of a missing file fails on
    // its own.
    EXPECT_EQ(RunCommand(command + " 2>/dev/null"), 0) << command;
    return out;
  }

  std::string Cjpeg(const std::string& options, int32_t w, int32_t h, const std::string& name) {
    const std::string out = dir.file(name + ".jpg");
    // cjpeg takes its input as the last argument, so the options and -outfile come before the PPM
    // path.
    return Make("cjpeg " + options + " -outfile " + out + " " + Photo(w, h), out);
  }

  PNMImage Djpeg(const std::string& jpg, const std::string& options) {
    const std::string out = jpg + ".pnm";
    // The PNM is written next to the JPEG as jpg + ".pnm". If ReadPNM fails, the image is returned
    // as it stands and the comparison that follows fails.
    Make("djpeg -pnm " + options + " -outfile " + out + " " + jpg, out);
    PNMImage image;
    EXPECT_TRUE(ReadPNM(out, image)) << out;
    return image;
  }

  TempDir dir;
};

// One reference decode. When viaConvert is set, `make` is an ImageMagick command whose IN and OUT
// are replaced by paths. djpegOptions must pick the same IDCT as dctMethod so that djpeg's pixels
// can equal ours exactly.
struct DecodeCase {
  const char* name;
  std::string make;  // cjpeg options, or a convert command with IN and OUT
  bool viaConvert;
  const char* djpegOptions;
  uint8_t dctMethod;
  // The odd sizes leave partial MCUs at the right and bottom edges, so edge handling is compared
  // too.
  int32_t width, height;
  uint8_t colorSpace;
  bool progressive;
  // cjpeg files expect 1 because cjpeg writes a 1:1 density. 118 dots/cm gives 118 * 2.54 =
  // 299.72, which becomes 299.
  int32_t dpi;  // what the JFIF density gives
};

// Every coding the library offers, made by cjpeg and by ImageMagick, at odd sizes.
const DecodeCase kDecodeCases[] = {
    {"default 4:2:0", "", false, "", ioJPEG_ISLOW, 61, 47, ioJPEG_YCbCr, false, 1},
    {"4:4:4", "-sample 1x1", false, "", ioJPEG_ISLOW, 61, 47, ioJPEG_YCbCr, false, 1},
    {"4:2:2", "-sample 2x1", false, "", ioJPEG_ISLOW, 333, 217, ioJPEG_YCbCr, false, 1},
    {"rgb", "-rgb", false, "", ioJPEG_ISLOW, 61, 47, ioJPEG_RGB, false, 1},
    {"gray", "-grayscale", false, "", ioJPEG_ISLOW, 61, 47, ioJPEG_GRAYLEV, false, 1},
    {"progressive", "-progressive", false, "", ioJPEG_ISLOW, 333, 217, ioJPEG_YCbCr, true, 1},
    {"progressive gray", "-progressive -grayscale", false, "", ioJPEG_ISLOW, 61, 47, ioJPEG_GRAYLEV, true, 1},
    {"arithmetic", "-arithmetic", false, "", ioJPEG_ISLOW, 333, 217, ioJPEG_YCbCr, false, 1},
    {"restart every row", "-restart 1", false, "", ioJPEG_ISLOW, 61, 47, ioJPEG_YCbCr, false, 1},
    {"optimised, fast dct", "-optimize", false, "-dct fast", ioJPEG_IFAST, 61, 47, ioJPEG_YCbCr, false, 1},
    {"float dct", "-dct float", false, "-dct float", ioJPEG_FLOAT, 61, 47, ioJPEG_YCbCr, false, 1},
    {"convert 4:2:2", "IN -quality 85 -sampling-factor 2x1 OUT", true, "", ioJPEG_ISLOW, 61, 47, ioJPEG_YCbCr,
     false, 1},
    {"convert gray", "IN -colorspace Gray OUT", true, "", ioJPEG_ISLOW, 61, 47, ioJPEG_GRAYLEV, false, 1},
    {"convert progressive, 150 dpi", "IN -interlace JPEG -density 150 -units PixelsPerInch OUT", true, "",
     ioJPEG_ISLOW, 333, 217, ioJPEG_YCbCr, true, 150},
    {"convert, JFIF 118 dots/cm", "IN -density 118 -units PixelsPerCentimeter OUT", true, "", ioJPEG_ISLOW, 61, 47,
     ioJPEG_YCbCr, false, 299},
};

TEST_F(JpegInterop, DecodesLikeDjpeg) {
  if (!HaveProgram("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick is not installed";
  // The counter makes every JPEG name unique. Cases made by convert use the prefix c and cjpeg
  // cases the prefix d.
  int n = 0;
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(c.name);
    std::string jpg;
    if (c.viaConvert) {
      jpg = dir.file("c" + std::to_string(n++) + ".jpg");
      std::string cmd = c.make;
      // find is case-sensitive, so only the upper-case placeholders match. "PixelsPerInch" and
      // "-interlace" are left as they are.
      cmd.replace(cmd.find("IN"), 2, Photo(c.width, c.height));
      cmd.replace(cmd.find("OUT"), 3, jpg);
      Make("/usr/bin/convert " + cmd, jpg);
    } else {
      jpg = Cjpeg(c.make, c.width, c.height, "d" + std::to_string(n++));
    }
    const PNMImage expected = Djpeg(jpg, c.djpegOptions);
    TQVBitmap bitmap;
    TIOParams params;
    params.SetJPEG_DCTMethod(c.dctMethod);
    Decoder dec;
    // nativeFormat keeps gray streams in qv8g, so they compare sample for sample with djpeg's
    // one-channel PGM.
    dec.nativeFormat = true;
    const DecodeResult r = dec.Run(ReadFileBytes(jpg), bitmap, params);
    EXPECT_FALSE(r.aborted);
    EXPECT_EQ(r.rows, c.height);
    EXPECT_EQ(bitmap.PixelFormat(), c.colorSpace == ioJPEG_GRAYLEV ? qv8g : qv24RGB);
    // Zero differences means the decode must equal djpeg byte for byte, not just come close.
    EXPECT_EQ(CountDifferences(bitmap, expected), 0);
    EXPECT_EQ(params.JPEG_ColorSpace(), c.colorSpace);
    EXPECT_EQ(params.JPEG_Progressive(), c.progressive);
    EXPECT_EQ(params.SamplesPerPixel(), c.colorSpace == ioJPEG_GRAYLEV ? 1 : 3);
    EXPECT_EQ(params.DpiX(), c.dpi);
    EXPECT_EQ(params.DpiY(), c.dpi);
    // A well-formed file from either tool must produce no library warning at all.
    EXPECT_EQ(params.JPEG_WarningTot(), 0);
  }
}

// Gray streams into the default qv24RGB bitmap repeat each sample three times.
TEST_F(JpegInterop, GrayIntoRGBBitmap) {
  const std::string jpg = Cjpeg("-grayscale", 61, 47, "g");
  const PNMImage expected = Djpeg(jpg, "");
  TQVBitmap bitmap;
  TIOParams params;
  // No nativeFormat here, so the bitmap stays in the default qv24RGB even though the stream has
  // one component.
  EXPECT_FALSE(Decoder().Run(ReadFileBytes(jpg), bitmap, params).aborted);
  EXPECT_EQ(bitmap.PixelFormat(), qv24RGB);
  EXPECT_EQ(CountDifferences(bitmap, expected), 0);
}

// Each reduction gives the library's size and pixels, including 4001 px at 1/8 (501).
TEST_F(JpegInterop, ScaledDecodesLikeDjpeg) {
  struct Size {
    int32_t w, h;
    const char* options;
  };
  // A width of 4001 checks rounding at 1/8. The 333 x 217 pair is decoded once baseline and once
  // progressive.
  for (const Size& s : {Size{4001, 9, ""}, Size{333, 217, ""}, Size{333, 217, "-progressive"}}) {
    // An empty options string gives no suffix, so the baseline and progressive files at 333 wide
    // get different names ("s333" and "s333p").
    const std::string jpg = Cjpeg(s.options, s.w, s.h, "s" + std::to_string(s.w) + (*s.options ? "p" : ""));
    const Bytes bytes = ReadFileBytes(jpg);
    // Each reduction code is paired with the denominator that djpeg's -scale and JPEG_Scale_Used
    // both use.
    const std::pair<uint8_t, int32_t> scales[] = {{ioJPEG_HALF, 2}, {ioJPEG_QUARTER, 4}, {ioJPEG_EIGHTH, 8}};
    for (const auto& [scale, denom] : scales) {
      SCOPED_TRACE(std::to_string(s.w) + " " + s.options + " 1/" + std::to_string(denom));
      const PNMImage expected = Djpeg(jpg, "-scale 1/" + std::to_string(denom));
      TQVBitmap bitmap;
      TIOParams params;
      params.SetJPEG_Scale(scale);
      EXPECT_FALSE(Decoder().Run(bytes, bitmap, params).aborted);
      // The reduced width rounds up. For example, (4001 + 7) / 8 = 501 and (333 + 1) / 2 = 167.
      EXPECT_EQ(bitmap.Width(), (s.w + denom - 1) / denom);
      EXPECT_EQ(params.Width(), bitmap.Width());
      EXPECT_EQ(params.OriginalWidth(), s.w);
      EXPECT_EQ(params.JPEG_Scale_Used(), denom);
      EXPECT_EQ(CountDifferences(bitmap, expected), 0);
    }
  }
}

// ImageMagick's CMYK files (stored as YCCK) and our CMYK and YCCK files: our native CMYK
// samples are Pillow's CMYK with 255 meaning no ink (the Adobe form).
TEST_F(JpegInterop, CMYKAndYCCKMatchPillow) {
  if (!HavePillow() || !HaveProgram("/usr/bin/convert")) GTEST_SKIP() << "Pillow or ImageMagick is missing";
  const std::string cmyk = Make("/usr/bin/convert " + Photo(61, 47) + " -colorspace CMYK " + dir.file("cmyk.jpg"),
                                dir.file("cmyk.jpg"));
  // ImageMagick's CMYK output is expected to report the YCCK colour space. Our own two files are
  // added below with the colour space they were written in.
  std::vector<std::pair<std::string, uint8_t>> files = {{cmyk, ioJPEG_YCbCrK}};
  for (uint8_t cs : {ioJPEG_CMYK, ioJPEG_YCbCrK}) {
    TQVBitmap photo(61, 47, qv24RGB);
    FillPhoto(photo, 7);
    TIOParams params;
    params.SetJPEG_ColorSpace(cs);
    // The file name holds the numeric colour-space code, so the CMYK and YCCK files don't
    // overwrite each other.
    files.emplace_back(dir.file("ours" + std::to_string(cs) + ".jpg"), cs);
    WriteFileBytes(files.back().first, Encode(photo, params));
  }
  for (const auto& [jpg, colorSpace] : files) {
    SCOPED_TRACE(jpg);
    const std::string raw = jpg + ".cmyk";
    // The script exits non-zero when Pillow opens the file in any mode other than CMYK. In that
    // case it writes no raw file, and the ASSERT below stops this case.
    const std::string script = "from PIL import Image\n"
                               "im = Image.open('" + jpg + "')\n"
                               "assert im.mode == 'CMYK', im.mode\n"
                               "open('" + raw + "', 'wb').write(im.tobytes())\n";
    ASSERT_EQ(RunCommand("/usr/bin/python3 -c \"" + script + "\""), 0);
    const Bytes pillow = ReadFileBytes(raw);
    TQVBitmap bitmap;
    TIOParams params;
    Decoder dec;
    dec.nativeFormat = true;
    EXPECT_FALSE(dec.Run(ReadFileBytes(jpg), bitmap, params).aborted);
    ASSERT_EQ(bitmap.PixelFormat(), qvCMYK);
    EXPECT_EQ(params.JPEG_ColorSpace(), colorSpace);
    EXPECT_EQ(params.SamplesPerPixel(), 4);
    // The raw dump has no row padding: 61 * 47 pixels * 4 samples = 11468 bytes.
    ASSERT_EQ(pillow.size(), size_t{61 * 47 * 4});
    int64_t diff = 0;
    for (int32_t y = 0; y < 47; ++y)
      for (int32_t x = 0; x < 61 * 4; ++x) diff += bitmap.ScanLine(y)[x] != 255 - pillow[(y * 61) * 4 + x];
    EXPECT_EQ(diff, 0);
  }
}

// EXIF and JFIF density together: the pixels are djpeg's and the EXIF block stays in the
// marker list for the metadata loaders.
TEST_F(JpegInterop, ExifSegmentIsKept) {
  if (!HaveProgram("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const std::string jpg = Cjpeg("", 61, 47, "exif");
  // exiftool adds an EXIF APP1 segment with a resolution and leaves cjpeg's JFIF in place, so both
  // density sources are in the file.
  ASSERT_EQ(RunCommand("exiftool -q -overwrite_original -XResolution=300 -YResolution=300 -ResolutionUnit=inches " +
                       jpg + " >/dev/null"),
            0);
  const PNMImage expected = Djpeg(jpg, "");
  TQVBitmap bitmap;
  TIOParams params;
  EXPECT_FALSE(Decoder().Run(ReadFileBytes(jpg), bitmap, params).aborted);
  EXPECT_EQ(CountDifferences(bitmap, expected), 0);
  const TQVMarkerList& list = params.JPEG_MarkerList();
  // IndexOf gives -1 when no APP1 segment is in the list, hence the ASSERT before the index is
  // used.
  const int32_t app1 = list.IndexOf(0xE1);
  ASSERT_GE(app1, 0);
  EXPECT_TRUE(CheckEXIFFromStandardBuffer(list.MarkerData(app1), list.MarkerLength(app1)));
}

// ---------------------------------------------------------------------------------------
// Encoding.

// From the first quantisation table on, our stream is cjpeg's for the same pixels and
// settings; only the JFIF density before it differs (cjpeg writes 1:1, we the resolution).
TEST_F(JpegInterop, EncodesLikeCjpeg) {
  struct Case {
    const char* name;
    uint8_t colorSpace;
    uint8_t subsampling;
    bool progressive, optimal;
    const char* cjpeg;
  };
  const Case cases[] = {
      {"YCbCr 2x2", ioJPEG_YCbCr, ioJPEG_HIGH, false, false, "-quality 80 -sample 2x2 -dct int"},
      {"YCbCr 2x1", ioJPEG_YCbCr, ioJPEG_MEDIUM, false, false, "-quality 80 -sample 2x1"},
      {"YCbCr 1x1 progressive", ioJPEG_YCbCr, ioJPEG_NONE, true, false, "-quality 80 -sample 1x1 -progressive"},
      {"gray optimised", ioJPEG_GRAYLEV, ioJPEG_HIGH, false, true, "-quality 80 -grayscale -optimize"},
      {"RGB", ioJPEG_RGB, ioJPEG_HIGH, false, false, "-quality 80 -rgb"},
  };
  const int32_t w = 333, h = 217;
  const std::string ppm = Photo(w, h);
  PNMImage source;
  ASSERT_TRUE(ReadPNM(ppm, source));
  TQVBitmap bitmap(w, h, qv24RGB);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = &source.samples[(static_cast<size_t>(y) * w + x) * 3];
      // A PPM stores red, green, blue. TRGB's aggregate order takes blue first (TRGBA{0, 0, 255,
      // 255} is red below), so the samples are given in reverse.
      bitmap.SetPixels_qv24RGB(x, y, TRGB{p[2], p[1], p[0]});
    }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIOParams params;
    params.SetJPEG_ColorSpace(c.colorSpace);
    params.SetJPEG_CromaSubsampling(c.subsampling);
    params.SetJPEG_Progressive(c.progressive);
    params.SetJPEG_OptimalHuffman(c.optimal);
    // A density of 200 makes our JFIF segment differ from cjpeg's 1:1 one. This is why the
    // comparison starts at the first DQT.
    params.SetDpi(200);
    const Bytes ours = Encode(bitmap, params);
    // The name uses the first two letters of the case name, so the three YCbCr cases share "eYC".
    // Each is read straight after cjpeg rewrites it, so the results don't mix.
    const Bytes theirs = ReadFileBytes(Cjpeg(c.cjpeg, w, h, std::string("e") + c.name[0] + c.name[1]));
    const size_t a = FindMarker(ours, 0xDB), b = FindMarker(theirs, 0xDB);
    ASSERT_NE(a, std::string::npos);
    ASSERT_NE(b, std::string::npos);
    // The four-iterator form of std::equal also requires both tails to be the same length, so
    // extra or missing bytes after DQT fail.
    EXPECT_TRUE(std::equal(ours.begin() + static_cast<std::ptrdiff_t>(a), ours.end(),
                           theirs.begin() + static_cast<std::ptrdiff_t>(b), theirs.end()));
  }
}

// Pure red stays red through djpeg, whatever colour space stores it.
TEST_F(JpegInterop, RedStaysRed) {
  TQVBitmap red(40, 24, qv24RGB);
  // TRGBA takes blue, green, red, alpha, so this fills pure red.
  red.Fill(TRGBA{0, 0, 255, 255});
  for (uint8_t cs : {ioJPEG_YCbCr, ioJPEG_RGB, ioJPEG_CMYK}) {
    SCOPED_TRACE(static_cast<int>(cs));
    TIOParams params;
    params.SetJPEG_ColorSpace(cs);
    const std::string jpg = dir.file("red" + std::to_string(cs) + ".jpg");
    WriteFileBytes(jpg, Encode(red, params));
    if (cs == ioJPEG_CMYK) {
      // djpeg cannot write CMYK; our reader's conversion stands in.
      TQVBitmap back;
      TIOParams p;
      // This branch uses our decoder, so the thresholds are looser than for djpeg: red at least
      // 200, green and blue at most 60.
      EXPECT_FALSE(Decoder().Run(ReadFileBytes(jpg), back, p).aborted);
      const TRGB px = back.Pixels_qv24RGB(20, 12);
      EXPECT_GE(px.r, 200);
      EXPECT_LE(px.g, 60);
      EXPECT_LE(px.b, 60);
      continue;
    }
    const PNMImage out = Djpeg(jpg, "");
    ASSERT_EQ(out.channels, 3);
    // The samples run red, green, blue with a stride of 3. Red must stay at least 250, and green
    // and blue at most 3.
    for (size_t i = 0; i < out.samples.size(); i += 3) {
      ASSERT_GE(out.samples[i], 250) << i;
      ASSERT_LE(out.samples[i + 1], 3) << i;
      ASSERT_LE(out.samples[i + 2], 3) << i;
    }
  }
}

// ImageMagick reads back the sampling and quality we asked for.
TEST_F(JpegInterop, IdentifyReportsSamplingAndQuality) {
  if (!HaveProgram("/usr/bin/identify")) GTEST_SKIP() << "ImageMagick is not installed";
  TQVBitmap bitmap(64, 48, qv24RGB);
  FillPhoto(bitmap);
  // Quality is never set, so every case expects the encoder's default quality of 80 as estimated
  // by identify's %Q.
  const std::pair<uint8_t, const char*> cases[] = {
      {ioJPEG_HIGH, "2x2,1x1,1x1 80"}, {ioJPEG_MEDIUM, "2x1,1x1,1x1 80"}, {ioJPEG_NONE, "1x1,1x1,1x1 80"}};
  for (const auto& [subsampling, expected] : cases) {
    TIOParams params;
    params.SetJPEG_CromaSubsampling(subsampling);
    const std::string jpg = dir.file("id" + std::to_string(subsampling) + ".jpg");
    const std::string txt = jpg + ".txt";
    WriteFileBytes(jpg, Encode(bitmap, params));
    ASSERT_EQ(RunCommand("/usr/bin/identify -format '%[jpeg:sampling-factor] %Q' " + jpg + " > " + txt), 0);
    const Bytes out = ReadFileBytes(txt);
    // The whole output is compared, so identify's -format text must be exactly the expected line
    // with nothing after it.
    EXPECT_EQ(std::string(out.begin(), out.end()), expected);
  }
}

// Gray and YCbCr carry JFIF only, RGB and YCCK Adobe only, CMYK both.
TEST_F(JpegInterop, JfifAndAdobeSegmentsPerColorSpace) {
  if (!HaveProgram("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  TQVBitmap bitmap(16, 16, qv24RGB);
  FillPhoto(bitmap);
  // Each case is a colour space, whether a JFIF segment is expected and whether an Adobe segment
  // is expected.
  const std::tuple<uint8_t, bool, bool> cases[] = {{ioJPEG_GRAYLEV, true, false},
                                                   {ioJPEG_YCbCr, true, false},
                                                   {ioJPEG_RGB, false, true},
                                                   {ioJPEG_CMYK, true, true},
                                                   {ioJPEG_YCbCrK, false, true}};
  for (const auto& [cs, jfif, adobe] : cases) {
    SCOPED_TRACE(static_cast<int>(cs));
    TIOParams params;
    params.SetJPEG_ColorSpace(cs);
    params.SetDpi(150);
    const std::string jpg = dir.file("seg" + std::to_string(cs) + ".jpg");
    const std::string txt = jpg + ".txt";
    WriteFileBytes(jpg, Encode(bitmap, params));
    // With -G, exiftool prints each tag's group in brackets, so "[JFIF]" and "[APP14]" show which
    // segments are present.
    ASSERT_EQ(RunCommand("exiftool -s -G -JFIF:all -Adobe:all " + jpg + " > " + txt), 0);
    const Bytes out = ReadFileBytes(txt);
    const std::string text(out.begin(), out.end());
    EXPECT_EQ(text.find("[JFIF]") != std::string::npos, jfif) << text;
    EXPECT_EQ(text.find("[APP14]") != std::string::npos, adobe) << text;
    if (jfif) {
      // The density is only checked where a JFIF segment exists. The padded line is exiftool's -s
      // layout.
      EXPECT_NE(text.find("XResolution                     : 150"), std::string::npos) << text;
    }
  }
}

// Pillow decodes what we write, with the sampling asked for and pixels close to the source.
TEST_F(JpegInterop, PillowReadsOurFiles) {
  if (!HavePillow()) GTEST_SKIP() << "Pillow is not installed";
  TQVBitmap bitmap(97, 61, qv24RGB);
  FillPhoto(bitmap, 3);
  // The source is written out so the script can compare against the pixels before encoding.
  ASSERT_TRUE(DumpPNM(bitmap, dir.file("src.ppm")));
  // Pillow's sampling code: 0 = 4:4:4, 1 = 4:2:2, 2 = 4:2:0; -1 for one component.
  const std::tuple<uint8_t, uint8_t, const char*, int> cases[] = {{ioJPEG_YCbCr, ioJPEG_HIGH, "RGB", 2},
                                                                  {ioJPEG_YCbCr, ioJPEG_MEDIUM, "RGB", 1},
                                                                  {ioJPEG_YCbCr, ioJPEG_NONE, "RGB", 0},
                                                                  {ioJPEG_RGB, ioJPEG_HIGH, "RGB", 0},
                                                                  {ioJPEG_GRAYLEV, ioJPEG_HIGH, "L", -1}};
  int n = 0;
  for (const auto& [cs, subsampling, mode, sampling] : cases) {
    SCOPED_TRACE(n);
    TIOParams params;
    params.SetJPEG_ColorSpace(cs);
    params.SetJPEG_CromaSubsampling(subsampling);
    params.SetJPEG_Quality(95);
    const std::string jpg = dir.file("pil" + std::to_string(n++) + ".jpg");
    WriteFileBytes(jpg, Encode(bitmap, params));
    const std::string script =
        "from PIL import Image, JpegImagePlugin\n"
        "im = Image.open('" + jpg + "'); src = Image.open('" + dir.file("src.ppm") + "')\n"
        "assert im.mode == '" + mode + "' and im.size == (97, 61), (im.mode, im.size)\n"
        "assert JpegImagePlugin.get_sampling(im) == " + std::to_string(sampling) + ", JpegImagePlugin.get_sampling(im)\n"
        "a = im.convert('RGB').tobytes(); b = src.convert(im.mode).convert('RGB').tobytes()\n"
        "err = sum(abs(x - y) for x, y in zip(a, b)) / len(a)\n"
        "assert err < 10, err\n";
    // This is EXPECT, so the other cases still run. python3 exits non-zero when any assert in the
    // script fails.
    EXPECT_EQ(RunCommand("/usr/bin/python3 -c \"" + script + "\""), 0);
  }
}

}  // namespace
