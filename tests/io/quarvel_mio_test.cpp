// The multi-image controller: multi-page TIFF loads into a grid and a plain list (pages
// made with ImageMagick and tiffcp, pixels checked against libtiff's own decoding of the
// tiffsplit pages), failures, formats whose code is absent, and the alignment of the
// parameter records with the entries under every list operation, against a model.
#include "io/quarvel_mio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "support/file_bytes.h"
#include "image/mview.h"
#include "io/streams.h"
#include "platform/settings.h"
#include "support/tempdir.h"

namespace quarvel {
namespace {

using test::HaveProgram;
using test::ReadFileBytes;
using test::RunCommand;
using test::TempDir;
using test::WriteFileBytes;
using Bytes = std::vector<uint8_t>;

// One page of the three-page fixture: the size of its noise image, the tiffcp compression that
// writes it, and the TIFF_Compression value the controller must report for it after a load.
struct PageSpec {
  int32_t width, height;
  const char* compression;  // tiffcp -c
  uint8_t expected;         // TIFF_Compression after reading
};
// Different sizes, so every entry shows which page it holds.
const PageSpec kPages[] = {
    {17, 11, "none", ioTIFF_UNCOMPRESSED},
    {23, 9, "packbits", ioTIFF_PACKBITS},
    {8, 30, "zip", ioTIFF_DEFLATE},
};

// Builds a binary P6 PPM of w×h pixels with three bytes per pixel, each the low byte of one
// mt19937 draw, so the same seed always yields the same image; 17×11 gives 561 pixels, that is
// 1683 pixel bytes after the header.
Bytes NoisePPM(int32_t w, int32_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  const std::string head = "P6 " + std::to_string(w) + " " + std::to_string(h) + " 255\n";
  Bytes b(head.begin(), head.end());
  for (int32_t i = 0; i < w * h * 3; ++i) b.push_back(static_cast<uint8_t>(rng()));
  return b;
}

// The RGB bytes of a binary 8-bit PPM (header of four tokens).
Bytes PPMPixels(const Bytes& ppm) {
  // Skips the four whitespace-separated header tokens (magic, width, height, maximum); pos then
  // sits on the single whitespace byte after the maximum.
  size_t pos = 0;
  for (int tokens = 0; tokens < 4; ++tokens) {
    while (pos < ppm.size() && std::isspace(ppm[pos])) ++pos;
    while (pos < ppm.size() && !std::isspace(ppm[pos])) ++pos;
  }
  // The +1 steps over exactly one separator byte and no more, because the first pixel bytes may
  // themselves have whitespace values.
  return Bytes(ppm.begin() + static_cast<std::ptrdiff_t>(pos + 1), ppm.end());
}

// Reads three bytes per pixel from each scanline and emits them in the order 2, 1, 0, so the
// bitmap's pixel byte order lines up with the PPM's R, G, B order that PPMPixels returns.
Bytes BitmapRGB(TQVBitmap& b) {
  Bytes out;
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.ScanLine(y);
    for (int32_t x = 0; x < b.Width(); ++x) {
      out.push_back(row[x * 3 + 2]);
      out.push_back(row[x * 3 + 1]);
      out.push_back(row[x * 3]);
    }
  }
  return out;
}

// All three tools are needed to build and cross-check the fixture; convert is looked up by its
// absolute path, as in the commands that use it.
bool HaveTools() {
  return HaveProgram("tiffcp") && HaveProgram("tiffsplit") && HaveProgram("/usr/bin/convert");
}

// m.tif: three single-strip pages of kPages joined by tiffcp; ref<i>.ppm: libtiff's decoding
// of each tiffsplit page, through ImageMagick.
void MakeMultiPage(const TempDir& dir) {
  // Each page: noise PPM with seed 7+i, converted to an 8-bit TIFF, then rewritten by tiffcp with
  // its compression and 1000 rows per strip, more than any page height (at most 30), so each page
  // holds one strip.
  std::string join = "tiffcp";
  for (size_t i = 0; i < std::size(kPages); ++i) {
    const std::string n = std::to_string(i);
    WriteFileBytes(dir.file("src" + n + ".ppm"), NoisePPM(kPages[i].width, kPages[i].height, 7 + i));
    ASSERT_EQ(RunCommand("cd " + dir.path() + " && /usr/bin/convert src" + n + ".ppm -depth 8 raw" + n +
                         ".tif && tiffcp -c " + kPages[i].compression + " -r 1000 raw" + n + ".tif p" + n + ".tif"),
              0);
    join += " " + dir.file("p" + n + ".tif");
  }
  // Joined in kPages order, so page i of m.tif is kPages[i].
  ASSERT_EQ(RunCommand(join + " " + dir.file("m.tif")), 0);
  // tiffsplit names its outputs s_aaa, s_aab, s_aac in page order, so ref<i>.ppm is page i as
  // libtiff decodes it.
  ASSERT_EQ(RunCommand("cd " + dir.path() + " && tiffsplit m.tif s_ && /usr/bin/convert s_aaa.tif -depth 8 ref0.ppm" +
                       " && /usr/bin/convert s_aab.tif -depth 8 ref1.ppm && /usr/bin/convert s_aac.tif -depth 8 ref2.ppm"),
            0);
}

// Little-endian reads, matching the II files that tiffcp produces here.
uint32_t Get32(const Bytes& b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}
uint16_t Get16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

// The value of a single-valued LONG or SHORT tag of page `page` of a little-endian file.
uint32_t TagOfPage(const Bytes& f, int page, uint16_t tag) {
  // The offset of the first IFD is stored at byte 4 of the header.
  uint32_t ifd = Get32(f, 4);
  // An IFD is a 2-byte entry count, 12 bytes per entry, then the 4-byte offset of the next IFD; an
  // IFD at 8 with 15 entries has its next offset at 8+2+180=190.
  for (int p = 0; p < page; ++p) ifd = Get32(f, ifd + 2 + 12u * Get16(f, ifd));
  for (uint16_t e = 0; e < Get16(f, ifd); ++e) {
    const size_t at = ifd + 2 + 12u * e;
    // The value field starts 8 bytes into an entry; type 3 is read as 16 bits, every other type as
    // 32.
    if (Get16(f, at) == tag) return Get16(f, at + 2) == 3 ? Get16(f, at + 8) : Get32(f, at + 8);
  }
  // 0 when the page lacks the tag, which a caller cannot tell apart from a stored 0.
  return 0;
}

// Every test of the controller starts from QVInitEngine.
class MIOTest : public ::testing::Test {
 protected:
  void SetUp() override { QVInitEngine(); }
};

// Every entry's record sits at its index and describes the page it holds.
void ExpectPagesAt(TQuarvelMView& grid, TQuarvelMIO& mio, const TempDir& dir, int32_t first, const std::string& name) {
  // p is the page within the file and i the entry in the list, so the records are checked against
  // kPages[p] at a shifted index.
  for (int32_t p = 0; p < 3; ++p) {
    const int32_t i = first + p;
    SCOPED_TRACE("entry " + std::to_string(i));
    TIOParams* params = mio.Params(i);
    ASSERT_NE(params, nullptr);
    EXPECT_EQ(params->ImageIndex(), i);
    EXPECT_EQ(params->FileType(), ioTIFF);
    EXPECT_EQ(params->FileName(), name);
    EXPECT_EQ(params->TIFF_Compression(), kPages[p].expected);
    // Each page loaded here is expected to carry the same delay time of 100.
    EXPECT_EQ(grid.GetQVMBitmap()->ImageDelayTime(i), 100);
    TQVBitmap b;
    grid.CopyToQVBitmap(i, &b);
    ASSERT_EQ(b.Width(), kPages[p].width);
    ASSERT_EQ(b.Height(), kPages[p].height);
    // The pixels must equal libtiff's own decoding of the same page, not merely be of the right
    // size.
    EXPECT_EQ(BitmapRGB(b), PPMPixels(ReadFileBytes(dir.file("ref" + std::to_string(p) + ".ppm"))));
  }
}

TEST_F(MIOTest, ThreePagesLoadInFileOrderTwiceAndInFrontOfTheSelection) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp, tiffsplit or convert missing";
  TempDir dir;
  MakeMultiPage(dir);
  const std::string name = dir.file("m.tif");
  TQuarvelMView grid(false);
  // MIO() hands out the base controller type; the cast reaches the callbacks and state of
  // TQuarvelMIO.
  auto* mio = dynamic_cast<TQuarvelMIO*>(grid.MIO());
  ASSERT_NE(mio, nullptr);
  std::vector<int32_t> progress;
  int32_t finished = 0;
  // For three pages the expected sequence is 0, 33, 66, then 100: the truncated values of 100·k/3
  // for k = 0..2, and 100 at completion.
  mio->SetOnProgress([&](void*, int32_t per) { progress.push_back(per); });
  mio->SetOnFinishWork([&](void*) { ++finished; });

