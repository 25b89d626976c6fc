// The image list and the grid with files and streams: whole documents read and written
// through the list alone (proved page by page with libtiff's tiffcmp), the file, stream and
// list overloads against the single-image controller they stand for, and the grid's events.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "image/list_test_util.h"
#include "image/mview.h"
#include "io/quarvel_mio.h"
#include "io/registry.h"
#include "io/streams.h"
#include "platform/settings.h"
#include "support/file_bytes.h"
#include "support/params_snapshot.h"
#include "support/tempdir.h"

namespace quarvel {
namespace {

using test::CaptureOutput;
using test::ExpectSameImage;
using test::HaveProgram;
using test::ParamsSnapshot;
using test::ReadFileBytes;
using test::RunCommand;
using test::TempDir;

// All four programs are needed. convert makes the noise pages, tiffcp compresses and joins them,
// tiffsplit separates pages and tiffcmp compares them.
bool HaveTools() {
  return HaveProgram("tiffcp") && HaveProgram("tiffsplit") && HaveProgram("tiffcmp") && HaveProgram("/usr/bin/convert");
}

const char* const kCompressions[] = {"none", "packbits", "lzw", "zip"};

// tiffcp -c name -> TIFF_Compression after reading
uint8_t Compression(int32_t page) {
  // Page i was written with entry i % 4 of the script's cycle: none, packbits, lzw, zip. For
  // example, page 6 maps to index 2, which is LZW.
  const uint8_t read[] = {ioTIFF_UNCOMPRESSED, ioTIFF_PACKBITS, ioTIFF_LZW, ioTIFF_DEFLATE};
  return read[page % 4];
}

// <name>.tif: `pages` noise pages of different sizes, the compressions in turn, 150 dpi.
void MakeDocument(const TempDir& dir, const std::string& name, int32_t pages) {
  // Page i is (17 + 3i) by (9 + 2i) pixels of noise seeded with i + 1. For example, page 5 is
  // 32x19 and packbits. "|| exit 1" stops the loop at the first failing page, and the last tiffcp
  // joins the pages in order into <name>.tif.
  std::string script = "cd " + dir.path() + " && for i in $(seq 0 " + std::to_string(pages - 1) + "); do " +
                       "w=$((17 + 3 * i)); h=$((9 + 2 * i)); c=$(echo none packbits lzw zip | cut -d' ' -f$((i % 4 + 1))); " +
                       "/usr/bin/convert -seed $((i + 1)) -size ${w}x${h} xc:gray +noise Random -depth 8 -type TrueColor -units PixelsPerInch -density 150 "
                       "raw$i.tif && tiffcp -c $c -r 1000 raw$i.tif page$i.tif || exit 1; done && "
                       "tiffcp $(for i in $(seq 0 " + std::to_string(pages - 1) + "); do echo page$i.tif; done) " +
                       name + ".tif";
  ASSERT_EQ(RunCommand(script), 0) << script;
}

// tiffsplit's name for page i (fewer than 26 pages).
std::string SplitName(const std::string& prefix, int32_t i) {
  // Only the last letter varies. Example: page 3 with prefix "s_" is s_aad.tif.
  return prefix + "aa" + static_cast<char>('a' + i) + ".tif";
}

class ListIOTest : public ::testing::Test {
 protected:
  // Points temporary files at the per-test directory, so they are removed along with it.
  void SetUp() override {
    QVInitEngine();
    QVGlobalSettings().DefTempPath = fDir.path();
  }
  TempDir fDir;
  test::ScopedStorageSettings fKeep;
};

// A 20-page document read by the list, two pages swapped and one moved, written by the list,
// and compared page by page with the source in libtiff: the new order, the same pixels.
TEST_F(ListIOTest, TwentyPagesRoundTripThroughTheListAlone) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools or convert missing";
  constexpr int32_t kPages = 20;
  MakeDocument(fDir, "m", kPages);
  const std::string cd = "cd " + fDir.path() + " && ";
  ASSERT_EQ(RunCommand(cd + "tiffsplit m.tif s_"), 0);

