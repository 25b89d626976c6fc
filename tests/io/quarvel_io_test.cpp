// The single-image controller: dispatch, the load frame, finish events over every entry
// point, TIFF pages, parameters-only reads, attachment and the bitmap's Read/Write. The
// scripted format of fake_format.h stands in for codecs that have not landed.
#include "io/quarvel_io.h"

#include <filesystem>
#include <functional>
#include <optional>

#include <gtest/gtest.h>

#include "fake_format.h"
#include "support/tempdir.h"
#include "support/tiff_builder.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Progress and finish events of one controller; the log interleaves them with the codec's.
struct Recorder {
  // Installs both callbacks on the controller. The optional log can be shared with the scripted
  // codec, so a test can check the order of reader, progress and finish entries.
  explicit Recorder(TQuarvelIO& io, std::vector<std::string>* log = nullptr) : fLog(log) {
    io.SetOnProgress([this](void*, int32_t per) {
      progress.push_back(per);
      if (fLog) fLog->push_back("progress " + std::to_string(per));
    });
    io.SetOnFinishWork([this](void*) {
      ++finishes;
      // Keeps the last progress percent seen before the finish, or -1 if there was none. The table
      // test requires 100 whenever a finish fires.
      lastBeforeFinish = progress.empty() ? -1 : progress.back();
      if (fLog) fLog->push_back("finish");
      // onFinish runs inside the finish callback, so its checks see the controller's state at the
      // moment the finish event fires.
      if (onFinish) onFinish();
    });
  }
  std::vector<int32_t> progress;
  int32_t finishes = 0;
  int32_t lastBeforeFinish = -1;
  std::function<void()> onFinish;

 private:
  std::vector<std::string>* fLog;
};

// Builds a TIFF of 8-bit gray pages, each w x h. Page p is filled with 10 * (p + 1), giving 10,
// 20, 30 and so on, so page index 3 reads 40.
std::vector<uint8_t> TiffPages(int32_t pages, uint32_t w = 4, uint32_t h = 3) {
  qvtest::TiffBuilder t;
  for (int32_t p = 0; p < pages; ++p)
    t.AddImage(w, h, 1, 8, 1, qvtest::Bytes(w * h, static_cast<uint8_t>(10 * (p + 1))));
  return t.bytes;
}

// Same fill as in the save tests: a deterministic pattern over the rounded-up pixel bytes of each
// row.
void Fill(TQVBitmap& b, int32_t w, int32_t h, TQVPixelFormat f, uint8_t seed = 3) {
  ASSERT_TRUE(b.Allocate(w, h, f));
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int64_t i = 0; i < (int64_t{w} * b.BitCount() + 7) / 8; ++i) row[i] = static_cast<uint8_t>(i * 13 + y * 5 + seed);
  }
}

class IOTest : public ::testing::Test {
 protected:
  // The fake image is stored twice, once with its .qvfake extension and once as .bin, a name whose
  // extension selects no format. The junk file is 64 'Z' bytes that start no format. The TIFF is
  // stored under .tif and under .jpg, to separate dispatch by extension from dispatch by content.
  IOTest() : fFake({ioPCX}) {
    fFakeFile = fDir.file("fake.qvfake");
    fFakeBin = fDir.file("fake.bin");
    fJunk = fDir.file("junk.bin");
    fTiff = fDir.file("one.tif");
    fTiffAsJpg = fDir.file("tiff.jpg");
    fFakeBytes = FakeBytes(5, 4, qv8g, 72, 72);
    WriteFileBytes(fFakeFile, fFakeBytes);
    WriteFileBytes(fFakeBin, fFakeBytes);
    WriteFileBytes(fJunk, std::vector<uint8_t>(64, 0x5A));
    WriteFileBytes(fTiff, TiffPages(1));
    WriteFileBytes(fTiffAsJpg, TiffPages(1));
  }
  TempDir fDir;
  ScopedFakeFormat fFake;
  std::string fFakeFile, fFakeBin, fJunk, fTiff, fTiffAsJpg;
  std::vector<uint8_t> fFakeBytes;
};

}  // namespace