  // Called through the base pointer, so the virtual load is exercised as a grid's user would call
  // it.
  ASSERT_TRUE(grid.MIO()->LoadFromFile(name, false));
  EXPECT_EQ(progress, (std::vector<int32_t>{0, 33, 66, 100}));
  EXPECT_EQ(finished, 1);
  EXPECT_FALSE(mio->Aborting());
  EXPECT_EQ(mio->LastFilename(), name);
  // After the load no file is still marked as loading and every paint lock taken during it has
  // been released.
  EXPECT_TRUE(mio->LoadingFileName().empty());
  EXPECT_EQ(grid.PaintLockCount(), 0);
  ASSERT_EQ(grid.ImageCount(), 3);
  ExpectPagesAt(grid, *mio, dir, 0, name);

  // Loaded again: appended, ImageIndex is the list index, not the page.
  ASSERT_TRUE(mio->LoadFromFile(name, false));
  ASSERT_EQ(grid.ImageCount(), 6);
  EXPECT_EQ(mio->ParamsCount(), 6);
  ExpectPagesAt(grid, *mio, dir, 3, name);
  std::set<TIOParams*> distinct;
  for (int32_t i = 0; i < 6; ++i) distinct.insert(mio->Params(i));
  // Six different pointers: each entry got a record of its own, none is shared between copies of a
  // page.
  EXPECT_EQ(distinct.size(), 6u);

  // With entry 1 selected the pages go in front of it; the old records move with their
  // entries, and the selection stays on the same image.
  for (int32_t i = 0; i < 6; ++i) grid.GetQVMBitmap()->SetImageTag(i, 100 + i);
  std::vector<TIOParams*> before;
  for (int32_t i = 0; i < 6; ++i) before.push_back(mio->Params(i));
  grid.SetSelectedImage(1);
  // With entry 1 selected the three pages go to indices 1..3; old entries 1..5 shift by three to
  // 4..8, which moves the selection from 1 to 4.
  ASSERT_TRUE(mio->LoadFromStream(*std::make_unique<TQVWideFileStream>(name, fmOpenRead), ioTIFF));
  ASSERT_EQ(grid.ImageCount(), 9);
  EXPECT_EQ(grid.SelectedImage(), 4);
  for (int32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(mio->Params(1 + p)->ImageIndex(), 1 + p);
    EXPECT_EQ(mio->Params(1 + p)->FileName(), "");  // a stream load has no name
    EXPECT_EQ(grid.GetQVMBitmap()->GetImageWidth(1 + p), kPages[p].width);
  }
  // Old entry k lands at k for k = 0 and at k+3 otherwise, and its record pointer must have moved
  // with it.
  const std::vector<int32_t> oldAt = {0, 4, 5, 6, 7, 8};
  for (int32_t k = 0; k < 6; ++k) {
    EXPECT_EQ(grid.GetQVMBitmap()->ImageTag(oldAt[k]), 100 + k);
    EXPECT_EQ(mio->Params(oldAt[k]), before[k]);
  }
  // The slot one past the end has no record.
  EXPECT_EQ(mio->Params(grid.ImageCount()), nullptr);
}

