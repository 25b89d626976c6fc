// The single-image controller against outside tools: files ImageMagick writes load with its
// pixels, files we save open in libtiff's tiffinfo, ImageMagick and Pillow, and the Stream
// command's path yields TIFF pages with JPEG strips that Pillow decodes.
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "image/mview.h"
#include "io/quarvel_io.h"
#include "io/record_mio.h"
#include "io/registry.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

constexpr const char* kConvert = "/usr/bin/convert";
constexpr const char* kPython = "/usr/bin/python3";

// True only when python3 exists at its fixed path and can import PIL.
bool HavePillow() { return HaveProgram(kPython) && RunCommand(std::string(kPython) + " -c 'import PIL' 2>/dev/null") == 0; }

// True only for a format with an entry, a reader flag and a read function other than
// QVPlaceholderRead; a null entry gives false.
bool CanRead(TQVFileType type) {
  const TQVFileFormatInfo* e = QVFileFormatGetInfo(type);
  return e && e->HasReader && e->ReadFunction && e->ReadFunction != QVPlaceholderRead;
}

std::string Quote(const std::string& s) { return "'" + s + "'"; }

}  // namespace

// Pixels as `convert x -depth 8 rgb:-` gives them, for every format whose reader has landed.
TEST(QuarvelIOInterop, ConvertFilesLoadByContent) {
  if (!HaveProgram(kConvert)) GTEST_SKIP() << "ImageMagick is missing";
  // The engine is initialised before CanRead queries the registry.
  QVInitEngine();
  TempDir dir;
  const std::string source = dir.file("source.ppm");
  // A fixed seed makes the 23 x 11 plasma image the same on each run.
  ASSERT_EQ(RunCommand(std::string(kConvert) + " -size 23x11 -seed 7 plasma:fractal -depth 8 " + Quote(source)), 0);
  struct Row {
    const char* ext;
    TQVFileType type;
  };
  int32_t tried = 0;
  // Formats without a working reader are skipped; tried makes sure at least one ran.
  for (const Row& r : {Row{"tif", ioTIFF}, Row{"png", ioPNG}, Row{"bmp", ioBMP}}) {
    if (!CanRead(r.type)) continue;
    SCOPED_TRACE(r.ext);
    ++tried;
    // A misleading extension: only the content can tell.
    const std::string file = dir.file(std::string("image-") + r.ext + ".dat");
    const std::string rgb = dir.file(std::string("image-") + r.ext + ".rgb");
    // The r.ext: prefix makes ImageMagick write that format despite the .dat name, and the next
    // command decodes it back into raw 8-bit RGB as the reference.
    ASSERT_EQ(RunCommand(std::string(kConvert) + " " + Quote(source) + " " + r.ext + ":" + Quote(file)), 0);
    ASSERT_EQ(RunCommand(std::string(kConvert) + " " + r.ext + ":" + Quote(file) + " -depth 8 rgb:" + Quote(rgb)), 0);
    TQuarvelIO io;
    // ioUnknown leaves detection to the content, and the detected type must be the format written.
    ASSERT_TRUE(io.LoadFromFile(file, ioUnknown));
    EXPECT_EQ(io.IOParams().FileType(), r.type);
    const std::vector<uint8_t> want = ReadFileBytes(rgb);
    TQVBitmap& b = *io.QVBitmap();
    ASSERT_EQ(want.size(), static_cast<size_t>(b.Width()) * b.Height() * 3);
    for (int32_t y = 0; y < b.Height(); ++y)
      for (int32_t x = 0; x < b.Width(); ++x) {
        const TRGB p = b.Pixels(x, y);
        // Raw RGB is row-major, three bytes a pixel: for x = 2, y = 1 in a width of 23, at is (23
        // + 2) * 3 = 75.
        const size_t at = (static_cast<size_t>(y) * b.Width() + x) * 3;
        // Comparing small vectors prints all three channels of a mismatching pixel at once.
        ASSERT_EQ((std::vector<uint8_t>{p.r, p.g, p.b}),
                  (std::vector<uint8_t>{want[at], want[at + 1], want[at + 2]}))
            << x << "," << y;
      }
  }
  EXPECT_GE(tried, 1);
}