TEST_F(IOTest, DispatchByTypeExtensionAndContent) {
  struct Row {
    const char* what;
    std::function<bool(TQuarvelIO&)> load;
    TQVFileType type;
  };
  // Each row pairs one way of choosing the format with the FileType the record must show
  // afterwards.
  const std::vector<Row> rows = {
      {"type", [&](TQuarvelIO& io) { return io.LoadFromFile(fFakeBin, kFakeType); }, kFakeType},
      {"extension", [&](TQuarvelIO& io) { return io.LoadFromFile(fFakeFile, false); }, kFakeType},
      {"content", [&](TQuarvelIO& io) { return io.LoadFromFile(fFakeBin, ioUnknown); }, kFakeType},
      {"content after the extension", [&](TQuarvelIO& io) { return io.LoadFromFile(fTiffAsJpg, true); }, ioTIFF},
      {"auto", [&](TQuarvelIO& io) { return io.LoadFromFileAuto(fTiffAsJpg); }, ioTIFF},
      {"stream content", [&](TQuarvelIO& io) {
         TQVMemStream s(fFakeBytes.data(), static_cast<int64_t>(fFakeBytes.size()));
         return io.LoadFromStream(s, ioUnknown);
       }, kFakeType},
      {"built-in slot by type", [&](TQuarvelIO& io) { return io.LoadFromFile(fFakeBin, ioPCX); }, ioPCX},
      {"buffer", [&](TQuarvelIO& io) {
         return io.LoadFromBuffer(fFakeBytes.data(), static_cast<int64_t>(fFakeBytes.size()), ioUnknown);
       }, kFakeType},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TQuarvelIO io;
    EXPECT_TRUE(r.load(io));
    EXPECT_FALSE(io.Aborting());
    EXPECT_EQ(io.IOParams().FileType(), r.type);
    // TiffPages makes 4-pixel-wide pages by default, and every fake image here is 5 wide.
    EXPECT_EQ(io.QVBitmap()->Width(), r.type == ioTIFF ? 4 : 5);
  }
  // The extension alone is trusted: a TIFF named .jpg fails without the content retry.
  TQuarvelIO io;
  // Without the retry, the JPEG reader's failure is final, and its reason is kept with the "JPEG:
  // " prefix.
  EXPECT_FALSE(io.LoadFromFile(fTiffAsJpg, false));
  EXPECT_EQ(io.LastError().rfind("JPEG: ", 0), 0u) << io.LastError();
  EXPECT_FALSE(io.LoadFromFile(fFakeBin, false)) << "unknown extension, no retry";
  EXPECT_EQ(io.LastError(), "the extension of \"" + fFakeBin + "\" names no known format");
  // The reason belongs to the last operation: a success clears it.
  EXPECT_TRUE(io.LoadFromFile(fTiffAsJpg, true));
  EXPECT_EQ(io.LastError(), "");
  // A null or empty buffer fails at once with its own reason.
  EXPECT_FALSE(io.LoadFromBuffer(nullptr, 0, ioUnknown));
  EXPECT_EQ(io.LastError(), "a buffer of 0 bytes holds no image");
  // A missing file given with an explicit type throws, and LastError is already set when the
  // exception leaves the call.
  EXPECT_THROW(io.LoadFromFile(fFakeBin + ".missing", kFakeType), EQVStreamError);
  EXPECT_EQ(io.LastError().rfind("Cannot open file", 0), 0u) << io.LastError();
}

