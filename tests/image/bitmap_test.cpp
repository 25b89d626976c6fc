/*
 * Tests the bitmap class through its public interface: row-length arithmetic, allocation limits,
 * and storage in memory, in fragments or in a temporary file. It also covers row write-back, alpha
 * merging, fills, masks, saved state, format choice, geometry and parameter objects. StorageScope
 * sets the global settings so that new bitmaps land in one chosen storage, and ExpectStorage
 * checks where they landed. Payload gathers row bytes without padding, so bitmaps in different
 * storages can be compared byte for byte.
 */
#include "image/bitmap.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>

#include <gtest/gtest.h>

#include "io/io_params.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "support/tempdir.h"

using namespace quarvel;

namespace {

// Formats the parity test loops over; qvnull is left out because Allocate refuses it.
const TQVPixelFormat kAllFormats[] = {qv1g, qv8p, qv8g, qv16g, qv24RGB, qv32f, qvCMYK, qv48RGB, qvCIELab, qv32RGB};

// Payload bytes of every row, top first (padding excluded).
std::vector<uint8_t> Payload(TQVBitmap& b) {
  std::vector<uint8_t> out;
  // With 8-bit alignment the row length is the unpadded payload: 3 pixels at 24 bits give 9 bytes.
  // Padding bytes, which may differ between storages, are therefore never compared.
  const int64_t n = QVBitmapRowLen(b.Width(), b.BitCount(), 8);
  for (int32_t y = 0; y < b.Height(); ++y) {
    const uint8_t* row = b.ScanLine(y);
    out.insert(out.end(), row, row + n);
  }
  return out;
}

enum class Storage { Memory, Fragments, File };
const char* StorageName(Storage s) {
  return s == Storage::Memory ? "memory" : s == Storage::Fragments ? "fragments" : "file";
}

// Sets the process up so that new bitmaps land in the given storage.
class StorageScope {
 public:
  // Members are built before the body, so fDir already has a path. File gets minimum file size 0
  // and AutoLocateOnDisk, so even a small bitmap goes to disk; the other storages get -1 and
  // false.
  explicit StorageScope(Storage s) : fStorage(s) {
    auto& g = QVGlobalSettings();
    g.DefTempPath = fDir.path();
    g.DefMinFileSize = s == Storage::File ? 0 : -1;
    g.AutoLocateOnDisk = s == Storage::File;
  }
  // Single blocks above `bytes` fail, so memory allocation falls back to fragments.
  void LimitFor(int64_t bytes) {
    // Only Fragments sets a limit, and the caller must reset it with QVSetAllocationLimit(-1), as
    // the parity loop does at the end of each pass.
    if (fStorage == Storage::Fragments) QVSetAllocationLimit(bytes);
  }
  const test::TempDir& dir() const { return fDir; }

 private:
  // Declared first, so it is constructed before any setting is changed and destroyed after fDir.
  test::ScopedStorageSettings fKeep;
  test::TempDir fDir;
  Storage fStorage;
};

// Each storage is recognised by what it exposes: a direct memory pointer, the fragmented flag, or
// an allocated file buffer.
void ExpectStorage(TQVBitmap& b, Storage s) {
  switch (s) {
    case Storage::Memory: EXPECT_NE(b.Memory(), nullptr); break;
    case Storage::Fragments: EXPECT_TRUE(b.IsFragmented()); break;
    case Storage::File: EXPECT_TRUE(b.FileBuffer().IsAllocated()); break;
  }
}

class FailingWriteStream : public TQVMemoryStream {
 public:
  // Reports zero bytes written on every call, so any flush of a changed row through this stream
  // fails.
  int64_t Write(const void*, int64_t) override { return 0; }
};

}  // namespace

