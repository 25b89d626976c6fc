// Saves, page insertion and loads under failure: an encoder that raises, a full disk, a full
// pixel-store folder. The file being changed keeps every byte, the list keeps what it had,
// and the failure says why.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/multibitmap.h"
#include "io/io_params.h"
#include "io/quarvel_io.h"
#include "io/quarvel_mio.h"
#include "platform/safe_replace.h"
#include "platform/settings.h"
#include "support/file_bytes.h"
#include "support/small_fs.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;

namespace {

void Noise(TQVBitmap& b, int32_t w, int32_t h, uint32_t seed) {
  b.Allocate(w, h, qv24RGB);
  uint32_t x = seed * 2654435761u + 1;
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* row = b.ScanLine(y);
    for (int32_t i = 0; i < 3 * w; ++i) {
      x = x * 1103515245u + 12345u;
      row[i] = static_cast<uint8_t>(x >> 16);
    }
  }
}

// A list of `pages` noisy pages of w x h, uncompressed.
std::unique_ptr<TQVMultiBitmap> NoisyList(int32_t pages, int32_t w, int32_t h) {
  auto list = std::make_unique<TQVMultiBitmap>(false);
  for (int32_t i = 0; i < pages; ++i) {
    TQVBitmap b;
    Noise(b, w, h, static_cast<uint32_t>(i + 1));
    list->AppendImage(&b);
  }
  return list;
}

size_t FileCount(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

}  // namespace

TEST(SafeSave, MultiPageSaveThatFailsKeepsTheOldDocument) {
  QVInitEngine();
  TempDir dir;
  const std::string target = dir.file("doc.tif");
  const std::vector<uint8_t> old = {'I', 'I', 42, 0, 'o', 'l', 'd'};
  WriteFileBytes(target, old);

  // A page wider than JPEG allows: the library's error is the save's failure, not an exception.
  auto list = NoisyList(3, 40, 30);
  TQVBitmap wide;
  wide.Allocate(65501, 2, qv24RGB);
  list->InsertImage(2, &wide);
  TQuarvelMIO mio(list.get());
  for (int32_t i = 0; i < mio.ParamsCount(); ++i) mio.Params(i)->SetTIFF_Compression(ioTIFF_JPEG);
  bool ok = true;
  EXPECT_NO_THROW(ok = mio.SaveToFile(target));
  EXPECT_FALSE(ok);
  EXPECT_TRUE(mio.Aborting());
  EXPECT_TRUE(Contains(mio.LastError(), "image 2")) << mio.LastError();
  EXPECT_EQ(ReadFileBytes(target), old);
  EXPECT_EQ(FileCount(dir.path()), 1u);

  // The same list without the wide page saves, replacing the old file.
  list->DeleteImage(2);
  ASSERT_TRUE(mio.SaveToFile(target)) << mio.LastError();
  EXPECT_TRUE(mio.LastError().empty());
  EXPECT_NE(ReadFileBytes(target), old);
  EXPECT_EQ(FileCount(dir.path()), 1u);
}

TEST(SafeSave, FullDiskFailsEverySaveAndKeepsTheFile) {
  QVInitEngine();
  SmallFileSystem fs(256);
  const std::string target = fs.file("doc.tif");
  {
    auto one = NoisyList(1, 100, 100);
    TQuarvelMIO mio(one.get());
    ASSERT_TRUE(mio.SaveToFile(target)) << mio.LastError();
  }
  const std::vector<uint8_t> old = ReadFileBytes(target);
  const std::string reason = fs.Mounted() ? "No space left on device" : "File too large";
  auto list = NoisyList(4, 200, 100);  // 4 x 60 kB: more than the space that is left

  struct Case {
    const char* what;
    std::function<std::string()> save;  // the failure's text, empty on success
  };
  const std::vector<Case> cases = {
      {"multi-page save",
       [&] {
         TQuarvelMIO mio(list.get());
         return mio.SaveToFile(target) ? std::string() : mio.LastError();
       }},
      {"single-image save",
       [&] {
         TQuarvelIO io;
         Noise(*io.QVBitmap(), 500, 200, 9);
         return io.SaveToFile(target) ? std::string() : io.LastError();
       }},
      {"page insertion",
       [&] {
         TQuarvelIO io;
         Noise(*io.QVBitmap(), 500, 200, 9);
         return io.InsertToFileTIFF(target) > 0 ? std::string() : io.LastError();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ScopedFileSizeLimit> limit;
    if (!fs.Mounted()) limit = std::make_unique<ScopedFileSizeLimit>(100000);
    const std::string error = c.save();
    limit.reset();
    EXPECT_TRUE(Contains(error, reason)) << error;
    EXPECT_EQ(ReadFileBytes(target), old);
    EXPECT_EQ(FileCount(fs.path()), 1u);
  }
}

// The page insertion edits a copy: the original changes only by a whole rename.
TEST(SafeSave, PageInsertionReplacesTheFileWhole) {
  QVInitEngine();
  TempDir dir;
  const std::string target = dir.file("doc.tif");
  {
    auto list = NoisyList(2, 30, 20);
    TQuarvelMIO mio(list.get());
    ASSERT_TRUE(mio.SaveToFile(target));
  }
  std::filesystem::permissions(target, std::filesystem::perms(0640));
  TQuarvelIO io;
  Noise(*io.QVBitmap(), 30, 20, 5);
  io.IOParams().SetImageIndex(1);
  EXPECT_EQ(io.InsertToFileTIFF(target), 3);
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));
  EXPECT_EQ(EnumTIFFIm(target), 3);
  EXPECT_EQ(FileCount(dir.path()), 1u);
}

// A load whose pixel store cannot grow (its folder is full) fails, and the list keeps exactly
// the images it had before.
TEST(SafeSave, LoadIntoAFullPixelStoreLeavesTheListAsItWas) {
  QVInitEngine();
  TempDir dir;
  const std::string source = dir.file("pages.tif");
  {
    auto list = NoisyList(6, 300, 200);  // 180 kB a page
    TQuarvelMIO mio(list.get());
    ASSERT_TRUE(mio.SaveToFile(source));
  }
  SmallFileSystem fs(400);
  ScopedStorageSettings restore;
  QVGlobalSettings().DefTempPath = fs.path();

  TQVMultiBitmap list(true);
  TQVBitmap first;
  Noise(first, 20, 10, 1);
  std::unique_ptr<ScopedFileSizeLimit> limit;
  if (!fs.Mounted()) limit = std::make_unique<ScopedFileSizeLimit>(400 * 1024);
  list.AppendImage(&first);
  TQuarvelMIO mio(&list);
  bool ok = true;
  EXPECT_NO_THROW(ok = mio.LoadFromFile(source, false));
  limit.reset();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(mio.Aborting());
  EXPECT_TRUE(Contains(mio.LastError(), fs.Mounted() ? "No space left on device" : "File too large"))
      << mio.LastError();
  ASSERT_EQ(list.ImageCount(), 1);
  EXPECT_EQ(list.GetImageWidth(0), 20);
  EXPECT_EQ(mio.ParamsCount(), 1);
}
