// The list's and the grid's operations that go through a single-image controller: loading
// an entry from a file or stream, and encoding an entry to a file or stream.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "image/mview.h"
#include "io/fake_format.h"
#include "io/record_mio.h"
#include "io/quarvel_io.h"
#include "list_test_util.h"
#include "support/params_snapshot.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Format byte followed by each row's payload bytes, without padding, so two snapshots are equal
// only when format and pixels match.
std::vector<uint8_t> Pixels(TQuarvelMView& grid, int32_t idx) {
  TQVBitmap b;
  grid.CopyToQVBitmap(idx, &b);
  std::vector<uint8_t> out = {static_cast<uint8_t>(b.PixelFormat())};
  const int64_t n = PayloadBytes(b);
  for (int32_t y = 0; y < b.Height(); ++y) out.insert(out.end(), b.ScanLine(y), b.ScanLine(y) + n);
  return out;
}

// Every grid in these tests gets a RecordMIO multi-image controller and RecordList records. The
// fixture also writes a 6x5 file in the fake format and 50 bytes of 0x33 that the loads below fail
// to read.
class GridIOTest : public ::testing::Test {
 protected:
  GridIOTest() : fFake({ioPCX}) {
    QVSetSingleImageIOFactory(QVDefaultSingleImageIOFactory());
    QVSetMultiImageIOFactory([](TQuarvelMView& grid) { return std::make_unique<RecordMIO>(grid); });
    QVSetParamsListFactory([](int32_t count) { return std::make_unique<RecordList>(count); });
    fFakeFile = fDir.file("a.qvfake");
    WriteFileBytes(fFakeFile, FakeBytes(6, 5, qv24RGB, 96, 96));
    fJunk = fDir.file("junk.bin");
    WriteFileBytes(fJunk, std::vector<uint8_t>(50, 0x33));
  }
  // Restores the factories so later tests do not build RecordMIO controllers or RecordList
  // records; the single-image factory goes back to the default.
  ~GridIOTest() override {
    QVSetMultiImageIOFactory(nullptr);
    QVSetParamsListFactory(nullptr);
    QVSetSingleImageIOFactory(QVDefaultSingleImageIOFactory());
  }
  TempDir fDir;
  ScopedFakeFormat fFake;
  std::string fFakeFile, fJunk;
};

// The grid's record for an entry, taken from its multi-image controller.
TIOParams& Record(TQuarvelMView& grid, int32_t idx) { return *grid.MIO()->Params(idx); }
// The single-image controller that the grid's loads and saves go through.
TQuarvelIO& GridIO(TQuarvelMView& grid) { return *grid.QuarvelIO()->Controller(); }

}  // namespace

