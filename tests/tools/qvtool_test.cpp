// qvtool from outside, on multi-page TIFFs made by ImageMagick and tiffcp: `info` agrees
// with tiffinfo, `pages` writes what libtiff decodes (through Pillow), `stream --dump`
// writes TIFFs that tiffinfo -D accepts, `convert` writes what it is asked for, and the exit
// status tells success, engine failure and usage error apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "platform/settings.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"
#include "support/tiff_builder.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

const std::string kQvtool = QV_QVTOOL_PATH;
const std::string kPython = "/usr/bin/python3";

bool HaveTools() {
  return HaveProgram("tiffcp") && HaveProgram("tiffinfo") && HaveProgram("/usr/bin/convert") &&
         HaveProgram(kPython) && RunCommand(kPython + " -c 'import PIL' 2>/dev/null") == 0;
}

// The sorted names in a folder; none when it does not exist.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct TRun {
  int status;
  std::string out, err;
};

// Runs qvtool in `cwd` with its output captured in files beside `cwd`.
TRun Qvtool(const TempDir& dir, const std::string& args, const std::string& cwd = "") {
  const std::string out = dir.file("qv.out"), err = dir.file("qv.err");
  const std::string cd = cwd.empty() ? "" : "cd '" + cwd + "' && ";
  TRun r;
  r.status = RunCommand(cd + kQvtool + " " + args + " >'" + out + "' 2>'" + err + "'");
  const auto o = ReadFileBytes(out), e = ReadFileBytes(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  // In the sanitizer build a finding would otherwise pass as an ordinary failure status.
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
  return r;
}

// One page as an outside reader describes it.
struct TPageInfo {
  int32_t width = 0, height = 0, bits = 0, samples = 0;
  std::string compression;
};

// tiffinfo's compression names in qvtool's words.
std::string QvtoolCompressionName(const std::string& tiffinfoName) {
  static const std::pair<const char*, const char*> names[] = {
      {"None", "none"},         {"LZW", "lzw"},           {"AdobeDeflate", "deflate"},
      {"Deflate", "zip"},       {"PackBits", "packbits"}, {"JPEG", "jpeg"},
      {"Old-style JPEG", "ojpeg"}, {"CCITT Group 3", "ccitt3"}, {"CCITT Group 4", "ccitt4"}};
  for (const auto& [t, q] : names)
    if (tiffinfoName == t) return q;
  return "?" + tiffinfoName;
}

// The whole line matched `format` (which ends in %n) when `end` reached its length.
bool WholeLine(const std::string& line, int end) { return end == static_cast<int>(line.size()); }

std::vector<TPageInfo> TiffinfoPages(const std::string& file) {
  std::vector<TPageInfo> pages;
  std::istringstream in(CaptureOutput("tiffinfo '" + file + "' 2>/dev/null"));
  const std::string scheme = "Compression Scheme: ";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("TIFF Directory at offset", 0) == 0) pages.emplace_back();
    if (pages.empty()) continue;
    TPageInfo& p = pages.back();
    if (std::sscanf(line.c_str(), " Image Width: %d Image Length: %d", &p.width, &p.height) == 2) continue;
    if (std::sscanf(line.c_str(), " Bits/Sample: %d", &p.bits) == 1) continue;
    if (std::sscanf(line.c_str(), " Samples/Pixel: %d", &p.samples) == 1) continue;
    if (const size_t at = line.find(scheme); at != std::string::npos)
      p.compression = QvtoolCompressionName(line.substr(at + scheme.size()));
  }
  return pages;
}