TEST_F(MIOTest, PlainListLoadKeepsRecordsInTheController) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp, tiffsplit or convert missing";
  TempDir dir;
  MakeMultiPage(dir);
  TQVMultiBitmap list;
  // One entry exists before the controller is attached; it gets a slot of its own, so the count
  // starts at 1.
  list.AppendImage();
  TQuarvelMIO mio(&list);
  EXPECT_EQ(mio.ParamsCount(), 1);
  const Bytes file = ReadFileBytes(dir.file("m.tif"));
  // ioUnknown leaves the format to the content; the pages are appended after entry 0, at 1..3.
  ASSERT_TRUE(mio.LoadFromBuffer(file.data(), static_cast<int64_t>(file.size()), ioUnknown));
  ASSERT_EQ(list.ImageCount(), 4);
  EXPECT_EQ(mio.ParamsCount(), 4);
  for (int32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(mio.Params(1 + p)->TIFF_Compression(), kPages[p].expected);
    EXPECT_EQ(list.GetImageHeight(1 + p), kPages[p].height);
  }
  // Detached: the list no longer reports to the controller.
  mio.SetAttachedQVMBitmap(nullptr);
  list.DeleteImage(0);
  EXPECT_EQ(mio.OwnParamsList().Count(), 4);
}

// The third page's Deflate strip is overwritten with bytes that do not inflate.
// A file loaded by name reads two pages at once; its records and pixels are those of a
// load from a stream, which reads one page after another. The pages change their settings
// from page to page and repeat them, so a page read two ahead is kept in some places and
// read again in others.
TEST_F(MIOTest, FileLoadReadingTwoPagesAtOnceGivesTheSerialRecords) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp, tiffsplit or convert missing";
  TempDir dir;
  // Ten pages whose compression changes from page to page, repeats on adjacent pages
  // ("none","none"; "lzw:2","lzw:2") and comes back after a gap ("none" at 0, 1 and 8; jpeg at 7
  // and 9).
  const char* kinds[] = {"none", "none", "packbits", "zip", "zip:2", "lzw:2", "lzw:2", "jpeg:90", "none", "jpeg:50"};
  std::string join = "tiffcp";
  for (size_t i = 0; i < std::size(kinds); ++i) {
    const std::string n = std::to_string(i);
    // Widths of 20+i make each page identifiable by size; with a height of 16 and 16 rows per
    // strip below, each page holds one strip.
    WriteFileBytes(dir.file("src" + n + ".ppm"), NoisePPM(20 + static_cast<int32_t>(i), 16, 40 + static_cast<uint32_t>(i)));
    ASSERT_EQ(RunCommand("cd " + dir.path() + " && /usr/bin/convert src" + n + ".ppm -depth 8 raw" + n +
                         ".tif && tiffcp -c " + kinds[i] + " -r 16 raw" + n + ".tif p" + n + ".tif"),
              0);
    join += " " + dir.file("p" + n + ".tif");
  }
  const std::string name = dir.file("m.tif");
  ASSERT_EQ(RunCommand(join + " " + name), 0);

  // One view loads by name, the other by stream; both must end up with the same records and
  // pixels.
  TQuarvelMView byName(false), byStream(false);
  ASSERT_TRUE(byName.MIO()->LoadFromFile(name, false));
  TQVWideFileStream file(name, fmOpenRead);
  ASSERT_TRUE(dynamic_cast<TQuarvelMIO&>(*byStream.MIO()).LoadFromStream(file, ioTIFF));
  ASSERT_EQ(byName.ImageCount(), static_cast<int32_t>(std::size(kinds)));
  ASSERT_EQ(byStream.ImageCount(), byName.ImageCount());
  for (int32_t i = 0; i < byName.ImageCount(); ++i) {
    SCOPED_TRACE("page " + std::to_string(i) + " (" + kinds[i] + ")");
    TIOParams& a = *byName.MIO()->Params(i);
    TIOParams& b = *byStream.MIO()->Params(i);
    EXPECT_TRUE(a.SameCompressionInfo(b));
    // Every property is compared by name except FILENAME, which a stream load leaves empty.
    for (const std::string& prop : TIOParams::PropertyNames()) {
      if (prop != "FILENAME") {
        EXPECT_EQ(a.GetProperty(prop), b.GetProperty(prop)) << prop;
      }
    }
    TQVBitmap pa, pb;
    byName.CopyToQVBitmap(i, &pa);
    byStream.CopyToQVBitmap(i, &pb);
    // Width 20+i confirms that the by-name load kept the file's page order.
    ASSERT_EQ(pa.Width(), 20 + i);
    EXPECT_EQ(BitmapRGB(pa), BitmapRGB(pb));
  }
}

TEST_F(MIOTest, DamagedThirdPageStopsTheLoadUnlessMalformedPagesAreAllowed) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp, tiffsplit or convert missing";
  TempDir dir;
  MakeMultiPage(dir);
  Bytes f = ReadFileBytes(dir.file("m.tif"));
  // Page 2 is the third page, since TagOfPage skips `page` IFDs; offset and count locate the bytes
  // that are overwritten below.
  const uint32_t offset = TagOfPage(f, 2, 273), count = TagOfPage(f, 2, 279);
  ASSERT_GT(count, 4u);
  // Each byte is replaced by a fixed pattern xored with its position, so the rewritten strip no
  // longer inflates.
  for (uint32_t i = 0; i < count; ++i) f[offset + i] = static_cast<uint8_t>(0xA5 ^ i);
  const std::string bad = dir.file("bad.tif");
  WriteFileBytes(bad, f);

  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "malformed pages allowed" : "strict");
    TQuarvelMView grid(false);
    auto& mio = dynamic_cast<TQuarvelMIO&>(*grid.MIO());
    mio.SetAllowMalformedPages(allow);
    int32_t finished = 0;
    mio.SetOnFinishWork([&](void*) { ++finished; });
    // Only the tolerant load reports success.
    EXPECT_EQ(mio.LoadFromFile(bad, false), allow);
    // The page is named either way: the reason of a strict load, a warning of a tolerant one.
    if (allow) {
      EXPECT_EQ(mio.LastError(), "");
      const auto warnings = mio.LastWarnings();
      EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& w) {
        return w.rfind("page 2: TIFF: ", 0) == 0 && w.find("(page skipped)") != std::string::npos;
      })) << ::testing::PrintToString(warnings);
    } else {
      EXPECT_EQ(mio.LastError().rfind("page 2: TIFF: ", 0), 0u) << mio.LastError();
    }
    // The strict load stops at the damaged page and keeps the two entries read before it; the
    // tolerant one ends with three.
    EXPECT_EQ(grid.ImageCount(), allow ? 3 : 2);
    // In both modes the records stay aligned with the entries, and the end-of-work callback fires
    // once even when the load fails.
    EXPECT_EQ(mio.ParamsCount(), grid.ImageCount());
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(grid.PaintLockCount(), 0);
    EXPECT_TRUE(mio.LoadingFileName().empty());
  }
}