// Reset, reader, resolution fix-up, alpha, name and type, then one finish event at 100.
TEST_F(IOTest, LoadFrameOrder) {
  std::vector<std::string> log;
  // The codec writes into the same log as the Recorder, so its "read" entry sits in order among
  // the progress and finish entries.
  Script().log = &log;
  TQuarvelIO io;
  Recorder rec(io, &log);
  // An IPTC item and an alpha channel stand in for what an earlier file left behind. The script
  // records whether the reader saw them, which shows the frame cleared both first.
  io.IOParams().IPTC_Info().AddStringItem(2, 120, "from the previous file");
  io.QVBitmap()->AlphaChannel();
  rec.onFinish = [&] {
    EXPECT_EQ(io.IOParams().DpiX(), QVGlobalSettings().DefaultDPIX);
    EXPECT_EQ(io.IOParams().DpiY(), QVGlobalSettings().DefaultDPIY);
    EXPECT_EQ(io.IOParams().FileType(), ioPCX);
    EXPECT_TRUE(io.QVBitmap()->HasAlphaChannel()) << "the reader's alpha is in place by the end";
  };
  // The resolution given is 0 by 1, and the frame replaces both values with the global defaults,
  // as the finish check expects.
  const auto bytes = FakeBytes(3, 4, qv8g, 0, 1, true);
  TQVMemStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(io.LoadFromStream(s, ioPCX));
  EXPECT_FALSE(Script().readerSawIPTC) << "metadata reset before the reader";
  EXPECT_FALSE(Script().readerSawAlpha) << "old alpha removed before the reader";
  // The 4 rows report 25, 50, 75 and 100, one quarter each. The frame then reports 100 once more,
  // immediately before the finish.
  const std::vector<std::string> want = {"read",         "progress 25", "progress 50", "progress 75",
                                         "progress 100", "progress 100", "finish"};
  EXPECT_EQ(log, want);
  // The EXIF resolution matches the default, which shows the fix-up went through the setter that
  // also updates EXIF and not straight into the field.
  EXPECT_EQ(io.IOParams().EXIF_XResolution(), QVGlobalSettings().DefaultDPIX) << "through the setter";
  // These alpha values come from the reader, not from the channel created before the load.
  EXPECT_EQ(io.QVBitmap()->Alpha(0, 0), 255);
  EXPECT_EQ(io.QVBitmap()->Alpha(1, 0), 254);
}

