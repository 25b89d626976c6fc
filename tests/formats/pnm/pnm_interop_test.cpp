// PNM and WBMP against programs written elsewhere: files made by netpbm and ImageMagick decode
// to the pixels Pillow and netpbm see, and what we write is read by netpbm, ImageMagick and
// Pillow with the same pixels.
#include <gmock/gmock.h>

#include <fstream>
#include <sstream>

#include "formats/pnm/pnm_test_util.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Each test in the fixture runs netpbm programs, ImageMagick's convert at this fixed path and
// Python with Pillow; true only when every one is found and `import PIL` exits 0, with that
// probe's errors discarded.
bool HaveTools() {
  return HaveProgram("pamfile") && HaveProgram("pnmtoplainpnm") && HaveProgram("pbmtowbmp") &&
         HaveProgram("/usr/bin/convert") &&
         RunCommand("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
}

// Collects the command's whole standard output in 4 KB reads until fread returns 0; if popen fails
// the result is empty, and the exit status from pclose is not looked at.
std::string Output(const std::string& command) {
  std::string text;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    pclose(p);
  }
  return text;
}

// The image as R, G, B bytes, top row first.
Bytes RGBBytes(TQVBitmap& bitmap) {
  Bytes out;
  for (int32_t y = 0; y < bitmap.Height(); ++y)
    for (int32_t x = 0; x < bitmap.Width(); ++x) {
      // Pixels gives 8-bit RGB whatever the pixel format, so images of different formats compare
      // as bytes; a 29 x 7 image gives 29 * 7 * 3 = 609 bytes.
      const TRGB p = bitmap.Pixels(x, y);
      out.insert(out.end(), {p.r, p.g, p.b});
    }
  return out;
}

Bytes PillowRGB(const std::string& file) {
  // Pillow's bytes go to a side file next to the image; the command's status is not checked, so a
  // Pillow failure shows only through what ReadFileBytes then returns.
  const std::string out = file + ".pil";
  RunCommand("/usr/bin/python3 -c \"from PIL import Image; open('" + out + "','wb').write(Image.open('" + file +
             "').convert('RGB').tobytes())\"");
  return ReadFileBytes(out);
}

// The samples of a PNM file as netpbm parses them (its plain form), after the header.
std::vector<long> NetpbmSamples(const std::string& file) {
  std::istringstream in(Output("pnmtoplainpnm " + file + " 2>/dev/null"));
  std::string magic;
  // P1 has no maximum in its header, so the third number is read only for other magics; width,
  // height and maximum are then dropped and only the samples are returned.
  long w = 0, h = 0, max = 1;
  in >> magic >> w >> h;
  if (magic != "P1") in >> max;
  std::vector<long> samples;
  // Extraction stops at the end of the text or at the first token that is not a number.
  for (long v; in >> v;) samples.push_back(v);
  return samples;
}

class PnmInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // Missing tools skip the test rather than fail it.
    if (!HaveTools()) GTEST_SKIP() << "netpbm, /usr/bin/convert or Pillow is not installed";
  }
  std::string Make(const std::string& command, const std::string& name) {
    const std::string path = dir.file(name);
    // A nonzero exit is recorded, but the path is still returned so the test goes on.
    EXPECT_EQ(RunCommand(command + " > " + path + " 2>/dev/null"), 0) << command;
    return path;
  }
  void Load(const std::string& path, TQVBitmap& bitmap, TIOParams& params, TReadFn read = PXMReadStream) {
    const ReadResult r = ReadWith(read, ReadFileBytes(path), bitmap, params);
    // ASSERT inside a helper returns only from Load, not from the test, so a caller keeps running
    // after a failed read.
    ASSERT_FALSE(r.aborted) << path << ": " << r.reason;
  }
  TempDir dir;
};