// Saved as one multi-page file, read back by libtiff and by the controller.
TEST_F(MIOTest, SavedPagesFormOneTIFFWithEveryPageInOrder) {
  if (!HaveTools() || !HaveProgram("tiffinfo")) GTEST_SKIP() << "libtiff tools or convert missing";
  TempDir dir;
  MakeMultiPage(dir);
  TQuarvelMView grid(false);
  auto& mio = dynamic_cast<TQuarvelMIO&>(*grid.MIO());
  int32_t finished = 0;
  mio.SetOnFinishWork([&](void*) { ++finished; });
  ASSERT_TRUE(mio.LoadFromFile(dir.file("m.tif"), false));
  // Loaded twice, giving six entries: pages 0..2, then pages 0..2 again.
  ASSERT_TRUE(mio.LoadFromFile(dir.file("m.tif"), false));
  // Reset so that only the save's end of work is counted.
  finished = 0;
  const std::string out = dir.file("out.tif");
  ASSERT_TRUE(mio.SaveToFile(out));
  EXPECT_EQ(finished, 1);
  // tiffinfo prints one "Image Width" line per directory, so a count of 6 means all six entries
  // were written as pages of one file.
  EXPECT_EQ(RunCommand("test \"$(tiffinfo " + out + " 2>/dev/null | grep -c 'Image Width')\" = 6"), 0);
  // o_aae is the fifth page written, entry 4, which is page 1 of the second load; hence the
  // comparison with ref1.
  ASSERT_EQ(RunCommand("cd " + dir.path() + " && tiffsplit out.tif o_ && /usr/bin/convert o_aae.tif -depth 8 o4.ppm"), 0);
  EXPECT_EQ(PPMPixels(ReadFileBytes(dir.file("o4.ppm"))), PPMPixels(ReadFileBytes(dir.file("ref1.ppm"))));

  // The selected entries only, in index order; each record keeps its page number.
  grid.SetEnableMultiSelect(true);
  grid.SetSelectedImage(5);
  // Entry 5 was selected first and entry 1 added, yet the save writes them in index order, 1 then
  // 5.
  grid.AddToSelection(1);
  TQVMemoryStream two;
  ASSERT_TRUE(mio.SaveToStream(two, ioTIFF, true));
  // After the save each selected record's ImageIndex is its position in the written file: entry 1
  // is page 0, entry 5 is page 1.
  EXPECT_EQ(mio.Params(1)->ImageIndex(), 0);
  EXPECT_EQ(mio.Params(5)->ImageIndex(), 1);
  // A controller built without a list has its own, reached through AttachedQVMBitmap.
  TQuarvelMIO back;
  // The stream must be rewound before reading back what was just written.
  two.SetPosition(0);
  ASSERT_TRUE(back.LoadFromStream(two, ioUnknown));
  ASSERT_EQ(back.AttachedQVMBitmap()->ImageCount(), 2);
  // Entry 1 held page 1 of the first load and entry 5 held page 2 of the second, hence kPages[1]
  // then kPages[2].
  EXPECT_EQ(back.AttachedQVMBitmap()->GetImageWidth(0), kPages[1].width);
  EXPECT_EQ(back.AttachedQVMBitmap()->GetImageWidth(1), kPages[2].width);

  // Nothing to write: only the end of work.
  TQuarvelMView empty(false);
  auto& none = dynamic_cast<TQuarvelMIO&>(*empty.MIO());
  int32_t noneFinished = 0;
  none.SetOnFinishWork([&](void*) { ++noneFinished; });
  TQVMemoryStream nothing;
  // Saving an empty view succeeds, writes zero bytes and still fires the end of work exactly once.
  EXPECT_TRUE(none.SaveToStream(nothing, ioTIFF));
  EXPECT_EQ(nothing.Size(), 0);
  EXPECT_EQ(noneFinished, 1);
}

// Nothing loaded is a failure in both modes: random bytes, an empty first IFD.
TEST_F(MIOTest, FilesWithoutAPageInsertNothingAndFail) {
  TempDir dir;
  std::mt19937 rng(3);
  Bytes noise(600);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  // 'X' is neither of TIFF's byte-order letters, so the random bytes never begin with a TIFF
  // header.
  noise[0] = 'X';
  // A valid little-endian header whose first IFD at offset 8 has zero entries and a next offset of
  // zero.
  const Bytes emptyIFD = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  WriteFileBytes(dir.file("noise.tif"), noise);
  WriteFileBytes(dir.file("empty.tif"), emptyIFD);
  for (const char* name : {"noise.tif", "empty.tif"})
    for (bool allow : {false, true}) {
      SCOPED_TRACE(std::string(name) + (allow ? " allowed" : " strict"));
      TQuarvelMView grid(false);
      auto& mio = dynamic_cast<TQuarvelMIO&>(*grid.MIO());
      mio.SetAllowMalformedPages(allow);
      EXPECT_FALSE(mio.LoadFromFile(dir.file(name), false));
      // A load that fails, in either mode, leaves the controller aborting with no entry and no
      // record.
      EXPECT_TRUE(mio.Aborting());
      EXPECT_EQ(grid.ImageCount(), 0);
      EXPECT_EQ(mio.ParamsCount(), 0);
    }
}

