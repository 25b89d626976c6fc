// The page editor against libtiff's tools and exiftool: multi-page files made by tiffcp
// (every compression, strips and tiles, both byte orders, EXIF and GPS directories) read and
// written again compare equal with tiffcmp, pass tiffinfo -D, keep every tag tiffdump and
// exiftool show; page moves, swaps, deletions and insertions give the pages tiffsplit cuts.
// Files read by name keep their strips in the file: their writes give the bytes of the same
// file read from memory, also over the file itself and after the handler that read it is gone.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "formats/tiff/tiffilt_handler.h"
#include "formats/tiff/tiffilt_ojpeg.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"
#include "tiff_test_util.h"

namespace quarvel::test {
namespace {

const std::string kPython = "/usr/bin/python3";

// Tests that call this skip as a whole when any one program is absent. ImageMagick's convert is
// looked up by the same absolute path that Sources runs it from.
bool HaveTools() {
  for (const char* p : {"tiffcp", "tiffcmp", "tiffinfo", "tiffdump", "tiffsplit", "exiftool", "/usr/bin/convert"})
    if (!HaveProgram(p)) return false;
  return true;
}

// Single quotes make the shell pass a path as one word, spaces and all.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// tiffinfo -D reads every page and strip without a complaint (apart from the notice it gives
// for every old-style JPEG page).
bool TiffinfoClean(const std::string& file) {
  // The log is named after the file, so each call on the same file overwrites the previous call's
  // log.
  const std::string log = file + ".tiffinfo";
  // Standard output is thrown away. Only the exit status and what tiffinfo prints on standard
  // error are judged.
  const int status = RunCommand("tiffinfo -D " + Q(file) + " >/dev/null 2>" + Q(log));
  const auto bytes = ReadFileBytes(log);
  std::istringstream lines(std::string(bytes.begin(), bytes.end()));
  std::string text;
  // A line is dropped only if it carries that notice. Any other line on standard error, a warning
  // included, stays and fails the check.
  for (std::string line; std::getline(lines, line);)
    if (line.find("Deprecated and troublesome old-style JPEG") == std::string::npos) text += line + "\n";
  // Reported here with the file name, so the failure shows tiffinfo's own words. The caller's
  // EXPECT_TRUE on the result fails as well.
  EXPECT_EQ(text, "") << file;
  return status == 0 && text.empty();
}

// tiffcmp on libtiff's own uncompressed strip copies: it reads neither tiles nor subsampled
// JPEG by itself.
bool SameImages(const std::string& a, const std::string& b) {
  // The copies sit beside their sources, so comparing the same file twice overwrites one copy.
  const std::string sa = a + ".strips.tif", sb = b + ".strips.tif";
  // The three commands are chained with &&, so a failing tiffcp gives a nonzero status and false,
  // and tiffcmp never runs. tiffcmp's messages are silenced and only its status counts.
  return RunCommand("tiffcp -c none -s " + Q(a) + " " + Q(sa) + " && tiffcp -c none -s " + Q(b) + " " + Q(sb) +
                    " && tiffcmp " + Q(sa) + " " + Q(sb) + " >/dev/null 2>&1") == 0;
}

// tiffdump's text without offsets: directory positions and the values of offset tags (their
// type and count stay), so two files with the same tags and values compare equal.
std::string DumpWithoutOffsets(const std::string& file) {
  // The first line of tiffdump's output is skipped, and each directory header shrinks to the word
  // Directory, so its position drops out. An entry whose number, or name in parentheses, is in the
  // list keeps only the text before its first '<'. The script reaches the shell inside double
  // quotes, so it holds only single quotes and its backslashes are doubled: the shell turns each
  // pair into one before Python sees it.
  const std::string script = R"PY(
import re, subprocess, sys
out = subprocess.run(['tiffdump', sys.argv[1]], capture_output=True, text=True).stdout
offsets = ('273', '324', '513', '330', '34665', '34853', '40965')
for line in out.splitlines()[1:]:
    if line.startswith('Directory'):
        print('Directory'); continue
    m = re.match(r'(\\S+) \\((\\w+)\\)', line)
    if m and (m.group(1) if m.group(1).isdigit() else m.group(2)) in offsets:
        line = line.split('<')[0]
    print(line)
)PY";
  // The file path goes to the script as sys.argv[1].
  return CaptureOutput(kPython + " -c \"" + script + "\" " + Q(file));
}

// exiftool's view of every tag, apart from file-system facts and offset tags.
std::string ExifWithoutOffsets(const std::string& file) {
  // exiftool gives JSON with every duplicate tag (-a) and each key prefixed by its group (-G1).
  // Keys are printed sorted, so two files list them in the same order. The source name, the System
  // group, any key naming an offset or image start, and keys ending in GPSInfo are skipped.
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

// The written file read again and written again gives the same bytes.
void ExpectStableRewrite(const std::string& written) {
  // Read from memory, so the second write depends only on the written bytes and not on the file on
  // disk.
  const Bytes once = ReadFileBytes(written);
  TQVTIFFHandler again;
  TQVMemStream in(once.data(), static_cast<int64_t>(once.size()));
  ASSERT_TRUE(again.ReadStream(in)) << again.LastError();
  TQVMemoryStream twice;
  ASSERT_TRUE(again.WriteStream(twice));
  // Byte-for-byte equality means the layout is a fixed point: no field, padding or order changes
  // on a second pass.
  EXPECT_TRUE(once == Bytes(twice.Memory(), twice.Memory() + twice.Size()));
}

// Three or four distinct pages as single-page TIFFs in `dir`: gradient RGB, gray pattern,
// palette, and a 1-bit checkerboard.
struct Sources {
  // Every path a test makes through src.dir.file lands beside these four sources.
  TempDir dir;
  std::string rgb, gray, palette, bilevel;
  Sources() {
    rgb = dir.file("rgb.tif");
    gray = dir.file("gray.tif");
    palette = dir.file("palette.tif");
    bilevel = dir.file("bilevel.tif");
    const std::string c = "/usr/bin/convert ";
    // The pages differ in size (48x37, 33x29, 40x21), so a page put in the wrong place shows even
    // in its dimensions.
    EXPECT_EQ(RunCommand(c + "-size 48x37 gradient:red-blue -depth 8 -type TrueColor " + Q(rgb)), 0);
    EXPECT_EQ(RunCommand(c + "-size 33x29 pattern:hexagons -depth 8 -type Grayscale " + Q(gray)), 0);
    // A fixed seed makes the plasma, and so the palette page, the same on every run.
    EXPECT_EQ(RunCommand(c + "-size 40x21 plasma:fractal -seed 3 -colors 7 -type Palette " + Q(palette)), 0);
    // Python draws the 1-bit page: mode '1' on a white (1) ground, with a black rectangle and
    // ellipse. The embedded newlines survive inside the shell's double quotes, so python -c gets a
    // three-line script.
    EXPECT_EQ(RunCommand(kPython + " -c \"from PIL import Image, ImageDraw\n"
                         "im = Image.new('1', (64, 40), 1); d = ImageDraw.Draw(im)\n"
                         "d.rectangle((5, 5, 30, 20), fill=0); d.ellipse((30, 10, 60, 38), fill=0)\n"
                         "im.save('" + bilevel + "')\""),
              0);
  }
};

// The name also picks special handling: exif-gps gets EXIF and GPS data added, jpeg gets other
// inputs, and withBilevel selects the 1-bit page for G4.
struct Case {
  const char* name;
  const char* options;  // tiffcp options
  bool withBilevel;
};

// The first test runs each case in both byte orders; the strips test below picks five of them by
// name. The options cover LZW, three-row strips, 16x16 tiles, Deflate, JPEG in 16-row strips, and
// CCITT G4.
const Case kCases[] = {
    {"lzw", "-c lzw", false},
    {"exif-gps", "-c lzw", false},
    {"none-rows3", "-c none -r 3", false},
    {"tiles16", "-t -w 16 -l 16", false},
    {"deflate", "-c zip", false},
    {"jpeg", "-c jpeg -r 16", false},
    {"g4", "-c g4", true},
};

// The case's document: the three colour pages, or the 1-bit page alone for G4.
std::string MakeDocument(const Sources& src, const Case& c, bool bigEndian, const std::string& out) {
  // G4 gets the 1-bit page twice, giving a two-page document of the only kind G4 encodes.
  std::string inputs = c.withBilevel ? Q(src.bilevel) + " " + Q(src.bilevel) : Q(src.rgb) + " " + Q(src.gray) + " " + Q(src.palette);
  // JPEG gets RGB, gray and RGB again, since a palette page cannot be JPEG-compressed.
  if (std::string(c.name) == "jpeg") inputs = Q(src.rgb) + " " + Q(src.gray) + " " + Q(src.rgb);
  // -B or -L sets the byte order explicitly, and tiffcp's warnings are hidden.
  EXPECT_EQ(RunCommand(std::string("tiffcp ") + c.options + (bigEndian ? " -B " : " -L ") + inputs + " " + Q(out) + " 2>/dev/null"), 0)
      << c.name;
  // EXIF and GPS directories as exiftool writes them into page 0.
  if (std::string(c.name) == "exif-gps")
    EXPECT_EQ(RunCommand("exiftool -q -overwrite_original -IFD0:Artist=Someone -ExifIFD:DateTimeOriginal='2020:01:02 03:04:05' "
                         "-ExifIFD:ExposureTime=1/250 -ExifIFD:UserComment=hello -GPSLatitude=48.5 -GPSLatitudeRef=N "
                         "-GPSLongitude=11.25 -GPSLongitudeRef=E " + Q(out)),
              0);
  // Returning `out` lets a caller name the file and use it in one expression.
  return out;
}

TEST(TiffHandlerInterop, ReadThenWriteKeepsEveryPageTagAndByteOrder) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools, exiftool or ImageMagick missing";
  // One set of sources serves all fourteen runs: seven cases in two byte orders.
  Sources src;
  for (const Case& c : kCases) {
    for (bool bigEndian : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (bigEndian ? " big-endian" : " little-endian"));
      // Case name and byte order make up the file name, so every document stays in the folder.
      const std::string in = MakeDocument(src, c, bigEndian, src.dir.file(std::string(c.name) + (bigEndian ? "-be" : "-le") + ".tif"));
      TQVTIFFHandler handler;
      ASSERT_TRUE(handler.ReadFile(in)) << handler.LastError();
      // The byte order reported must be the one in the file's header.
      EXPECT_EQ(handler.GetLittleEndian(), !bigEndian);
      const std::string out = in + ".out.tif";
      ASSERT_TRUE(handler.WriteFile(out)) << handler.LastError();
      // Pixels are compared through libtiff's strip copies. Tags are compared below with their
      // offsets removed, since the writer may place data anywhere.
      EXPECT_TRUE(SameImages(in, out));
      EXPECT_TRUE(TiffinfoClean(out));
      EXPECT_EQ(DumpWithoutOffsets(out), DumpWithoutOffsets(in));
      EXPECT_EQ(ExifWithoutOffsets(out), ExifWithoutOffsets(in));
      // The output itself must also come back unchanged from a second read and write.
      ExpectStableRewrite(out);
    }
  }
}

