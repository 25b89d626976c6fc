/*
 * Exercises the stream classes with gtest. The buffered reader and writer are wrapped around a
 * ProbeStream that counts reads, seeks, bytes and write sizes. The wide-name file stream runs
 * against real files in a per-test temporary folder. The memory view, the counting null stream and
 * the copy, search and line-writing helpers are tested as well. Most data is a ramp whose byte at
 * offset i is i mod 256, so any byte read back tells which position it came from.
 */
#include "io/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "buffered_model.h"
#include "platform/settings.h"
#include "probe_stream.h"
#include "support/tempdir.h"

using namespace quarvel;
using quarvel::test::ProbeStream;

namespace {

// Byte i holds i mod 256, so tests compare against static_cast<uint8_t>(position); for example
// offset 2000 reads back 2000 - 7 * 256 = 208.
std::vector<uint8_t> Ramp(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i);
  return v;
}

// Creates or truncates the file with owner-only permissions and writes all bytes in one call. The
// ASSERT macros return only from this helper, so the calling test keeps running after a failure
// here.
void WriteFile(const std::string& name, const std::string& bytes) {
  const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

}  // namespace

// ---- buffered reader ----

TEST(BufferedReadStream, RelativeStreamMeasuresFromItsOrigin) {
  ProbeStream under(Ramp(1000));
  under.Seek(100, soBeginning);
  // The underlying stream sits at 100 when the reader is built. With the relative flag true that
  // spot becomes offset 0, so Size is 1000 - 100 = 900.
  TQVBufferedReadStream s(under, 64, true);
  EXPECT_EQ(s.Position(), 0);
  EXPECT_EQ(s.Size(), 900);
  EXPECT_EQ(s.Seek(0, soBeginning), 0);
  uint8_t b = 0;
  ASSERT_EQ(s.Read(&b, 1), 1);
  // Relative offset 0 is underlying offset 100, whose ramp byte is 100.
  EXPECT_EQ(b, 100);
  // Before the origin is allowed and reported as negative.
  EXPECT_EQ(s.Seek(-30, soBeginning), -30);
  ASSERT_EQ(s.ReadByte(b), 1);
  // Offset -30 from an origin at 100 is underlying byte 70.
  EXPECT_EQ(b, 70);
  // End-relative is size - offset.
  EXPECT_EQ(s.Seek(10, soEnd), 890);
}

TEST(BufferedReadStream, EndOfDataAndOverPosition) {
  ProbeStream under(Ramp(20));
  TQVBufferedReadStream s(under, 8, false);
  s.Seek(16, soBeginning);
  uint8_t buf[10];
  // The source has 20 bytes and the read starts at 16, so only 4 of the 10 requested bytes arrive
  // and OverPosition reports reading past the end.
  EXPECT_EQ(s.Read(buf, 10), 4);
  EXPECT_TRUE(s.OverPosition());
  EXPECT_EQ(buf[0], 16);
  EXPECT_EQ(buf[3], 19);
  EXPECT_EQ(s.Read(buf, 1), 0);
  EXPECT_TRUE(s.OverPosition());
  // A seek past the end is clamped to the size of 20 and sets the flag.
  EXPECT_EQ(s.Seek(50, soBeginning), 20);
  EXPECT_TRUE(s.OverPosition());
  EXPECT_EQ(s.Seek(-5, soBeginning), 0);  // not relative: clamps at 0
  EXPECT_FALSE(s.OverPosition());
  // Position and Size leave the flag as a seek would: set exactly at the end.
  EXPECT_EQ(s.Size(), 20);
  // Size queried at position 0 leaves the flag clear.
  EXPECT_FALSE(s.OverPosition());
  s.Seek(0, soEnd);
  EXPECT_EQ(s.Position(), 20);
  EXPECT_TRUE(s.OverPosition());
}