TEST_F(PnmInterop, OutsideFilesDecodeToTheirPixels) {
  std::vector<std::string> files = {
      Make("pbmmake -g 13 7", "g.pbm"),
      Make("pgmramp -diagonal 17 5", "r.pgm"),
      Make("ppmpat -gingham2 23 9", "p.ppm"),
      Make("/usr/bin/convert -size 11x6 gradient:red-blue -depth 8 ppm:-", "c.ppm"),
      Make("/usr/bin/convert -size 9x4 gradient:white-black -depth 8 pgm:-", "c.pgm"),
  };
  // n is taken before the loop, so only the five generated files get plain copies and the pushed
  // ones are not copied again; files ends with ten paths.
  for (size_t i = 0, n = files.size(); i < n; ++i) {
    const std::string plain = files[i] + ".plain";
    // The status is not checked; a failed conversion surfaces when Load reads the plain file.
    RunCommand("pnmtoplainpnm " + files[i] + " > " + plain);
    files.push_back(plain);
  }
  for (const std::string& f : files) {
    SCOPED_TRACE(f);
    TQVBitmap bitmap;
    TIOParams params;
    Load(f, bitmap, params);
    // Pillow's convert('RGB') is the reference for every file, raw and plain.
    EXPECT_EQ(RGBBytes(bitmap), PillowRGB(f));
  }
}

// 16-bit files (P6 keeps its words; P5 scales a maximum of 1023 to 65535) against netpbm's
// own reading of the samples.
TEST_F(PnmInterop, SixteenBitFilesAgainstNetpbm) {
  const std::string p6 = Make("ppmpat -gingham3 7 4 | pamdepth 65535", "p16.ppm");
  const std::string p5 = Make("pgmramp -diagonal 9 3 | pamdepth 1023", "r10.pgm");
  TQVBitmap bitmap;
  TIOParams params;
  // Native formats make maximum 65535 load as qv48RGB and maximum 1023 as qv16g, so the words can
  // be compared.
  params.SetIsNativePixelFormat(true);
  Load(p6, bitmap, params);
  ASSERT_EQ(bitmap.PixelFormat(), qv48RGB);
  std::vector<long> got;
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 7; ++x) {
      const TRGB48 p = bitmap.Pixels_qv48RGB(x, y);
      // Held as long to compare with NetpbmSamples: 7 * 4 * 3 = 84 values.
      got.insert(got.end(), {p.r, p.g, p.b});
    }
  EXPECT_EQ(got, NetpbmSamples(p6));
  Load(p5, bitmap, params);
  ASSERT_EQ(bitmap.PixelFormat(), qv16g);
  const std::vector<long> samples = NetpbmSamples(p5);
  ASSERT_EQ(samples.size(), 27u);
  for (int32_t i = 0; i < 27; ++i)
    EXPECT_EQ(bitmap.Pixels_qv16g(i % 9, i / 9), samples[static_cast<size_t>(i)] * 65535 / 1023) << i;
}

// The source pixel format, the bits per sample and samples per pixel given to the writer, and the
// text pamfile must print for the result.
struct Written {
  TQVPixelFormat format;
  int32_t bps, spp;
  const char* pamfile;
};