// The pages of `file` as tiffsplit cuts them.
std::vector<std::string> Split(const std::string& file, const std::string& prefix) {
  EXPECT_EQ(RunCommand("tiffsplit " + Q(file) + " " + Q(prefix)), 0);
  std::vector<std::string> pages;
  for (char a = 'a'; a <= 'z'; ++a) {
    const std::string page = prefix + "aa" + a + ".tif";
    // An empty read, as for a name tiffsplit never made, ends the list.
    if (ReadFileBytes(page).empty()) break;
    pages.push_back(page);
  }
  return pages;
}

// The prefix must differ per call, or Split would find the pages of an earlier split under the
// same names.
void ExpectPages(const std::string& file, const std::vector<std::string>& expected, const std::string& prefix) {
  EXPECT_TRUE(TiffinfoClean(file));
  const std::vector<std::string> pages = Split(file, prefix);
  // The ASSERT ends the comparison at once when the page counts differ, since the pairs below
  // would not line up.
  ASSERT_EQ(pages.size(), expected.size());
  for (size_t i = 0; i < pages.size(); ++i) EXPECT_TRUE(SameImages(pages[i], expected[i])) << "page " << i;
}

// RGB, gray, palette and RGB again as one file by tiffcp with `options`, in the order asked.
std::string FourPages(const Sources& src, const std::string& options, bool bigEndian, const std::string& out) {
  EXPECT_EQ(RunCommand("tiffcp " + options + (bigEndian ? " -B " : " -L ") + Q(src.rgb) + " " + Q(src.gray) + " " +
                       Q(src.palette) + " " + Q(src.rgb) + " " + Q(out)),
            0);
  return out;
}