// The Stream command's path: every entry, three times over, encoded with a copy of its
// record; the stored pixels and the records stay byte for byte as they were.
TEST_F(GridIOTest, ImageToStreamLeavesImagesAndRecordsUnchanged) {
  TQuarvelMView grid(false);
  const TQVPixelFormat formats[] = {qv24RGB, qv8g, qvCMYK, qv48RGB};
  for (int32_t i = 0; i < 4; ++i) {
    // Only entry 0 gets partial alpha, so the alpha path is exercised too.
    auto img = MakeImage(9 + i, 7, formats[i], i == 0 ? AlphaKind::Partial : AlphaKind::None, static_cast<uint32_t>(i));
    grid.AppendImage(img.get());
    TIOParams& p = Record(grid, i);
    p.SetTIFF_Compression(ioTIFF_JPEG);
    p.SetDpiX(100 + i);
    p.SetDpiY(100 + i);
    // Each record gets its own resolution and caption, so if one entry's save used another entry's
    // record, the resolution check below would catch it.
    p.IPTC_Info().AddStringItem(2, 120, "entry " + std::to_string(i));
  }
  std::vector<std::vector<std::string>> records;
  std::vector<std::vector<uint8_t>> pixels;
  // Reference snapshots, taken before any save, that every round is compared against.
  for (int32_t i = 0; i < 4; ++i) {
    records.push_back(ParamsSnapshot(Record(grid, i)));
    pixels.push_back(Pixels(grid, i));
  }
  TQVMemoryStream stream;
  for (int round = 0; round < 3; ++round) {
    for (int32_t i = 0; i < 4; ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + " entry " + std::to_string(i));
      // The same stream is rewound for each save: first the fake format, whose writer reports the
      // resolution it saw, then TIFF.
      stream.Seek(0, soBeginning);
      EXPECT_TRUE(grid.GetImageToStream(i, stream, kFakeType));
      EXPECT_EQ(Script().writerSawDpiX, 100 + i) << "the entry's own resolution";
      stream.Seek(0, soBeginning);
      EXPECT_TRUE(grid.GetImageToStream(i, stream, ioTIFF));
      // A non-zero position after the TIFF save shows bytes were written.
      EXPECT_GT(stream.Position(), 0);
      stream.Clear();
      EXPECT_EQ(ParamsSnapshot(Record(grid, i)), records[static_cast<size_t>(i)]);
      EXPECT_EQ(Pixels(grid, i), pixels[static_cast<size_t>(i)]);
      // After each save the entry is no longer marked as handed out, so the copy used for encoding
      // was given back.
      EXPECT_FALSE(grid.GetQVMBitmap()->ImageInfo(i)->image->handedOut);
    }
  }
  EXPECT_EQ(GridIO(grid).QVBitmap(), nullptr) << "the copy is detached afterwards";
}

// Many entries at once: whatever the number of workers, each entry's bytes are those of its
// serial save, delivered in index order; an entry that is refused or has no pixels fails in
// its place; the images and records stay as they were.
TEST_F(GridIOTest, ImagesToStreamsGiveTheSerialBytesInOrder) {
  TQuarvelMView grid(false);
  const TQVPixelFormat formats[] = {qv24RGB, qv8g, qvCMYK, qv48RGB, qv1g, qv24RGB, qv8p};
  const int32_t n = 9;
  for (int32_t i = 0; i < n; ++i) {
    // Entry 6 has no pixels; the seven formats repeat, so entries 7 and 8 are qv24RGB and qv8g
    // again.
    if (i == 6) {
      grid.AppendImage();  // no pixels
    } else {
      auto img = MakeImage(40 + 3 * i, 20 + i, formats[i % 7], AlphaKind::None, static_cast<uint32_t>(i));
      grid.AppendImage(img.get());
    }
    // Odd entries use JPEG compression and even entries PackBits, so neighbouring entries encode
    // differently.
    Record(grid, i).SetTIFF_Compression(i % 2 ? ioTIFF_JPEG : ioTIFF_PACKBITS);
  }
  std::vector<std::vector<uint8_t>> serial;
  std::vector<std::vector<std::string>> records;
  // One serial save per entry gives the reference bytes; entry 6 fails, so its reference is never
  // compared.
  for (int32_t i = 0; i < n; ++i) {
    TQVMemoryStream s;
    grid.GetImageToStream(i, s, ioTIFF);
    serial.emplace_back(s.Memory(), s.Memory() + s.Size());
    records.push_back(ParamsSnapshot(Record(grid, i)));
  }
  // 0 is tried as well, and it must give the same order, bytes and results as the explicit counts.
  for (int32_t workers : {1, 2, 3, 0}) {
    SCOPED_TRACE(workers);
    std::vector<int32_t> order;
    std::vector<bool> oks;
    // The filter refuses entry 4; the callback records the order and the result, and checks each
    // successful stream against its serial bytes.
    grid.GetImagesToStreams(
        n, ioTIFF, [](int32_t i) { return i != 4; },
        [&](int32_t i, TQVMemoryStream& s, bool ok, const std::string&) {
          order.push_back(i);
          oks.push_back(ok);
          if (ok) {
            EXPECT_EQ(std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size()), serial[static_cast<size_t>(i)]) << i;
          }
        },
        workers);
    // Every entry is reported exactly once, including the refused one and the one without pixels.
    ASSERT_EQ(order.size(), static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      EXPECT_EQ(order[static_cast<size_t>(i)], i);
      // Only entry 4 (refused) and entry 6 (no pixels) fail.
      EXPECT_EQ(oks[static_cast<size_t>(i)], i != 4 && i != 6) << i;
      EXPECT_EQ(ParamsSnapshot(Record(grid, i)), records[static_cast<size_t>(i)]);
      // Entry 6 is skipped here because it has no image whose flag could be checked.
      if (i != 6) {
        EXPECT_FALSE(grid.GetQVMBitmap()->ImageInfo(i)->image->handedOut);
      }
    }
  }
}

