// The single-image controller's stream headers, what saves leave behind, and the resolution
// rules after a load.
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "fake_format.h"
#include "io/quarvel_io.h"
#include "support/tempdir.h"
#include "support/tiff_builder.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

// Allocates the bitmap and writes a deterministic pattern into the bytes that hold pixels in each
// row. The count (w * BitCount + 7) / 8 rounds up to whole bytes, so w = 9 at 24 bits gives 27
// bytes, and any row padding is left untouched. A failing ASSERT_TRUE returns only from Fill, not
// from the calling test.
void Fill(TQVBitmap& b, int32_t w, int32_t h, TQVPixelFormat f, uint8_t seed = 3) {
  ASSERT_TRUE(b.Allocate(w, h, f));
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int64_t i = 0; i < (int64_t{w} * b.BitCount() + 7) / 8; ++i) row[i] = static_cast<uint8_t>(i * 13 + y * 5 + seed);
  }
}

// Joins only the pixel bytes of each row, using the same rounded-up count as Fill, so comparisons
// ignore padding that can differ between bitmaps.
std::vector<uint8_t> Rows(TQVBitmap& b) {
  std::vector<uint8_t> out;
  const int64_t n = (int64_t{b.Width()} * b.BitCount() + 7) / 8;
  for (int32_t y = 0; y < b.Height(); ++y) out.insert(out.end(), b.ScanLine(y), b.ScanLine(y) + n);
  return out;
}

// Reads the 32-bit length field that sits 8 bytes after a stream header starting at offset at, in
// host byte order. The tests read the header as a 4-byte tag, then four zero bytes, then this
// length, with the image starting 12 bytes after the header.
uint32_t LengthAt(TQVMemoryStream& s, int64_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.Memory() + at + 8, 4);
  return v;
}

// Overwrites the same length field in place, so a test can corrupt a header that was already
// written.
void PutLength(TQVMemoryStream& s, int64_t at, uint32_t v) { std::memcpy(s.Memory() + at + 8, &v, 4); }

}  // namespace

class IOSaveTest : public ::testing::Test {
 protected:
  IOSaveTest() : fFake({ioPCX}) {}
  TempDir fDir;
  ScopedFakeFormat fFake;
};

// Written at 100 with trailing bytes after it: the load ends right after the image, and a
// length beyond the stream ends at the stream's end without growing it.
TEST_F(IOSaveTest, StreamHeadersRoundTrip) {
  struct Case {
    TQVFileType type;
    const char* tag;
    bool readerHeaders;  // JPEG headers are recognised whatever the setting
  };
  // TIFF is reloaded with reader headers switched on and JPEG with them off, which covers both
  // sides of the rule in the Case comment.
  for (const Case& c : {Case{ioTIFF, "TIFF", true}, Case{ioJPEG, "JFIF", false}}) {
    SCOPED_TRACE(c.tag);
    TQuarvelIO out;
    Fill(*out.QVBitmap(), 9, 5, qv24RGB);
    out.IOParams().SetDpiX(150);
    out.IOParams().SetDpiY(150);
    out.SetStreamHeaders(true);
    TQVMemoryStream ms;
    const std::vector<uint8_t> junk(100, 0xEE);
    // The 100 bytes of junk make the header start at offset 100 rather than 0, which proves that
    // header offsets and lengths are measured from where the save began.
    ms.WriteBuffer(junk.data(), 100);
    EXPECT_TRUE(out.SaveToStream(ms, c.type));
    // The end position after the save equals the stream size, so the writer left nothing past the
    // image.
    const int64_t end = ms.Position();
    EXPECT_EQ(ms.Size(), end);
    // The trailer lies past the image, so a load that read to the end of the stream would go past
    // end and fail the position check.
    ms.WriteBuffer("TRAILER", 7);
    EXPECT_EQ(std::memcmp(ms.Memory() + 100, c.tag, 4), 0);
    // The length counts only the image after the 12-byte header: end - (100 + 12).
    EXPECT_EQ(LengthAt(ms, 100), static_cast<uint32_t>(end - 112));
    EXPECT_EQ(ms.Memory()[104] | ms.Memory()[105] | ms.Memory()[106] | ms.Memory()[107], 0);

    TQuarvelIO in;
    in.SetStreamHeaders(c.readerHeaders);
    ms.Seek(100, soBeginning);
    // With ioUnknown the header's tag alone selects the reader.
    EXPECT_TRUE(in.LoadFromStream(ms, ioUnknown)) << "the header names the format";
    EXPECT_EQ(ms.Position(), end);
    EXPECT_EQ(in.QVBitmap()->Width(), 9);
    // Pixels and resolution are compared only for TIFF, since JPEG is lossy.
    if (c.type == ioTIFF) {
      EXPECT_EQ(Rows(*in.QVBitmap()), Rows(*out.QVBitmap()));
      EXPECT_EQ(in.IOParams().DpiX(), 150);
    }

    const int64_t size = ms.Size();
    // A length of 0xFFFFFFFF is far past the stream's end. The load must stop at the stream's end,
    // leaving position equal to size, and must not resize the stream.
    PutLength(ms, 100, 0xFFFFFFFFu);
    ms.Seek(100, soBeginning);
    EXPECT_TRUE(in.LoadFromStream(ms, c.type));
    EXPECT_EQ(ms.Position(), size);
    EXPECT_EQ(ms.Size(), size);
    // This write grows the stream by exactly one byte, which shows that the position was left at
    // the end and not past it.
    ms.WriteBuffer("x", 1);
    EXPECT_EQ(ms.Size(), size + 1) << "a later write appends instead of zero-filling";
  }
}