TEST(TiffHandlerInterop, PageOperationsGiveTiffsplitsPages) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools, exiftool or ImageMagick missing";
  Sources src;
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    const std::string tag = bigEndian ? "be" : "le";
    const std::string doc = FourPages(src, "-c lzw", bigEndian, src.dir.file("doc-" + tag + ".tif"));
    // p holds the reference pages in document order: rgb, gray, palette, rgb.
    const std::vector<std::string> p = Split(doc, src.dir.file("orig-" + tag + "-"));
    ASSERT_EQ(p.size(), 4u);
    TQVTIFFHandler h;
    ASSERT_TRUE(h.ReadFile(doc)) << h.LastError();
    // The moved page is taken out and put back at index 2 of the list that remains.
    h.MovePage(0, 2);  // gray palette rgb rgb
    h.ExchangePage(0, 1);  // palette gray rgb rgb
    EXPECT_TRUE(h.DeletePage(3));  // palette gray rgb
    TQVTIFFHandler other;
    const std::string second = src.dir.file("second-" + tag + ".tif");
    // The second file has the same byte order as the document, since the handler refuses pages of
    // the other order.
    ASSERT_EQ(RunCommand(std::string("tiffcp -c zip ") + (bigEndian ? "-B " : "-L ") + Q(src.gray) + " " + Q(second)), 0);
    ASSERT_TRUE(other.ReadFile(second));
    // InsertPage returns the index the copy lands at.
    EXPECT_EQ(h.InsertPage(1, other, 0), 1);  // palette gray(zip) gray rgb
    // An index past the end appends, so the copy of the handler's own page 0 lands at 4.
    EXPECT_EQ(h.InsertPage(40, h, 0), 4);  // ... palette
    const std::string out = src.dir.file("edited-" + tag + ".tif");
    ASSERT_TRUE(h.WriteFile(out)) << h.LastError();
    // Expected pages: palette, the Deflate gray, gray, RGB, palette.
    ExpectPages(out, {p[2], second, p[1], p[0], p[2]}, src.dir.file("edited-" + tag + "-"));

    const std::string one = src.dir.file("one-" + tag + ".tif");
    // Only page 1, the Deflate gray page, is written.
    ASSERT_TRUE(h.WriteFile(one, 1));
    ExpectPages(one, {second}, src.dir.file("one-" + tag + "-"));
  }
}

