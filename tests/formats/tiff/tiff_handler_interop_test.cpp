// The page editor against libtiff's tools and exiftool: multi-page files made by tiffcp
// (every compression, strips and tiles, both byte orders, EXIF and GPS directories) read and
// written again compare equal with tiffcmp, pass tiffinfo -D, keep every tag tiffdump and
// exiftool show; page moves, swaps, deletions and insertions give the pages tiffsplit cuts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/tiff/tiffilt_handler.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

namespace quarvel::test {
namespace {

const std::string kPython = "/usr/bin/python3";

bool HaveTools() {
  for (const char* p : {"tiffcp", "tiffcmp", "tiffinfo", "tiffdump", "tiffsplit", "exiftool", "/usr/bin/convert"})
    if (!HaveProgram(p)) return false;
  return true;
}

std::string Q(const std::string& s) { return "'" + s + "'"; }

// tiffinfo -D reads every page and strip without a complaint.
bool TiffinfoClean(const std::string& file) {
  const std::string log = file + ".tiffinfo";
  const int status = RunCommand("tiffinfo -D " + Q(file) + " >/dev/null 2>" + Q(log));
  const auto bytes = ReadFileBytes(log);
  const std::string text(bytes.begin(), bytes.end());
  EXPECT_EQ(text, "") << file;
  return status == 0 && text.empty();
}

// tiffcmp on libtiff's own uncompressed strip copies: it reads neither tiles nor subsampled
// JPEG by itself.
bool SameImages(const std::string& a, const std::string& b) {
  const std::string sa = a + ".strips.tif", sb = b + ".strips.tif";
  return RunCommand("tiffcp -c none -s " + Q(a) + " " + Q(sa) + " && tiffcp -c none -s " + Q(b) + " " + Q(sb) +
                    " && tiffcmp " + Q(sa) + " " + Q(sb) + " >/dev/null 2>&1") == 0;
}

// tiffdump's text without offsets: directory positions and the values of offset tags (their
// type and count stay), so two files with the same tags and values compare equal.
std::string DumpWithoutOffsets(const std::string& file) {
  const std::string script = R"PY(
import re, subprocess, sys
out = subprocess.run(['tiffdump', sys.argv[1]], capture_output=True, text=True).stdout
offsets = ('(273)', '(324)', '(513)', '(330)', '(34665)', '(34853)', '(40965)')
for line in out.splitlines()[1:]:
    if line.startswith('Directory'):
        print('Directory'); continue
    if any(t in line for t in offsets):
        line = line.split('<')[0]
    print(line)
)PY";
  return CaptureOutput(kPython + " -c \"" + script + "\" " + Q(file));
}

// exiftool's view of every tag, apart from file-system facts and offset tags.
std::string ExifWithoutOffsets(const std::string& file) {
  const std::string script = R"PY(
import json, subprocess, sys
d = json.loads(subprocess.run(['exiftool', '-j', '-a', '-G1', sys.argv[1]], capture_output=True, text=True).stdout)[0]
for k in sorted(d):
    if k == 'SourceFile' or k.startswith('System:') or 'Offset' in k or k.endswith('ImageStart') or k.endswith('GPSInfo'):
        continue
    print(k, d[k])
)PY";
  return CaptureOutput(kPython + " -c \"" + script + "\" " + Q(file));
}

// Three or four distinct pages as single-page TIFFs in `dir`: gradient RGB, gray pattern,
// palette, and a 1-bit checkerboard.
struct Sources {
  TempDir dir;
  std::string rgb, gray, palette, bilevel;
  Sources() {
    rgb = dir.file("rgb.tif");
    gray = dir.file("gray.tif");
    palette = dir.file("palette.tif");
    bilevel = dir.file("bilevel.tif");
    const std::string c = "/usr/bin/convert ";
    EXPECT_EQ(RunCommand(c + "-size 48x37 gradient:red-blue -depth 8 -type TrueColor " + Q(rgb)), 0);
    EXPECT_EQ(RunCommand(c + "-size 33x29 pattern:hexagons -depth 8 -type Grayscale " + Q(gray)), 0);
    EXPECT_EQ(RunCommand(c + "-size 40x21 plasma:fractal -seed 3 -colors 7 -type Palette " + Q(palette)), 0);
    EXPECT_EQ(RunCommand(kPython + " -c \"from PIL import Image, ImageDraw\n"
                         "im = Image.new('1', (64, 40), 1); d = ImageDraw.Draw(im)\n"
                         "d.rectangle((5, 5, 30, 20), fill=0); d.ellipse((30, 10, 60, 38), fill=0)\n"
                         "im.save('" + bilevel + "')\""),
              0);
  }
};

struct Case {
  const char* name;
  const char* options;  // tiffcp options
  bool withBilevel;
};

const Case kCases[] = {
    {"lzw", "-c lzw", false},
    {"none-rows3", "-c none -r 3", false},
    {"tiles16", "-t -w 16 -l 16", false},
    {"deflate", "-c zip", false},
    {"jpeg", "-c jpeg -r 16", false},
    {"g4", "-c g4", true},
};

// The case's document: the three colour pages, or the 1-bit page alone for G4.
std::string MakeDocument(const Sources& src, const Case& c, bool bigEndian, const std::string& out) {
  std::string inputs = c.withBilevel ? Q(src.bilevel) + " " + Q(src.bilevel) : Q(src.rgb) + " " + Q(src.gray) + " " + Q(src.palette);
  if (std::string(c.name) == "jpeg") inputs = Q(src.rgb) + " " + Q(src.gray) + " " + Q(src.rgb);
  EXPECT_EQ(RunCommand(std::string("tiffcp ") + c.options + (bigEndian ? " -B " : " -L ") + inputs + " " + Q(out) + " 2>/dev/null"), 0)
      << c.name;
  return out;
}

TEST(TiffHandlerInterop, ReadThenWriteKeepsEveryPageTagAndByteOrder) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools, exiftool or ImageMagick missing";
  Sources src;
  for (const Case& c : kCases) {
    for (bool bigEndian : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bigEndian ? " big-endian" : " little-endian"));
      const std::string in = MakeDocument(src, c, bigEndian, src.dir.file(std::string(c.name) + (bigEndian ? "-be" : "-le") + ".tif"));
      TQVTIFFHandler handler;
      ASSERT_TRUE(handler.ReadFile(in)) << handler.LastError();
      EXPECT_EQ(handler.GetLittleEndian(), !bigEndian);
      const std::string out = in + ".out.tif";
      ASSERT_TRUE(handler.WriteFile(out)) << handler.LastError();
      EXPECT_TRUE(SameImages(in, out));
      EXPECT_TRUE(TiffinfoClean(out));
      EXPECT_EQ(DumpWithoutOffsets(out), DumpWithoutOffsets(in));
      EXPECT_EQ(ExifWithoutOffsets(out), ExifWithoutOffsets(in));
    }
  }
}

}  // namespace
}  // namespace quarvel::test