TEST(BitmapRowLen, RuleAndAllocationLimits) {
  struct Case {
    int64_t width;
    int32_t bits, align;
    int64_t expect;
  } cases[] = {
      {1, 1, 32, 4},        {33, 1, 32, 8},           {3, 24, 32, 12},  {3, 24, 8, 9},
      {0, 24, 32, 0},       {89478486, 48, 32, 536870916},  // 32-bit arithmetic would give 4
      {INT64_MAX / 2, 48, 32, -1},
  };
  // Width 33 at 1 bit is 33 bits, rounded to 64, giving 8 bytes. 89478486 pixels at 48 bits is
  // 4294967328 bits, or 536870916 bytes. Kept in 32 bits, that would wrap to 32 bits, or 4 bytes.
  // INT64_MAX / 2 times 48 overflows 64 bits and yields -1.
  for (const auto& c : cases) EXPECT_EQ(QVBitmapRowLen(c.width, c.bits, c.align), c.expect) << c.width << "x" << c.bits;

  TQVBitmap b;
  // Each failed Allocate leaves the bitmap empty. Alignments 0 and 12 raise, while 8 is accepted
  // and gives the unpadded 9-byte row.
  EXPECT_FALSE(b.Allocate(INT32_MAX, INT32_MAX, qv48RGB));
  EXPECT_EQ(b.Width(), 0);
  EXPECT_FALSE(b.Allocate(0, 10, qv24RGB));
  EXPECT_EQ(b.Width(), 0);
  EXPECT_EQ(b.Height(), 0);
  EXPECT_FALSE(b.Allocate(10, 10, qvnull));
  EXPECT_THROW(b.SetBitAlignment(0), EQVException);
  EXPECT_THROW(b.SetBitAlignment(12), EQVException);
  b.SetBitAlignment(8);
  ASSERT_TRUE(b.Allocate(3, 2, qv24RGB));
  EXPECT_EQ(b.RowLen(), 9);
}

TEST(Bitmap, AllocateTwiceReallocatesOnlyFirstTime) {
  TQVBitmap b;
  // A second Allocate with the same size and format keeps the buffer and its pixels, and the
  // buffer starts on a 64-byte boundary.
  ASSERT_TRUE(b.Allocate(10, 10, qv24RGB));
  uint8_t* first = b.Memory();
  b.ScanLine(0)[0] = 77;
  ASSERT_TRUE(b.Allocate(10, 10, qv24RGB));
  EXPECT_EQ(b.Memory(), first);
  EXPECT_EQ(b.ScanLine(0)[0], 77);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b.Memory()) % 64, 0u);
}

// One script of operations, run on each storage, must leave the same row payloads.
TEST(Bitmap, StorageParityAcrossFormats) {
  for (TQVPixelFormat f : kAllFormats) {
    std::vector<uint8_t> reference;
    for (Storage s : {Storage::Memory, Storage::Fragments, Storage::File}) {
      SCOPED_TRACE(std::string(QVPixelFormatName(f)) + " on " + StorageName(s));
      StorageScope scope(s);
      TQVBitmap b;
      const int32_t w = 13, h = 40;
      // Every single block of the script fails, every quarter-height fragment fits.
      scope.LimitFor(QVBitmapRowLen(2 * w, f == qv24RGB ? 48 : PIXELFORMAT2BITCOUNT[f], 32) * (h / 4));
      ASSERT_TRUE(b.Allocate(w, h, f));
      ExpectStorage(b, s);
      // Filling first and then writing every second column puts both the fill colour and the
      // per-pixel conversion into the compared bytes.
      b.Fill(0x336699);
      for (int32_t y = 0; y < h; ++y)
        for (int32_t x = 0; x < w; x += 2)
          b.SetPixels(x, y, TRGB{static_cast<uint8_t>(x * 19), static_cast<uint8_t>(y * 31), static_cast<uint8_t>(x + y)});
      if (f == qv8p)
        for (int32_t y = 0; y < h; ++y) b.ScanLine(y)[y % w] = static_cast<uint8_t>(y + 1);
      // Flipping the origin and doubling the width rebuild the rows, and the storage kind must
      // survive this.
      b.SetOrigin(qvboTOPLEFT);
      b.SetWidth(2 * w);
      ExpectStorage(b, s);
      if (f == qv24RGB) {
        // Round trip through 48 bits, so the 24-bit data must come back unchanged.
        b.SetPixelFormat(qv48RGB);
        b.SetPixelFormat(qv24RGB);
      }
      TQVBitmap copy;
      copy.Assign(&b);
      std::vector<uint8_t> got = Payload(copy);
      EXPECT_EQ(Payload(b), got);
      // Memory comes first in the loop, so the reference is set before fragments and file are
      // compared with it.
      if (s == Storage::Memory) reference = got;
      else EXPECT_EQ(got, reference);
      // The limit is cleared before the scope ends, so the next format starts unlimited.
      QVSetAllocationLimit(-1);
    }
  }
}