TEST_F(MIOTest, AbsentFormatsAndURLsFailAsUnknownOnesWithoutAnEntry) {
  TempDir dir;
  // Real files, so a failure is not just a missing file; nothing may be opened anyway.
  for (const char* n : {"x.ico", "x.cur", "x.dcx", "x.avi", "x.pdf", "x.ps"})
    WriteFileBytes(dir.file(n), Bytes{'G', 'I', 'F', '8', '9', 'a', 0, 0});
  std::vector<std::string> names = {"http://host/a.tif", "https://host/a.jpg", "ftp://host/a.tif"};
  for (const char* n : {"x.ico", "x.cur", "x.dcx", "x.avi", "x.pdf", "x.ps"}) names.push_back(dir.file(n));
  for (const std::string& name : names)
    for (bool checkUnknown : {false, true}) {
      SCOPED_TRACE(name);
      TQuarvelMView grid(false);
      auto& mio = dynamic_cast<TQuarvelMIO&>(*grid.MIO());
      int32_t finished = 0;
      bool abortingSeen = false;
      // The callback records Aborting at the moment it runs, which must already be true when the
      // end of work is reported.
      mio.SetOnFinishWork([&](void*) {
        ++finished;
        abortingSeen = mio.Aborting();
      });
      EXPECT_FALSE(mio.LoadFromFile(name, checkUnknown));
      EXPECT_TRUE(mio.Aborting());
      EXPECT_TRUE(abortingSeen);
      // With unknown formats checked the end of work may be reported more than once; without,
      // exactly once.
      EXPECT_GE(finished, 1);
      if (!checkUnknown) {
        EXPECT_EQ(finished, 1);
      }
      EXPECT_EQ(grid.ImageCount(), 0);
    }
  // A saver without its writer writes nothing.
  TQuarvelMView grid(false);
  auto& mio = dynamic_cast<TQuarvelMIO&>(*grid.MIO());
  grid.AppendImage(4, 4, qv24RGB);
  TQVMemoryStream out;
  // ioDICOM is asked for a save that fails and must leave the stream empty.
  EXPECT_FALSE(mio.SaveToStream(out, ioDICOM));
  EXPECT_EQ(out.Size(), 0);
}

TEST_F(MIOTest, ExtensionDecidesUnlessUnknownFormatsAreChecked) {
  if (!HaveProgram("/usr/bin/convert")) GTEST_SKIP() << "convert missing";
  TempDir dir;
  WriteFileBytes(dir.file("a.ppm"), NoisePPM(12, 7, 5));
  // A real JPEG, copied under a .tif name.
  ASSERT_EQ(RunCommand("cd " + dir.path() + " && /usr/bin/convert a.ppm a.jpg && cp a.jpg wrong.tif"), 0);
  TQuarvelMView grid(false);
  auto& mio = dynamic_cast<TQuarvelMIO&>(*grid.MIO());
  int32_t finished = 0;
  mio.SetOnFinishWork([&](void*) { ++finished; });
  // Going by the extension the file is read as TIFF, fails and inserts nothing.
  EXPECT_FALSE(mio.LoadFromFile(dir.file("wrong.tif"), false));
  EXPECT_EQ(grid.ImageCount(), 0);
  EXPECT_EQ(finished, 1);
  // Retried by content: a JPEG through the grid's own controller, one entry.
  finished = 0;
  // With unknown formats checked the content is detected, and the same controller loads one JPEG
  // entry.
  ASSERT_TRUE(mio.LoadFromFile(dir.file("wrong.tif"), true));
  ASSERT_EQ(grid.ImageCount(), 1);
  EXPECT_EQ(mio.Params(0)->FileType(), ioJPEG);
  EXPECT_EQ(grid.GetQVMBitmap()->GetImageWidth(0), 12);
  // Empty names fail; several names load in turn, each entry labelled with its file name.
  EXPECT_FALSE(mio.LoadFromFile(std::string(), false));
  // Two names separated by " | " load in turn as entries 1 and 2; BottomText holds the file's base
  // name.
  mio.LoadFromFiles(dir.file("a.jpg") + " | " + dir.file("a.jpg"), false, false);
  ASSERT_EQ(grid.ImageCount(), 3);
  EXPECT_EQ(grid.GetQVMBitmap()->ImageInfo(2)->BottomText, "a.jpg");
  // With the last argument true the entry's file name gets the "::0" suffix, and the record count
  // still follows the entries.
  mio.LoadFromFiles(dir.file("a.jpg"), false, true);
  ASSERT_EQ(grid.ImageCount(), 4);
  EXPECT_EQ(grid.GetQVMBitmap()->ImageFileName(3), dir.file("a.jpg") + "::0");
  EXPECT_EQ(mio.ParamsCount(), 4);
}

TEST_F(MIOTest, ParametersOnlyFillOneRecordPerPage) {
  if (!HaveTools()) GTEST_SKIP() << "tiffcp, tiffsplit or convert missing";
  TempDir dir;
  MakeMultiPage(dir);
  TIOMultiParams params;
  // Read fills one record per page without loading pixels.
  ASSERT_TRUE(params.Read(dir.file("m.tif"), ioTIFF));
  ASSERT_EQ(params.Count(), 3);
  for (int32_t p = 0; p < 3; ++p) {
    EXPECT_EQ(params.Params(p)->Width(), kPages[p].width);
    EXPECT_EQ(params.Params(p)->TIFF_Compression(), kPages[p].expected);
  }
  // After the call page 2 reports page 0's compression in place of its own Deflate.
  params.DuplicateCompressionInfo();
  EXPECT_EQ(params.Params(2)->TIFF_Compression(), ioTIFF_UNCOMPRESSED);
  TQuarvelMIO mio;
  const std::string junk = dir.file("junk.bin");
  WriteFileBytes(junk, std::vector<uint8_t>(64, 0x5A));
  // 64 repeated bytes match no format, so reading only the parameters fails and leaves the
  // controller aborting.
  EXPECT_FALSE(mio.ParamsFromFile(junk, true));
  EXPECT_TRUE(mio.Aborting());
}