// Result, Aborting, finish events (the last progress before each is 100), FileName and
// FileType for every entry point and the ways it can fail.
TEST_F(IOTest, FinishEventsOverEveryEntryPoint) {
  // A name and type that no row produces are set before each operation, so a row that expects them
  // proves the operation left FileName and FileType untouched.
  const std::string keep = "<previous>";
  constexpr TQVFileType keepType = 4242;
  const std::string outFake = fDir.file("out.qvfake"), outPcx = fDir.file("out.pcx"), outJpg = fDir.file("out.jpg");
  // Wraps a byte vector in a read-only memory stream for the stream rows.
  auto mem = [](const std::vector<uint8_t>& b) { return TQVMemStream(b.data(), static_cast<int64_t>(b.size())); };
  // 'Z' starts no format.
  const std::vector<uint8_t> tiff = TiffPages(1), unknown(40, 0x5A);
  // The result is an int64_t so that one column can hold both bool results and the TIFF entry
  // points' page counts or -1. When raises is set, an exception is expected and the result and
  // Aborting are not checked.
  struct Row {
    const char* what;
    std::function<int64_t(TQuarvelIO&)> op;
    int64_t result;
    bool aborting;
    int32_t finishes;
    std::string fileName;
    TQVFileType fileType;
    bool raises = false;
  };
  // Detaching the bitmap leaves the operation nothing to load into or save from.
  auto noTarget = [](TQuarvelIO& io) { io.SetAttachedQVBitmap(nullptr); };
  // Differences the table pins down: loads from file through a plug-in fire no finish event, while
  // built-in slots do. A missing file throws without a finish event. The content retry fires two
  // finishes, one for the failed JPEG attempt and one for the TIFF. A plug-in without a reader
  // resets the name and type to empty and ioUnknown. A missing TIFF page returns -1. Encoder
  // exceptions in saves become aborts rather than reaching the caller.
  const std::vector<Row> rows = {
      // File loads.
      {"no target", [&](TQuarvelIO& io) { noTarget(io); return io.LoadFromFile(fFakeFile, kFakeType); }, 0, true, 0, keep, keepType},
      {"empty name", [&](TQuarvelIO& io) { return io.LoadFromFile("", ioUnknown); }, 0, true, 1, keep, keepType},
      {"URL", [&](TQuarvelIO& io) { return io.LoadFromFile("HTTPS://example.com/a.tif", ioTIFF); }, 0, true, 1, keep, keepType},
      {"content unknown", [&](TQuarvelIO& io) { return io.LoadFromFile(fJunk, ioUnknown); }, 0, true, 1, keep, keepType},
      {"unregistered type", [&](TQuarvelIO& io) { return io.LoadFromFile(fFakeFile, 9999); }, 0, true, 1, keep, keepType},
      {"format only named", [&](TQuarvelIO& io) { return io.LoadFromFile(fFakeFile, ioPSD); }, 0, true, 1, keep, keepType},
      {"codec not landed", [&](TQuarvelIO& io) { fFake.Plug(ioGIF, QVPlaceholderRead, nullptr); return io.LoadFromFile(fFakeFile, ioGIF); }, 0, true, 1, keep, keepType},
      {"media", [&](TQuarvelIO& io) { return io.LoadFromFile(fFakeFile, ioAVI); }, 0, true, 1, keep, keepType},
      {"plug-in (no finish event)", [&](TQuarvelIO& io) { return io.LoadFromFile(fFakeFile, kFakeType); }, 1, false, 0, fFakeFile, kFakeType},
      {"plug-in aborts", [&](TQuarvelIO& io) { Script().abortAtRow = 1; return io.LoadFromFile(fFakeFile, kFakeType); }, 0, true, 0, fFakeFile, kFakeType},
      {"plug-in raises", [&](TQuarvelIO& io) { Script().throwInRead = true; return io.LoadFromFile(fFakeFile, kFakeType); }, 0, false, 0, fFakeFile, kFakeType, true},
      {"plug-in without reader", [&](TQuarvelIO& io) { return io.LoadFromFile(fFakeFile, kFakeWriteOnlyType); }, 0, true, 1, "", ioUnknown},
      {"built-in slot", [&](TQuarvelIO& io) { return io.LoadFromFile(fFakeFile, ioPCX); }, 1, false, 1, fFakeFile, ioPCX},
      {"built-in slot aborts", [&](TQuarvelIO& io) { Script().abortAtRow = 2; return io.LoadFromFile(fFakeFile, ioPCX); }, 0, true, 1, fFakeFile, ioPCX},
      {"built-in slot raises", [&](TQuarvelIO& io) { Script().throwInRead = true; return io.LoadFromFile(fFakeFile, ioPCX); }, 0, false, 1, keep, keepType, true},
      {"built-in slot, no target", [&](TQuarvelIO& io) { noTarget(io); return io.LoadFromFilePCX(fFakeFile); }, 0, true, 1, fFakeFile, keepType},
      {"missing file", [&](TQuarvelIO& io) { return io.LoadFromFile(fDir.file("none.pcx"), ioPCX); }, 0, true, 0, keep, keepType, true},
      {"unknown extension, no retry", [&](TQuarvelIO& io) { return io.LoadFromFile(fFakeBin, false); }, 0, true, 0, keep, keepType},
      {"content retry", [&](TQuarvelIO& io) { return io.LoadFromFile(fTiffAsJpg, true); }, 1, false, 2, fTiffAsJpg, ioTIFF},
      {"format 0", [&](TQuarvelIO& io) { return io.LoadFromFileFormat(fFakeFile, ioUnknown); }, 0, true, 0, keep, keepType},
      {"TIFF", [&](TQuarvelIO& io) { return io.LoadFromFileTIFF(fTiff); }, 1, false, 1, fTiff, ioTIFF},
      {"TIFF page missing", [&](TQuarvelIO& io) { io.IOParams().SetImageIndex(1); return io.LoadFromFileTIFF(fTiff); }, -1, true, 1, fTiff, ioTIFF},
      {"TIFF page negative", [&](TQuarvelIO& io) { io.IOParams().SetImageIndex(-1); return io.LoadFromFile(fTiff, ioTIFF); }, 0, true, 1, fTiff, ioTIFF},
      {"JPEG, not a JPEG", [&](TQuarvelIO& io) { return io.LoadFromFileJpeg(fFakeFile); }, 0, true, 1, fFakeFile, ioJPEG},
      // Stream and buffer loads.
      {"stream: unregistered", [&](TQuarvelIO& io) { auto s = mem(fFakeBytes); return io.LoadFromStream(s, 9999); }, 0, true, 0, keep, keepType},
      {"stream: content unknown", [&](TQuarvelIO& io) { auto s = mem(unknown); return io.LoadFromStream(s, ioUnknown); }, 0, true, 0, keep, keepType},
      {"stream: no stream method", [&](TQuarvelIO& io) { auto s = mem(fFakeBytes); return io.LoadFromStream(s, ioPS); }, 0, true, 0, keep, keepType},
      {"stream: plug-in", [&](TQuarvelIO& io) { auto s = mem(fFakeBytes); return io.LoadFromStream(s, ioUnknown); }, 1, false, 1, "", kFakeType},
      {"stream: plug-in without reader", [&](TQuarvelIO& io) { auto s = mem(fFakeBytes); return io.LoadFromStream(s, kFakeWriteOnlyType); }, 0, true, 1, "", ioUnknown},
      {"stream: plug-in, no target", [&](TQuarvelIO& io) { noTarget(io); auto s = mem(fFakeBytes); return io.LoadFromStream(s, kFakeType); }, 0, true, 1, "", ioUnknown},
      {"stream: built-in slot", [&](TQuarvelIO& io) { auto s = mem(fFakeBytes); return io.LoadFromStream(s, ioPCX); }, 1, false, 1, "", ioPCX},
      {"stream: codec not landed", [&](TQuarvelIO& io) { fFake.Plug(ioGIF, QVPlaceholderRead, nullptr); auto s = mem(fFakeBytes); return io.LoadFromStreamGIF(s); }, 0, true, 0, keep, keepType},
      {"stream: TIFF, no target", [&](TQuarvelIO& io) { noTarget(io); auto s = mem(tiff); return io.LoadFromStreamTIFF(s); }, -1, true, 1, keep, keepType},
      {"stream: JPEG, no target", [&](TQuarvelIO& io) { noTarget(io); auto s = mem(tiff); return io.LoadFromStreamJpeg(s); }, 0, true, 1, keep, keepType},
      {"stream: TIFF header wrong", [&](TQuarvelIO& io) { io.SetStreamHeaders(true); auto s = mem(tiff); return io.LoadFromStreamTIFF(s); }, -1, true, 1, keep, keepType},
      {"buffer: empty", [&](TQuarvelIO& io) { return io.LoadFromBuffer(nullptr, 0, ioUnknown); }, 0, true, 0, keep, keepType},
      // Saves.
      {"save: empty name", [&](TQuarvelIO& io) { return io.SaveToFile("", -1); }, 0, true, 0, keep, keepType},
      {"save: unknown extension", [&](TQuarvelIO& io) { return io.SaveToFile(fDir.file("x.zzz")); }, 0, true, 1, keep, keepType},
      {"save: no writer", [&](TQuarvelIO& io) { return io.SaveToFile(fDir.file("x.cur")); }, 0, true, 1, keep, keepType},
      {"save: TIFF writer not landed", [&](TQuarvelIO& io) { fFake.Plug(ioTIFF, nullptr, QVPlaceholderWrite); return io.SaveToFile(fDir.file("x.tif")); }, 0, true, 1, keep, keepType},
      {"save: format only named", [&](TQuarvelIO& io) { return io.SaveToFile(fDir.file("x.psd")); }, 0, true, 1, keep, keepType},
      {"save: plug-in", [&](TQuarvelIO& io) { return io.SaveToFile(outFake); }, 1, false, 1, outFake, kFakeType},
      {"save: plug-in aborts", [&](TQuarvelIO& io) { Script().abortWriteAfter = 3; return io.SaveToFile(outFake); }, 0, true, 1, outFake, kFakeType},
      {"save: plug-in, no target", [&](TQuarvelIO& io) { noTarget(io); return io.SaveToFile(outFake); }, 0, true, 1, keep, keepType},
      {"save: built-in slot", [&](TQuarvelIO& io) { return io.SaveToFile(outPcx); }, 1, false, 1, outPcx, ioPCX},
      {"save: JPEG", [&](TQuarvelIO& io) { return io.SaveToFile(outJpg, ioJPEG); }, 1, false, 1, outJpg, ioJPEG},
      {"save: JPEG, no target", [&](TQuarvelIO& io) { noTarget(io); return io.SaveToFile(outJpg); }, 0, true, 1, keep, keepType},
      {"stream save: no writer", [&](TQuarvelIO& io) { TQVMemoryStream s; return io.SaveToStream(s, ioCUR) || s.Size(); }, 0, true, 0, keep, keepType},
      {"stream save: TIFF writer not landed", [&](TQuarvelIO& io) { fFake.Plug(ioTIFF, nullptr, QVPlaceholderWrite); TQVMemoryStream s; io.SetStreamHeaders(true); return io.SaveToStream(s, ioTIFF) || s.Size(); }, 0, true, 0, keep, keepType},
      {"stream save: unregistered", [&](TQuarvelIO& io) { TQVMemoryStream s; return io.SaveToStream(s, 9999); }, 0, true, 0, keep, keepType},
      {"stream save: plug-in", [&](TQuarvelIO& io) { TQVMemoryStream s; return io.SaveToStream(s, kFakeType); }, 1, false, 1, keep, kFakeType},
      {"stream save: plug-in, no target", [&](TQuarvelIO& io) { noTarget(io); TQVMemoryStream s; return io.SaveToStream(s, kFakeType); }, 0, true, 1, keep, keepType},
      {"stream save: built-in slot, no target", [&](TQuarvelIO& io) { noTarget(io); TQVMemoryStream s; return io.SaveToStream(s, ioPCX); }, 0, true, 1, keep, keepType},
      {"stream save: JPEG, no target", [&](TQuarvelIO& io) { noTarget(io); TQVMemoryStream s; return io.SaveToStream(s, ioJPEG); }, 0, true, 1, keep, keepType},
      // An encoder's exception is the save's failure, never the caller's.
      {"stream save: plug-in raises", [&](TQuarvelIO& io) { Script().throwInWrite = true; TQVMemoryStream s; return io.SaveToStream(s, kFakeType); }, 0, true, 1, keep, kFakeType},
      {"save: plug-in raises", [&](TQuarvelIO& io) { Script().throwInWrite = true; return io.SaveToFile(outFake); }, 0, true, 1, outFake, kFakeType},
      // Parameters only.
      {"params: file", [&](TQuarvelIO& io) { return io.ParamsFromFile(fFakeFile, ioUnknown); }, 1, false, 1, fFakeFile, kFakeType},
      {"params: content unknown", [&](TQuarvelIO& io) { return io.ParamsFromFile(fJunk, ioUnknown); }, 0, true, 1, fJunk, ioUnknown},
      {"params: missing file", [&](TQuarvelIO& io) { return io.ParamsFromFile(fDir.file("none.pcx"), ioPCX); }, 0, true, 1, fDir.file("none.pcx"), ioUnknown},
      {"params: format only named", [&](TQuarvelIO& io) { return io.ParamsFromFile(fFakeFile, ioPSD); }, 0, true, 1, fFakeFile, ioUnknown},
      {"params: built-in slot stream", [&](TQuarvelIO& io) { auto s = mem(fFakeBytes); return io.ParamsFromStream(s, ioPCX); }, 1, false, 1, keep, ioPCX},
      {"params: empty buffer", [&](TQuarvelIO& io) { return io.ParamsFromBuffer(nullptr, 0, ioUnknown); }, 0, true, 0, keep, keepType},
  };
  // Each row starts from a fresh script, with no output file left by an earlier row, and a fresh
  // controller holding a 5 x 4 gray bitmap.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Script() = FakeScript{};
    std::filesystem::remove(outFake);
    TQuarvelIO io;
    Fill(*io.QVBitmap(), 5, 4, qv8g);
    Recorder rec(io);
    io.IOParams().SetFileName(keep);
    io.IOParams().SetFileType(keepType);
    // The flag starts at the opposite of the expected value, so the check proves the operation
    // itself set or cleared it.
    io.SetAborting(!r.aborting);
    // -99 matches no expected result, so a row that never assigned the result would fail.
    int64_t result = -99;
    if (r.raises) {
      EXPECT_ANY_THROW(result = r.op(io));
    } else {
      result = r.op(io);
      EXPECT_EQ(result, r.result);
      EXPECT_EQ(io.Aborting(), r.aborting);
    }
    EXPECT_EQ(rec.finishes, r.finishes);
    // Only operations that fired a finish event have a last progress value to check.
    if (rec.finishes > 0) {
      EXPECT_EQ(rec.lastBeforeFinish, 100);
    }
    EXPECT_EQ(io.IOParams().FileName(), r.fileName);
    EXPECT_EQ(io.IOParams().FileType(), r.fileType);
  }
}