// qvtool info's answer: "pages: N" and one "i width=.. height=.. ..." line per page.
std::vector<TPageInfo> QvtoolInfoPages(const std::string& out, int32_t& declared) {
  std::vector<TPageInfo> pages;
  declared = -1;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    int end = -1;
    int32_t n = 0;
    if (std::sscanf(line.c_str(), "pages: %d%n", &n, &end) == 1 && WholeLine(line, end)) declared = n;
    TPageInfo p;
    char format[32] = {}, compression[32] = {};
    end = -1;
    if (std::sscanf(line.c_str(), "%d width=%d height=%d format=%31s bits=%d samples=%d compression=%31s%n", &n,
                    &p.width, &p.height, format, &p.bits, &p.samples, compression, &end) != 7 ||
        !WholeLine(line, end))
      continue;
    EXPECT_EQ(n, static_cast<int32_t>(pages.size())) << line;
    EXPECT_EQ(std::string(format).rfind("qv", 0), 0u) << line;
    p.compression = compression;
    pages.push_back(p);
  }
  return pages;
}

// libtiff's decode of every page through Pillow: DIR/ref-0000.raw ... as RGB, or RGBA for
// pages with alpha. One "index width height channels" line per page.
struct TRef {
  int32_t width, height, channels;
  std::vector<uint8_t> pixels;
};

std::vector<TRef> PillowPages(const TempDir& dir, const std::string& file) {
  const std::string script = dir.file("decode.py");
  WriteFileBytes(script, [] {
    const std::string s =
        "import sys\n"
        "from PIL import Image, ImageSequence\n"
        "src, out = sys.argv[1], sys.argv[2]\n"
        "for i, page in enumerate(ImageSequence.Iterator(Image.open(src))):\n"
        "    mode = 'RGBA' if 'A' in page.mode else 'RGB'\n"
        "    open('%s/ref-%04d.raw' % (out, i), 'wb').write(page.convert(mode).tobytes())\n"
        "    print(i, page.width, page.height, len(mode))\n";
    return std::vector<uint8_t>(s.begin(), s.end());
  }());
  std::istringstream in(CaptureOutput(kPython + " '" + script + "' '" + file + "' '" + dir.path() + "' 2>&1"));
  std::vector<TRef> refs;
  int32_t idx, w, h, c;
  while (in >> idx >> w >> h >> c) {
    char name[32];
    std::snprintf(name, sizeof name, "ref-%04d.raw", idx);
    refs.push_back({w, h, c, ReadFileBytes(dir.file(name))});
  }
  return refs;
}

// A PAM file as qvtool writes it; channels 0 when the header is not the expected one.
TRef ReadPAM(const std::string& file) {
  const std::vector<uint8_t> bytes = ReadFileBytes(file);
  const std::string text(bytes.begin(), bytes.end());
  const size_t end = text.find("ENDHDR\n");
  TRef r{0, 0, 0, {}};
  if (text.rfind("P7\n", 0) != 0 || end == std::string::npos) return r;
  std::istringstream header(text.substr(3, end - 3));
  int32_t depth = 0, maxval = 0;
  std::string key, tupltype;
  while (header >> key) {
    if (key == "WIDTH") header >> r.width;
    else if (key == "HEIGHT") header >> r.height;
    else if (key == "DEPTH") header >> depth;
    else if (key == "MAXVAL") header >> maxval;
    else if (key == "TUPLTYPE") header >> tupltype;
  }
  const bool ok = maxval == 255 && ((depth == 3 && tupltype == "RGB") || (depth == 4 && tupltype == "RGB_ALPHA"));
  if (!ok) return r;
  r.channels = depth;
  r.pixels.assign(bytes.begin() + static_cast<std::ptrdiff_t>(end + 7), bytes.end());
  return r;
}

int32_t MaxDifference(const TRef& a, const TRef& b) {
  int32_t maxDiff = 0;
  for (size_t i = 0; i < a.pixels.size() && i < b.pixels.size(); ++i)
    maxDiff = std::max(maxDiff, std::abs(a.pixels[i] - b.pixels[i]));
  return maxDiff;
}