TEST(TiffHandlerInterop, BigEndianFileIntoAnEmptyHandlerStaysBigEndian) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools, exiftool or ImageMagick missing";
  Sources src;
  const std::string doc = src.dir.file("be.tif");
  // A two-page big-endian document made by tiffcp.
  ASSERT_EQ(RunCommand("tiffcp -B -c lzw " + Q(src.rgb) + " " + Q(src.palette) + " " + Q(doc)), 0);
  TQVTIFFHandler h;
  // All pages of the file go in at index 0. The empty handler takes the file's byte order.
  ASSERT_TRUE(h.InsertTIFFFile(doc, 0)) << h.LastError();
  const std::string out = src.dir.file("out.tif");
  ASSERT_TRUE(h.WriteFile(out));
  // 'M' opens the big-endian header "MM".
  EXPECT_EQ(ReadFileBytes(out)[0], 'M');
  EXPECT_TRUE(SameImages(doc, out));
  EXPECT_TRUE(TiffinfoClean(out));

  TQVTIFFHandler little;
  ASSERT_TRUE(little.ReadFile(src.rgb));
  // A handler that already holds convert's page refuses the big-endian file whole and keeps its
  // one page.
  EXPECT_FALSE(little.InsertTIFFFile(doc, 0));
  EXPECT_EQ(little.GetPagesCount(), 1);
}

// ---------------------------------------------------------------------------------------
// Old-style JPEG pages.

Bytes Cjpeg(const TempDir& dir, int w, int h) {
  Bytes ppm;
  // A binary PPM (P6) header with a maximum sample of 255.
  const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
  ppm.assign(head.begin(), head.end());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      ppm.insert(ppm.end(), {static_cast<uint8_t>(x * 5), static_cast<uint8_t>(y * 7), static_cast<uint8_t>(x * y)});
  // The fixed names in.ppm and in.jpg are overwritten by every call in the same folder.
  WriteFileBytes(dir.file("in.ppm"), ppm);
  EXPECT_EQ(RunCommand("cjpeg -outfile " + Q(dir.file("in.jpg")) + " " + Q(dir.file("in.ppm"))), 0);
  return ReadFileBytes(dir.file("in.jpg"));
}

// The entries of the first directory in file order: tag, type, count, value/offset.
struct Entry {
  uint16_t tag, type;
  // field is the whole four-byte value slot read as one integer. It equals the value only for a
  // single LONG entry.
  uint64_t count, field;
};
std::vector<Entry> Entries(const Bytes& file) {
  // The first byte picks the byte order: 'I' means little-endian, anything else big-endian. Only
  // classic TIFF is read: the first directory's offset sits at byte 4, and 12-byte entries follow
  // a two-byte count.
  TiffBuilder view(file[0] == 'I');
  view.bytes = file;
  const uint64_t ifd = view.Read(4, 4);
  std::vector<Entry> entries;
  for (uint64_t i = 0, n = view.Read(ifd, 2); i < n; ++i) {
    // Entry i starts 2 + 12i bytes into the directory, so entry 3 of a directory at byte 8 sits at
    // byte 46.
    const size_t e = ifd + 2 + 12 * i;
    entries.push_back({static_cast<uint16_t>(view.Read(e, 2)), static_cast<uint16_t>(view.Read(e + 2, 2)), view.Read(e + 4, 4),
                       view.Read(e + 8, 4)});
  }
  return entries;
}
uint64_t Field(const std::vector<Entry>& entries, uint16_t tag) {
  for (const Entry& e : entries)
    if (e.tag == tag) return e.field;
  // UINT64_MAX marks an absent tag.
  return UINT64_MAX;
}