  // The same document is read twice: once with parameter records through Read, and once through
  // the constructor that takes a file name. Both paths then face the same edits and checks.
  for (bool records : {false, true}) {
    SCOPED_TRACE(records ? "with parameter records" : "without parameter records");
    std::unique_ptr<TQVMultiBitmap> list;
    if (records) {
      list = std::make_unique<TQVMultiBitmap>(true);
      list->SetParamsEnabled(true);
      ASSERT_TRUE(list->Read(fDir.file("m.tif"))) << list->LastError();
    } else {
      list = std::make_unique<TQVMultiBitmap>(fDir.file("m.tif"));
    }
    ASSERT_EQ(list->ImageCount(), kPages) << list->LastError();
    // order[k] is the source page expected at entry k after the edits.
    std::vector<int32_t> order(kPages);
    std::iota(order.begin(), order.end(), 0);
    list->SwapImages(3, 17);
    std::swap(order[3], order[17]);
    // The move is mirrored by taking the front element out and inserting it at 10. Since order[0]
    // is still 0 after the swap, page 0 lands at entry 10 and entries 1 to 10 shift down by one.
    list->MoveImage(0, 10);
    const int32_t moved = order.front();
    order.erase(order.begin());
    order.insert(order.begin() + 10, moved);
    for (int32_t k = 0; k < kPages; ++k) {
      // Every page has its own width, so 17 + 3 * page tells which page an entry holds.
      EXPECT_EQ(list->GetImageWidth(k), 17 + 3 * order[k]) << "entry " << k;
      if (records) {
        EXPECT_EQ(list->Params(k)->TIFF_Compression(), Compression(order[k])) << "record of entry " << k;
      }
    }

    const std::string out = fDir.file("out.tif");
    ASSERT_TRUE(list->Write(out)) << list->LastError();
    // Old o_ files are deleted first, so a split that produced fewer pages cannot leave stale ones
    // behind to be compared.
    ASSERT_EQ(RunCommand(cd + "rm -f o_* && tiffsplit out.tif o_"), 0);
    for (int32_t k = 0; k < kPages; ++k) {
      const std::string cmp = "tiffcmp " + SplitName("s_", order[k]) + " " + SplitName("o_", k);
      EXPECT_EQ(RunCommand(cd + cmp + " >/dev/null"), 0) << cmp << "\n" << CaptureOutput(cd + cmp);
    }
    // The records keep the index they were read at: the write numbered copies of them.
    if (records) {
      // Entry 10 now holds page 0, and its record still reports index 0, the index it was read at,
      // not its new position.
      EXPECT_EQ(list->Params(10)->ImageIndex(), order[10]);
      // Copies entry 0's compression into every other record. order[0] is 1, so every record now
      // expects packbits.
      list->DuplicateCompressionInfo();
      for (int32_t k = 1; k < kPages; ++k) EXPECT_EQ(list->Params(k)->TIFF_Compression(), Compression(order[0]));
    }
  }