double MeanDifference(const TRef& a, const TRef& b) {
  if (a.pixels.empty() || a.pixels.size() != b.pixels.size()) return 1e9;
  double sum = 0;
  for (size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

// Source pages of three kinds, made once per test in `dir`.
void MakeSourcePages(const TempDir& dir) {
  const std::string c = "cd '" + dir.path() + "' && /usr/bin/convert ";
  ASSERT_EQ(RunCommand(c + "-size 40x30 gradient:red-blue -type TrueColor -depth 8 rgb0.tif"), 0);
  ASSERT_EQ(RunCommand(c + "-seed 7 -size 33x17 plasma:fractal -type TrueColor -depth 8 rgb1.tif"), 0);
  ASSERT_EQ(RunCommand(c + "-size 19x50 gradient:yellow-navy -type TrueColor -depth 8 rgb2.tif"), 0);
  ASSERT_EQ(RunCommand(c + "-size 37x21 gradient:white-black -colorspace Gray -type Grayscale -depth 8 gray0.tif"), 0);
  ASSERT_EQ(RunCommand(c + "-seed 3 -size 18x26 plasma:fractal -colorspace Gray -type Grayscale -depth 8 gray1.tif"), 0);
  ASSERT_EQ(RunCommand(c + "-size 19x50 gradient:yellow-green -alpha set -channel A -fx 'i/w' +channel "
                           "-type TrueColorAlpha -depth 8 rgba0.tif"),
            0);
}

struct TDocCase {
  const char* name;
  const char* pages;      // source pages, in order
  const char* tiffcpArgs;
  int32_t tolerance;      // against libtiff's decode
};

const TDocCase kDocCases[] = {
    {"none", "rgb0.tif rgb1.tif gray0.tif rgb2.tif", "-c none", 0},
    {"lzw", "rgb0.tif rgb1.tif gray0.tif", "-c lzw", 0},
    {"lzw-predictor", "rgb1.tif gray1.tif rgba0.tif", "-c lzw:2", 0},
    {"deflate", "rgb0.tif gray0.tif rgb1.tif", "-c zip", 0},
    {"packbits", "rgb1.tif rgb0.tif gray1.tif", "-c packbits", 0},
    {"jpeg", "rgb0.tif rgb1.tif rgb2.tif", "-c jpeg", 2},
    {"jpeg-rgb", "rgb1.tif rgb0.tif", "-c jpeg:r", 2},
    {"jpeg-strips", "rgb2.tif rgb0.tif", "-c jpeg -r 16", 2},
    {"jpeg-tiled", "rgb0.tif rgb1.tif gray0.tif", "-c jpeg -t -w 16 -l 16", 2},
    {"gray", "gray0.tif gray1.tif", "-c zip", 0},
    {"gray-jpeg", "gray0.tif gray1.tif", "-c jpeg", 2},
    {"tiled", "rgb0.tif rgb1.tif gray0.tif", "-c zip -t -w 16 -l 16", 0},
    {"alpha", "rgb0.tif rgba0.tif", "-c zip", 0},
};

}  // namespace

// info, pages and stream on each document, checked by libtiff's tools and Pillow.
TEST(Qvtool, DocumentsAgreeWithLibtiff) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp, tiffinfo, ImageMagick or Pillow missing";
  TempDir dir;
  MakeSourcePages(dir);
  for (const TDocCase& c : kDocCases) {
    SCOPED_TRACE(c.name);
    const std::string doc = dir.file(std::string(c.name) + ".tif");
    ASSERT_EQ(RunCommand("cd '" + dir.path() + "' && tiffcp " + c.tiffcpArgs + " " + c.pages + " '" + doc + "'"), 0);
    const std::vector<TPageInfo> expected = TiffinfoPages(doc);
    ASSERT_GE(expected.size(), 2u);
    const std::string pagesDir = dir.file(std::string(c.name) + "-pages");
    const std::string dumpDir = dir.file(std::string(c.name) + "-dump");

    // info: sizes, samples, bits, compression and page count as tiffinfo reads them.
    const TRun info = Qvtool(dir, "info '" + doc + "'");
    ASSERT_EQ(info.status, 0) << info.err;
    EXPECT_NE(info.out.find("format: TIFF"), std::string::npos) << info.out;
    int32_t declared = 0;
    const std::vector<TPageInfo> got = QvtoolInfoPages(info.out, declared);
    EXPECT_EQ(declared, static_cast<int32_t>(expected.size()));
    ASSERT_EQ(got.size(), expected.size()) << info.out;
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i));
      EXPECT_EQ(got[i].width, expected[i].width);
      EXPECT_EQ(got[i].height, expected[i].height);
      EXPECT_EQ(got[i].bits, expected[i].bits);
      EXPECT_EQ(got[i].samples, expected[i].samples);
      EXPECT_EQ(got[i].compression, expected[i].compression);
    }

    // pages: one PAM per page, each equal to libtiff's decode, alpha included.
    const TRun pages = Qvtool(dir, "pages '" + doc + "' '" + pagesDir + "'");
    ASSERT_EQ(pages.status, 0) << pages.err;
    const std::vector<TRef> refs = PillowPages(dir, doc);
    ASSERT_EQ(refs.size(), expected.size());
    EXPECT_EQ(FolderEntries(pagesDir).size(), refs.size());
    for (size_t i = 0; i < refs.size(); ++i) {
      SCOPED_TRACE("page " + std::to_string(i));
      char name[32];
      std::snprintf(name, sizeof name, "/page-%04zu.pam", i);
      const TRef pam = ReadPAM(pagesDir + name);
      ASSERT_EQ(pam.channels, refs[i].channels);
      ASSERT_EQ(pam.width, refs[i].width);
      ASSERT_EQ(pam.height, refs[i].height);
      ASSERT_EQ(pam.pixels.size(), refs[i].pixels.size());
      EXPECT_LE(MaxDifference(pam, refs[i]), c.tolerance);
    }

    // stream: one line per pass whose byte count is what --dump wrote; every TIFF written
    // passes tiffinfo -D with the page's size.
    const TRun stream = Qvtool(dir, "stream '" + doc + "' --repeat 2 --dump '" + dumpDir + "'");
    ASSERT_EQ(stream.status, 0) << stream.err;
    std::istringstream lines(stream.out);
    std::vector<int64_t> passBytes;
    for (std::string l; std::getline(lines, l);) {
      int32_t images = 0;
      long long bytes = 0;
      double seconds = -1;
      int end = -1;
      ASSERT_EQ(std::sscanf(l.c_str(), "stream: %d images, %lld bytes, %lf seconds%n", &images, &bytes, &seconds, &end), 3)
          << l;
      ASSERT_TRUE(WholeLine(l, end)) << l;
      EXPECT_EQ(images, static_cast<int32_t>(expected.size()));
      EXPECT_GE(seconds, 0);
      passBytes.push_back(bytes);
    }
    ASSERT_EQ(passBytes.size(), 2u);
    EXPECT_EQ(passBytes[0], passBytes[1]);
    EXPECT_EQ(FolderEntries(dumpDir).size(), expected.size());
    int64_t dumped = 0;
    for (size_t i = 0; i < expected.size(); ++i) {
      SCOPED_TRACE("dump " + std::to_string(i));
      char name[32];
      std::snprintf(name, sizeof name, "/page-%04zu.tif", i);
      const std::string tif = dumpDir + name;
      dumped += static_cast<int64_t>(std::filesystem::file_size(tif));
      EXPECT_EQ(RunCommand("tiffinfo -D '" + tif + "' >/dev/null 2>&1"), 0);
      const std::vector<TPageInfo> d = TiffinfoPages(tif);
      ASSERT_EQ(d.size(), 1u);
      EXPECT_EQ(d[0].width, expected[i].width);
      EXPECT_EQ(d[0].height, expected[i].height);
    }
    EXPECT_EQ(dumped, passBytes[0]);
  }
}

