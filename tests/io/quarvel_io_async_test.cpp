// The controller's asynchronous mode: workers for loads and saves into an external bitmap,
// one at a time, WaitThreads, aborts and pauses from the caller, and destruction.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "fake_format.h"
#include "io/quarvel_io.h"
#include "support/tempdir.h"

using namespace quarvel;
using namespace quarvel::test;
using namespace std::chrono_literals;

namespace {

// Fixture for the asynchronous tests. It writes three files in the scripted format into a
// temporary directory and sets up the scripted format with ioPCX, which the tests load through as
// a built-in slot. The small file is 5 x 4 gray, the wide one is 7 x 3 colour, and the tall one is
// 3 x 2000 gray, so that with fSlow set a single load lasts seconds and a caller can abort it
// part-way.
class IOAsyncTest : public ::testing::Test {
 protected:
  IOAsyncTest() : fFake({ioPCX}) {
    fSmall = fDir.file("small.pcx");
    fWide = fDir.file("wide.pcx");
    fTall = fDir.file("tall.pcx");
    WriteFileBytes(fSmall, FakeBytes(5, 4, qv8g, 72, 72));
    WriteFileBytes(fWide, FakeBytes(7, 3, qv24RGB, 72, 72));
    WriteFileBytes(fTall, FakeBytes(3, 2000, qv8g, 72, 72));
  }
  // The callbacks run on worker threads while the test thread reads the counters, which is why
  // fProgress, fFinishes and fSlow are atomics.
  void Async(TQuarvelIO& io) {
    io.SetAsyncMode(true);
    io.SetOnProgress([this](void*, int32_t) {
      ++fProgress;
      // With fSlow set, each progress report takes at least 1 ms, so the tall file's 2000 rows
      // keep one load busy for about 2 s.
      if (fSlow) std::this_thread::sleep_for(1ms);
    });
    io.SetOnFinishWork([this](void*) { ++fFinishes; });
  }
  TempDir fDir;
  ScopedFakeFormat fFake;
  std::string fSmall, fWide, fTall;
  std::atomic<int32_t> fProgress{0}, fFinishes{0};
  std::atomic<bool> fSlow{false};
};

}  // namespace

TEST_F(IOAsyncTest, LoadsRunOnWorkersOneAtATime) {
  TQVBitmap target;
  TQuarvelIO io(&target);
  Async(io);
  // In asynchronous mode a true result means the load was queued, not that it finished; the second
  // load waits behind the first.
  EXPECT_TRUE(io.LoadFromFile(fSmall, ioPCX)) << "started";
  EXPECT_TRUE(io.LoadFromFile(fWide, ioPCX));
  // WaitThreads(false) returns once every queued job has finished, without aborting any, so
  // ThreadsCount is 0 afterwards and both finish events have fired.
  io.WaitThreads(false);
  EXPECT_EQ(io.ThreadsCount(), 0);
  EXPECT_EQ(fFinishes, 2);
  // Whichever ran last left a consistent image and record.
  EXPECT_EQ(target.Width(), io.IOParams().Width());
  // The test does not fix which load finishes last, so it accepts either width and checks that the
  // file name in the record matches the image that was left.
  EXPECT_TRUE(target.Width() == 5 || target.Width() == 7);
  EXPECT_EQ(io.IOParams().FileName(), target.Width() == 5 ? fSmall : fWide);

  // The registry's general path answers false when it hands the work to a worker.
  const std::string plug = fDir.file("plug.qvfake");
  WriteFileBytes(plug, FakeBytes(9, 9, qv8g, 72, 72));
  // Content detection through ioUnknown returns false here even though the load goes ahead,
  // because the work is handed to a worker; after the wait the 9 x 9 image is in place.
  EXPECT_FALSE(io.LoadFromFile(plug, ioUnknown));
  io.WaitThreads(false);
  EXPECT_EQ(target.Width(), 9);

  // The TIFF entry point returns -1 once the work has started. The worker's exception for the
  // missing file becomes an abort instead of reaching the caller, and no finish event fires, so
  // fFinishes stays at 2.
  EXPECT_EQ(io.LoadFromFileTIFF(fDir.file("none.tif")), -1) << "started; the worker meets the missing file";
  io.WaitThreads(false);
  EXPECT_TRUE(io.Aborting()) << "the worker's exception became an abort";
  EXPECT_EQ(fFinishes, 2);

  // Saves too; the file appears once the worker is done.
  const std::string out = fDir.file("out.qvfake");
  // Saves are queued as well, so the output file can only be checked after WaitThreads.
  EXPECT_TRUE(io.SaveToFile(out));
  io.WaitThreads(false);
  EXPECT_FALSE(io.Aborting());
  EXPECT_TRUE(std::filesystem::exists(out));
}