TEST(Bitmap, FailedReallocationRaisesAndKeepsPixels) {
  test::ScopedStorageSettings keep;
  QVGlobalSettings().AutoLocateOnDisk = false;
  // With both fallbacks off, the 16-byte limit makes reallocation fail outright.
  QVGlobalSettings().AutoFragmentBitmap = false;
  TQVBitmap b;
  ASSERT_TRUE(b.Allocate(100, 50, qv8g));
  b.Fill(42);
  QVSetAllocationLimit(16);
  EXPECT_THROW(b.SetPixelFormat(qv24RGB), std::bad_alloc);
  EXPECT_THROW(b.SetWidth(200), std::bad_alloc);
  QVSetAllocationLimit(-1);
  // After each failure the format, width and pixels are unchanged.
  EXPECT_EQ(b.PixelFormat(), qv8g);
  EXPECT_EQ(b.Width(), 100);
  EXPECT_EQ(b.Pixels_qv8(99, 49), 42);
  // A rejected location change also keeps the pixels, and width 0 empties the bitmap.
  EXPECT_THROW(b.SetLocation(qvTBitmap), EQVException);
  EXPECT_EQ(b.Pixels_qv8(0, 0), 42);
  b.SetWidth(0);
  EXPECT_TRUE(b.IsEmpty());
}