TEST(BufferedReadStream, SeeksInsideTheWindowCostNoIo) {
  ProbeStream under(Ramp(4096));
  TQVBufferedReadStream s(under, 1024, false);
  uint8_t b;
  // This first byte loads a 1024-byte window over 0..1023. The counters are sampled after that
  // load, so only I/O caused by the loop shows up later.
  ASSERT_EQ(s.ReadByte(b), 1);
  const int32_t reads = under.reads, seeks = under.seeks;
  // Every target lies inside the window. Reading one byte and stepping back one leaves the
  // position at p, so the last target, 700, is where Position ends.
  for (int64_t p : {500, 3, 1023, 0, 700}) {
    s.Seek(p, soBeginning);
    ASSERT_EQ(s.ReadByte(b), 1);
    EXPECT_EQ(b, static_cast<uint8_t>(p));
    s.Seek(-1, soCurrent);
  }
  EXPECT_EQ(s.Position(), 700);
  // Size adds nothing to the seek counter checked below.
  EXPECT_EQ(s.Size(), 4096);
  EXPECT_EQ(under.reads, reads);
  EXPECT_EQ(under.seeks, seeks);
  // Leaving the window loads once, from the new place.
  s.Seek(2000, soBeginning);
  // 2000 is outside 0..1023, so exactly one underlying read refills the window from there; the
  // byte is 2000 mod 256 = 208.
  ASSERT_EQ(s.ReadByte(b), 1);
  EXPECT_EQ(b, static_cast<uint8_t>(2000));
  EXPECT_EQ(under.reads, reads + 1);
}

TEST(BufferedReadStream, LargeReadsGoStraightToTheCaller) {
  ProbeStream under(Ramp(300000));
  TQVBufferedReadStream s(under, 8192, false);
  std::vector<uint8_t> out(250000);
  // A request of 250000 bytes exceeds the 8192-byte window. It is passed through as a single
  // underlying read of exactly that size instead of being staged in the window.
  ASSERT_EQ(s.Read(out.data(), 250000), 250000);
  EXPECT_EQ(under.reads, 1);
  EXPECT_EQ(under.bytesRead, 250000);
  EXPECT_EQ(out[249999], static_cast<uint8_t>(249999));
  // Partly from the window, the rest directly.
  uint8_t b;
  // After this byte the position is 250001, so the 20000-byte read covers 250001 through 270000.
  s.ReadByte(b);
  std::vector<uint8_t> more(20000);
  ASSERT_EQ(s.Read(more.data(), 20000), 20000);
  EXPECT_EQ(more[0], static_cast<uint8_t>(250001));
  EXPECT_EQ(more[19999], static_cast<uint8_t>(270000));
}

TEST(BufferedReadStream, DestructionLeavesUnderlyingAfterLastByteConsumed) {
  ProbeStream under(Ramp(5000));
  // The reader starts from the underlying position of 40.
  under.Seek(40, soBeginning);
  {
    TQVBufferedReadStream s(under, 1024, false);
    uint8_t buf[3];
    ASSERT_EQ(s.Read(buf, 3), 3);
    EXPECT_GT(under.Position(), 43);  // it read a whole window ahead
  }
  // Three bytes consumed from 40 means the destructor must put the underlying stream back at 43,
  // not leave it at the end of the prefetched window.
  EXPECT_EQ(under.Position(), 43);
}

TEST(BufferedReadStream, ShrunkenSourceGivesNoStaleBytes) {
  ProbeStream under(Ramp(64));
  TQVBufferedReadStream s(under, 16, false);
  uint8_t buf[16];
  ASSERT_EQ(s.Read(buf, 16), 16);  // the window now holds 0..15
  // The source is cut to 20 bytes while the reader's window still holds 0..15.
  under.Shrink(20);
  // Filling buf with 0xEE first shows that nothing past the 4 real bytes is written.
  std::memset(buf, 0xEE, sizeof buf);
  EXPECT_EQ(s.Read(buf, 16), 4);  // only 16..19 still exist
  EXPECT_TRUE(s.OverPosition());
  EXPECT_EQ(buf[3], 19);
  EXPECT_EQ(buf[4], 0xEE);
  // A seek into the short window's unfilled part must not serve old buffer contents.
  s.Seek(18, soBeginning);
  uint8_t b = 0;
  EXPECT_EQ(s.ReadByte(b), 1);
  EXPECT_EQ(b, 18);
  // 25 lies past the new end of 20, so the one-byte read returns 0.
  s.Seek(25, soBeginning);
  EXPECT_EQ(s.ReadByte(b), 0);
  EXPECT_TRUE(s.OverPosition());
  // A stream that grows is not read beyond the size taken at construction.
  ProbeStream grow(Ramp(10));
  TQVBufferedReadStream g(grow, 4, false);
  // Writing at 10 appends 3 bytes to the underlying stream after the reader took its size of 10.
  grow.Seek(10, soBeginning);
  grow.Write("abc", 3);
  uint8_t all[16];
  EXPECT_EQ(g.Read(all, 16), 10);
}