TEST_F(IOAsyncTest, BufferLoadsAndOwnedBitmapsStaySynchronous) {
  TQVBitmap target;
  TQuarvelIO io(&target);
  Async(io);
  {
    const auto bytes = FakeBytes(6, 2, qv8g, 72, 72);
    // Buffer loads run synchronously even in asynchronous mode, because the caller's bytes can
    // disappear as soon as the call returns; the load has already finished before the scope
    // closes.
    EXPECT_TRUE(io.LoadFromBuffer(bytes.data(), static_cast<int64_t>(bytes.size()), ioPCX));
  }  // the buffer is gone: nothing may still read it
  EXPECT_EQ(io.ThreadsCount(), 0);
  EXPECT_EQ(fFinishes, 1);
  EXPECT_EQ(target.Width(), 6);

  // A controller that owns its bitmap also loads synchronously: no worker is left and the width is
  // already 5 when the call returns.
  TQuarvelIO owner;
  Async(owner);
  EXPECT_TRUE(owner.LoadFromFile(fSmall, ioPCX));
  EXPECT_EQ(owner.ThreadsCount(), 0);
  EXPECT_EQ(owner.QVBitmap()->Width(), 5);
}

TEST_F(IOAsyncTest, AbortFromTheCallerStopsTheRunningAndSkipsTheQueued) {
  TQVBitmap target;
  TQuarvelIO io(&target);
  Async(io);
  fSlow = true;
  const auto start = std::chrono::steady_clock::now();
  io.LoadFromFile(fTall, ioPCX);
  io.LoadFromFile(fTall, ioPCX);
  while (fProgress == 0) std::this_thread::sleep_for(1ms);
  // WaitThreads(true) aborts the running job and drops the queued one. The elapsed time and the
  // progress count together show that the first load stopped early.
  io.WaitThreads(true);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1500ms) << "2000 rows at 1 ms each would take 4 s";
  EXPECT_TRUE(io.Aborting());
  // Only one reader call happened, so the second queued load never started.
  EXPECT_EQ(Script().reads, 1) << "the queued load never ran";
  EXPECT_LT(fProgress, 1000);

  // The next operation starts afresh.
  fSlow = false;
  // A new operation clears the previous abort.
  EXPECT_TRUE(io.LoadFromFile(fSmall, ioPCX));
  io.WaitThreads(false);
  EXPECT_FALSE(io.Aborting());
  EXPECT_EQ(target.Width(), 5);
}

TEST_F(IOAsyncTest, SuspendedWorkersWaitAtTheirNextReport) {
  TQVBitmap target;
  TQuarvelIO io(&target);
  Async(io);
  // Suspending before the load lets the worker start and then block at its first progress report.
  // After 50 ms no report has been counted and the job still counts as one thread.
  io.SuspendThreads();
  io.LoadFromFile(fSmall, ioPCX);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(fProgress, 0);
  EXPECT_EQ(io.ThreadsCount(), 1);
  io.ResumeThreads();
  io.WaitThreads(false);
  EXPECT_EQ(fFinishes, 1);
  // The small file has 4 rows, so a finished load reports at least 4 times.
  EXPECT_GE(fProgress, 4);
}

// The workers are suspended when the controller goes out of scope. The destructor still lets the
// queued load finish before it returns, which leaves the 7-pixel width and one finish event.
TEST_F(IOAsyncTest, DestructionWaitsForTheWorkers) {
  TQVBitmap target;
  {
    TQuarvelIO io(&target);
    Async(io);
    io.LoadFromFile(fWide, ioPCX);
    io.SuspendThreads();
  }
  EXPECT_EQ(target.Width(), 7);
  EXPECT_EQ(fFinishes, 1);
}