TEST_F(GridIOTest, ImageToStreamWithoutPixelsOrIndex) {
  TQuarvelMView grid(false);
  grid.AppendImage();  // no pixels
  TQVMemoryStream stream;
  int32_t finishes = 0;
  // Counts end-of-work notifications from the grid's single-image controller.
  GridIO(grid).SetOnFinishWork([&](void*) { ++finishes; });
  EXPECT_FALSE(grid.GetImageToStream(0, stream, kFakeType));
  // Saving an entry with no pixels fails, leaves the controller aborting and writes nothing.
  EXPECT_TRUE(GridIO(grid).Aborting());
  EXPECT_EQ(finishes, 1) << "the save reports its end";
  EXPECT_EQ(stream.Size(), 0);
  Record(grid, 0).SetDpiX(77);
  // -1 is below the range, and 1 and 5 are past the single entry.
  for (int32_t bad : {-1, 1, 5}) {
    EXPECT_FALSE(grid.GetImageToStream(bad, stream, kFakeType));
    EXPECT_FALSE(grid.GetImageToFile(bad, fDir.file("x.qvfake")));
  }
  EXPECT_EQ(finishes, 1) << "a bad index does nothing";
  // No writer ran for any of the bad-index calls.
  EXPECT_EQ(Script().writes, 0);

  auto img = MakeImage(3, 3, qv8g, AlphaKind::None, 9);
  // Once the entry has pixels, a save to a .qvfake path succeeds and the file exists.
  grid.SetQVBitmap(0, img.get());
  const std::string out = fDir.file("entry.qvfake");
  EXPECT_TRUE(grid.GetImageToFile(0, out));
  EXPECT_TRUE(std::filesystem::exists(out));
  EXPECT_FALSE(grid.GetImageToFile(0, fDir.file("entry.cur")));
  // A writer that raises fails the save, which still gives the copy back.
  Script().throwInWrite = true;
  EXPECT_FALSE(grid.GetImageToStream(0, stream, kFakeType));
  EXPECT_FALSE(grid.GetQVMBitmap()->ImageInfo(0)->image->handedOut);
  // Even after the raised write, no copy stays attached to the controller.
  EXPECT_EQ(GridIO(grid).QVBitmap(), nullptr);
}