// An old-style page around `jpeg`: one stream (StripOffsets at its scan) or a tables-only
// interchange stream with the scan as the strip.
Bytes OldJpegPage(const Bytes& jpeg, int w, int h, bool oneStream, bool little) {
  TiffBuilder b(little);
  // The scan's position splits the JPEG in two: the tables come before it, and the scan and end
  // come from it on.
  const int64_t scan = QVJpegScanOffset(jpeg.data(), static_cast<int64_t>(jpeg.size()));
  const Bytes tables(jpeg.begin(), jpeg.begin() + scan), rest(jpeg.begin() + scan, jpeg.end());
  // Append returns the file offset where the bytes land. In one-stream mode the whole JPEG is the
  // interchange stream; otherwise only the tables are.
  const uint64_t interchange = b.Append(oneStream ? jpeg : tables);
  // With one stream the strip lies inside it: a stream appended at byte 8 with its scan at 600
  // gives strip offset 608. Otherwise the scan is appended on its own as the strip.
  const uint64_t strip = oneStream ? interchange + static_cast<uint64_t>(scan) : b.Append(rest);
  // There is one strip of the whole height (278 equals h), and its byte count is the scan's length
  // in both modes. Compression and photometric 6 mark old-style JPEG in YCbCr, and 513/514 give
  // the interchange stream's offset and length.
  std::vector<qvtest::TiffTag> tags = {b.Long(256, {uint64_t(w)}), b.Long(257, {uint64_t(h)}), b.Shorts(258, {8, 8, 8}),
                               b.Short(259, {6}), b.Short(262, {6}), b.Long(273, {strip}), b.Short(277, {3}),
                               b.Long(278, {uint64_t(h)}), b.Long(279, {rest.size()}), b.Short(512, {1}),
                               b.Long(513, {interchange}), b.Long(514, {oneStream ? jpeg.size() : tables.size()}),
                               b.Shorts(530, {2, 2})};
  b.AddIFD(tags);
  return b.bytes;
}

TEST(TiffHandlerInterop, OldJpegStreamGetsItsStripOffsetsAtTheScan) {
  if (!HaveTools() || !HaveProgram("cjpeg") || !HaveProgram("djpeg")) GTEST_SKIP() << "tools missing";
  TempDir dir;
  const int w = 40, h = 24;
  const Bytes jpeg = Cjpeg(dir, w, h);
  // The engine's own old-style page, and one made around cjpeg's stream, in both byte orders.
  QVInitEngine();
  TQVBitmap bitmap(w, h, qv24RGB);
  bitmap.Fill(90);
  TIOParams params;
  // The engine's own writer makes the first case's old-style page.
  params.SetTIFF_Compression(ioTIFF_OLDJPEG);
  struct Case {
    const char* name;
    Bytes file;
  };
  const std::vector<Case> cases = {{"engine's", Save(bitmap, params).bytes},
                                   {"cjpeg, little-endian", OldJpegPage(jpeg, w, h, true, true)},
                                   {"cjpeg, big-endian", OldJpegPage(jpeg, w, h, true, false)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQVTIFFHandler handler;
    TQVMemStream in(c.file.data(), static_cast<int64_t>(c.file.size()));
    ASSERT_TRUE(handler.ReadStream(in)) << handler.LastError();
    // No StripOffsets entry survives the read. The writer places one at the scan of the stream it
    // writes, so the entry follows the stream wherever the layout puts it.
    EXPECT_EQ(handler.FindTag(0, QVTIFFTAG_STRIPOFFSETS), -1);  // found again from the scan
    const std::string out = dir.file("old.tif");
    ASSERT_TRUE(handler.WriteFile(out));
    const Bytes file = ReadFileBytes(out);
    const std::vector<Entry> entries = Entries(file);
    // TIFF requires directory entries in ascending tag order.
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.tag < b.tag; }));
    const auto strip = std::find_if(entries.begin(), entries.end(), [](const Entry& e) { return e.tag == 273; });
    ASSERT_NE(strip, entries.end());
    EXPECT_EQ(strip->type, QVTIFFTYPE_LONG);
    EXPECT_EQ(strip->count, 1u);
    // The interchange stream must lie wholly inside the file, with the strip offset inside the
    // stream.
    const uint64_t at = Field(entries, 513), length = Field(entries, 514);
    ASSERT_LE(at + length, file.size());
    ASSERT_GE(strip->field, at);
    ASSERT_LT(strip->field, at + length);
    // 0xFF 0xDA is the JPEG start-of-scan marker, so the offset points exactly at the scan.
    EXPECT_EQ(file[strip->field], 0xFF);
    EXPECT_EQ(file[strip->field + 1], 0xDA);
    EXPECT_TRUE(TiffinfoClean(out));
    // The stream cut from the written file must stand alone as a JPEG that djpeg decodes.
    WriteFileBytes(dir.file("stream.jpg"), Bytes(file.begin() + static_cast<std::ptrdiff_t>(at),
                                                 file.begin() + static_cast<std::ptrdiff_t>(at + length)));
    EXPECT_EQ(RunCommand("djpeg -outfile " + Q(dir.file("stream.ppm")) + " " + Q(dir.file("stream.jpg"))), 0);
    ExpectStableRewrite(out);
  }
}