// convert: page N of a document, saved by the output's extension with the compression and
// quality asked for; libtiff's decode of the result is the source page (lossy: close to it).
TEST(Qvtool, ConvertWritesWhatIsAskedFor) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp, tiffinfo, ImageMagick or Pillow missing";
  TempDir dir;
  MakeSourcePages(dir);
  const std::string doc = dir.file("doc.tif");
  ASSERT_EQ(RunCommand("cd '" + dir.path() + "' && tiffcp -c zip rgb0.tif rgb1.tif gray0.tif doc.tif"), 0);
  const std::vector<TRef> source = PillowPages(dir, doc);
  ASSERT_EQ(source.size(), 3u);

  struct TCase {
    const char* out;
    const char* args;
    int32_t page;
    const char* scheme;  // tiffinfo's name; empty for other formats
    double meanDiff;     // allowed mean difference to the source page
  };
  const TCase cases[] = {
      {"none.tif", "--compression none", 0, "None", 0},
      {"packbits.tif", "--page 1 --compression packbits", 1, "PackBits", 0},
      {"deflate.tif", "--compression deflate --page 2", 2, "Deflate", 0},
      {"lzw.tif", "--page 1 --compression lzw", 1, "LZW", 0},
      {"jpeg90.tif", "--page=0 --compression jpeg --quality 90", 0, "JPEG", 3},
      {"photo.jpg", "--quality 90", 0, "", 3},
      {"page1.bmp", "--page 1", 1, "", 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.out);
    const std::string out = dir.file(c.out);
    const TRun r = Qvtool(dir, "convert '" + doc + "' '" + out + "' " + c.args);
    ASSERT_EQ(r.status, 0) << r.err;
    if (*c.scheme) {
      const std::vector<TPageInfo> info = TiffinfoPages(out);
      ASSERT_EQ(info.size(), 1u);
      EXPECT_EQ(info[0].compression, QvtoolCompressionName(c.scheme));
    }
    const std::vector<TRef> decoded = PillowPages(dir, out);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].width, source[c.page].width);
    EXPECT_EQ(decoded[0].height, source[c.page].height);
    const double diff = MeanDifference(decoded[0], source[c.page]);
    std::printf("[ %s ] mean difference to the source page %.3f\n", c.out, diff);
    EXPECT_LE(diff, c.meanDiff);
  }

  // The quality reaches the encoder.
  for (const char* q : {"20", "95"})
    ASSERT_EQ(Qvtool(dir, "convert '" + doc + "' '" + dir.file(std::string("q") + q + ".tif") +
                              "' --page 1 --compression jpeg --quality " + q)
                  .status,
              0);
  EXPECT_LT(std::filesystem::file_size(dir.file("q20.tif")), std::filesystem::file_size(dir.file("q95.tif")));

  // .pam: the decoded page itself.
  ASSERT_EQ(Qvtool(dir, "convert '" + doc + "' '" + dir.file("p2.pam") + "' --page 2").status, 0);
  const TRef pam = ReadPAM(dir.file("p2.pam"));
  ASSERT_EQ(pam.channels, 3);
  EXPECT_EQ(pam.width, source[2].width);
  EXPECT_EQ(MaxDifference(pam, source[2]), 0);
  EXPECT_EQ(pam.pixels.size(), source[2].pixels.size());
}