TEST_F(IOTest, TiffPagesAlphaAndTheDetectedPage) {
  const std::string five = fDir.file("five.tif");
  WriteFileBytes(five, TiffPages(5));
  TQuarvelIO io;
  io.Params().SetImageIndex(3);
  // Index 3 is the fourth page, filled with 40. The TIFF entry point returns the file's page
  // count, 5.
  EXPECT_EQ(io.LoadFromFileTIFF(five), 5);
  EXPECT_EQ(io.QVBitmap()->Pixels_qv8(0, 0), 40) << "the fourth page";
  io.Params().SetImageIndex(5);
  // The pages run from 0 to 4, so index 5 returns -1 and aborts, and the general file load reports
  // false.
  EXPECT_EQ(io.LoadFromFileTIFF(five), -1);
  EXPECT_TRUE(io.Aborting());
  EXPECT_FALSE(io.LoadFromFile(five, ioTIFF)) << "a page past the end is no success";

  // An extra sample becomes the alpha channel.
  qvtest::TiffBuilder t;
  qvtest::Bytes rgba;
  // Four 2 x 2 RGBA pixels with alpha 0, 60, 120 and 180. Pixel (1, 1) is the fourth one, so its
  // alpha is 180.
  for (int i = 0; i < 2 * 2; ++i) rgba.insert(rgba.end(), {10, 20, 30, static_cast<uint8_t>(60 * i)});
  t.AddImage(2, 2, 4, 8, 2, rgba, {t.Short(338, {2})});
  TQVMemStream s(t.bytes.data(), static_cast<int64_t>(t.bytes.size()));
  TQuarvelIO rgb;
  EXPECT_EQ(rgb.LoadFromStream(s, ioUnknown), true);
  ASSERT_TRUE(rgb.QVBitmap()->HasAlphaChannel());
  EXPECT_EQ(rgb.QVBitmap()->Alpha(1, 1), 180);
  EXPECT_EQ(rgb.QVBitmap()->Pixels(0, 0), (TRGB{30, 20, 10}));
}