TEST(TiffHandlerInterop, OldJpegStripsOutsideTheStreamAreKept) {
  // Only cjpeg is needed; no libtiff tool runs here.
  if (!HaveProgram("cjpeg")) GTEST_SKIP() << "cjpeg missing";
  TempDir dir;
  const Bytes jpeg = Cjpeg(dir, 32, 16);
  // A tables-only interchange stream, with the scan appended after it as a separate strip.
  const Bytes file = OldJpegPage(jpeg, 32, 16, false, true);
  TQVTIFFHandler handler;
  TQVMemStream in(file.data(), static_cast<int64_t>(file.size()));
  ASSERT_TRUE(handler.ReadStream(in)) << handler.LastError();
  // A strip outside the stream keeps its StripOffsets entry through the read, unlike the
  // one-stream case.
  ASSERT_GE(handler.FindTag(0, QVTIFFTAG_STRIPOFFSETS), 0);
  TQVMemoryStream out;
  ASSERT_TRUE(handler.WriteStream(out));
  const Bytes written(out.Memory(), out.Memory() + out.Size());
  const std::vector<Entry> before = Entries(file), after = Entries(written);
  // The byte count must match, and the strip's bytes must appear unchanged at its new offset. The
  // interchange stream keeps its length.
  const uint64_t n = Field(before, 279);
  ASSERT_EQ(Field(after, 279), n);
  EXPECT_TRUE(std::equal(file.begin() + static_cast<std::ptrdiff_t>(Field(before, 273)),
                         file.begin() + static_cast<std::ptrdiff_t>(Field(before, 273) + n),
                         written.begin() + static_cast<std::ptrdiff_t>(Field(after, 273))));
  EXPECT_EQ(Field(after, 514), Field(before, 514));
}

// ---------------------------------------------------------------------------------------
// Sub-directories: libtiff reads a SubIFDs image with the same pixels after a round trip.

std::vector<uint8_t> SubImagePixels(const std::string& file) {
  std::vector<uint8_t> pixels;
  TIFF* tif = TIFFOpen(file.c_str(), "r");
  if (!tif) return pixels;
  uint16_t count = 0;
  uint64_t* offsets = nullptr;
  // Only a page with exactly one sub-directory counts. TIFFGetField gives the count and an array
  // of offsets owned by libtiff.
  if (TIFFGetField(tif, TIFFTAG_SUBIFD, &count, &offsets) && count == 1) {
    const toff_t at = offsets[0];
    // TIFFSetSubDirectory moves reading to the directory at that offset.
    if (TIFFSetSubDirectory(tif, at)) {
      uint32_t width = 0, height = 0;
      TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
      TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
      std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tif)));
      for (uint32_t y = 0; y < height; ++y) {
        if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return {};
        // Rows hold one 8-bit sample per pixel, so the first width bytes of each scan line are the
        // row.
        pixels.insert(pixels.end(), row.begin(), row.begin() + width);
      }
    }
  }
  TIFFClose(tif);
  return pixels;
}

TEST(TiffHandlerInterop, SubImageReadsTheSameInLibtiff) {
  // No tools are needed here, because libtiff is linked in.
  TempDir dir;
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    TiffBuilder b(little);
    Bytes sub(6 * 4);
    // Pixel i of the 6x4 sub-image is i*9, running from 0 to 207.
    for (size_t i = 0; i < sub.size(); ++i) sub[i] = static_cast<uint8_t>(i * 9);
    const uint64_t strip = b.Append(sub);
    // NewSubfileType 1 marks a reduced-resolution image. This directory is reached only through
    // the page's SubIFDs entry.
    const uint64_t subIFD = b.AddIFD({b.Long(254, {1}), b.Long(256, {6}), b.Long(257, {4}), b.Short(258, {8}),
                                      b.Short(259, {1}), b.Short(262, {1}), b.Long(273, {strip}), b.Long(278, {4}),
                                      b.Long(279, {sub.size()})},
                                     false);
    // A 5x3 page of value 200, whose SubIFDs entry of IFD-pointer type points at the
    // sub-directory.
    b.AddImage(5, 3, 1, 8, 1, Bytes(15, 200), {b.Data(QVTIFFTAG_SUBIFD, QVTIFFTYPE_IFDPOINTER, 1, b.U32({subIFD}))});
    const std::string in = dir.file("sub.tif"), out = dir.file("sub-out.tif");
    WriteFileBytes(in, b.bytes);
    // libtiff must first read the built file as intended, so a later mismatch lies in the write.
    ASSERT_EQ(SubImagePixels(in), sub);
    TQVTIFFHandler handler;
    ASSERT_TRUE(handler.ReadFile(in)) << handler.LastError();
    // The handler must take SubIFDs as a nested directory, not as a plain number.
    EXPECT_EQ(handler.GetTagKind(0, handler.FindTag(0, QVTIFFTAG_SUBIFD)), TQVTIFFHandler::TDataKind::Nested);
    ASSERT_TRUE(handler.WriteFile(out));
    EXPECT_EQ(SubImagePixels(out), sub);
  }
}

// ---------------------------------------------------------------------------------------
// Strips left in the file that was read.