TEST_F(PnmInterop, WhatWeWriteOthersRead) {
  // The pixel format can override the parameters: qv48RGB with 8 bits still gives maximum 65535,
  // and qv16g with 3 samples gives a PGM.
  const Written cases[] = {
      {qv1g, 1, 1, "PBM raw, 29 by 7"},
      {qv24RGB, 8, 1, "PGM raw, 29 by 7  maxval 255"},
      {qv24RGB, 8, 3, "PPM raw, 29 by 7  maxval 255"},
      {qv24RGB, 16, 3, "PPM raw, 29 by 7  maxval 65535"},
      {qv48RGB, 8, 3, "PPM raw, 29 by 7  maxval 65535"},
      {qv16g, 8, 3, "PGM raw, 29 by 7  maxval 65535"},
  };
  int n = 0;
  for (const Written& c : cases) {
    SCOPED_TRACE(c.pamfile);
    TQVBitmap bitmap(29, 7, c.format);
    FillRamp(bitmap);
    TIOParams params;
    params.SetBitsPerSample(c.bps);
    params.SetSamplesPerPixel(c.spp);
    params.PXM_Comments() = {"written by the tests", "two lines"};
    const std::string path = dir.file("ours" + std::to_string(n++) + ".pnm");
    WriteFileBytes(path, WriteWith(PXMWriteStream, bitmap, params));
    EXPECT_THAT(Output("pamfile " + path), ::testing::HasSubstr(c.pamfile));
    EXPECT_EQ(RunCommand("pnmtopng " + path + " > " + path + ".png 2>/dev/null"), 0);
    // gray and wide come from the expected pamfile text and choose ImageMagick's output form
    // below.
    const bool gray = std::string(c.pamfile).starts_with("PGM");
    const bool wide = std::string(c.pamfile).ends_with("65535");
    // Our own reading is the reference for 8-bit pixels; 16-bit ones must keep the words.
    TQVBitmap back;
    TIOParams read;
    read.SetIsNativePixelFormat(true);
    Load(path, back, read);
    Bytes expected;
    for (int32_t y = 0; y < 7; ++y)
      for (int32_t x = 0; x < 29; ++x) {
        if (back.PixelFormat() == qv48RGB) {
          const TRGB48 p = back.Pixels_qv48RGB(x, y);
          // 16-bit samples as high byte then low byte, the order ImageMagick is asked for with
          // -endian MSB.
          for (uint16_t v : {p.r, p.g, p.b}) expected.insert(expected.end(), {uint8_t(v >> 8), uint8_t(v)});
        } else if (back.PixelFormat() == qv16g) {
          const uint16_t v = back.Pixels_qv16g(x, y);
          expected.insert(expected.end(), {uint8_t(v >> 8), uint8_t(v)});
        } else {
          const TRGB p = back.Pixels(x, y);
          // A gray file has one sample per pixel, and r stands for it.
          if (gray) expected.push_back(p.r);
          else expected.insert(expected.end(), {p.r, p.g, p.b});
        }
      }
    if (c.format == qv48RGB || c.format == qv16g) {
      EXPECT_EQ(RGBBytes(back), RGBBytes(bitmap)) << "the words we read back are not the ones written";
    }
    const std::string im = path + ".raw";
    // Raw output with no header: 16-bit big-endian words for maximum 65535, else 8 bits, with one
    // sample per pixel for gray and three for rgb.
    RunCommand("/usr/bin/convert " + path + (wide ? " -depth 16 -endian MSB " : " -depth 8 ") +
               (gray ? "gray:" : "rgb:") + im);
    EXPECT_EQ(ReadFileBytes(im), expected) << "ImageMagick";
    // Pillow is compared only for 8-bit files.
    if (!wide) {
      const Bytes pillow = PillowRGB(path);
      EXPECT_EQ(pillow, RGBBytes(back)) << "Pillow";
    }
  }
}

TEST_F(PnmInterop, WbmpBothWays) {
  // netpbm's WBMP, 300 wide, reads at its full size with the bits of its source.
  const std::string pbm = Make("pbmmake -g 300 5", "g300.pbm");
  // A width of 300 needs two bytes in WBMP's multi-byte integers, so this checks the reader past
  // one-byte sides.
  const std::string wbmp = Make("pbmtowbmp " + pbm, "g300.wbmp");
  TQVBitmap fromPbm, fromWbmp;
  TIOParams params;
  Load(pbm, fromPbm, params);
  Load(wbmp, fromWbmp, params, WBMPReadStream);
  ASSERT_EQ(fromWbmp.Width(), 300);
  EXPECT_EQ(RGBBytes(fromWbmp), RGBBytes(fromPbm));

  // Ours, read by netpbm and ImageMagick.
  TQVBitmap bitmap(37, 21, qv1g);
  FillRamp(bitmap);
  const std::string ours = dir.file("ours.wbmp");
  // params is reused from the loads above.
  WriteFileBytes(ours, WriteWith(WBMPWriteStream, bitmap, params));
  // Both commands turn our WBMP into a PBM on standard output; Make writes each to back.pbm,
  // replacing the previous one.
  for (const std::string& command : {"wbmptopbm " + ours, "/usr/bin/convert wbmp:" + ours + " pbm:-"}) {
    SCOPED_TRACE(command);
    const std::string back = Make(command, "back.pbm");
    TQVBitmap other;
    TIOParams read;
    Load(back, other, read);
    EXPECT_EQ(RGBBytes(other), RGBBytes(bitmap));
  }
}

}  // namespace