TEST(BufferedReadStream, SmallArgumentsAndWriteRefused) {
  ProbeStream under(Ramp(10));
  TQVBufferedReadStream s(under, 0, false);  // becomes 1
  uint8_t buf[4];
  EXPECT_EQ(s.Read(buf, 4), 4);
  EXPECT_EQ(buf[3], 3);
  EXPECT_EQ(s.Read(buf, 0), 0);
  // A negative count reads nothing, like zero.
  EXPECT_EQ(s.Read(buf, -5), 0);
  try {
    // Write throws EQVException with a fixed message; FAIL marks the test failed if no exception
    // comes.
    s.Write(buf, 1);
    FAIL();
  } catch (const EQVException& e) {
    EXPECT_STREQ(e.what(), "TQVBufferedReadStream cannot write!");
  }
}

TEST(BufferedReadStream, AgreesWithModelOnRandomCallSequences) {
  std::mt19937 rng(12345);
  for (int run = 0; run < 3000; ++run) {
    // Inputs have even lengths from 4 to 82 bytes with random contents. The fixed seed makes a
    // failing run number reproducible, and an empty string from the differential is the pass
    // condition.
    std::vector<uint8_t> in(4 + 2 * (rng() % 40));
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    const std::string diff = test::RunBufferedDifferential(in.data(), in.size());
    ASSERT_EQ(diff, "") << "run " << run;
  }
}

// ---- buffered writer ----

TEST(BufferedWriteStream, BuffersWholeBlocksAndFlushes) {
  ProbeStream under;
  {
    TQVBufferedWriteStream w(under, 8192);
    std::vector<uint8_t> data = Ramp(10000);
    // 10000 bytes through an 8192-byte buffer: one full block reaches the underlying stream at
    // once and 1808 stay buffered.
    EXPECT_EQ(w.Write(data.data(), 10000), 10000);
    ASSERT_EQ(under.writeSizes, std::vector<int64_t>{8192});
    // The second write of 1808 is 10000 - 8192, the pending bytes that Position pushes out.
    EXPECT_EQ(w.Position(), 10000);  // flushes first
    EXPECT_EQ(under.writeSizes, (std::vector<int64_t>{8192, 1808}));
    // These 5 bytes stay buffered, so the count is still 10000 until the destructor. Byte 10004 is
    // data[4], which is 4.
    w.Write(data.data(), 5);
    EXPECT_EQ(under.bytesWritten, 10000);
  }
  EXPECT_EQ(under.bytesWritten, 10005);  // the destructor flushed the rest
  EXPECT_EQ(under.Data()[10004], 4);
  TQVBufferedWriteStream w(under, 16);
  uint8_t b;
  try {
    // Reading from a write stream throws with a fixed message.
    w.Read(&b, 1);
    FAIL();
  } catch (const EQVException& e) {
    EXPECT_STREQ(e.what(), "TQVBufferedWriteStream cannot read!");
  }
}