TEST_F(MIOTest, AdjustDPISquaresPixelsAndKeepsAlphaWithinThePixelLimit) {
  TQVBitmap b;
  // A 20×10 page at 100×200 dpi: Y resolution twice the X one.
  ASSERT_TRUE(b.Allocate(20, 10, qv24RGB));
  b.Fill(0.0);
  b.AlphaChannel()->Fill(200.0);
  TIOParams params;
  params.SetWidth(20);
  params.SetHeight(10);
  params.SetDpiX(100);
  params.SetDpiY(200);
  for (bool filtered : {false, true}) {
    // A fresh copy on each pass, because QVAdjustDPI rewrites the resolution of the record it is
    // given.
    TIOParams p;
    p.Assign(params);
    auto out = QVAdjustDPI(b, p, filtered);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->Width(), 20);
    // The denser axis is brought down to the other: height 10·100/200 = 5, width stays 20, DpiY
    // becomes 100, and the alpha channel is resized with the pixels.
    EXPECT_EQ(out->Height(), 5);
    EXPECT_EQ(p.DpiY(), 100);
    ASSERT_TRUE(out->HasAlphaChannel());
    EXPECT_EQ(out->AlphaChannel()->Width(), 20);
    EXPECT_EQ(out->AlphaChannel()->Height(), 5);
  }
  // A ratio from the file that would give a huge side leaves the page as it is.
  params.SetDpiX(60000);
  params.SetDpiY(2);
  params.SetWidth(10);
  params.SetHeight(20);
  EXPECT_EQ(QVAdjustDPI(b, params, false), nullptr);
  EXPECT_EQ(params.DpiX(), 60000);
  params.SetDpiY(60000);
  // Equal resolutions also return nullptr.
  EXPECT_EQ(QVAdjustDPI(b, params, false), nullptr);
}

// ---------------------------------------------------------------------------------------
// alignment

// Ids in the records' FileName; -1 for an empty slot.
std::vector<int32_t> Ids(const TIOMultiParams& p) {
  // Peek reads a slot without filling it, so empty slots show as -1 rather than being given a
  // record.
  std::vector<int32_t> ids;
  for (int32_t i = 0; i < p.Count(); ++i) {
    const TIOParams* r = p.Peek(i);
    ids.push_back(r ? std::stoi(r->FileName()) : -1);
  }
  return ids;
}

// Allocate leaves n empty slots; Params then creates each record, which is named by its index.
void Number(TIOMultiParams& p, int32_t n) {
  p.Allocate(n);
  for (int32_t i = 0; i < n; ++i) p.Params(i)->SetFileName(std::to_string(i));
}