  // A read that fails leaves the list as it was and says why.
  test::WriteFileBytes(fDir.file("junk.tif"), std::vector<uint8_t>(64, 0x5A));
  // The list holds one 3x2 entry before the read, so a failed read can be seen to leave it
  // unchanged.
  TQVMultiBitmap list;
  list.AppendImage(3, 2, qv8g);
  EXPECT_FALSE(list.Read(fDir.file("junk.tif")));
  EXPECT_FALSE(list.LastError().empty());
  EXPECT_EQ(list.ImageCount(), 1);
  EXPECT_EQ(list.GetImageWidth(0), 3);
  // A missing file throws, while the unreadable file above only returns false.
  EXPECT_THROW(list.Read(fDir.file("missing.tif")), std::exception) << "the file layer's error";
  EXPECT_FALSE(list.Write(fDir.file("x.png"))) << "one image a file";
  EXPECT_FALSE(list.LastError().empty());
}

// What an overload stores: a file page, a stream, another list; on the list with parameter
// records and on the grid with its multi-image controller's.
enum class Via { AppendFile, InsertFile, OnDemand, AppendStream, InsertStream, SetFile, SetStream, AppendList, InsertList };

// name labels the trace, via picks the branch in Apply, and page is the image index the
// single-image controller loads for comparison.
struct Overload {
  const char* name;
  Via via;
  int32_t page;  // the image of the document it takes
};

// Calls without an index take page 0. The "::1" suffix, an explicit index 1, and the one-entry
// source list all take page 1.
const Overload kOverloads[] = {
    {"AppendImage(file)", Via::AppendFile, 0},
    {"InsertImage(0, file)", Via::InsertFile, 0},
    {"AppendImage(\"file::1\") then a hand-out", Via::OnDemand, 1},
    {"AppendImage(stream)", Via::AppendStream, 0},
    {"InsertImage(1, stream)", Via::InsertStream, 0},
    {"SetImage(1, file, 0, 1)", Via::SetFile, 1},
    {"SetImage(1, stream, TIFF, 1)", Via::SetStream, 1},
    {"AppendImage(list)", Via::AppendList, 1},
    {"InsertImage(0, list)", Via::InsertList, 1},
};

// Applies the overload to a list or a grid that holds two blank entries; the entry it filled.
template <class Target>
int32_t Apply(Target& t, Via via, const std::string& file, TQVCustomMultiBitmap& source) {
  // The stream is opened in every case, but only the stream branches read from it.
  TQVWideFileStream stream(file, fmOpenRead);
  switch (via) {
    case Via::AppendFile: return t.AppendImage(file);
    case Via::InsertFile: return t.InsertImage(0, file);
    case Via::OnDemand: {
      // The "::1" suffix selects page 1. The entry holds only the name until GetTQVBitmap loads
      // it, and ReleaseBitmap then hands it back before the pixels are compared.
      const int32_t idx = t.AppendImage(file + "::1");
      EXPECT_FALSE(t.GetQVMBitmap()->HasPixels(idx)) << "only the name until it is handed out";
      EXPECT_NE(t.GetTQVBitmap(idx), nullptr);
      t.ReleaseBitmap(idx, false);
      return idx;
    }
    case Via::AppendStream: return t.AppendImage(stream);
    case Via::InsertStream: return t.InsertImage(1, stream);
    // SetImage overwrites the second of the two blank entries that CheckOverload made, so the
    // filled entry is 1.
    case Via::SetFile: EXPECT_TRUE(t.SetImage(1, file, 0, 1)); return 1;
    case Via::SetStream: EXPECT_TRUE(t.SetImage(1, stream, ioTIFF, 1)); return 1;
    case Via::AppendList: return t.AppendImage(source);
    case Via::InsertList: return t.InsertImage(0, source);
  }
  // Returned only if via matches no case. It would fail the ASSERT_GE in CheckOverload.
  return -1;
}

// The list as a grid-like target: its own list and records.
struct ListTarget : TQVMultiBitmap {
  // Gives the list the same GetQVMBitmap and Record calls the grid has, so one template checks
  // both.
  TQVMultiBitmap* GetQVMBitmap() { return this; }
  TIOParams* Record(int32_t idx) { return Params(idx); }
};
struct GridTarget : TQuarvelMView {
  GridTarget() : TQuarvelMView(false) {}
  // The grid's records come from its multi-image controller, not from the grid.
  TIOParams* Record(int32_t idx) { return MIO()->Params(idx); }
};

template <class Target>
void CheckOverload(Target& t, const Overload& o, const std::string& file, TQVCustomMultiBitmap& source) {
  SCOPED_TRACE(o.name);
  // Two blank 2x2 entries give insert positions 0 and 1, and SetImage(1, ...), somewhere to land.
  t.AppendImage(2, 2, qv8g);
  t.AppendImage(2, 2, qv8g);
  const int32_t idx = Apply(t, o.via, file, source);
  ASSERT_GE(idx, 0);
  // The controller path: image `page` of the file through a single-image controller.
  TQVBitmap want;
  TQuarvelIO io(&want);
  io.IOParams().SetImageIndex(o.page);
  ASSERT_TRUE(io.LoadFromFile(file, ioTIFF));
  TQVBitmap got;
  t.GetQVMBitmap()->CopyToQVBitmap(idx, &got);
  ExpectSameImage(want, got, "pixels");
  EXPECT_EQ(t.GetQVMBitmap()->GetImageOriginalWidth(idx), want.Width());
  TIOParams* record = t.Record(idx);
  ASSERT_NE(record, nullptr);
  TIOParams expected;
  // The reference record comes from the single-image controller that loaded the same page.
  expected.Assign(io.IOParams());
  // A stream has no name to record.
  const bool fromStream = o.via == Via::AppendStream || o.via == Via::InsertStream || o.via == Via::SetStream;
  EXPECT_EQ(record->FileName(), fromStream ? std::string() : file);
  // The record's name is copied into the reference before the snapshots are compared, so the name
  // itself is checked only by the line above.
  expected.SetFileName(record->FileName());
  EXPECT_EQ(ParamsSnapshot(*record), ParamsSnapshot(expected));
}

TEST_F(ListIOTest, EachOverloadStoresWhatTheControllerLoads) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools or convert missing";
  MakeDocument(fDir, "two", 2);
  const std::string file = fDir.file("two.tif");
  // The source of the list overloads: page 1 alone, with its record.
  TQVMultiBitmap source;
  source.SetParamsEnabled(true);
  ASSERT_GE(source.AppendImage(), 0);
  ASSERT_TRUE(source.SetImage(0, file, ioTIFF, 1));
  // Each overload gets a fresh list and a fresh grid, so entries from one case never shift another
  // case's indices.
  for (const Overload& o : kOverloads) {
    {
      SCOPED_TRACE("list");
      ListTarget list;
      list.SetParamsEnabled(true);
      CheckOverload(list, o, file, source);
    }
    {
      SCOPED_TRACE("grid");
      GridTarget grid;
      CheckOverload(grid, o, file, source);
    }
  }
}