// Exit status: 2 for usage errors, 1 when the engine fails, 0 otherwise; a failure says why
// on stderr, prints nothing on stdout and leaves no file behind.
TEST(Qvtool, ExitStatusTellsFailuresApart) {
  if (!HaveProgram("/usr/bin/convert")) GTEST_SKIP() << "ImageMagick missing";
  TempDir dir;
  const std::string work = dir.file("work");
  std::filesystem::create_directory(work);
  ASSERT_EQ(RunCommand("cd '" + work + "' && /usr/bin/convert -size 8x6 xc:red a.tif && /usr/bin/convert a.tif a.tif b.tif"), 0);
  {
    std::vector<uint8_t> junk(300);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 37 + 11);
    WriteFileBytes(work + "/junk.tif", junk);
    // A TIFF header over garbage: found as TIFF by content, then refused by the reader.
    junk[0] = 'I', junk[1] = 'I', junk[2] = 42, junk[3] = 0;
    WriteFileBytes(work + "/header.tif", junk);
    WriteFileBytes(work + "/empty.tif", {});
  }
  const auto inputs = FolderEntries(work);

  const std::pair<const char*, int> cases[] = {
      {"", 2},
      {"bogus a.tif", 2},
      {"info", 2},
      {"info a.tif b.tif", 2},
      {"info a.tif --page 1", 2},
      {"convert a.tif", 2},
      {"convert a.tif x.pam --page", 2},
      {"convert a.tif x.pam --page x", 2},
      {"convert a.tif x.pam --page -1", 2},
      {"convert a.tif x.pam --page 1x", 2},
      {"convert a.tif x.tif --compression foo", 2},
      {"convert a.tif x.tif --quality 0", 2},
      {"convert a.tif x.tif --quality 101", 2},
      {"convert b.tif x.tif --all --page 0", 2},
      {"convert b.tif x.tif --all=1", 2},
      {"pages a.tif", 2},
      {"pages a.tif out --frob", 2},
      {"stream a.tif --repeat 0", 2},
      {"stream a.tif --repeat 1.5", 2},
      {"stream a.tif --dump", 2},
      {"info missing.tif", 1},
      {"info junk.tif", 1},
      {"info header.tif", 1},
      {"info empty.tif", 1},
      {"convert junk.tif x.pam", 1},
      {"convert header.tif x.tif", 1},
      {"convert b.tif x.pam --page 2", 1},
      {"convert a.tif x.unknownext", 1},
      {"convert b.tif x.jpg --all", 1},
      {"convert junk.tif x.tif --all", 1},
      {"pages missing.tif out", 1},
      {"pages header.tif out", 1},
      {"pages a.tif a.tif/out", 1},
      {"stream junk.tif", 1},
      {"stream header.tif --dump out", 1},
      {"stream missing.tif", 1},
  };
  for (const auto& [args, status] : cases) {
    SCOPED_TRACE(args);
    const TRun r = Qvtool(dir, args, work);
    EXPECT_EQ(r.status, status) << r.err;
    EXPECT_TRUE(r.out.empty()) << r.out;
    EXPECT_NE(r.err.find("qvtool: "), std::string::npos) << r.err;
    EXPECT_EQ(FolderEntries(work), inputs);
  }

  // --help anywhere: the usage on stdout, status 0, nothing else done.
  for (const char* args : {"--help", "info --help", "convert a.tif x.pam --help"}) {
    SCOPED_TRACE(args);
    const TRun r = Qvtool(dir, args, work);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: qvtool"), std::string::npos);
    EXPECT_TRUE(r.err.empty()) << r.err;
    EXPECT_EQ(FolderEntries(work), inputs);
  }
  // Success writes only the files named.
  const TRun ok = Qvtool(dir, "convert b.tif x.pam --page 1", work);
  EXPECT_EQ(ok.status, 0) << ok.err;
  auto expected = inputs;
  expected.push_back("x.pam");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(FolderEntries(work), expected);
}