TEST(BufferedWriteStream, FailingTargetSurfacesAsWriteError) {
  const std::vector<uint8_t> data = Ramp(100);
  {
    // The error appears when the buffer fills...
    ProbeStream under;
    under.failAfter = 40;
    TQVBufferedWriteStream w(under, 32);
    EXPECT_NO_THROW(w.Write(data.data(), 32));  // first block fits
    // The second 32-byte block takes the target past its 40-byte limit, and the write that carries
    // it throws EQVWriteError.
    EXPECT_THROW(w.Write(data.data(), 32), EQVWriteError);
  }
  {
    // ...or at the explicit flush, and the destructor then stays quiet.
    ProbeStream under;
    under.failAfter = 10;
    // Held in a unique_ptr so the destructor can run inside EXPECT_NO_THROW after FlushData has
    // already thrown.
    auto w = std::make_unique<TQVBufferedWriteStream>(under, 64);
    w->Write(data.data(), 20);
    EXPECT_THROW(w->FlushData(), EQVWriteError);
    EXPECT_NO_THROW(w.reset());
  }
  {
    ProbeStream under;
    under.failAfter = 0;
    TQVBufferedWriteStream w(under, 64);
    w.Write(data.data(), 1);
    // The one buffered byte cannot be written, and Seek must push it out before moving, so the
    // error comes from Seek.
    EXPECT_THROW(w.Seek(0, soBeginning), EQVWriteError);
  }
  {
    // A destructor that hits the error does not throw.
    ProbeStream under;
    under.failAfter = 0;
    // The destructor's flush of 3 bytes fails, but nothing propagates out of the block.
    EXPECT_NO_THROW({
      TQVBufferedWriteStream w(under, 64);
      w.Write(data.data(), 3);
    });
  }
}

// ---- file streams ----

class WideFileStreamTest : public ::testing::Test {
 protected:
  // Each test gets its own temporary folder for the files it creates.
  test::TempDir dir;
};

TEST_F(WideFileStreamTest, ModesReadWriteAndCreate) {
  const std::string name = dir.file("a.bin");
  WriteFile(name, "hello");
  // canRead and canWrite say whether a 5-byte Read or Write on a file opened with mode moves all
  // five bytes. A refused direction is expected to return a count other than 5 rather than throw.
  struct Case {
    uint16_t mode;
    bool canRead, canWrite;
  } cases[] = {
      {fmOpenRead, true, false},
      {fmOpenRead | fmShareDenyWrite, true, false},
      {fmOpenWrite | fmShareExclusive, false, true},
      {fmOpenReadWrite | fmShareDenyNone, true, true},
      {fmOpenReadWrite | fmShareDenyRead, true, true},
  };
  for (const Case& c : cases) {
    TQVWideFileStream f(name, c.mode);
    char buf[5] = {};
    EXPECT_EQ(f.Read(buf, 5) == 5, c.canRead) << c.mode;
    f.Seek(0, soBeginning);
    EXPECT_EQ(f.Write("HELLO", 5) == 5, c.canWrite) << c.mode;
    // Size stays 5 in every mode, because a write only replaces the existing five bytes.
    EXPECT_EQ(f.Size(), 5);
  }
  {
    // Create truncates; sharing bits added to fmCreate still mean create.
    TQVWideFileStream f(name, fmCreate | fmShareDenyWrite);
    EXPECT_EQ(f.Size(), 0);
    f.WriteBuffer("xyz", 3);
    f.Seek(0, soBeginning);
    char buf[3];
    f.ReadBuffer(buf, 3);
    EXPECT_EQ(std::string(buf, 3), "xyz");
  }
  // A non-ASCII UTF-8 name works both ways.
  const std::string utf8 = dir.file("\xc3\xa9t\xc3\xa9-\xe6\x97\xa5\xe6\x9c\xac.tif");
  { TQVWideFileStream f(utf8, fmCreate); f.WriteBuffer("ok", 2); }
  TQVWideFileStream f(utf8, fmOpenRead | fmShareDenyWrite);
  EXPECT_EQ(f.Size(), 2);
  // FileName gives back the same absolute UTF-8 name that was opened.
  EXPECT_EQ(f.FileName(), utf8);
}

