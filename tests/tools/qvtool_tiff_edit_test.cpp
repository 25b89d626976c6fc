// qvtool's page edits from outside: tiff-delete, tiff-move, tiff-extract and tiff-merge give
// the pages tiffsplit cuts from their sources (compared with tiffcmp), pass tiffinfo -D, keep
// the compressed bytes (nothing is decoded), say why they fail, and leave the file whole when
// the disk fills up.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "formats/tiff/tiffilt.h"
#include "formats/tiff/tiffilt_handler.h"
#include "platform/safe_replace.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// The qvtool binary under test, its path fixed at build time by the QV_QVTOOL_PATH definition.
const std::string kQvtool = QV_QVTOOL_PATH;

// Single quotes make the shell pass a path with spaces or other special characters as one word;
// the path itself must hold no single quote.
std::string Q(const std::string& s) { return "'" + s + "'"; }

// Each test skips unless all four libtiff tools and ImageMagick's convert at that fixed path are
// found; one missing program is enough to skip.
bool HaveTools() {
  for (const char* p : {"tiffcp", "tiffcmp", "tiffinfo", "tiffsplit", "/usr/bin/convert"})
    if (!HaveProgram(p)) return false;
  return true;
}

struct TRun {
  int status;
  std::string out, err;
};

// The run goes through the shell with stdout and stderr sent to files in the temp folder, which
// every call overwrites; prefix puts shell commands ahead of the run, such as a ulimit.
TRun Qvtool(const TempDir& dir, const std::string& args, const std::string& prefix = "") {
  const std::string out = dir.file("qv.out"), err = dir.file("qv.err");
  TRun r;
  r.status = RunCommand(prefix + kQvtool + " " + args + " >" + Q(out) + " 2>" + Q(err));
  const auto o = ReadFileBytes(out), e = ReadFileBytes(err);
  r.out.assign(o.begin(), o.end());
  r.err.assign(e.begin(), e.end());
  // A sanitizer report on stderr fails the test even when the status is the one expected.
  EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
  return r;
}

// Four distinct pages (LZW RGB, JPEG RGB, Deflate gray, palette) in one file, and each page
// on its own as tiffsplit cuts it.
struct Document {
  TempDir dir;
  std::string file;
  std::vector<std::string> pages;
  // tiffcpOptions go only to the four per-page copies, so "-L" or "-B" picks the byte order of
  // those pages; the final tiffcp that joins them gets no options.
  explicit Document(const std::string& tiffcpOptions = "") {
    const std::string c = "/usr/bin/convert ";
    EXPECT_EQ(RunCommand(c + "-size 48x37 gradient:red-blue -depth 8 -type TrueColor " + Q(dir.file("a.tif"))), 0);
    EXPECT_EQ(RunCommand(c + "-size 30x20 gradient:green-yellow -depth 8 -type TrueColor " + Q(dir.file("b.tif"))), 0);
    EXPECT_EQ(RunCommand(c + "-size 33x29 pattern:hexagons -depth 8 -type Grayscale " + Q(dir.file("c.tif"))), 0);
    EXPECT_EQ(RunCommand(c + "-size 40x21 plasma:fractal -seed 3 -colors 7 -type Palette " + Q(dir.file("d.tif"))), 0);
    const std::string t = "tiffcp " + tiffcpOptions + " ";
    EXPECT_EQ(RunCommand(t + "-c lzw " + Q(dir.file("a.tif")) + " " + Q(dir.file("pa.tif"))), 0);
    // -r 16 stores the 20-row JPEG page as two strips, of 16 and 4 rows.
    EXPECT_EQ(RunCommand(t + "-c jpeg -r 16 " + Q(dir.file("b.tif")) + " " + Q(dir.file("pb.tif"))), 0);
    EXPECT_EQ(RunCommand(t + "-c zip " + Q(dir.file("c.tif")) + " " + Q(dir.file("pc.tif"))), 0);
    EXPECT_EQ(RunCommand(t + "-c none " + Q(dir.file("d.tif")) + " " + Q(dir.file("pd.tif"))), 0);
    file = dir.file("doc.tif");
    EXPECT_EQ(RunCommand("tiffcp " + Q(dir.file("pa.tif")) + " " + Q(dir.file("pb.tif")) + " " + Q(dir.file("pc.tif")) +
                         " " + Q(dir.file("pd.tif")) + " " + Q(file)),
              0);
    // The reference pages are cut from the joined file, so they are what tiffsplit reads back from
    // doc.tif rather than the pa..pd copies.
    pages = Split(file, "orig-");
  }
  // tiffsplit names its output prefix + "aaa.tif", "aab.tif" and so on; pages are collected in
  // that order up to the first missing or empty one, so at most 26 are found.
  std::vector<std::string> Split(const std::string& tiff, const std::string& prefix) const {
    EXPECT_EQ(RunCommand("tiffsplit " + Q(tiff) + " " + Q(dir.file(prefix))), 0);
    std::vector<std::string> out;
    for (char a = 'a'; a <= 'z'; ++a) {
      const std::string page = dir.file(prefix + "aa" + a + ".tif");
      if (ReadFileBytes(page).empty()) break;
      out.push_back(page);
    }
    return out;
  }
  // `tiff` passes tiffinfo -D and its pages are `expected` (indexes into the source pages),
  // compared by tiffcmp on libtiff's uncompressed copies.
  void Expect(const std::string& tiff, const std::vector<int>& expected, const std::string& prefix) const {
    // -D makes tiffinfo read the image data too; any message on stderr counts as a failure even
    // when the exit status is 0.
    EXPECT_EQ(RunCommand("tiffinfo -D " + Q(tiff) + " >/dev/null 2>" + Q(dir.file("info.err"))), 0);
    EXPECT_TRUE(ReadFileBytes(dir.file("info.err")).empty());
    const std::vector<std::string> got = Split(tiff, prefix);
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
      // Both sides are decoded by the same libtiff into uncompressed strips, so tiffcmp compares
      // pixels rather than compressed bytes; expected[i] picks the source page.
      const std::string a = got[i] + ".u.tif", b = got[i] + ".v.tif";
      EXPECT_EQ(RunCommand("tiffcp -c none -s " + Q(got[i]) + " " + Q(a) + " && tiffcp -c none -s " +
                           Q(pages[static_cast<size_t>(expected[i])]) + " " + Q(b) + " && tiffcmp " + Q(a) + " " + Q(b) +
                           " >/dev/null"),
                0)
          << "page " << i;
    }
  }
};