// A failure names what was wrong with the file, and a load that went through damage says so
// in warnings, both on stderr after qvtool's own words.
TEST(Qvtool, FailuresAndWarningsSayWhatWasWrong) {
  TempDir dir;
  const std::string work = dir.file("work");
  std::filesystem::create_directory(work);
  {
    qvtest::TiffBuilder huge;
    const uint64_t at = huge.Append(qvtest::Bytes(64, 0x55));
    huge.AddIFD({huge.Long(256, {100000}), huge.Long(257, {100000}), huge.Short(258, {8}), huge.Short(259, {1}),
                 huge.Short(262, {1}), huge.Long(273, {at}), huge.Long(279, {64})});
    WriteFileBytes(work + "/huge.tif", huge.bytes);
    // Two strips of four rows; the second lies a gigabyte past the end.
    qvtest::TiffBuilder gone;
    const uint64_t strip = gone.Append(qvtest::Bytes(32, 0x80));
    gone.AddIFD({gone.Long(256, {8}), gone.Long(257, {8}), gone.Short(258, {8}), gone.Short(259, {1}),
                 gone.Short(262, {1}), gone.Longs(273, {strip, uint64_t{1} << 30}), gone.Long(278, {4}),
                 gone.Longs(279, {32, 32})});
    WriteFileBytes(work + "/gone.tif", gone.bytes);
    // Cut after page 0 as libtiff lays pages out: page 0's directory still names page 1.
    qvtest::TiffBuilder cut;
    const uint64_t pixels = cut.Append(qvtest::Bytes(64, 0x40));
    const uint64_t ifd = cut.AddIFD({cut.Long(256, {8}), cut.Long(257, {8}), cut.Short(258, {8}), cut.Short(259, {1}),
                                     cut.Short(262, {1}), cut.Long(273, {pixels}), cut.Long(279, {64})});
    cut.SetNext(ifd, uint64_t{1} << 30);
    WriteFileBytes(work + "/cut.tif", cut.bytes);
  }
  // A JPEG of noise cut inside its scan, and one cut inside its tables.
  {
    const std::string head = "P6\n128 128\n255\n";
    std::vector<uint8_t> noise(head.begin(), head.end());
    for (size_t i = 0; i < 3 * 128 * 128; ++i) noise.push_back(static_cast<uint8_t>((i * 7919) ^ (i >> 5)));
    WriteFileBytes(work + "/noise.ppm", noise);
    if (!HaveProgram("cjpeg")) GTEST_SKIP() << "cjpeg missing";
    ASSERT_EQ(RunCommand("cd '" + work + "' && cjpeg -quality 95 noise.ppm > noise.jpg"), 0);
    const auto jpeg = ReadFileBytes(work + "/noise.jpg");
    ASSERT_GT(jpeg.size(), 4000u);
    WriteFileBytes(work + "/cut.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 3000));
    WriteFileBytes(work + "/tables.jpg", std::vector<uint8_t>(jpeg.begin(), jpeg.begin() + 100));
  }
  struct Case {
    const char* args;
    int status;
    std::vector<const char*> says;  // each a part of stderr
  };
  const Case cases[] = {
      {"convert huge.tif x.pam", 1,
       {"qvtool: cannot load page 0 of \"huge.tif\": TIFF: page 0 is 100000 x 100000 pixels; the limit is"}},
      {"info huge.tif", 1, {"TIFF: page 0 is 100000 x 100000 pixels"}},
      {"pages huge.tif out", 1, {"Could not load \"huge.tif\": page 0: TIFF: page 0 is 100000 x 100000 pixels"}},
      {"convert gone.tif x.pam", 0,
       {"qvtool: warning: TIFF: strip 1 starts at byte 1073741824, past the end of the"}},
      {"pages gone.tif out", 0, {"qvtool: warning: page 0: TIFF: strip 1 starts at byte 1073741824"}},
      {"info cut.tif", 1,
       {"qvtool: cannot load page 1 of \"cut.tif\": TIFF: directory 1 would start at byte 1073741824, past the end"}},
      {"pages cut.tif out", 1, {"Loaded 1 of 2 pages of \"cut.tif\": page 1: TIFF: directory 1 would start"}},
      {"convert cut.jpg x.pam", 0,
       {"qvtool: warning: JPEG: premature end of data: the stream ends after 3000 bytes",
        "qvtool: warning: JPEG: Corrupt JPEG data: premature end of data segment"}},
      {"convert tables.jpg x.pam", 1, {"qvtool: cannot load page 0 of \"tables.jpg\": JPEG: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const TRun r = Qvtool(dir, c.args, work);
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const char* part : c.says) EXPECT_NE(r.err.find(part), std::string::npos) << r.err;
  }
  // info still lists the pages it could read before the one that failed.
  EXPECT_NE(Qvtool(dir, "info cut.tif", work).out.find("pages: 2\n0 width=8 height=8"), std::string::npos);
  // A clean file gives no warning.
  const TRun clean = Qvtool(dir, "convert noise.jpg x.pam", work);
  EXPECT_EQ(clean.status, 0);
  EXPECT_EQ(clean.err, "");
}