TEST(Bitmap, FileStorageIsPrivateDeletedAndNamed) {
  StorageScope scope(Storage::File);
  TQVBitmap b;
  ASSERT_TRUE(b.Allocate(64, 64, qv24RGB));
  ASSERT_TRUE(b.FileBuffer().IsAllocated());
  const std::string& name = b.FileBuffer().FileName();
  EXPECT_TRUE(test::IsTempName(name, scope.dir().path(), "IMG")) << name;
  auto* stream = dynamic_cast<TQVHandleStream*>(b.FileBuffer().Stream());
  ASSERT_NE(stream, nullptr);
  // The descriptor link ends in " (deleted)", so the file was unlinked while still open; its mode
  // is 0600 and the directory holds no entries.
  const std::string target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(stream->Handle()));
  EXPECT_EQ(target, name + " (deleted)");
  struct stat st {};
  ASSERT_EQ(fstat(stream->Handle(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(scope.dir().entries().empty());
}

TEST(Bitmap, FileRowsWriteBackAndAccess) {
  StorageScope scope(Storage::File);
  TQVBitmap b;
  ASSERT_TRUE(b.Allocate(8, 4, qv8g));
  b.ScanLine(0)[0] = 42;
  b.ScanLine(1)[0] = 43;
  // Row 0 still reads 42 after row 1 was used, so the change survived the move to another row.
  EXPECT_EQ(b.ScanLine(0)[0], 42);
  // A repeated ScanLine of the same row re-reads: with read-only access changes are lost.
  b.SetAccess(qvdRead);
  b.ScanLine(0)[0] = 7;
  b.ScanLine(0);
  // 42 is the value from the earlier read-write access.
  EXPECT_EQ(b.ScanLine(0)[0], 42);
  b.SetAccess(qvdReadWrite);
  // Two held rows stay valid together and are written back on FreeRow.
  uint8_t* r2 = b.GetRow(2);
  uint8_t* r3 = b.GetRow(3);
  r2[1] = 12;
  r3[1] = 13;
  // Fetching another row does not invalidate held rows; r2 is still written afterwards.
  b.ScanLine(0);
  r2[2] = 22;
  b.FreeRow(3);
  b.FreeRow(2);
  EXPECT_EQ(b.ScanLine(2)[1], 12);
  EXPECT_EQ(b.ScanLine(2)[2], 22);
  EXPECT_EQ(b.ScanLine(3)[1], 13);
}

TEST(Bitmap, WriteBackFailureRaises) {
  StorageScope scope(Storage::File);
  TQVBitmap b;
  ASSERT_TRUE(b.Allocate(8, 4, qv8g));
  // The adopted stream covers four rows. Changing row 0 and then asking for row 1 forces a
  // write-back, which fails and raises EQVWriteError.
  b.FileBuffer().AdoptStream(std::make_unique<FailingWriteStream>(), b.RowLen() * 4);
  b.ScanLine(0)[0] = 1;
  EXPECT_THROW(b.ScanLine(1), EQVWriteError);
}

TEST(Bitmap, FileSizeLimitFallsBackToMemory) {
  StorageScope scope(Storage::File);
  // The file size limit and the ignored SIGXFSZ apply only in the child. With the signal ignored,
  // an oversized write returns an error instead of killing the process.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1 << 20, 1 << 20};
    setrlimit(RLIMIT_FSIZE, &lim);
    TQVBitmap b;
    // 2048 pixels at 24 bits is 6144 bytes per row, or 6 MiB for 1024 rows, above the 1 MiB limit.
    // Allocation must still succeed, in memory.
    const bool ok = b.Allocate(2048, 1024, qv24RGB);
    // _exit reports the result through the exit code without running the parent's exit handlers in
    // the child.
    _exit(ok && b.Memory() != nullptr && b.Location() == qvMemory ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Bitmap, SmallImageIgnoresFileLocationAndKeepsPixels) {
  TQVBitmap b;
  ASSERT_TRUE(b.Allocate(5, 5, qv24RGB));
  b.SetPixels_qv24RGB(4, 4, TRGB{1, 2, 3});
  // Asking for file location leaves this 5x5 bitmap in memory with its pixel intact.
  b.SetLocation(qvFile);
  EXPECT_EQ(b.Location(), qvMemory);
  EXPECT_EQ(b.Pixels_qv24RGB(4, 4), (TRGB{1, 2, 3}));
}

TEST(Bitmap, AlphaMergeArithmetic) {
  struct Case {
    uint8_t c;
    TColor bg;
    uint8_t alpha;
    uint8_t expect;
  } cases[] = {
      {0, 0xFFFFFF, 128, 127},  // 255 + floor(128 * -255 / 256)
      {0, 0xFFFFFF, 0, 255},
      {200, 0x000000, 255, 199},  // divides by 256, not 255
      {10, 0x646464, 1, 99},      // negative difference floors down
  };
  // The result is bg + floor(alpha * (c - bg) / 256). For 255 + floor(128 * -255 / 256) that is
  // 255 - 128 = 127. For floor(255 * 200 / 256) it is 199. For 100 + floor(-90 / 256) it is 99.
  for (const auto& c : cases) {
    TQVBitmap b(1, 1, qv24RGB);
    b.SetPixels_qv24RGB(0, 0, TRGB{c.c, c.c, c.c});
    EXPECT_FALSE(b.HasAlphaChannel());
    // SetAlpha on a bitmap without alpha creates the channel.
    b.SetAlpha(0, 0, c.alpha);
    EXPECT_TRUE(b.HasAlphaChannel());
    b.RemoveAlphaChannel(true, c.bg);
    EXPECT_FALSE(b.HasAlphaChannel());
    EXPECT_EQ(b.Pixels_qv24RGB(0, 0), (TRGB{c.expect, c.expect, c.expect}));
  }
  // A new alpha channel is qv8g at the bitmap's size, has no alpha of its own and is fully opaque
  // at 255.
  TQVBitmap fresh(100, 50, qv24RGB);
  TQVBitmap* a = fresh.AlphaChannel();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->Width(), 100);
  EXPECT_EQ(a->PixelFormat(), qv8g);
  EXPECT_TRUE(a->IsAlpha());
  EXPECT_EQ(a->AlphaChannel(), nullptr);
  EXPECT_EQ(a->Pixels_qv8(99, 49), 255);
}

TEST(Bitmap, FillAndFull) {
  TQVBitmap g(4, 4, qv8g);
  g.Fill(255);
  EXPECT_TRUE(g.Full());
  g.SetPixels_qv8(1, 1, 254);
  EXPECT_FALSE(g.Full());
  // SyncFull recomputes the flag from the pixels, and it stays false.
  g.SyncFull();
  EXPECT_FALSE(g.Full());

  TQVBitmap c(2, 2, qv24RGB);
  c.Fill(255);  // a TColor: red
  // TRGB is stored blue, green, red, so red is {0, 0, 255}.
  EXPECT_EQ(c.Pixels_qv24RGB(1, 1), (TRGB{0, 0, 255}));
  EXPECT_FALSE(c.Full());
  // Filling with TRGBA also creates the alpha channel, here filled with 9.
  c.Fill(TRGBA{255, 255, 255, 9});
  EXPECT_TRUE(c.Full());
  EXPECT_EQ(c.Alpha(0, 1), 9);

  TQVBitmap bw(9, 2, qv1g);
  bw.Fill(1);
  EXPECT_TRUE(bw.Full());
  EXPECT_EQ(bw.ScanLine(0)[1], 0xFF);
  // Columns 2 to 3 are cleared on both rows, the corners being inclusive. With the leftmost pixel
  // in the high bit, the first byte becomes 11001111.
  bw.FillRect(2, 0, 3, 1, 0);
  EXPECT_FALSE(bw.Full());
  EXPECT_EQ(bw.ScanLine(1)[0], 0xCF);

  TQVBitmap g8(3, 1, qv8g);
  g8.SetPixels(0, 0, TRGB{30, 20, 10});  // blue 30, green 20, red 10
  // The gray value 18 is a weighted mix of the channels, not their plain average of 20.
  EXPECT_EQ(g8.Pixels_qv8(0, 0), 18);
}

TEST(Mask, OneBitFillKeepsTransparency) {
  TQVMask m(10, 3, 1);
  m.Fill(0);
  EXPECT_FALSE(m.Full());
  m.Fill(1);
  EXPECT_TRUE(m.Full());
  EXPECT_EQ(m.ScanLine(0)[0], 0xFF);
  m.SetPixel(3, 1, 0);
  EXPECT_FALSE(m.Full());
  EXPECT_EQ(m.GetPixel(3, 1), 0);
  // Reads outside the mask return 0.
  EXPECT_EQ(m.GetPixel(-1, 1), 0);

  TQVMask m8(4, 2, 8);
  EXPECT_TRUE(m8.IsEmpty());
  m8.SetPixel(2, 1, 200);
  m8.SetPixel(9, 9, 200);  // outside: ignored
  // The bounding box grows only from the pixel inside the mask; the write at (9, 9) leaves it
  // alone.
  EXPECT_EQ(m8.X1(), 2);
  EXPECT_EQ(m8.Y2(), 1);
  TQVBitmap alpha;
  // Copying yields an 8-bit gray bitmap that holds the mask values, with 0 where nothing was set.
  alpha.CopyFromTQVMask(&m8);
  EXPECT_EQ(alpha.PixelFormat(), qv8g);
  EXPECT_EQ(alpha.Pixels_qv8(2, 1), 200);
  EXPECT_EQ(alpha.Pixels_qv8(2, 0), 0);

  TQVMask bad(-5, 3, 8);
  // A negative width leaves the mask without pixel memory.
  EXPECT_EQ(bad.Bits(), nullptr);
}

TEST(Bitmap, StateMoves) {
  TQVBitmap b(4, 3, qv24RGB);
  b.SetPixels_qv24RGB(3, 2, TRGB{9, 8, 7});
  b.AlphaChannel()->SetPixels_qv8(0, 0, 5);
  b.SaveState();
  b.SetPixelFormat(qv8g);
  EXPECT_EQ(b.PixelFormat(), qv8g);
  EXPECT_TRUE(b.HasAlphaChannel()) << "conversion keeps the alpha channel";
  // RestoreState brings back the format, the pixels and the alpha channel saved before the
  // conversion.
  b.RestoreState();
  EXPECT_EQ(b.PixelFormat(), qv24RGB);
  EXPECT_EQ(b.Pixels_qv24RGB(3, 2), (TRGB{9, 8, 7}));
  EXPECT_EQ(b.Alpha(0, 0), 5);

  TQVBitmap t(1, 1, qv8g);
  // SwitchTo moves the whole content into t, replacing its 1x1 image, and leaves b empty with
  // format qvnull.
  b.SwitchTo(t);
  EXPECT_TRUE(b.IsEmpty());
  EXPECT_EQ(b.PixelFormat(), qvnull);
  EXPECT_EQ(t.Pixels_qv24RGB(3, 2), (TRGB{9, 8, 7}));
  EXPECT_EQ(t.Alpha(0, 0), 5);

  TQVBitmap c;
  c.Assign(&t);
  EXPECT_EQ(c.Pixels_qv24RGB(3, 2), (TRGB{9, 8, 7}));
  EXPECT_EQ(c.Alpha(0, 0), 5);
  // An empty source leaves c unchanged, still 4 pixels wide.
  c.AssignImage(&b);  // empty source: nothing
  EXPECT_EQ(c.Width(), 4);
}

TEST(Bitmap, CheckFormatPreferenceWalk) {
  struct Case {
    TQVPixelFormat from;
    TQVPixelFormatSet allowed;
    TQVPixelFormat expect;
  } cases[] = {
      {qv16g, {qv24RGB, qv8g}, qv8g},
      {qv1g, {qv24RGB, qv8g}, qv8g},
      {qv1g, {qv48RGB}, qv48RGB},  // no preference matches: descending scan
      {qv24RGB, {}, qv24RGB},
      {qvCMYK, {qvCMYK}, qvCMYK},
  };
  for (const auto& c : cases) {
    TQVBitmap b(3, 3, c.from);
    // From qv16g or qv1g, qv8g is chosen over qv24RGB. With only qv48RGB allowed, the descending
    // scan finds it. An empty set keeps the format.
    EXPECT_TRUE(b.CheckFormat(c.allowed, true));
    EXPECT_EQ(b.PixelFormat(), c.expect) << QVPixelFormatName(c.from);
  }
  TQVBitmap b(3, 3, qv16g);
  // Without conversion, a format outside the set returns false and the bitmap is unchanged.
  EXPECT_FALSE(b.CheckFormat({qv8g}, false));
  EXPECT_EQ(b.PixelFormat(), qv16g);
}

TEST(Bitmap, GeometryKeepsContent) {
  TQVBitmap p(3, 2, qv8p);
  p.SetPalette(7, TRGB{1, 2, 3});
  p.ScanLine(1)[2] = 7;
  // Widening keeps the palette and the indices already in place.
  p.SetWidth(6);
  EXPECT_EQ(p.GetPalette(7), (TRGB{1, 2, 3}));
  EXPECT_EQ(p.ScanLine(1)[2], 7);
  EXPECT_EQ(p.Pixels(2, 1), (TRGB{1, 2, 3}));

  TQVBitmap o(5, 4, qv24RGB);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) o.SetPixels_qv24RGB(x, y, TRGB{uint8_t(x), uint8_t(y), 0});
  o.SetOrigin(qvboTOPLEFT);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_EQ(o.Pixels_qv24RGB(x, y), (TRGB{uint8_t(x), uint8_t(y), 0}));

  // A rectangle reaching past the source is clipped to it.
  TQVBitmap part(o, 3, 2, 10, 10);
  EXPECT_EQ(part.Width(), 2);
  EXPECT_EQ(part.Height(), 2);
  EXPECT_EQ(part.Pixels_qv24RGB(1, 1), (TRGB{4, 3, 0}));
  TQVBitmap none(o, 9, 9, 12, 12);
  EXPECT_TRUE(none.IsEmpty());

  // Centring 5 in 7 puts the image at x 1, and bottom alignment in 6 puts it at y 2. New area is
  // white with alpha 0, old area keeps alpha 255.
  o.Resize(7, 6, 0xFFFFFF, 0, qvhCenter, qvvBottom);
  EXPECT_EQ(o.Pixels_qv24RGB(1, 2), (TRGB{0, 0, 0}));
  EXPECT_EQ(o.Pixels_qv24RGB(0, 0), (TRGB{255, 255, 255}));
  EXPECT_EQ(o.Alpha(0, 0), 0);
  EXPECT_EQ(o.Alpha(1, 2), 255);
}

TEST(Bitmap, FormatTablesAndHelpers) {
  int32_t bps = 0, spp = 0;
  QVPixelFormatToBPSAndSPP(qv16g, bps, spp);
  // Packs bits per sample and samples per pixel into one number: 161 means 16 bits and 1 sample.
  EXPECT_EQ(bps * 10 + spp, 161);
  QVPixelFormatToBPSAndSPP(qvCMYK, bps, spp);
  EXPECT_EQ(bps * 10 + spp, 83);
  BitCountToBPSAndSPP(32, true, bps, spp);
  EXPECT_EQ(bps * 10 + spp, 84);
  BitCountToBPSAndSPP(15, false, bps, spp);
  EXPECT_EQ(bps * 10 + spp, 53);

  TQVBitmap gray(2, 2, qv24RGB);
  gray.Fill(0x808080);
  // Equal channels count as grayscale; one unequal pixel clears it.
  EXPECT_TRUE(gray.IsGrayScale());
  gray.SetPixels_qv24RGB(0, 0, TRGB{1, 2, 3});
  EXPECT_FALSE(gray.IsGrayScale());
  TQVBitmap black(9, 2, qv1g);
  EXPECT_TRUE(black.IsAllBlack()) << "fresh pixels are zero-filled";
}

TEST(Bitmap, ParamsFollowTheBitmap) {
  TQVBitmap a(2, 2, qv8g), b(2, 2, qv8g);
  // Params stay null until enabled. Assign brings the source's DpiX along, and disabling drops the
  // object again.
  EXPECT_EQ(a.Params(), nullptr);
  a.SetParamsEnabled(true);
  b.SetParamsEnabled(true);
  ASSERT_NE(a.Params(), nullptr);
  a.Params()->SetDpiX(123);
  b.Assign(&a);
  EXPECT_EQ(b.Params()->DpiX(), 123);
  a.SetParamsEnabled(false);
  EXPECT_EQ(a.Params(), nullptr);
}

TEST(Bitmap, AssignImageKeepsTheAlphaChannel) {
  TQVBitmap src(3, 2, qv8g), dst(3, 2, qv24RGB);
  src.Fill(9);
  dst.SetAlpha(1, 1, 44);
  // AssignImage takes the source's format and pixels but keeps the destination's own alpha
  // channel, still 44 at (1, 1).
  dst.AssignImage(&src);
  EXPECT_EQ(dst.PixelFormat(), qv8g);
  EXPECT_EQ(dst.Pixels_qv8(2, 1), 9);
  ASSERT_TRUE(dst.HasAlphaChannel());
  EXPECT_EQ(dst.Alpha(1, 1), 44);
}