TEST_F(GridIOTest, LoadsThroughTheGridsController) {
  TQuarvelMView grid(false);
  for (int i = 0; i < 4; ++i) grid.AppendImage();
  // Appending entries alone does not create the multi-image controller.
  EXPECT_FALSE(grid.MIOCreated());

  // A file: pixels, record, file name, original size.
  Script().setPhotoshop = true;
  EXPECT_TRUE(grid.SetImageFromFile(0, fFakeFile));
  EXPECT_TRUE(grid.MIOCreated()) << "the load reads the resolution setting from it";
  EXPECT_EQ(grid.GetQVMBitmap()->GetImageWidth(0), 6);
  EXPECT_EQ(grid.GetQVMBitmap()->ImageFileName(0), fFakeFile);
  EXPECT_EQ(grid.GetQVMBitmap()->GetImageOriginalWidth(0), 6);
  EXPECT_EQ(Record(grid, 0).FileType(), kFakeType);
  // With setPhotoshop on, the record keeps four Photoshop resource blocks from the load.
  EXPECT_EQ(Record(grid, 0).TIFF_PhotoshopImageResources().size(), 4u);

  // A stream, through the same controller: nothing of the previous file comes along.
  Script().setPhotoshop = false;
  const auto bytes = FakeBytes(4, 8, qv8g, 50, 100);
  TQVMemStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  // With adjust on, the entry comes back 8 wide with DpiX 100, although the stream was built from
  // 4, 8, 50 and 100.
  static_cast<RecordMIO*>(grid.MIO())->adjust = true;
  EXPECT_TRUE(grid.SetImageFromStream(1, s, ioPCX));
  EXPECT_EQ(Record(grid, 1).TIFF_PhotoshopImageResources().size(), 0u);
  EXPECT_EQ(grid.GetQVMBitmap()->GetImageWidth(1), 8) << "squared by the multi-image controller's setting";
  EXPECT_EQ(Record(grid, 1).DpiX(), 100);
  EXPECT_TRUE(grid.GetQVMBitmap()->ImageFileName(1).empty());
  static_cast<RecordMIO*>(grid.MIO())->adjust = false;

  // Failures: the placeholder picture, the record written anyway, no file name.
  grid.SetThumbWidth(12);
  grid.SetThumbHeight(10);
  EXPECT_FALSE(grid.SetImageFromFile(2, fJunk));
  EXPECT_EQ(grid.GetQVMBitmap()->GetImageWidth(2), 12);
  EXPECT_EQ(grid.GetQVMBitmap()->GetImagePixelFormat(2), qv24RGB);
  EXPECT_TRUE(grid.GetQVMBitmap()->ImageFileName(2).empty());
  Script().throwInRead = true;
  EXPECT_FALSE(grid.SetImageFromFile(3, fFakeFile)) << "a codec exception counts as an abort";
  EXPECT_EQ(grid.GetQVMBitmap()->GetImageWidth(3), 12);
  Script().throwInRead = false;
  EXPECT_FALSE(grid.SetImageFromFile(3, "http://example.com/a.qvfake")) << "no download";
  EXPECT_FALSE(grid.SetImageFromFile(3, fDir.file("missing.qvfake")));

  // A bad index does nothing, not even to the records.
  const auto before = ParamsSnapshot(Record(grid, 0));
  EXPECT_FALSE(grid.SetImageFromFile(-1, fFakeFile));
  EXPECT_FALSE(grid.SetImageFromFile(4, fFakeFile));
  EXPECT_EQ(grid.ImageCount(), 4);
  EXPECT_EQ(ParamsSnapshot(Record(grid, 0)), before);
  EXPECT_EQ(GridIO(grid).QVBitmap(), nullptr);

  // Thumbnail stores ask decoders for the cell size and keep no Photoshop blocks.
  grid.SetStoreType(qvtThumb);
  Script().setPhotoshop = true;
  // Although setPhotoshop is on, the thumbnail store drops the blocks and sets JPEG_Scale to
  // ioJPEG_AUTOCALC.
  EXPECT_TRUE(grid.SetImageFromFile(3, fFakeFile));
  EXPECT_EQ(Record(grid, 3).TIFF_PhotoshopImageResources().size(), 0u);
  EXPECT_EQ(Record(grid, 3).JPEG_Scale(), ioJPEG_AUTOCALC);
}