// The grid's events and its change deliveries, in the order they come, one each.
struct EventCase {
  const char* name;
  // act runs on a grid that starts with two entries, receiving the document and PNG paths.
  // expected is the exact log.
  std::function<void(TQuarvelMView&, const std::string& doc, const std::string& png)> act;
  std::vector<std::string> expected;
};

TEST_F(ListIOTest, GridEventsFireOncePerOperationInOrder) {
  if (!HaveTools()) GTEST_SKIP() << "libtiff tools or convert missing";
  MakeDocument(fDir, "two", 2);
  const std::string doc = fDir.file("two.tif"), png = fDir.file("one.png");
  ASSERT_EQ(RunCommand("/usr/bin/convert -size 5x4 xc:red " + png), 0);
  const std::string junk = fDir.file("junk.tif");
  test::WriteFileBytes(junk, std::vector<uint8_t>(40, 1));
  auto bitmap = test::MakeImage(4, 3, qv24RGB, test::AlphaKind::None, 5);
  TQVMultiBitmap pair;
  pair.AppendImage(bitmap.get());
  pair.AppendImage(bitmap.get());

  // With two entries present, appends and an insert at 9 both land at 2. "loaded" appears only for
  // file and stream loads: after "added" for an on-demand entry, and alone for a failed
  // SetImageFromFile. A list of two gives one insert, create and added group per entry.
  const EventCase cases[] = {
      {"AppendImage()", [](TQuarvelMView& g, auto&, auto&) { g.AppendImage(); }, {"insert 2", "create 2", "added 2"}},
      {"InsertImage(0, bitmap)", [&](TQuarvelMView& g, auto&, auto&) { g.InsertImage(0, bitmap.get()); },
       {"insert 0", "create 0", "added 0"}},
      {"InsertImage(9, 3, 3, qv8g)", [](TQuarvelMView& g, auto&, auto&) { g.InsertImage(9, 3, 3, qv8g); },
       {"insert 2", "create 2", "added 2"}},
      {"AppendImage(file)", [](TQuarvelMView& g, auto& d, auto&) { g.AppendImage(d); },
       {"insert 2", "create 2", "loaded 2", "added 2"}},
      {"InsertImage(1, stream)",
       [](TQuarvelMView& g, auto&, auto& p) {
         TQVWideFileStream s(p, fmOpenRead);
         g.InsertImage(1, s);
       },
       {"insert 1", "create 1", "loaded 1", "added 1"}},
      {"AppendImage(\"file::1\"), handed out twice",
       [](TQuarvelMView& g, auto& d, auto&) {
         // Two hand-outs of the same entry load it once, so one "loaded 2" comes after "added 2".
         const int32_t i = g.AppendImage(d + "::1");
         for (int k = 0; k < 2; ++k) {
           EXPECT_NE(g.GetTQVBitmap(i), nullptr);
           g.ReleaseBitmap(i, false);
         }
       },
       {"insert 2", "create 2", "added 2", "loaded 2"}},
      {"AppendImage(list of two)", [&](TQuarvelMView& g, auto&, auto&) { g.AppendImage(pair); },
       {"insert 2", "create 2", "added 2", "insert 3", "create 3", "added 3"}},
      {"SetImageFromFile(1, junk)", [&](TQuarvelMView& g, auto&, auto&) { EXPECT_FALSE(g.SetImageFromFile(1, junk)); },
       {"loaded 1"}},
      {"MIO load of two pages at the selection",
       [](TQuarvelMView& g, auto& d, auto&) {
         // Two pages go in at the selection, entries 1 and 2. The controller's load reports no
         // added or loaded events.
         g.SetSelectedImage(1);
         EXPECT_TRUE(g.MIO()->LoadFromFile(d, false));
       },
       {"insert 1", "create 1", "insert 2", "create 2"}},
      {"MIO load of a PNG (at the selection, the last entry appended)",
       [](TQuarvelMView& g, auto&, auto& p) { EXPECT_TRUE(g.MIO()->LoadFromFile(p, false)); },
       {"insert 1", "create 1", "loaded 1"}},
      {"MoveImage(0, 5) and SwapImages(1, 0)",
       [](TQuarvelMView& g, auto&, auto&) {
         // With two entries, the move to 5 is reported with target 1. MoveImage(1, 1) logs
         // nothing.
         g.MoveImage(0, 5);
         g.SwapImages(1, 0);
         g.MoveImage(1, 1);
       },
       {"move 0 1", "swap 1 0"}},
      {"DeleteImage(0)", [](TQuarvelMView& g, auto&, auto&) { g.DeleteImage(0); }, {"delete 0"}},
  };
  for (const EventCase& c : cases) {
    SCOPED_TRACE(c.name);
    TQuarvelMView grid(false);
    grid.AppendImage(bitmap.get());
    grid.AppendImage(bitmap.get());
    // The controller is made before any handler is attached, so nothing it does at creation
    // reaches the log.
    grid.MIO();
    std::vector<std::string> log;
    // Builds one handler per event name, each appending "name idx" to the shared log.
    auto record = [&](const char* what) {
      return [&log, what](TQuarvelMView&, int32_t idx) { log.push_back(std::string(what) + " " + std::to_string(idx)); };
    };
    grid.SetOnCreateImage(record("create"));
    grid.SetOnImageAdded(record("added"));
    grid.SetOnImageLoaded(record("loaded"));
    struct Listener : TQVBitmapChangeListener {
      std::vector<std::string>& log;
      explicit Listener(std::vector<std::string>& l) : log(l) {}
      void BitmapChanged(TQuarvelMView&, const TQVListOperation& op) override {
        // Indexed by op.Operation, so the order must follow the QVM_OP_ values. The empty first
        // slot belongs to QVM_OP_NONE, which is skipped.
        const char* names[] = {"", "insert", "delete", "move", "swap", "group", "clear", "allocate"};
        if (op.Operation == QVM_OP_NONE) return;
        std::string line = std::string(names[op.Operation]) + " " + std::to_string(op.Idx);
        // Move and swap also log ExtraParam, their second index.
        if (op.Operation == QVM_OP_MOVE || op.Operation == QVM_OP_SWAP) line += " " + std::to_string(op.ExtraParam);
        log.push_back(line);
      }
    } listener(log);
    grid.AddBitmapChangeListener(&listener);
    c.act(grid, doc, png);
    EXPECT_EQ(log, c.expected);
    // The controller's records stay one per entry through all of it.
    EXPECT_EQ(dynamic_cast<TQuarvelMIO&>(*grid.MIO()).ParamsCount(), grid.ImageCount());
    // Detached before the listener and the log go out of scope at the end of the iteration.
    grid.RemoveBitmapChangeListener(&listener);
  }
}

}  // namespace
}  // namespace quarvel