TEST_F(WideFileStreamTest, FailuresCarryTheExpandedNameAndSystemMessage) {
  const std::string existing = dir.file("e.bin");
  WriteFile(existing, "x");
  // Both exception kinds are turned into prefixed strings so each case compares the full text. The
  // prefix tells which operation failed, followed by the quoted name and the system's error text.
  auto openMessage = [](const std::string& name, uint16_t mode) -> std::string {
    try {
      TQVWideFileStream f(name, mode);
    } catch (const EQVFOpenError& e) {
      return std::string("open: ") + e.what();
    } catch (const EQVFCreateError& e) {
      return std::string("create: ") + e.what();
    }
    return "no error";
  };
  const std::string missing = dir.path() + "/sub/../missing.bin";
  // sub is never created, yet the message shows the name collapsed to dir/missing.bin, so the ".."
  // is removed without looking up the folder.
  EXPECT_EQ(openMessage(missing, fmOpenRead),
            "open: Cannot open file \"" + dir.path() + "/missing.bin\". No such file or directory");
  // Access 3 and sharing above 4 fail like a missing file.
  EXPECT_EQ(openMessage(existing, 3), "open: Cannot open file \"" + existing + "\". No such file or directory");
  EXPECT_EQ(openMessage(existing, 0x50), "open: Cannot open file \"" + existing + "\". No such file or directory");
  // Opening the folder itself fails with the system's directory error, under the open message for
  // reading and under the create message for creation.
  EXPECT_EQ(openMessage(dir.path(), fmOpenRead), "open: Cannot open file \"" + dir.path() + "\". Is a directory");
  EXPECT_EQ(openMessage(dir.path(), fmCreate), "create: Cannot create file \"" + dir.path() + "\". Is a directory");
  EXPECT_EQ(openMessage(dir.file("no/such/dir.bin"), fmCreate),
            "create: Cannot create file \"" + dir.file("no/such/dir.bin") + "\". No such file or directory");
  // Links are not resolved in the message.
  const std::string link = dir.file("link.bin");
  // The link points at a name that does not exist, so the open fails and the message shows the
  // link's own path.
  ASSERT_EQ(::symlink("nowhere.bin", link.c_str()), 0);
  EXPECT_EQ(openMessage(link, fmOpenRead), "open: Cannot open file \"" + link + "\". No such file or directory");
  // A relative name is expanded against the working folder.
  const std::string rel = "qv-no-such-file-here.bin";
  EXPECT_EQ(openMessage(rel, fmOpenRead),
            "open: Cannot open file \"" + QVExpandFileName(rel) + "\". No such file or directory");
  // The expanded relative name is absolute and begins with a slash.
  EXPECT_EQ(QVExpandFileName(rel).front(), '/');
}

TEST_F(WideFileStreamTest, FifoAndDeviceFailAtOnce) {
  const std::string fifo = dir.file("x.tif");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  alarm(10);  // a blocking open would end the process here rather than hang the suite
  // Each open of the FIFO must throw instead of waiting for a peer; /dev/null is refused the same
  // way.
  EXPECT_THROW(TQVWideFileStream(fifo, fmOpenRead | fmShareDenyWrite), EQVFOpenError);
  EXPECT_THROW(TQVWideFileStream(fifo, fmOpenReadWrite), EQVFOpenError);
  EXPECT_THROW(TQVWideFileStream(fifo, fmCreate), EQVFCreateError);
  EXPECT_THROW(TQVWideFileStream("/dev/null", fmOpenRead), EQVFOpenError);
  // Cancels the pending alarm once every open has returned.
  alarm(0);
  // The lower-level WideFileOpen and WideFileCreate report failure as -1 instead of throwing.
  // Creating at a folder's path fails too.
  EXPECT_EQ(WideFileOpen(fifo, fmOpenRead), -1);
  EXPECT_EQ(WideFileCreate(dir.path()), -1);
}

