// PCX and DCX against netpbm (ppmtopcx, pcxtoppm), ImageMagick (/usr/bin/convert) and Pillow
// (/usr/bin/python3): files they make decode here to the pixels they decode them to, and
// files made here decode there to the pixels written.
#include <cstdio>

#include <gmock/gmock.h>

#include "formats/pcx/pcx_test_util.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Every test needs all four tools; Pillow counts as present only when importing PIL exits with 0.
bool HaveTools() {
  return HaveProgram("/usr/bin/convert") && HaveProgram("/usr/bin/pcxtoppm") && HaveProgram("/usr/bin/ppmtopcx") &&
         RunCommand("/usr/bin/python3 -c 'import PIL' 2>/dev/null") == 0;
}

// A command that fails or prints nothing gives empty bytes, which the callers assert against.
Bytes Captured(const std::string& command) {
  const std::string out = CaptureOutput(command);
  return Bytes(out.begin(), out.end());
}

// 8-bit RGB as each tool decodes the file.
Bytes MagickPixels(const std::string& file) {
  // rgb:- writes headerless 8-bit RGB triplets, so the output can be compared byte for byte with
  // RGBOf.
  return Captured("/usr/bin/convert '" + file + "' -depth 8 rgb:- 2>/dev/null");
}
Bytes NetpbmPixels(const std::string& file) {
  // pcxtoppm decodes the file, then convert turns its PPM into the same headerless RGB layout.
  return Captured("/usr/bin/pcxtoppm '" + file + "' 2>/dev/null | /usr/bin/convert ppm:- -depth 8 rgb:- 2>/dev/null");
}
// seek picks the DCX page; convert('RGB') expands palette and 1-bit images into triplets.
Bytes PillowPixels(const std::string& file, int32_t frame = 0) {
  return Captured("/usr/bin/python3 -c \"import sys; from PIL import Image; im = Image.open('" + file +
                  "'); im.seek(" + std::to_string(frame) +
                  "); sys.stdout.buffer.write(im.convert('RGB').tobytes())\" 2>/dev/null");
}

// page is only used for DCX input; on an abort the reason is reported and the pixels read so far
// are still returned.
Bytes OurPixels(const Bytes& file, bool dcx = false, int32_t page = 0) {
  TQVBitmap bitmap;
  TIOParams params;
  params.SetDCX_ImageIndex(page);
  const TOutcome r = ReadPCX(file, bitmap, params, dcx);
  EXPECT_FALSE(r.Aborted) << r.Reason;
  return RGBOf(bitmap);
}

class PcxInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP in SetUp skips the test body when a tool is missing.
    if (!HaveTools()) GTEST_SKIP() << "netpbm, ImageMagick or Pillow is missing";
    // Widths 23 and 16: for 4 bits, ceil(23 / 8) = 3 is odd and ceil(16 / 8) = 2 is even, which is
    // the case split used for Pillow below.
    TQVBitmap pic(23, 13, qv24RGB);
    FillPicture(pic);
    WritePPM(pic, "src.ppm");
    TQVBitmap narrow(16, 13, qv24RGB);
    FillPicture(narrow);
    WritePPM(narrow, "narrow.ppm");
  }
  void WritePPM(TQVBitmap& pic, const std::string& name) {
    // Binary P6 header with maxval 255, followed by the RGB bytes.
    std::string ppm = "P6\n" + std::to_string(pic.Width()) + " " + std::to_string(pic.Height()) + "\n255\n";
    const Bytes rgb = RGBOf(pic);
    ppm.append(rgb.begin(), rgb.end());
    WriteFileBytes(dir.file(name), Bytes(ppm.begin(), ppm.end()));
  }
  std::string Make(const std::string& command, const std::string& name) {
    // Commands run inside the temp directory so relative file names land there; a nonzero exit is
    // reported but the path is still returned.
    EXPECT_EQ(RunCommand("cd '" + dir.path() + "' && " + command + " 2>/dev/null"), 0) << command;
    return dir.file(name);
  }
  TempDir dir;
};

TEST_F(PcxInterop, FilesOthersWriteDecodeToTheirPixels) {
  const std::string py = "/usr/bin/python3 -c \"from PIL import Image; Image.open('src.ppm')";
  struct Case {
    const char* what;
    std::string command;
    const char* name;
    bool magickOracle;  // encoding 0 or an ImageMagick file; pcxtoppm otherwise
  } cases[] = {
      {"ppmtopcx -24bit", "/usr/bin/ppmtopcx -24bit src.ppm > a.pcx", "a.pcx", false},
      {"ppmtopcx -8bit (odd line length)", "/usr/bin/ppmtopcx -8bit src.ppm > b.pcx", "b.pcx", false},
      {"ppmtopcx -planes=4",
       "/usr/bin/convert src.ppm -colors 14 ppm:- | /usr/bin/ppmtopcx -planes=4 > c.pcx", "c.pcx", false},
      {"ppmtopcx -packed 4 bits",
       "/usr/bin/convert src.ppm -colors 14 ppm:- | /usr/bin/ppmtopcx -packed > d.pcx", "d.pcx", false},
      {"ppmtopcx 1 bit", "/usr/bin/convert src.ppm -monochrome ppm:- | /usr/bin/ppmtopcx > e.pcx", "e.pcx", false},
      {"Pillow 1", py + ".convert('1').save('f.pcx')\"", "f.pcx", false},
      {"Pillow L", py + ".convert('L').save('g.pcx')\"", "g.pcx", false},
      {"Pillow P", py + ".convert('P').save('h.pcx')\"", "h.pcx", false},
      {"Pillow RGB", py + ".save('i.pcx')\"", "i.pcx", false},
      {"ImageMagick 24 bits", "/usr/bin/convert src.ppm j.pcx", "j.pcx", true},
      {"ImageMagick palette", "/usr/bin/convert src.ppm -colors 40 -type Palette k.pcx", "k.pcx", true},
  };
  for (const Case& c : cases) {
    const std::string file = Make(c.command, c.name);
    // Each file is checked against the decoder its case names, and an empty result fails the case
    // before any comparison.
    const Bytes expected = c.magickOracle ? MagickPixels(file) : NetpbmPixels(file);
    ASSERT_FALSE(expected.empty()) << c.what;
    EXPECT_EQ(OurPixels(ReadFileBytes(file)), expected) << c.what;
  }
}

