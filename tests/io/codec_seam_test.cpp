// A codec that exists only in this test plugs into the engine through the registry alone: its
// own entry and one registration call (reader, writer, content test by magic bytes, frame
// counter, page reader). Detection, the single-image controller, the frame count and the
// multi-image controller's page loop then serve it like a built-in format.
// Layout: "QVPG", the page count (1 byte), then per page width and height (1 byte each) and
// the pixels, 3 bytes each, rows top first.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/multibitmap.h"
#include "io/io_params.h"
#include "io/quarvel_io.h"
#include "io/quarvel_mio.h"
#include "io/registry.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/settings.h"
#include "support/file_bytes.h"
#include "support/tempdir.h"

namespace quarvel {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr TQVFileType kPagesType = ioUSER + 40;
constexpr char kMagic[4] = {'Q', 'V', 'P', 'G'};

struct PageSize {
  uint8_t width, height;
};
const PageSize kPages[] = {{5, 3}, {2, 7}, {9, 1}};

// Values below 200: no byte pattern of another format's content test (a JPEG start, say).
uint8_t PixelByte(int32_t page, int64_t i) { return static_cast<uint8_t>((i * 7 + page * 31 + 1) % 200); }

Bytes PagesFile(int32_t pageCount) {
  Bytes b(kMagic, kMagic + 4);
  b.push_back(static_cast<uint8_t>(pageCount));
  for (int32_t p = 0; p < pageCount; ++p) {
    b.push_back(kPages[p].width);
    b.push_back(kPages[p].height);
    for (int64_t i = 0; i < int64_t{kPages[p].width} * kPages[p].height * 3; ++i) b.push_back(PixelByte(p, i));
  }
  return b;
}

// ---- the codec ----

bool ReadHeader(TQVStream& stream, uint8_t& count) {
  uint8_t h[5];
  if (stream.Read(h, 5) != 5 || std::memcmp(h, kMagic, 4) != 0) return false;
  count = h[4];
  return true;
}

void PagesReadPage(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress, bool preview,
                   bool, bool, int32_t& pageCount, std::unique_ptr<TQVMask>&) {
  uint8_t count = 0;
  pageCount = 0;
  if (!ReadHeader(stream, count)) return progress.Abort();
  pageCount = count;
  const int32_t index = params.ImageIndex();
  if (index < 0 || index >= count) return;  // no such page: nothing read, as TIFF does
  for (int32_t p = 0;; ++p) {
    uint8_t wh[2];
    if (stream.Read(wh, 2) != 2) return progress.Abort();
    const int64_t rowBytes = int64_t{wh[0]} * 3;
    if (p < index) {
      stream.Seek(rowBytes * wh[1], soCurrent);
      continue;
    }
    params.SetWidth(wh[0]);
    params.SetHeight(wh[1]);
    params.SetOriginalWidth(wh[0]);
    params.SetOriginalHeight(wh[1]);
    params.SetBitsPerSample(8);
    params.SetSamplesPerPixel(3);
    if (preview || !bitmap) return;
    if (!bitmap->Allocate(wh[0], wh[1], qv24RGB)) return progress.Abort();
    for (int32_t y = 0; y < wh[1]; ++y)
      if (stream.Read(bitmap->ScanLine(y), rowBytes) != rowBytes) return progress.Abort();
    return;
  }
}

void PagesRead(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  int32_t pageCount = 0;
  std::unique_ptr<TQVMask> alpha;
  PagesReadPage(stream, &bitmap, params, progress, preview, true, true, pageCount, alpha);
  if (params.ImageIndex() >= pageCount) progress.Abort();
}

void PagesWrite(TQVStream& stream, TQVBitmap& bitmap, TIOParams&, TProgressRec& progress) {
  if (bitmap.PixelFormat() != qv24RGB || bitmap.Width() > 255 || bitmap.Height() > 255) return progress.Abort();
  Bytes b(kMagic, kMagic + 4);
  b.insert(b.end(), {1, static_cast<uint8_t>(bitmap.Width()), static_cast<uint8_t>(bitmap.Height())});
  for (int32_t y = 0; y < bitmap.Height(); ++y) {
    const uint8_t* row = bitmap.ScanLine(y);
    b.insert(b.end(), row, row + int64_t{bitmap.Width()} * 3);
  }
  stream.WriteBuffer(b.data(), static_cast<int64_t>(b.size()));
}

bool PagesTry(TQVStream& stream, int32_t) {
  TQVStreamPositionGuard guard(stream);
  uint8_t count = 0;
  return ReadHeader(stream, count);
}

int32_t PagesCount(TQVStream& stream) {
  TQVStreamPositionGuard guard(stream);
  uint8_t count = 0;
  return ReadHeader(stream, count) ? count : 0;
}

// The codec's registration: its own entry, then everything in one call.
class CodecSeam : public ::testing::Test {
 protected:
  void SetUp() override {
    QVInitEngine();
    auto entry = std::make_unique<TQVFileFormatInfo>();
    entry->FileType = kPagesType;
    entry->FullName = "Test pages";
    entry->Extensions = "QVPAGES";
    entry->HasReader = entry->HasWriter = true;
    QVFileFormatAdd(std::move(entry));
    TQVCodecRegistration codec;
    codec.Reader = PagesRead;
    codec.Writer = PagesWrite;
    codec.ContentTest = PagesTry;
    codec.FrameCounter = PagesCount;
    codec.Pages.ReadPage = PagesReadPage;
    ASSERT_TRUE(QVRegisterCodec(kPagesType, codec));
  }
  void TearDown() override {
    QVSetFormatPages(kPagesType, {});
    QVSetFormatFrameCounter(kPagesType, nullptr);
    QVFileFormatRemove(kPagesType);
  }