TEST_F(WideFileStreamTest, FileExists) {
  const std::string f = dir.file("f.bin");
  WriteFile(f, "1");
  auto& settings = QVGlobalSettings();
  // The global setting is saved and restored at the end so other tests see it unchanged. EXPECT
  // does not return early, so the restore always runs.
  const bool saved = settings.UseDefaultFileExists;
  EXPECT_TRUE(QVFileExists(f));
  // By default a folder does not count as an existing file, and neither does an empty name.
  EXPECT_FALSE(QVFileExists(dir.path()));
  EXPECT_FALSE(QVFileExists(dir.file("none")));
  EXPECT_FALSE(QVFileExists(""));
  settings.UseDefaultFileExists = true;
  // With UseDefaultFileExists set, a folder counts as existing.
  EXPECT_TRUE(QVFileExists(dir.path()));
  EXPECT_FALSE(QVFileExists(dir.file("none")));
  settings.UseDefaultFileExists = saved;
}

// ---- memory view and counting stream ----

TEST(MemStream, ReadsCallerMemoryAndNeverWrites) {
  const uint8_t mem[6] = {1, 2, 3, 4, 5, 6};
  TQVMemStream s(mem, 6);
  uint8_t buf[8];
  s.Seek(4, soBeginning);
  // From offset 4, only 2 of the 6 bytes remain.
  EXPECT_EQ(s.Read(buf, 8), 2);
  EXPECT_EQ(buf[1], 6);
  // Write returns 0 and SetSize is ignored, so the view never changes the caller's memory or its
  // length.
  EXPECT_EQ(s.Write(buf, 2), 0);
  s.SetSize(100);
  EXPECT_EQ(s.Size(), 6);
  // For this stream soEnd adds the offset to the size: 6 + (-1) = 5.
  EXPECT_EQ(s.Seek(-1, soEnd), 5);
  EXPECT_EQ(s.Read(buf, 0), 0);
  // A negative absolute position throws EQVStreamError here instead of clamping as the buffered
  // reader does.
  EXPECT_THROW(s.Seek(-1, soBeginning), EQVStreamError);
}

TEST(NulStream, CountsWithoutStoring) {
  TNulStream s;
  uint8_t dummy = 0;
  EXPECT_EQ(s.Write(&dummy, 100), 100);
  EXPECT_EQ(s.Seek(10, soBeginning), 10);
  s.Write(&dummy, 5);
  // Seeking back to 10 and writing 5 puts the position at 15, while Size keeps the high mark of
  // 100.
  EXPECT_EQ(s.Position(), 15);
  EXPECT_EQ(s.Size(), 100);
  // For this stream soEnd subtracts the offset: 100 - 30 = 70.
  EXPECT_EQ(s.Seek(30, soEnd), 70);
  // Read accepts a null buffer and only advances the count by 7, to 77.
  EXPECT_EQ(s.Read(nullptr, 7), 7);
  EXPECT_EQ(s.Position(), 77);
  // Outputs above 2 and 4 GiB keep their count.
  const int64_t big = int64_t{5} << 30;
  // 5 GiB is 5368709120. One byte written there raises Size to that plus one, and 1 back from the
  // end is 5 GiB again.
  s.Seek(big, soBeginning);
  s.Write(&dummy, 1);
  EXPECT_EQ(s.Size(), big + 1);
  EXPECT_EQ(s.Seek(1, soEnd), big);
}

// ---- helpers ----