TEST_F(GridIOTest, ListOperationsThroughATemporaryController) {
  TQVMultiBitmap list;
  list.SetParamsEnabled(true);
  for (int i = 0; i < 3; ++i) list.AppendImage();
  TQuarvelMView grid(false);
  grid.AppendImage();
  grid.AppendImage();
  grid.AppendImage();

  // Passing the grid's controller makes the list load through it, so the grid's record for index 0
  // also gets the file type.
  EXPECT_TRUE(list.SetImageFromStreamOrFile(0, nullptr, fFakeFile, 0, 0, grid.MIO()));
  EXPECT_EQ(list.GetImageWidth(0), 6);
  EXPECT_EQ(list.ImageFileName(0), fFakeFile);
  EXPECT_EQ(list.Params(0)->FileType(), kFakeType);
  EXPECT_EQ(Record(grid, 0).FileType(), kFakeType) << "the multi-image controller's record too";

  // A failed load leaves the entry as it was.
  auto img = MakeImage(2, 2, qv8g, AlphaKind::None, 4);
  list.SetImage(1, img.get());
  list.Params(1)->SetDpiX(33);
  // The junk file fails to decode, and a raised read with an explicit type fails too; both leave
  // width 2 and DpiX 33.
  EXPECT_FALSE(list.SetImageFromStreamOrFile(1, nullptr, fJunk, 0, 0));
  Script().throwInRead = true;
  EXPECT_FALSE(list.SetImageFromStreamOrFile(1, nullptr, fFakeFile, kFakeType, 0));
  Script().throwInRead = false;
  EXPECT_EQ(list.GetImageWidth(1), 2);
  EXPECT_EQ(list.Params(1)->DpiX(), 33);
  // 7 and -1 are outside the list's three entries.
  EXPECT_FALSE(list.SetImageFromStreamOrFile(7, nullptr, fFakeFile, 0, 0));
  EXPECT_FALSE(list.SetImageFromStreamOrFile(-1, nullptr, fFakeFile, 0, 0));

  const auto bytes = FakeBytes(3, 2, qv8g, 72, 72);
  TQVMemStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  // A stream with an empty name is read in the given format, ioPCX.
  EXPECT_TRUE(list.SetImageFromStreamOrFile(2, &s, "", ioPCX, 0));
  EXPECT_EQ(list.GetImageHeight(2), 2);

  // Saves: with given parameters, else with the entry's record.
  TQVMemoryStream out;
  EXPECT_TRUE(list.GetImageToStream(1, out, nullptr, kFakeType));
  // The writer sees the 33 set on entry 1's record above.
  EXPECT_EQ(Script().writerSawDpiX, 33);
  TIOParams given;
  given.SetDpiX(44);
  EXPECT_TRUE(list.GetImageToStream(1, out, &given, kFakeType));
  EXPECT_EQ(Script().writerSawDpiX, 44);
  // ioCUR is refused, and index 3 is past the three entries at that point; both return false.
  EXPECT_FALSE(list.GetImageToStream(1, out, nullptr, ioCUR));
  EXPECT_FALSE(list.GetImageToStream(3, out, nullptr, kFakeType));
  const std::string file = fDir.file("entry.qvfake");
  EXPECT_TRUE(list.GetImageToFile(1, file, nullptr));
  EXPECT_TRUE(std::filesystem::exists(file));
  EXPECT_EQ(list.GetImagePixelFormat(1), qv8g) << "the general path converted a copy";
  const int32_t empty = list.AppendImage();
  // An entry with no pixels raises EQVException when saved, while a bad index only returns false.
  EXPECT_THROW(list.GetImageToStream(empty, out, nullptr, kFakeType), EQVException);

  // An entry that has only a file name is loaded from it when it is asked for.
  TQVMultiBitmap named;
  named.AppendImage();
  named.SetImageFileName(0, fFakeFile);
  // Asking for the bitmap loads it from the file name, and the width of 6 is the fake file's.
  TQVBitmap* copy = named.GetTQVBitmap(0);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->Width(), 6);
  named.ReleaseBitmap(0, false);
  named.AppendImage();
  named.SetImageFileName(1, fJunk);
  EXPECT_EQ(named.GetTQVBitmap(1), nullptr) << "a failed load leaves the entry without pixels";
}