TEST_F(IOTest, ParamsOnlyReadsLeaveThePixels) {
  TQuarvelIO io;
  Fill(*io.QVBitmap(), 2, 2, qv8g);
  // The parameters-only read fills the record with the file's size and resolution but leaves the 2
  // x 2 bitmap alone. The script counts a preview call and no pixel read.
  EXPECT_TRUE(io.ParamsFromFile(fFakeFile, true));
  EXPECT_EQ(io.IOParams().Width(), 5);
  EXPECT_EQ(io.IOParams().DpiX(), 72);
  EXPECT_EQ(io.QVBitmap()->Width(), 2);
  EXPECT_EQ(Script().reads, 0);
  EXPECT_EQ(Script().previews, 1);

  // TIFF and JPEG readers in their parameters-only mode.
  const std::string five = fDir.file("five.tif");
  // Five pages of 7 x 2. The parameters-only read reports the first page's width and the number of
  // pages.
  WriteFileBytes(five, TiffPages(5, 7, 2));
  EXPECT_TRUE(io.ParamsFromFile(five, ioUnknown));
  EXPECT_EQ(io.IOParams().Width(), 7);
  EXPECT_EQ(io.IOParams().ImageCount(), 5);
  io.IOParams().SetImageIndex(9);
  // Index 9 is past the fifth page, so the parameters-only read fails.
  EXPECT_FALSE(io.ParamsFromFile(five, ioTIFF));
  io.IOParams().SetImageIndex(0);

  // The record's own Read goes through a free-standing controller.
  TIOParams p;
  EXPECT_TRUE(p.Read(fFakeFile, kFakeType));
  EXPECT_EQ(p.Height(), 4);
  EXPECT_EQ(p.FileName(), fFakeFile);
  TIOParams q;
  EXPECT_TRUE(q.Read(fFakeBin, false)) << "by content";
  EXPECT_EQ(q.FileType(), kFakeType);
  TIOParams r;
  EXPECT_TRUE(r.Read(fFakeBytes.data(), static_cast<int64_t>(fFakeBytes.size()), ioUnknown));
  EXPECT_EQ(r.Width(), 5);
  TQVMemStream s(fFakeBytes.data(), static_cast<int64_t>(fFakeBytes.size()));
  EXPECT_TRUE(r.Read(s, ioPCX));
  EXPECT_EQ(r.FileType(), ioPCX);
  EXPECT_FALSE(r.Read(fJunk, ioUnknown));
}