// A folder on another file system than the test's (tmpfs at /dev/shm), where copies between
// the two go through a buffer; empty when there is none.
struct OtherFileSystem {
  std::string path;
  OtherFileSystem() {
    std::string pattern = "/dev/shm/qvtest-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, which std::string's non-const data() allows. path is
    // set only when /dev/shm is writable and the folder was made.
    if (::access("/dev/shm", W_OK) == 0 && ::mkdtemp(pattern.data())) path = pattern;
  }
  ~OtherFileSystem() {
    std::error_code ec;
    // Removal errors go into ec and are ignored, so the destructor never throws.
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
};

Bytes StreamBytes(TQVMemoryStream& s) { return Bytes(s.Memory(), s.Memory() + s.Size()); }

TEST(TiffHandlerInterop, StripsLeftInTheFileWriteTheBytesOfAMemoryRead) {
  if (!HaveTools() || !HaveProgram("cjpeg")) GTEST_SKIP() << "libtiff tools, exiftool, ImageMagick or cjpeg missing";
  Sources src;
  OtherFileSystem shm;
  std::vector<std::pair<std::string, std::string>> docs;  // name, file
  for (const Case& c : kCases) {
    const std::string name = c.name;
    // Five of the seven cases, each in both byte orders.
    if (name != "lzw" && name != "none-rows3" && name != "tiles16" && name != "jpeg" && name != "g4") continue;
    for (bool bigEndian : {false, true}) {
      const std::string label = name + (bigEndian ? "-be" : "-le");
      docs.emplace_back(label, MakeDocument(src, c, bigEndian, src.dir.file(label + ".tif")));
    }
  }
  // An old-style JPEG page, whose scan the writer finds in the stream it reads from the file.
  const std::string oldJpeg = src.dir.file("old-jpeg.tif");
  // A big-endian one-stream page, whose StripOffsets the read drops.
  WriteFileBytes(oldJpeg, OldJpegPage(Cjpeg(src.dir, 40, 24), 40, 24, true, false));
  docs.emplace_back("old-jpeg", oldJpeg);
  // Made only when /dev/shm is usable. It copies the little-endian JPEG document built in the loop
  // above.
  if (!shm.path.empty()) {
    const std::string copy = shm.path + "/jpeg-le.tif";
    WriteFileBytes(copy, ReadFileBytes(src.dir.file("jpeg-le.tif")));
    docs.emplace_back("jpeg-le on another file system", copy);
  }
  // These three paths are reused by every document.
  const std::string out = src.dir.file("out.tif"), strips = src.dir.file("strips.bin"), held = src.dir.file("held.bin");
  for (const auto& [name, file] : docs) {
    SCOPED_TRACE(name);
    const Bytes bytes = ReadFileBytes(file);
    TQVMemStream in(bytes.data(), static_cast<int64_t>(bytes.size()));
    // memory reads from a buffer, while fromFile reads by name and leaves its strips in the file.
    // The pair must still write the same bytes.
    TQVTIFFHandler memory, fromFile;
    ASSERT_TRUE(memory.ReadStream(in)) << memory.LastError();
    ASSERT_TRUE(fromFile.ReadFile(file)) << fromFile.LastError();
    const int32_t last = memory.GetPagesCount() - 1;
    // Every page, the last page alone, then the first page moved to the end.
    for (int32_t round = 0; round < 3; ++round) {
      // Round 1 writes the last page alone; -1 writes every page.
      const int32_t page = round == 1 ? last : -1;
      if (round == 2) {
        // Both handlers get the same move, so their outputs stay comparable.
        memory.MovePage(0, last);
        fromFile.MovePage(0, last);
      }
      TQVMemoryStream expected, buffered;
      ASSERT_TRUE(memory.WriteStream(expected, page)) << memory.LastError();
      ASSERT_TRUE(fromFile.WriteFile(out, page)) << fromFile.LastError();
      // Written to a file, the strips copied from the source must give exactly the bytes of the
      // memory write.
      EXPECT_TRUE(ReadFileBytes(out) == StreamBytes(expected)) << "round " << round;
      // Writing to a stream, fromFile copies its strips from the file into the buffer.
      ASSERT_TRUE(fromFile.WriteStream(buffered, page)) << fromFile.LastError();
      EXPECT_TRUE(StreamBytes(buffered) == StreamBytes(expected)) << "round " << round;
      // The tools check only the first round's full document, and the old-style page gets tiffinfo
      // alone.
      if (round == 0) {
        EXPECT_TRUE(TiffinfoClean(out));
        if (name != "old-jpeg") EXPECT_TRUE(SameImages(file, out));
      }
    }
    // A strip tag saved alone: every strip in turn.
    int32_t tag = -1;
    // Takes the first of the three codes present on page 0: strips, tiles, or the interchange
    // stream. The last applies to the old-style page, whose StripOffsets the read removed.
    for (uint16_t code : {QVTIFFTAG_STRIPOFFSETS, QVTIFFTAG_TILEOFFSETS, QVTIFFTAG_JPEGIFOFFSET})
      if (tag < 0) tag = fromFile.FindTag(0, code);
    ASSERT_GE(tag, 0);
    ASSERT_TRUE(fromFile.SaveTagToFile(0, tag, strips)) << fromFile.LastError();
    // The memory handler's tag is found by the same code.
    ASSERT_TRUE(memory.SaveTagToFile(0, memory.FindTag(0, fromFile.GetTagCode(0, tag)), held));
    EXPECT_FALSE(ReadFileBytes(strips).empty());
    // The saved strip bytes must be nonempty and equal to those saved from memory.
    EXPECT_TRUE(ReadFileBytes(strips) == ReadFileBytes(held));
  }
}

TEST(TiffHandlerInterop, WritingOverTheFileThatWasReadKeepsItsPages) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools, exiftool or ImageMagick missing";
  Sources src;
  for (bool bigEndian : {false, true}) {
    SCOPED_TRACE(bigEndian ? "big-endian" : "little-endian");
    const std::string tag = bigEndian ? "be" : "le";
    // Three-row strips give each page several strips in the file that gets overwritten.
    const std::string doc = FourPages(src, "-c lzw -r 3", bigEndian, src.dir.file("doc-" + tag + ".tif"));
    const std::vector<std::string> p = Split(doc, src.dir.file("orig-" + tag + "-"));
    ASSERT_EQ(p.size(), 4u);
    TQVTIFFHandler h;
    ASSERT_TRUE(h.ReadFile(doc)) << h.LastError();
    // Deleting page 1, gray, leaves rgb, palette, rgb.
    ASSERT_TRUE(h.DeletePage(1));
    // The handler writes over the very file its strips still come from.
    ASSERT_TRUE(h.WriteFile(doc)) << h.LastError();
    ExpectPages(doc, {p[0], p[2], p[3]}, src.dir.file("once-" + tag + "-"));
    // The handler still reads the file it read, which the first write replaced.
    h.MovePage(0, 2);
    ASSERT_TRUE(h.WriteFile(doc)) << h.LastError();
    ExpectPages(doc, {p[2], p[3], p[0]}, src.dir.file("twice-" + tag + "-"));
  }
}