TEST(QvtoolTiffEdit, CommandsGiveTheExpectedPages) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools or ImageMagick missing";
  for (const char* order : {"-L", "-B"}) {
    SCOPED_TRACE(order);
    Document doc(order);
    ASSERT_EQ(doc.pages.size(), 4u);
    struct Case {
      const char* name;
      std::string args;  // with %IN and %OUT
      std::vector<int> pages;
    };
    const std::string in = doc.dir.file("work.tif"), out = doc.dir.file("out.tif");
    // Worked orders: moving page 0 to index 3 gives 1,2,3,0; moving page 3 to index 1 gives
    // 0,3,1,2; the merge writes out from all four pages of in followed by orig-aac, so its fifth
    // page equals page 2.
    const std::vector<Case> cases = {
        {"delete one, in place", "tiff-delete " + Q(in) + " 1", {0, 2, 3}},
        {"delete a list to another file", "tiff-delete " + Q(in) + " 0,2-3 --output " + Q(out), {1}},
        {"move to the end", "tiff-move " + Q(in) + " 0 3", {1, 2, 3, 0}},
        {"move forward, to another file", "tiff-move " + Q(in) + " 3 1 --output " + Q(out), {0, 3, 1, 2}},
        {"extract in the order given", "tiff-extract " + Q(in) + " 3,1-2,0 " + Q(out), {3, 1, 2, 0}},
        {"merge with itself", "tiff-merge " + Q(out) + " " + Q(in) + " " + Q(doc.pages[2]), {0, 1, 2, 3, 2}},
    };
    int n = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ++n;
      // Each case starts from a fresh copy, since the in-place cases rewrite work.tif.
      WriteFileBytes(in, ReadFileBytes(doc.file));
      const TRun r = Qvtool(doc.dir, c.args);
      ASSERT_EQ(r.status, 0) << r.err;
      // A case counts as in place when out is not named in its arguments; the merge names out as
      // its target, so out is the file checked.
      const bool inPlace = c.args.find(Q(out)) == std::string::npos;
      // A prefix per case keeps pages split in an earlier case from being collected, for example a
      // fourth page left over when a later result has three.
      doc.Expect(inPlace ? in : out, c.pages, "edit-" + std::to_string(n) + "-");
      if (!inPlace) EXPECT_EQ(ReadFileBytes(in), ReadFileBytes(doc.file));  // the source stays
    }
  }
}