// A writer that aborts half-way leaves an existing file byte for byte as it was and creates
// no new one.
TEST_F(IOSaveTest, FailedSavesLeaveFilesAlone) {
  struct Case {
    const char* name;
    std::function<void()> script;
    bool emptyTarget;
  };
  // The plug-in writer and the PCX built-in slot each abort after writing 10 bytes. The JPEG case
  // fails because the bitmap is never allocated.
  const std::vector<Case> cases = {
      {"plug.qvfake", [] { Script().abortWriteAfter = 10; }, false},
      {"slot.pcx", [] { Script().abortWriteAfter = 10; }, false},
      {"empty.jpg", [] {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Script() = FakeScript{};
    c.script();
    const std::string target = fDir.file(c.name), copy = fDir.file(std::string(c.name) + ".orig");
    // A 300-byte file is already in place, and a copy of it is kept so that cmp can prove the
    // failed save left it byte for byte as it was.
    WriteFileBytes(target, std::vector<uint8_t>(300, 0x42));
    std::filesystem::copy_file(target, copy);
    TQuarvelIO io;
    if (!c.emptyTarget) Fill(*io.QVBitmap(), 20, 20, qv24RGB);
    EXPECT_FALSE(io.SaveToFile(target));
    EXPECT_TRUE(io.Aborting());
    // cmp -s exits with 0 only when the two files are identical.
    EXPECT_EQ(RunCommand("cmp -s '" + target + "' '" + copy + "'"), 0);
    const std::string fresh = fDir.file(std::string("new-") + c.name);
    // The same failing save aimed at a name that does not exist must not leave even a partial file
    // behind.
    io.SaveToFile(fresh);
    EXPECT_FALSE(std::filesystem::exists(fresh));
  }
  // A file that cannot be created fails the save with the system's reason.
  TQuarvelIO io;
  Fill(*io.QVBitmap(), 2, 2, qv24RGB);
  // The directory "no" does not exist, so creating the file fails, and LastError carries the
  // operating system's text for that error.
  EXPECT_FALSE(io.SaveToFile(fDir.file("no/such/dir.qvfake")));
  EXPECT_TRUE(io.Aborting());
  EXPECT_NE(io.LastError().find("No such file or directory"), std::string::npos) << io.LastError();
}

// Writers that need 24-bit colour get a converted copy; the attached bitmap keeps its format,
// pixels and alpha.
TEST_F(IOSaveTest, SavesLeaveTheCallersBitmapAsItWas) {
  // None of these formats is 24-bit RGB, so both the JPEG writer and the plug-in writer need a
  // converted copy.
  for (TQVPixelFormat f : {qvCMYK, qv48RGB, qv16g, qv8p, qv32f, qvCIELab}) {
    SCOPED_TRACE(QVPixelFormatName(f));
    TQVBitmap b;
    Fill(b, 6, 4, f);
    // For the float format the byte pattern is replaced by values from 0.0 to 0.5 across each row,
    // so the pixels are ordinary numbers rather than raw bytes read as floats.
    if (f == qv32f)
      for (int32_t y = 0; y < 4; ++y)
        for (int32_t x = 0; x < 6; ++x) b.SetPixels_qv32f(x, y, 0.1f * static_cast<float>(x));
    // Alpha is set to 128 so that the checks after the three saves can show the channel survived
    // them unchanged.
    b.AlphaChannel()->Fill(128.0);
    const std::vector<uint8_t> before = Rows(b);
    TQuarvelIO io(&b);
    TQVMemoryStream jpeg;
    EXPECT_TRUE(io.SaveToStream(jpeg, ioJPEG));
    EXPECT_GT(jpeg.Size(), 100);
    TQVMemoryStream plug;
    EXPECT_TRUE(io.SaveToStream(plug, kFakeType));
    // The plug-in writer received 24-bit RGB, so it got the converted copy and not the caller's
    // bitmap.
    EXPECT_EQ(Script().writerSawFormat, qv24RGB);
    EXPECT_TRUE(io.SaveToFile(fDir.file("b.jpg")));
    EXPECT_EQ(b.PixelFormat(), f);
    EXPECT_EQ(Rows(b), before);
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_EQ(b.Alpha(2, 2), 128);

    TQuarvelIO back;
    jpeg.Seek(0, soBeginning);
    // Reloading by content with ioUnknown shows the stream holds a JPEG of the right width.
    EXPECT_TRUE(back.LoadFromStream(jpeg, ioUnknown));
    EXPECT_EQ(back.QVBitmap()->Width(), 6);
  }
}

// Non-square pixels become square: the short side grows by the ratio of the resolutions,
// in exact integer arithmetic; a size the engine cannot hold is skipped.
TEST_F(IOSaveTest, AdjustDPI) {
  // Each case gives the input size and resolutions and the expected values after adjustment.
  // filtered chooses the filtered resampling, and the format check expects that path to produce
  // 24-bit RGB while nearest neighbour keeps 8-bit gray.
  struct Case {
    int32_t w, h, dpiX, dpiY;
    int32_t wantW, wantH, wantDpiX, wantDpiY;
    bool filtered = false;
  };
  // Traces of the cases. 100 x 200 at 100 x 200 dpi: the width doubles to 200 and dpiX rises to
  // 200. 300 x 100 at 300 x 150: the height becomes 100 * 300 / 150 = 200. 200 x 55 at 300 x 150:
  // the height becomes 55 * 300 / 150 = 110 exactly. 50 x 100 at 2 x 60000 would need a width of
  // 1,500,000, or 150,000,000 pixels, which is over the limit. The last case's width overflows 32
  // bits. In all such cases the size and resolution are left alone.
  const std::vector<Case> cases = {
      {100, 200, 100, 200, 200, 200, 200, 200},
      {300, 100, 300, 150, 300, 200, 300, 300},
      {200, 55, 300, 150, 200, 110, 300, 300},   // 55 / 150 x 300 is 109.999... in double
      {100, 200, 100, 200, 200, 200, 200, 200, true},
      {60, 60, 72, 72, 60, 60, 72, 72},          // square already
      {2, 1, 100, 200, 2, 1, 100, 200},          // the new height would be 0
      {50, 100, 2, 60000, 50, 100, 2, 60000},    // beyond the pixel limit
      {100, 200, 2, 2147483647, 100, 200, 2, 2147483647},  // beyond 32 bits
  };
  // 1 << 20 is 1,048,576 pixels, the largest image the engine may allocate while this guard lives.
  ScopedPixelLimit limit(int64_t{1} << 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " at " + std::to_string(c.dpiX) + "x" +
                 std::to_string(c.dpiY));
    TQuarvelIO io;
    io.SetAutoAdjustDPI(true);
    io.SetFilteredAdjustDPI(c.filtered);
    // The final true gives the loaded image an alpha channel, so each case can check that the
    // alpha channel is resized along with the image.
    const auto bytes = FakeBytes(c.w, c.h, qv8g, c.dpiX, c.dpiY, true);
    TQVMemStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
    ASSERT_TRUE(io.LoadFromStream(s, ioPCX));
    TQVBitmap& b = *io.QVBitmap();
    EXPECT_EQ(b.Width(), c.wantW);
    EXPECT_EQ(b.Height(), c.wantH);
    EXPECT_EQ(io.IOParams().Width(), c.wantW);
    EXPECT_EQ(io.IOParams().Height(), c.wantH);
    EXPECT_EQ(io.IOParams().DpiX(), c.wantDpiX);
    EXPECT_EQ(io.IOParams().DpiY(), c.wantDpiY);
    EXPECT_EQ(b.PixelFormat(), c.filtered ? qv24RGB : qv8g);
    ASSERT_TRUE(b.HasAlphaChannel());
    EXPECT_EQ(b.AlphaChannel()->Width(), c.wantW) << "the alpha channel follows";
    EXPECT_EQ(b.AlphaChannel()->Height(), c.wantH);
  }
  // Nearest neighbour: every source column twice.
  TQuarvelIO io;
  io.SetAutoAdjustDPI(true);
  const auto bytes = FakeBytes(2, 4, qv8g, 100, 200);
  TQVMemStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  ASSERT_TRUE(io.LoadFromStream(s, ioPCX));
  ASSERT_EQ(io.QVBitmap()->Width(), 4);
  for (int32_t y = 0; y < 4; ++y)
    for (int32_t x = 0; x < 4; ++x)
      EXPECT_EQ(io.QVBitmap()->Pixels_qv8(x, y), bytes[kFakeHeaderSize + static_cast<size_t>(y * 2 + x / 2)]);
}

// Pages go into an existing TIFF at TIFF_ImageIndex; a refused edit leaves the file alone.
TEST_F(IOSaveTest, InsertAndReplaceTiffPages) {
  qvtest::TiffBuilder t;
  // Three 4 x 3 gray pages are filled with 10, 20 and 30, so pixel (0, 0) identifies each page
  // after an edit.
  for (uint8_t p = 1; p <= 3; ++p) t.AddImage(4, 3, 1, 8, 1, qvtest::Bytes(12, static_cast<uint8_t>(10 * p)));
  const std::string file = fDir.file("pages.tif"), copy = fDir.file("pages.orig");
  WriteFileBytes(file, t.bytes);
  // Each call reloads the file with a fresh controller and expects it to hold 4 pages.
  auto pageValue = [&](int32_t page) {
    TQuarvelIO in;
    in.IOParams().SetImageIndex(page);
    EXPECT_EQ(in.LoadFromFileTIFF(file), 4);
    return in.QVBitmap()->Pixels_qv8(0, 0);
  };
  TQuarvelIO io;
  // A 4 x 3 gray bitmap filled with 99 is the page to write.
  Fill(*io.QVBitmap(), 4, 3, qv8g, 0);
  io.QVBitmap()->Fill(99.0);
  int32_t finishes = 0;
  io.SetOnFinishWork([&](void*) { ++finishes; });

  io.IOParams().SetImageIndex(1);
  // Inserting at index 1 moves the old pages 1 and 2 up, giving 10, 99, 20, 30. The result is the
  // new page count.
  EXPECT_EQ(io.InsertToFileTIFF(file), 4);
  EXPECT_EQ(pageValue(0), 10);
  EXPECT_EQ(pageValue(1), 99);
  EXPECT_EQ(pageValue(2), 20);
  EXPECT_EQ(pageValue(3), 30);

  io.QVBitmap()->Fill(77.0);
  io.IOParams().SetImageIndex(3);
  // Replacing index 3 swaps the 30 page for 77 and leaves the page count at 4.
  EXPECT_EQ(io.ReplaceFileTIFF(file), 4);
  EXPECT_EQ(pageValue(3), 77);
  EXPECT_EQ(pageValue(2), 20);
  // Each TIFF edit fires exactly one finish event.
  EXPECT_EQ(finishes, 2);

  std::filesystem::copy_file(file, copy);
  io.IOParams().SetImageIndex(4);
  // The pages are numbered 0 to 3, so index 4 is refused. The controller aborts, the file stays
  // byte-identical to the copy, and a finish event still fires.
  EXPECT_EQ(io.ReplaceFileTIFF(file), 0) << "no page 4 to replace";
  EXPECT_TRUE(io.Aborting());
  EXPECT_EQ(RunCommand("cmp -s '" + file + "' '" + copy + "'"), 0);
  EXPECT_EQ(finishes, 3);

  // In a stream; past the end the page is appended.
  TQVMemoryStream ms;
  ms.WriteBuffer(t.bytes.data(), static_cast<int64_t>(t.bytes.size()));
  ms.Seek(0, soBeginning);
  // The stream holds the original three pages. Index 50 is past the end, so the page is appended
  // as index 3, which then reads 77.
  io.IOParams().SetImageIndex(50);
  EXPECT_EQ(io.InsertToStreamTIFF(ms), 4);
  ms.Seek(0, soBeginning);
  TQuarvelIO in;
  in.IOParams().SetImageIndex(3);
  EXPECT_EQ(in.LoadFromStreamTIFF(ms), 4);
  EXPECT_EQ(in.QVBitmap()->Pixels_qv8(0, 0), 77);
  TQVMemoryStream empty;
  // An empty stream holds no TIFF to insert into. The result is 0 and nothing is written to it.
  EXPECT_EQ(io.InsertToStreamTIFF(empty), 0);
  EXPECT_EQ(empty.Size(), 0);
  // A file that is missing makes the file insert throw instead of returning 0.
  EXPECT_THROW(io.InsertToFileTIFF(fDir.file("none.tif")), EQVFOpenError);
}