TEST_F(PcxInterop, FilesWrittenHereDecodeThereToThePixelsWritten) {
  for (const bool narrow : {false, true})
    for (const int32_t bits : {1, 4, 8, 24})
      for (const uint8_t compression : {ioPCX_RLE, ioPCX_UNCOMPRESSED}) {
        const std::string what = std::to_string(bits) + " bits, " + (compression ? "RLE" : "raw") +
                                 (narrow ? ", 16 wide" : ", 23 wide");
        TQVBitmap pic(narrow ? 16 : 23, 13, qv24RGB);
        FillPicture(pic);
        TIOParams params;
        // 24 bits is written as three 8-bit samples; lower depths use one sample of that many
        // bits.
        params.SetBitsPerSample(bits == 24 ? 8 : bits);
        params.SetSamplesPerPixel(bits == 24 ? 3 : 1);
        params.SetPCX_Compression(compression);
        const Bytes file = WritePCX(pic, params);
        const std::string name = dir.file("ours.pcx");
        WriteFileBytes(name, file);
        // What was written: the source for 24 bits, else the indices through the palette.
        const Bytes written = bits == 24 ? RGBOf(pic) : OurPixels(file);
        // Only 24-bit output can be checked against the source; lower depths go through a palette,
        // so written comes from our own decode.
        if (bits == 24) EXPECT_EQ(OurPixels(file), written) << what;
        // ImageMagick reads set bits of a 1-bit file as black whatever the palette says.
        if (bits != 1) EXPECT_EQ(MagickPixels(name), written) << what << " (ImageMagick)";
        // Uncompressed files are only checked by ImageMagick.
        if (compression == ioPCX_RLE) {
          EXPECT_EQ(NetpbmPixels(name), written) << what << " (pcxtoppm)";
          // Pillow misreads four planes whose ceil(width / 8) is odd.
          if (bits != 4 || narrow) EXPECT_EQ(PillowPixels(name), written) << what << " (Pillow)";
        }
      }
}

TEST_F(PcxInterop, DcxPagesGoBothWays) {
  // Makes b.ppm as a flipped copy and c.ppm as a negated copy of the source, giving three distinct
  // pages.
  Make("/usr/bin/convert src.ppm -flip b.ppm && /usr/bin/convert src.ppm -negate c.ppm", "c.ppm");
  const std::string theirs = Make("/usr/bin/convert src.ppm b.ppm c.ppm x.dcx", "x.dcx");
  const Bytes file = ReadFileBytes(theirs);
  // The [n] suffix makes ImageMagick decode only page n.
  for (int32_t page = 0; page < 3; ++page)
    EXPECT_EQ(OurPixels(file, true, page), MagickPixels(theirs + "[" + std::to_string(page) + "]")) << page;

  // Ours: three pages inserted at the end, the start and the middle.
  Bytes ours;
  std::vector<Bytes> expected(3);
  // Trace: picture 0 at 0 gives [0]; picture 1 at 0 gives [1,0]; picture 2 at 1 gives [1,2,0], so
  // page 0 holds picture 1.
  const int32_t order[3][2] = {{0, 0}, {1, 0}, {2, 1}};  // (picture, insert position)
  std::vector<Bytes> byPosition;
  for (const auto& [pictureIndex, at] : order) {
    TQVBitmap pic(23, 13, qv24RGB);
    FillPicture(pic);
    // Picture 1 gets a black row 0 and picture 2 a white row 1, so every page differs from the
    // others.
    if (pictureIndex == 1)
      for (int32_t x = 0; x < 23; ++x) pic.SetPixels(x, 0, TRGB{0, 0, 0});
    if (pictureIndex == 2)
      for (int32_t x = 0; x < 23; ++x) pic.SetPixels(x, 1, TRGB{255, 255, 255});
    ASSERT_GT(InsertDCX(ours, pic, at).Pages, 0);
    // byPosition repeats each insertion, so it lists the pictures in page order.
    byPosition.insert(byPosition.begin() + at, RGBOf(pic));
  }
  const std::string name = dir.file("ours.dcx");
  WriteFileBytes(name, ours);
  const std::string identify = CaptureOutput("/usr/bin/identify '" + name + "' 2>/dev/null");
  // identify prints one line per frame, so three lines means three pages.
  EXPECT_EQ(std::count(identify.begin(), identify.end(), '\n'), 3) << identify;
  for (int32_t page = 0; page < 3; ++page) {
    EXPECT_EQ(MagickPixels(name + "[" + std::to_string(page) + "]"), byPosition[static_cast<size_t>(page)]) << page;
    EXPECT_EQ(PillowPixels(name, page), byPosition[static_cast<size_t>(page)]) << page;
  }
}

}  // namespace
