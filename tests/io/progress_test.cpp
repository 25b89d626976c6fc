// The failure record beside the abort flag: the first reason wins, from any thread; a
// plain abort keeps the flag's contract; warnings stay few and distinct.
#include "platform/progress.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace quarvel;

namespace {

TEST(Failure, FirstReasonWinsAndTheFlagKeepsItsContract) {
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  TProgressRec progress = NullProgressRec(aborting, true, &failure);
  // A copy of the record reports into the same place, as codecs copy it.
  const TProgressRec copy = progress;
  copy.Fail("TIFF", "strip %d ends at byte %lld of a %lld-byte file", 3, 901234LL, 4096LL);
  progress.Fail("JPEG", "later");
  EXPECT_TRUE(aborting.load());
  EXPECT_EQ(failure.Reason(), "TIFF: strip 3 ends at byte 901234 of a 4096-byte file");

  // A cancel sets the flag and says nothing; a record without a failure object still stops.
  std::atomic<bool> cancelled{false};
  TQVFailure none;
  NullProgressRec(cancelled, true, &none).Abort();
  EXPECT_TRUE(cancelled.load());
  EXPECT_FALSE(none.HasReason());
  std::atomic<bool> bare{false};
  NullProgressRec(bare, true).Fail("LZW", "code %d out of range", 4097);
  EXPECT_TRUE(bare.load());
}

TEST(Failure, ConcurrentFailuresKeepExactlyOneWholeReason) {
  std::atomic<bool> aborting{false};
  TQVFailure failure;
  const TProgressRec progress = NullProgressRec(aborting, true, &failure);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&progress, t] {
      for (int i = 0; i < 200; ++i) {
        progress.Fail("TIFF", "thread %d strip %d", t, i);
        progress.Warn(QVReason("TIFF", "thread %d", t));
      }
    });
  for (std::thread& th : threads) th.join();
  const std::string reason = failure.Reason();
  EXPECT_EQ(reason.rfind("TIFF: thread ", 0), 0u) << reason;
  EXPECT_NE(reason.find(" strip 0"), std::string::npos) << "the first call of some thread won: " << reason;
  EXPECT_EQ(failure.Warnings().size(), 8u);
}

TEST(Failure, WarningsAreDistinctCappedAndMergedWithWhereTheyCameFrom) {
  TQVFailure page;
  for (int i = 0; i < 100; ++i) page.AddWarning("JPEG: warning " + std::to_string(i % 50));
  page.AddWarning("JPEG: warning 0");
  EXPECT_EQ(page.Warnings().size(), TQVFailure::kMaxWarnings);
  EXPECT_EQ(page.Warnings().front(), "JPEG: warning 0");
  page.SetReason("JPEG: Bogus marker length");

  TQVFailure load;
  load.Merge(page, "page 2: ");
  EXPECT_EQ(load.Reason(), "page 2: JPEG: Bogus marker length");
  EXPECT_EQ(load.Warnings().front(), "page 2: JPEG: warning 0");

  // A retry that fails too gives the first attempt's reason back when asked to.
  TQVFailure retried;
  retried.SetReason("TIFF: page 0 is 0 x 8 pixels");
  const auto failAgain = [&retried] {
    retried.Clear();
    retried.SetReason("unknown content");
    return false;
  };
  EXPECT_FALSE(retried.RetryKeepingFirst(true, failAgain));
  EXPECT_EQ(retried.Reason(), "TIFF: page 0 is 0 x 8 pixels");
  EXPECT_FALSE(retried.RetryKeepingFirst(false, failAgain));
  EXPECT_EQ(retried.Reason(), "unknown content");
}

}  // namespace