  std::string Write(const std::string& name, const Bytes& bytes) {
    const std::string path = fDir.file(name);
    test::WriteFileBytes(path, bytes);
    return path;
  }

  // The bitmap holds page `page` of PagesFile.
  static void ExpectPage(TQVBitmap& bitmap, int32_t page, const std::string& where) {
    ASSERT_EQ(bitmap.Width(), kPages[page].width) << where;
    ASSERT_EQ(bitmap.Height(), kPages[page].height) << where;
    ASSERT_EQ(bitmap.PixelFormat(), qv24RGB) << where;
    const int64_t rowBytes = int64_t{bitmap.Width()} * 3;
    for (int32_t y = 0; y < bitmap.Height(); ++y)
      for (int64_t x = 0; x < rowBytes; ++x)
        ASSERT_EQ(bitmap.ScanLine(y)[x], PixelByte(page, y * rowBytes + x))
            << where << ": page " << page << ", row " << y << ", byte " << x;
  }

  test::TempDir fDir;
};

TEST_F(CodecSeam, FoundByContentAndCounted) {
  const Bytes file = PagesFile(3);
  TQVMemStream stream(file.data(), static_cast<int64_t>(file.size()));
  EXPECT_EQ(FindStreamFormat(stream), kPagesType);
  EXPECT_EQ(stream.Position(), 0);
  // A name that says nothing: the content decides.
  EXPECT_EQ(FindFileFormat(Write("pages.bin", file), ffContentOnly), kPagesType);
  EXPECT_EQ(QVGetFileFramesCount(Write("pages.qvpages", file)), 3);
  EXPECT_EQ(QVGetFileFramesCount(Write("one.qvpages", PagesFile(1))), 1);
}

TEST_F(CodecSeam, SingleImageControllerLoadsAndSaves) {
  const std::string path = Write("pages.bin", PagesFile(3));
  TQVBitmap bitmap;
  TQuarvelIO io(&bitmap);
  ASSERT_TRUE(io.LoadFromFile(path, true));
  ExpectPage(bitmap, 0, "load by content");
  EXPECT_EQ(io.IOParams().FileType(), kPagesType);

  // Saved by its extension through the registered writer, then read back.
  const std::string saved = fDir.file("copy.qvpages");
  ASSERT_TRUE(io.SaveToFile(saved, -1));
  TQVBitmap back;
  TQuarvelIO reader(&back);
  ASSERT_TRUE(reader.LoadFromFile(saved, true));
  ExpectPage(back, 0, "after a save");
}

TEST_F(CodecSeam, MultiImageControllerLoadsEveryPage) {
  const Bytes file = PagesFile(3);
  struct Case {
    const char* name;
    bool fromStream;
  } cases[] = {{"file, by content", false}, {"stream, by content", true}};
  for (const Case& c : cases) {
    TQVMultiBitmap list(false);
    TQuarvelMIO mio(&list);
    TQVMemStream stream(file.data(), static_cast<int64_t>(file.size()));
    const bool ok = c.fromStream ? mio.LoadFromStream(stream, ioUnknown) : mio.LoadFromFile(Write("p.bin", file), true);
    ASSERT_TRUE(ok) << c.name;
    ASSERT_EQ(list.ImageCount(), 3) << c.name;
    for (int32_t i = 0; i < 3; ++i) {
      TQVBitmap page;
      list.CopyToQVBitmap(i, &page);
      ExpectPage(page, i, c.name);
      EXPECT_EQ(mio.Params(i)->FileType(), kPagesType) << c.name << ", entry " << i;
      EXPECT_EQ(mio.Params(i)->ImageIndex(), i) << c.name << ", entry " << i;
    }
  }
}

TEST_F(CodecSeam, MultiImageControllerStopsAtABrokenPage) {
  Bytes file = PagesFile(3);
  file.resize(file.size() - 2);  // the last page's final pixel is cut short
  for (const bool allowMalformed : {false, true}) {
    TQVMultiBitmap list(false);
    TQuarvelMIO mio(&list);
    mio.SetAllowMalformedPages(allowMalformed);
    EXPECT_EQ(mio.LoadFromFile(Write("cut.bin", file), true), allowMalformed) << "allow " << allowMalformed;
    // The broken page's entry stays only when malformed pages are allowed.
    EXPECT_EQ(list.ImageCount(), allowMalformed ? 3 : 2) << "allow " << allowMalformed;
  }
}

// A page whose first byte is not zero sets its record's JPEG quality to it; a zero keeps the
// value the record started with, which a new record takes from the page before it.
void SettingPagesReadPage(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress,
                          bool preview, bool translateBase, bool ignoreAlpha, int32_t& pageCount,
                          std::unique_ptr<TQVMask>& alpha) {
  PagesReadPage(stream, bitmap, params, progress, preview, translateBase, ignoreAlpha, pageCount, alpha);
  if (bitmap && !bitmap->IsEmpty() && bitmap->ScanLine(0)[0] != 0) params.SetJPEG_Quality(bitmap->ScanLine(0)[0]);
}

// Pages that read independently are read two at once from a file: a page asked for two
// ahead starts from the settings of the page two before, so it is read again wherever the
// page just before it changed them. Every record is that of a serial load.
TEST_F(CodecSeam, TwoPagesAtOnceKeepTheRecordsOfASerialLoad) {
  TQVPageFunctions pages;
  pages.ReadPage = SettingPagesReadPage;
  pages.IndependentPages = true;
  QVSetFormatPages(kPagesType, pages);
  const uint8_t settings[] = {10, 0, 0, 20, 0, 30, 30, 0, 5, 0, 0};
  const int32_t serial[] = {10, 10, 10, 20, 20, 30, 30, 30, 5, 5, 5};
  Bytes file(kMagic, kMagic + 4);
  file.push_back(static_cast<uint8_t>(std::size(settings)));
  for (uint8_t s : settings) file.insert(file.end(), {1, 1, s, 0, 0});
  for (const bool fromStream : {false, true}) {
    TQVMultiBitmap list(false);
    TQuarvelMIO mio(&list);
    TQVMemStream stream(file.data(), static_cast<int64_t>(file.size()));
    ASSERT_TRUE(fromStream ? mio.LoadFromStream(stream, kPagesType) : mio.LoadFromFile(Write("s.bin", file), true));
    ASSERT_EQ(list.ImageCount(), static_cast<int32_t>(std::size(settings)));
    for (int32_t i = 0; i < list.ImageCount(); ++i)
      EXPECT_EQ(mio.Params(i)->JPEG_Quality(), serial[i]) << (fromStream ? "stream" : "file") << ", page " << i;
  }
}

}  // namespace
}  // namespace quarvel