// The strips of a page, one after the other, as the page editor saves them.
std::vector<uint8_t> StripBytes(const TempDir& dir, const std::string& tiff, int32_t page) {
  TQVTIFFHandler h;
  const std::string out = dir.file("strips.bin");
  EXPECT_TRUE(h.ReadFile(tiff));
  EXPECT_TRUE(h.SaveTagToFile(page, h.FindTag(page, QVTIFFTAG_STRIPOFFSETS), out)) << h.LastError();
  return ReadFileBytes(out);
}

TEST(QvtoolTiffEdit, PagesKeepTheirCompressedBytes) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools or ImageMagick missing";
  Document doc;
  const std::string out = doc.dir.file("jpeg.tif");
  // Pages 1 then 0, so out's page 0 should hold the JPEG strips and its page 1 the LZW strips.
  ASSERT_EQ(Qvtool(doc.dir, "tiff-extract " + Q(doc.file) + " 1,0 " + Q(out)).status, 0);
  const auto jpeg = StripBytes(doc.dir, doc.file, 1), lzw = StripBytes(doc.dir, doc.file, 0);
  // Without this check, two empty reads would compare equal.
  EXPECT_FALSE(jpeg.empty());
  EXPECT_EQ(StripBytes(doc.dir, out, 0), jpeg);
  EXPECT_EQ(StripBytes(doc.dir, out, 1), lzw);
}

TEST(QvtoolTiffEdit, FailuresSayWhyAndChangeNothing) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools or ImageMagick missing";
  Document doc;
  const auto original = ReadFileBytes(doc.file);
  const TempDir& dir = doc.dir;
  // A BigTIFF copy and a big-endian copy of page 0, for the format and byte-order refusals below.
  ASSERT_EQ(RunCommand("tiffcp -8 " + Q(doc.pages[0]) + " " + Q(dir.file("bigtiff.tif"))), 0);
  ASSERT_EQ(RunCommand("tiffcp -B " + Q(doc.pages[0]) + " " + Q(dir.file("be.tif"))), 0);
  struct Case {
    const char* name;
    std::string args;
    int status;
    const char* says;
  };
  // Status 2 is for arguments that cannot be parsed, 1 for requests that fail once the file is
  // read: with 4 pages the indexes are 0..3, and "0-3" would delete them all.
  const std::vector<Case> cases = {
      {"page past the end", "tiff-delete " + Q(doc.file) + " 4", 1, "has 4 pages; there is no page 4"},
      {"every page", "tiff-delete " + Q(doc.file) + " 0-3", 1, "would leave no TIFF"},
      {"range backwards", "tiff-extract " + Q(doc.file) + " 3-1 " + Q(dir.file("x.tif")), 2, "runs backwards"},
      {"no page number", "tiff-move " + Q(doc.file) + " first 1", 2, "is no page number"},
      {"missing file", "tiff-delete " + Q(dir.file("none.tif")) + " 0", 1, "cannot read"},
      {"BigTIFF", "tiff-delete " + Q(dir.file("bigtiff.tif")) + " 0", 1, "BigTIFF"},
      {"byte orders", "tiff-merge " + Q(dir.file("m.tif")) + " " + Q(doc.file) + " " + Q(dir.file("be.tif")), 1,
       "big-endian"},
      {"too few arguments", "tiff-merge " + Q(dir.file("m.tif")), 2, "missing argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TRun r = Qvtool(dir, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    // Every failed case leaves doc.tif byte for byte as it was.
    EXPECT_EQ(ReadFileBytes(doc.file), original);
  }
  // No failed command leaves an output file; a missing file reads as empty, as Split also relies
  // on.
  EXPECT_TRUE(ReadFileBytes(dir.file("x.tif")).empty());
  EXPECT_TRUE(ReadFileBytes(dir.file("m.tif")).empty());

  // A disk that fills up during an in-place edit: the reason, the old file, no leftovers.
  const TRun full = Qvtool(dir, "tiff-move " + Q(doc.file) + " 0 3", "ulimit -f 4 && ");
  EXPECT_EQ(full.status, 1);
  EXPECT_NE(full.err.find("File too large"), std::string::npos) << full.err;
  EXPECT_EQ(ReadFileBytes(doc.file), original);
  // No name in the folder may be one that QVIsSafeReplaceLeftover recognises: the failed replace
  // removed its temporary file.
  for (const std::string& name : dir.entries()) EXPECT_FALSE(QVIsSafeReplaceLeftover(name)) << name;

  // The page-edit commands are spliced into the usage text, so --help must list each of them.
  const TRun help = Qvtool(dir, "--help");
  for (const char* command : {"tiff-delete", "tiff-move", "tiff-extract", "tiff-merge"})
    EXPECT_NE(help.out.find(command), std::string::npos) << command;
}

}  // namespace