// The frames work on the controller's record; the bitmap's own record gets a copy.
TEST_F(IOTest, AttachmentAndTheRecords) {
  TQVBitmap external;
  Fill(external, 3, 3, qv8g);
  // Once enabled, the bitmap has its own record, and a controller attached to the bitmap returns
  // that record from Params().
  external.SetParamsEnabled(true);
  {
    TQuarvelIO io(&external);
    EXPECT_FALSE(io.QVBitmapCreated());
    EXPECT_EQ(&io.Params(), external.Params());
    TQVMemoryStream out;
    EXPECT_TRUE(io.SaveToStream(out, kFakeType));
    // After detaching, Params() falls back to the controller's own IOParams and QVBitmap() returns
    // null.
    io.SetAttachedQVBitmap(nullptr);
    EXPECT_EQ(&io.Params(), &io.IOParams());
    EXPECT_EQ(io.QVBitmap(), nullptr);
  }
  EXPECT_EQ(external.Width(), 3) << "an external bitmap is never freed";

  TQuarvelIO owner;
  // The controller created its own bitmap, then had the external one attached. The load replaces
  // the 55 set beforehand with the file's 72 dpi.
  owner.SetAttachedQVBitmap(&external);
  owner.IOParams().SetDpiX(55);
  EXPECT_TRUE(owner.LoadFromFile(fFakeFile, kFakeType));
  EXPECT_EQ(owner.IOParams().DpiX(), 72);
  EXPECT_EQ(external.Params()->DpiX(), 0) << "the frame does not write the bitmap's record";
}