// What SaveToFile writes, read by libtiff, ImageMagick and Pillow.
TEST(QuarvelIOInterop, SavedFilesOpenElsewhere) {
  if (!HaveProgram(kConvert) || !HaveProgram("identify") || !HavePillow()) GTEST_SKIP() << "tools missing";
  QVInitEngine();
  TempDir dir;
  TQuarvelIO io;
  TQVBitmap& b = *io.QVBitmap();
  ASSERT_TRUE(b.Allocate(31, 17, qv24RGB));
  for (int32_t y = 0; y < 17; ++y)
    for (int32_t x = 0; x < 31; ++x)
      b.SetPixels_qv24RGB(x, y, TRGB{static_cast<uint8_t>(x * 8), static_cast<uint8_t>(y * 15), 90});
  for (const char* name : {"saved.tif", "saved.jpg"}) {
    SCOPED_TRACE(name);
    const std::string file = dir.file(name);
    io.SaveToFile(file);
    // A TIFF refusal is reported and the loop moves on to the JPEG, whose own abort stops the
    // test.
    if (io.Aborting() && std::string(name) == "saved.tif") {
      ADD_FAILURE() << "the TIFF writer refused a plain RGB page";
      continue;
    }
    ASSERT_FALSE(io.Aborting());
    if (std::string(name) == "saved.tif") {
      ASSERT_TRUE(HaveProgram("tiffinfo"));
      EXPECT_EQ(RunCommand("tiffinfo " + Quote(file) + " >/dev/null 2>&1"), 0);
    }
    EXPECT_EQ(RunCommand("identify " + Quote(file) + " >/dev/null 2>&1"), 0);
    // Lossless TIFF exactly, JPEG within a few levels.
    const std::string tolerance = std::string(name) == "saved.tif" ? "0" : "6";
    const std::string script = "from PIL import Image\n"
                               "im = Image.open('" + file + "'); im.load()\n"
                               "assert im.size == (31, 17), im.size\n"
                               "r, g, b = im.convert('RGB').getpixel((10, 4))\n"
                               "t = " + tolerance + "\n"
                               "assert abs(r - 90) <= t and abs(g - 60) <= t and abs(b - 80) <= t, (r, g, b)\n";
    // The script uses only single quotes inside, so it sits whole within the shell's double
    // quotes.
    EXPECT_EQ(RunCommand(std::string(kPython) + " -c \"" + script + "\""), 0);
  }
}

// Every entry, three times over, as the Stream command does it: JPEG compression set on the
// entry's record, one complete TIFF per image in one memory stream.
TEST(QuarvelIOInterop, StreamPathWritesJpegTiffPages) {
  if (!HaveProgram("tiffinfo") || !HavePillow()) GTEST_SKIP() << "tools missing";
  QVInitEngine();
  TempDir dir;
  // Installs the default single-image factory and a multi-image factory building a RecordMIO for
  // each grid; Restore clears the latter on every exit, including a failed ASSERT.
  QVSetSingleImageIOFactory(QVDefaultSingleImageIOFactory());
  QVSetMultiImageIOFactory([](TQuarvelMView& grid) { return std::make_unique<RecordMIO>(grid); });
  struct Restore {
    ~Restore() { QVSetMultiImageIOFactory(nullptr); }
  } restore;
  TQuarvelMView grid(false);
  for (TQVPixelFormat f : {qv24RGB, qv8g}) {
    TQVBitmap b;
    ASSERT_TRUE(b.Allocate(64, 48, f));
    for (int32_t y = 0; y < 48; ++y)
      for (int32_t x = 0; x < 64; ++x) b.SetPixels(x, y, TRGB{static_cast<uint8_t>(4 * x), static_cast<uint8_t>(5 * y), 128});
    grid.AppendImage(&b);
  }
  TQVMemoryStream stream;
  // Three rounds write each entry again after it has already been written, and every round must
  // still give a JPEG-compressed TIFF.
  for (int round = 0; round < 3; ++round) {
    for (int32_t i = 0; i < grid.ImageCount(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + " entry " + std::to_string(i));
      grid.MIO()->Params(i)->SetTIFF_Compression(ioTIFF_JPEG);
      // Each page starts at offset 0 of the stream, and Clear after copying empties it for the
      // next.
      stream.Seek(0, soBeginning);
      ASSERT_TRUE(grid.GetImageToStream(i, stream, ioTIFF));
      const std::string page = dir.file("page" + std::to_string(i) + ".tif");
      WriteFileBytes(page, std::vector<uint8_t>(stream.Memory(), stream.Memory() + stream.Size()));
      stream.Clear();
      // grep -q turns the check into an exit status: 0 only when tiffinfo reports JPEG
      // compression.
      EXPECT_EQ(RunCommand("tiffinfo " + Quote(page) + " 2>/dev/null | grep -q 'Compression Scheme: JPEG'"), 0);
      // Our own pixels against Pillow's decoding of the page.
      TQVBitmap ours;
      grid.CopyToQVBitmap(i, &ours);
      const std::string raw = dir.file("ours.ppm");
      {
        std::ofstream f(raw, std::ios::binary);
        // A binary PPM header of the same 64 x 48 size, followed by our pixels in r, g, b order.
        f << "P6\n64 48\n255\n";
        for (int32_t y = 0; y < 48; ++y)
          for (int32_t x = 0; x < 64; ++x) {
            const TRGB p = ours.Pixels(x, y);
            f.put(static_cast<char>(p.r)).put(static_cast<char>(p.g)).put(static_cast<char>(p.b));
          }
      }
      // Identical images pass; otherwise PSNR must exceed 30 dB, so an MSE of 65.025 gives exactly
      // 30 and fails while anything lower passes.
      const std::string script = "import math\n"
                                 "from PIL import Image\n"
                                 "a = Image.open('" + page + "').convert('RGB'); b = Image.open('" + raw + "')\n"
                                 "d = [(x - y) ** 2 for p, q in zip(a.getdata(), b.getdata()) for x, y in zip(p, q)]\n"
                                 "mse = sum(d) / len(d)\n"
                                 "assert mse == 0 or 10 * math.log10(255 * 255 / mse) > 30, mse\n";
      EXPECT_EQ(RunCommand(std::string(kPython) + " -c \"" + script + "\""), 0);
    }
  }
}