TEST(TIOMultiParamsTest, OperationsTable) {
  struct Case {
    const char* name;
    TQVListOperation op;
    std::vector<int32_t> expected;
  };
  // Rules shown on five records: an insert at idx ≥ 0 adds an empty slot at min(idx, count);
  // deletes and swaps out of range do nothing; a move past the end appends; a group is
  // deduplicated and stripped of bad members, keeps its given order, and its target is counted on
  // the old indices, so {1,2,3} to 2 gives 0 | 1,2,3 | 4, the same list.
  const std::vector<Case> cases = {
      {"insert front", {QVM_OP_INSERT, 0, -1, {}}, {-1, 0, 1, 2, 3, 4}},
      {"insert beyond appends", {QVM_OP_INSERT, 99, -1, {}}, {0, 1, 2, 3, 4, -1}},
      {"insert negative", {QVM_OP_INSERT, -1, -1, {}}, {0, 1, 2, 3, 4}},
      {"delete middle", {QVM_OP_DELETE, 2, -1, {}}, {0, 1, 3, 4}},
      {"delete out of range", {QVM_OP_DELETE, 5, -1, {}}, {0, 1, 2, 3, 4}},
      {"delete negative", {QVM_OP_DELETE, -3, -1, {}}, {0, 1, 2, 3, 4}},
      {"move forward", {QVM_OP_MOVE, 1, 3, {}}, {0, 2, 3, 1, 4}},
      {"move back", {QVM_OP_MOVE, 4, 0, {}}, {4, 0, 1, 2, 3}},
      {"move beyond appends", {QVM_OP_MOVE, 0, 40, {}}, {1, 2, 3, 4, 0}},
      {"move same", {QVM_OP_MOVE, 2, 2, {}}, {0, 1, 2, 3, 4}},
      {"move bad source", {QVM_OP_MOVE, 7, 1, {}}, {0, 1, 2, 3, 4}},
      {"swap", {QVM_OP_SWAP, 0, 4, {}}, {4, 1, 2, 3, 0}},
      {"swap out of range", {QVM_OP_SWAP, 0, 5, {}}, {0, 1, 2, 3, 4}},
      {"swap negative", {QVM_OP_SWAP, -1, 2, {}}, {0, 1, 2, 3, 4}},
      {"move group to front", {QVM_OP_MOVEGROUP, -1, 0, {3, 1}}, {3, 1, 0, 2, 4}},
      {"move group to end", {QVM_OP_MOVEGROUP, -1, 5, {0, 2}}, {1, 3, 4, 0, 2}},
      {"move group into itself", {QVM_OP_MOVEGROUP, -1, 2, {1, 2, 3}}, {0, 1, 2, 3, 4}},
      {"move group skips bad members", {QVM_OP_MOVEGROUP, -1, 1, {9, 4, -2, 4}}, {0, 4, 1, 2, 3}},
      {"move group negative target", {QVM_OP_MOVEGROUP, -1, -1, {1}}, {0, 1, 2, 3, 4}},
      {"clear", {QVM_OP_CLEAR, -1, -1, {}}, {}},
      {"allocate grows", {QVM_OP_ALLOCATE, -1, 7, {}}, {0, 1, 2, 3, 4, -1, -1}},
      {"allocate never shrinks", {QVM_OP_ALLOCATE, -1, 2, {}}, {0, 1, 2, 3, 4}},
      {"allocate negative", {QVM_OP_ALLOCATE, -1, -5, {}}, {0, 1, 2, 3, 4}},
      {"none", {QVM_OP_NONE, 1, 2, {}}, {0, 1, 2, 3, 4}},
      {"unknown code", {99, 1, 2, {}}, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    TIOMultiParams p;
    Number(p, 5);
    // Each case starts from a fresh list of five named records.
    p.UpdateEx(c.op);
    EXPECT_EQ(Ids(p), c.expected) << c.name;
  }
}

TEST(TIOMultiParamsTest, NewRecordsInheritCompressionAndCopiesAreEqual) {
  TIOMultiParams p;
  p.Allocate(2);
  // Params(0) creates the first record; Params(1) then creates the second with the first one's
  // compression.
  p.Params(0)->SetTIFF_Compression(ioTIFF_JPEG);
  EXPECT_EQ(p.Params(1)->TIFF_Compression(), ioTIFF_JPEG);
  // Params neither grows the list nor accepts a negative index.
  EXPECT_EQ(p.Params(2), nullptr);
  EXPECT_EQ(p.Params(-1), nullptr);

  TIOMultiParams longer, shorter;
  Number(longer, 6);
  Number(shorter, 2);
  // Assign shrinks the target to the source's length and gives it records of its own, never the
  // source's pointers.
  longer.Assign(shorter);
  EXPECT_EQ(Ids(longer), (std::vector<int32_t>{0, 1}));
  EXPECT_NE(longer.Peek(0), shorter.Peek(0));

  // A list of another type; Assign refuses it with EQVException.
  struct Other : TQVParamsList {
    int32_t Count() const override { return 0; }
    TIOParams* Params(int32_t) override { return nullptr; }
    void UpdateEx(const TQVListOperation&) override {}
    void CopyParamsTo(int32_t, TIOParams&) override {}
    void Assign(TQVParamsList&) override {}
  } other;
  EXPECT_THROW(longer.Assign(other), EQVException);
}

// The model: ids per slot, -1 empty, -2 a record created by the operation itself.
void ModelApply(std::vector<int32_t>& m, const TQVListOperation& op) {
  // Mirrors UpdateEx: the same bounds checks, with slot contents as ids.
  const int32_t n = static_cast<int32_t>(m.size());
  switch (op.Operation) {
    case QVM_OP_INSERT:
      if (op.Idx >= 0) m.insert(m.begin() + std::min(op.Idx, n), -1);
      break;
    case QVM_OP_DELETE:
      if (op.Idx >= 0 && op.Idx < n) m.erase(m.begin() + op.Idx);
      break;
    case QVM_OP_MOVE:
      if (op.Idx >= 0 && op.Idx < n && op.ExtraParam >= 0 && op.Idx != op.ExtraParam) {
        const int32_t v = m[static_cast<size_t>(op.Idx)];
        m.erase(m.begin() + op.Idx);
        // After the erase the list holds n-1 slots, so any target of n-1 or more appends: moving 0
        // to 40 of five puts it at 4.
        m.insert(m.begin() + std::min(op.ExtraParam, n - 1), v);
      }
      break;
    case QVM_OP_SWAP:
      if (op.Idx >= 0 && op.Idx < n && op.ExtraParam >= 0 && op.ExtraParam < n)
        std::swap(m[static_cast<size_t>(op.Idx)], m[static_cast<size_t>(op.ExtraParam)]);
      break;
    case QVM_OP_MOVEGROUP: {
      // A negative target, or a group with no valid member, leaves the list as it was and fills no
      // empty slot.
      if (op.ExtraParam < 0) break;
      std::vector<bool> moved(static_cast<size_t>(n));
      std::vector<int32_t> group;
      for (int32_t g : op.Group)
        if (g >= 0 && g < n && !moved[static_cast<size_t>(g)]) {
          moved[static_cast<size_t>(g)] = true;
          group.push_back(g);
        }
      if (group.empty()) break;
      // An actual group move gives every empty slot a fresh record, marked -2, which the check
      // expects to be present and unnamed.
      for (int32_t& v : m)
        if (v == -1) v = -2;
      // Slots before the target that do not move, then the group in the order given, then the
      // remaining slots.
      const int32_t target = std::min(op.ExtraParam, n);
      std::vector<int32_t> out;
      for (int32_t j = 0; j < target; ++j)
        if (!moved[static_cast<size_t>(j)]) out.push_back(m[static_cast<size_t>(j)]);
      for (int32_t g : group) out.push_back(m[static_cast<size_t>(g)]);
      for (int32_t j = target; j < n; ++j)
        if (!moved[static_cast<size_t>(j)]) out.push_back(m[static_cast<size_t>(j)]);
      m = out;
      break;
    }
    case QVM_OP_CLEAR: m.clear(); break;
    case QVM_OP_ALLOCATE:
      // Allocate only grows, padding with empty slots.
      if (op.ExtraParam > n) m.resize(static_cast<size_t>(op.ExtraParam), -1);
      break;
    default: break;
  }
}

TQVListOperation RandomOp(std::mt19937& rng, int32_t n) {
  auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
  TQVListOperation op;
  // Ranges: insert 30%, delete 20%, move and swap 12% each, group move 14%, clear 3%, allocate 6%,
  // none 3%.
  const int32_t kind = pick(0, 99);
  // Mostly in range, sometimes out of it on either side.
  auto index = [&] { return pick(0, 9) == 0 ? pick(-3, n + 3) : pick(0, std::max(n - 1, 0)); };
  // An insert at n is a valid append, so the common range is 0..n.
  if (kind < 30) op = {QVM_OP_INSERT, pick(0, 5) == 0 ? pick(-2, n + 3) : pick(0, n), -1, {}};
  else if (kind < 50) op = {QVM_OP_DELETE, index(), -1, {}};
  else if (kind < 62) op = {QVM_OP_MOVE, index(), index(), {}};
  else if (kind < 74) op = {QVM_OP_SWAP, index(), index(), {}};
  else if (kind < 88) {
    op = {QVM_OP_MOVEGROUP, -1, pick(0, 9) == 0 ? pick(-2, n + 3) : pick(0, n), {}};
    for (int32_t k = pick(0, 4); k > 0; --k) op.Group.push_back(index());
  } else if (kind < 91) op = {QVM_OP_CLEAR, -1, -1, {}};
  else if (kind < 97) op = {QVM_OP_ALLOCATE, -1, pick(-2, n + 4), {}};
  else op = {QVM_OP_NONE, index(), index(), {}};
  return op;
}

// Random operations on the records against the model: every record stays with its id.
TEST(TIOMultiParamsTest, RandomOperationsFollowTheModel) {
  // A fixed seed keeps the 5000 steps the same on every run.
  std::mt19937 rng(20261212);
  TIOMultiParams p;
  std::vector<int32_t> model;
  int32_t nextId = 0;
  for (int32_t step = 0; step < 5000; ++step) {
    const TQVListOperation op = RandomOp(rng, p.Count());
    // The same operation goes to the records and to the model before they are compared.
    p.UpdateEx(op);
    ModelApply(model, op);
    ASSERT_EQ(p.Count(), static_cast<int32_t>(model.size())) << "step " << step;
    for (int32_t i = 0; i < p.Count(); ++i) {
      const int32_t want = model[static_cast<size_t>(i)];
      TIOParams* r = p.Peek(i);
      if (want == -1) {
        ASSERT_EQ(r, nullptr) << "step " << step << " slot " << i;
      } else if (want == -2) {
        ASSERT_NE(r, nullptr);
        ASSERT_EQ(r->FileName(), "");
      } else {
        ASSERT_NE(r, nullptr) << "step " << step << " slot " << i;
        ASSERT_EQ(r->FileName(), std::to_string(want)) << "step " << step << " slot " << i;
      }
    }
    // Name some records (empty slots stay empty for a while).
    for (int32_t i = 0; i < p.Count(); ++i) {
      int32_t& id = model[static_cast<size_t>(i)];
      // Records the operation created (-2) are always named so they keep an id; empty slots are
      // filled through Params only half the time, so some stay empty to be moved later.
      if (id == -2 || (id == -1 && rng() % 2 == 0)) {
        id = nextId++;
        p.Params(i)->SetFileName(std::to_string(id));
      }
    }
    // Checked on every step: the slot one past the end stays empty and is not created.
    ASSERT_EQ(p.Params(p.Count()), nullptr);
  }
}

// The grid's own operations, with selection and loads of pages by stream in between: the
// controller's records stay with their entries.
TEST_F(MIOTest, RandomGridOperationsKeepRecordsWithTheirEntries) {
  // The grid and a plain list with its own controller receive the same operations; each entry's
  // tag holds the id that its record's FileName must show.
  TQuarvelMView grid(false);
  auto& mio = dynamic_cast<TQuarvelMIO&>(*grid.MIO());
  TQVMultiBitmap plain;
  TQuarvelMIO listMio(&plain);
  std::mt19937 rng(77);
  int32_t nextId = 0;
  // Records must equal entries in count, match them id by id, and end with an empty slot one past
  // the last.
  auto check = [&](TQVCustomMultiBitmap& list, TQuarvelMIO& m, int32_t step) {
    ASSERT_EQ(m.ParamsCount(), list.ImageCount()) << "step " << step;
    for (int32_t i = 0; i < list.ImageCount(); ++i)
      ASSERT_EQ(m.Params(i)->FileName(), std::to_string(list.ImageTag(i))) << "step " << step << " entry " << i;
    ASSERT_EQ(m.Params(list.ImageCount()), nullptr);
  };
  for (int32_t step = 0; step < 3000; ++step) {
    const int32_t n = grid.ImageCount();
    const int32_t kind = static_cast<int32_t>(rng() % 100);
    // at runs up to n+1, so some inserts and deletes fall beyond the end.
    const int32_t at = n == 0 ? 0 : static_cast<int32_t>(rng() % static_cast<uint32_t>(n + 2));
    if (kind < 45) {
      // The random select mode can move the selection, which is where the grid's controller
      // inserts its pages.
      const int32_t i = grid.InsertImageEx(at, static_cast<TQVSelectMode>(rng() % 3));
      const int32_t j = plain.InsertImage(at);
      const int32_t id = nextId++;
      grid.GetQVMBitmap()->SetImageTag(i, id);
      mio.Params(i)->SetFileName(std::to_string(id));
      plain.SetImageTag(j, id);
      listMio.Params(j)->SetFileName(std::to_string(id));
    } else if (kind < 85) {
      grid.DeleteImage(at);
      plain.DeleteImage(at);
    } else if (kind < 95) {
      // Changing the selection between operations must not move any record.
      grid.SetSelectedImage(n == 0 ? -1 : at % n);
    } else if (kind < 97) {
      grid.Clear();
      plain.Clear();
    } else {
      // DeleteAllImages on the grid is matched by deleting the plain list's entries one by one
      // from the end.
      grid.DeleteAllImages();
      while (plain.ImageCount() > 0) plain.DeleteImage(plain.ImageCount() - 1);
    }
    check(*grid.GetQVMBitmap(), mio, step);
    check(plain, listMio, step);
  }
}

TEST_F(MIOTest, GridControllerIsCreatedOnceAttachedAndSurvivesClear) {
  TQuarvelMView grid(false);
  grid.AppendImage(3, 3, qv8g);
  grid.AppendImage(3, 3, qv8g);
  // With no selection the next insertion point is the end of the list, index 2.
  grid.Deselect();
  TQVMultiImageIO* first = grid.MIO();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, grid.MIO());
  auto& mio = dynamic_cast<TQuarvelMIO&>(*first);
  EXPECT_EQ(mio.AttachedMView(), &grid);
  // The controller works on the grid's own list and did not create one.
  EXPECT_FALSE(mio.QVMBitmapCreated());
  // The two entries present before the controller existed get slots, but no records yet.
  EXPECT_EQ(mio.ParamsCount(), 2);  // entries already there get slots
  EXPECT_EQ(mio.OwnParamsList().Peek(0), nullptr);
  EXPECT_EQ(mio.NextInsertionIndex(), 2);
  grid.SetSelectedImage(0);
  // With entry 0 selected, new pages would go in front of it.
  EXPECT_EQ(mio.NextInsertionIndex(), 0);
  // Clear keeps the same controller and empties its records.
  grid.Clear();
  EXPECT_EQ(grid.MIO(), first);
  EXPECT_EQ(mio.ParamsCount(), 0);
  // A list that keeps records of its own answers with them.
  TQVMultiBitmap list;
  list.SetParamsEnabled(true);
  list.AppendImage();
  TQuarvelMIO own(&list);
  // The list's own records are returned, not those in the controller's own list.
  EXPECT_EQ(own.Params(0), list.Params(0));
  EXPECT_NE(own.Params(0), own.OwnParamsList().Params(0));
}

}  // namespace
}  // namespace quarvel