TEST(TiffHandlerInterop, CopiedPagesOutliveTheHandlerThatReadThem) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools, exiftool or ImageMagick missing";
  Sources src;
  const std::string a = src.dir.file("a.tif"), b = src.dir.file("b.tif"), out = src.dir.file("out.tif");
  // Without -B or -L both files get tiffcp's default byte order, so their pages can mix.
  ASSERT_EQ(RunCommand("tiffcp -c lzw -r 5 " + Q(src.rgb) + " " + Q(src.gray) + " " + Q(src.palette) + " " + Q(a)), 0);
  ASSERT_EQ(RunCommand("tiffcp -c zip -t -w 16 -l 16 " + Q(src.gray) + " " + Q(src.rgb) + " " + Q(b)), 0);
  // pa is rgb, gray, palette; pb is gray, rgb.
  const std::vector<std::string> pa = Split(a, src.dir.file("a-")), pb = Split(b, src.dir.file("b-"));
  ASSERT_EQ(pa.size(), 3u);
  ASSERT_EQ(pb.size(), 2u);
  TQVTIFFHandler target;
  {
    // The constructor that takes a name reads the file.
    TQVTIFFHandler first(a);
    ASSERT_EQ(first.GetPagesCount(), 3) << first.LastError();
    // Appending the palette page to the empty target gives index 0, and the RGB page then gets
    // index 1.
    EXPECT_EQ(target.InsertPage(-1, first, 2), 0);
    EXPECT_EQ(target.InsertPage(-1, first, 0), 1);
    // ReadFile replaces first's pages, so the copies already in target must hold what they need.
    ASSERT_TRUE(first.ReadFile(b)) << first.LastError();  // a's blocks are gone from `first`
    // b's page 1, RGB, is appended at index 2.
    EXPECT_EQ(target.InsertPage(-1, first, 1), 2);
  }
  // b's two pages go in at index 1, giving palette, gray (b), rgb (b), rgb (a), rgb (b).
  ASSERT_TRUE(target.InsertTIFFFile(b, 1)) << target.LastError();  // its reader is gone at once
  // Removed from the folder, both files stay readable through the descriptors held.
  ASSERT_EQ(std::remove(a.c_str()), 0);
  ASSERT_EQ(std::remove(b.c_str()), 0);
  // The write must still reach the strips of both removed files.
  ASSERT_TRUE(target.WriteFile(out)) << target.LastError();
  ExpectPages(out, {pa[2], pb[0], pb[1], pa[0], pb[1]}, src.dir.file("out-"));
}

}  // namespace
}  // namespace quarvel::test