TEST_F(IOTest, BitmapReadAndWrite) {
  TQVBitmap b;
  b.SetParamsEnabled(true);
  // The IPTC item stands in for metadata from an earlier file. The read must remove it.
  b.Params()->IPTC_Info().AddStringItem(2, 5, "old");
  EXPECT_TRUE(b.Read(fFakeBin)) << "an unknown extension is retried by content";
  EXPECT_EQ(b.Width(), 5);
  EXPECT_EQ(b.Filename(), fFakeBin);
  EXPECT_EQ(b.Params()->FileType(), kFakeType);
  EXPECT_EQ(b.Params()->IPTC_Info().Count(), 0) << "reads replace what the last file left";

  TIOParams given;
  // The caller's record receives the parameters of the read. The file's resolution of 0 is
  // replaced with the default.
  given.SetImageIndex(0);
  TQVBitmap c;
  const auto tiny = FakeBytes(2, 3, qv24RGB, 0, 0);
  EXPECT_TRUE(c.Read(tiny.data(), static_cast<int64_t>(tiny.size()), ioPCX, &given));
  EXPECT_EQ(given.Height(), 3);
  EXPECT_EQ(given.DpiX(), QVGlobalSettings().DefaultDPIX);
  TQVMemStream s(tiny.data(), static_cast<int64_t>(tiny.size()));
  EXPECT_TRUE(c.Read(s, ioUnknown));
  // The junk bytes match no format, so the read fails.
  EXPECT_FALSE(c.Read(fJunk));

  // Without any record the sample layout follows the pixel format.
  TQVBitmap gray;
  Fill(gray, 4, 2, qv8g);
  const std::string out = fDir.file("gray.qvfake");
  // The gray bitmap has no record of its own, so the writer's bits, samples and JPEG colour space
  // are taken from qv8g: 8 bits, 1 sample, gray levels.
  EXPECT_TRUE(gray.Write(out));
  EXPECT_EQ(Script().writerSawBits, 8);
  EXPECT_EQ(Script().writerSawSamples, 1);
  EXPECT_EQ(Script().writerSawJpegColorSpace, ioJPEG_GRAYLEV);
  EXPECT_EQ(Script().writerSawFormat, qv24RGB) << "the general path writes 24-bit colour";
  EXPECT_EQ(gray.PixelFormat(), qv8g);
  TQVBitmap back;
  EXPECT_TRUE(back.Read(out));
  EXPECT_EQ(back.Width(), 4);
  TQVMemoryStream ms;
  // Writing through the ioPCX slot passes the bitmap in its own format.
  EXPECT_TRUE(gray.Write(ms, ioPCX));
  EXPECT_EQ(Script().writerSawFormat, qv8g) << "a dedicated writer takes the format as it is";
  // The .cur extension names a format with no writer, so the write fails.
  EXPECT_FALSE(gray.Write(fDir.file("gray.cur")));
}