TEST(StreamHelpers, CopyFromCountsAndErrors) {
  ProbeStream src(Ramp(1000));
  {
    TQVMemoryStream dst;
    src.Seek(900, soBeginning);
    EXPECT_EQ(QVCopyFrom(dst, src, 0), 1000);  // 0: the whole source from its start
    EXPECT_EQ(dst.Size(), 1000);
    EXPECT_EQ(dst.Memory()[999], static_cast<uint8_t>(999));
  }
  {
    TQVMemoryStream dst;
    src.Seek(900, soBeginning);
    // From 900 only 100 of the 1000 bytes remain, so the request of 500 is cut to 100 and the copy
    // begins with byte 900.
    EXPECT_EQ(QVCopyFrom(dst, src, 500), 100);  // reduced to what remains
    EXPECT_EQ(dst.Memory()[0], static_cast<uint8_t>(900));
    src.Seek(2000, soBeginning);
    // After a seek to 2000, past the 1000-byte end, or with a negative count, nothing is copied.
    EXPECT_EQ(QVCopyFrom(dst, src, 10), 0);
    EXPECT_EQ(QVCopyFrom(dst, src, -5), 0);
  }
  {
    // Large copies move in blocks of at most MaxBufSize.
    ProbeStream big(Ramp(500000));
    ProbeStream dst;
    EXPECT_EQ(QVCopyFrom(dst, big, 0), 500000);
    // Two full blocks plus a remainder shows MaxBufSize as the upper limit on each chunk written.
    EXPECT_EQ(dst.writeSizes, (std::vector<int64_t>{MaxBufSize, MaxBufSize, 500000 - 2 * MaxBufSize}));
  }
  {
    // A trusted source is taken at its word; when it ends early the read error surfaces.
    struct Trusted : ProbeStream {
      using ProbeStream::ProbeStream;
      // Returning true makes the copy take 20 as the count without checking it. The source runs
      // out after 10 bytes and the copy throws EQVReadError.
      bool trustsCount() const override { return true; }
    } trusted(Ramp(10));
    TQVMemoryStream dst;
    EXPECT_THROW(QVCopyFrom(dst, trusted, 20), EQVReadError);
    ProbeStream refusing;
    refusing.failAfter = 5;
    src.Seek(0, soBeginning);
    // The destination refuses after 5 of the 10 bytes, so the copy throws EQVWriteError.
    EXPECT_THROW(QVCopyFrom(refusing, src, 10), EQVWriteError);
  }
}

TEST(StreamHelpers, FindString) {
  // found is the offset where str starts, or -1. after is the position just past the match,
  // checked only when found is not negative.
  struct Case {
    std::string text, str;
    int64_t stopAt, found, after;
  } cases[] = {
      {"abab", "ab", 100, 0, 2},
      {"aab", "ab", 100, -1, -1},  // the second a was used up by the failed try at 0
      {"xxabcx", "abc", 100, 2, 5},
      {"xxabcx", "abc", 2, -1, -1},
      {"xxxxx", "q", 1000000, -1, -1},  // a stop beyond the end still returns
      {"", "a", 10, -1, -1},
      {"abc", "", 10, -1, -1},
  };
  for (const Case& c : cases) {
    ProbeStream s(std::vector<uint8_t>(c.text.begin(), c.text.end()));
    EXPECT_EQ(QVStreamFindString(s, c.str, c.stopAt), c.found) << c.text << " / " << c.str;
    if (c.found >= 0) {
      EXPECT_EQ(s.Position(), c.after);
    }
  }
  // Through a buffered reader, from a position other than 0.
  ProbeStream under(std::vector<uint8_t>{'h', 'e', 'a', 'd', 'T', 'I', 'F', 'F', 'x'});
  TQVBufferedReadStream b(under, 4, false);
  b.Seek(1, soBeginning);
  // The search starts at position 1 through a 4-byte window. It finds TIFF at offset 4 and leaves
  // the reader at 8, right after it; 9 is the data length here.
  EXPECT_EQ(QVStreamFindString(b, "TIFF", 9), 4);
  EXPECT_EQ(b.Position(), 8);
}

TEST(StreamHelpers, WriteLnAndByte) {
  TQVMemoryStream s;
  QVStreamWriteLn(s, "%!PS");
  QVStreamWriteByte(s, 0xAB);
  // WriteLn adds CR LF, so 4 characters plus 2 plus the single byte make 7.
  ASSERT_EQ(s.Size(), 7);
  EXPECT_EQ(std::memcmp(s.Memory(), "%!PS\r\n\xAB", 7), 0);
  ProbeStream full;
  full.failAfter = 2;
  // A target that fails after 2 bytes cannot take the 5 bytes of abc plus its line end, so the
  // call throws.
  EXPECT_THROW(QVStreamWriteLn(full, "abc"), EQVWriteError);
}
