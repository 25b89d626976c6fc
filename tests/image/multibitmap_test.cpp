/*
 * Tests of the image list's entry handling: how inserting, appending, deleting and clearing
 * entries report to an update callback, how indexes outside the list behave, and what entry fields
 * and pixels read back. Further tests cover replacing an image, a disk-backed store that fails to
 * grow, cache settings, parameter records kept in step with entries, and Assign. Each test runs
 * under ListTest, which points the global temporary path at a fresh directory. Record attaches a
 * logging callback, so a test calls it after any setup whose reports it does not want in the log.
 */
#include "image/multibitmap.h"

#include <gtest/gtest.h>

#include "list_test_util.h"
#include "platform/settings.h"
#include "support/tempdir.h"

using namespace quarvel;
using test::AlphaKind;
using test::ExpectSameImage;
using test::MakeImage;

namespace {

class ListTest : public ::testing::Test {
 protected:
  // Runs in the constructor body, after fDir exists, so every list built in a test body puts its
  // temporary files in this directory.
  ListTest() { QVGlobalSettings().DefTempPath = fDir.path(); }
  test::TempDir fDir;
  test::ScopedStorageSettings fKeep;
};

// One update report: the operation code, the index and the extra argument; the defaulted equality
// lets whole logs be compared with EXPECT_EQ.
struct Recorded {
  int32_t op, idx, extra;
  bool operator==(const Recorded&) const = default;
};

// The callback keeps only the raw pointer, and the caller takes ownership of the returned vector
// and holds it in a unique_ptr.
std::vector<Recorded>* Record(TQVCustomMultiBitmap& list) {
  auto* log = new std::vector<Recorded>;
  list.SetOnUpdateParams([log](TQVCustomMultiBitmap&, int32_t op, int32_t idx, int32_t extra) {
    log->push_back({op, idx, extra});
  });
  return log;
}

}  // namespace

TEST_F(ListTest, InsertAppendsBeyondTheEndAndReportsTheRealIndex) {
  TQVMultiBitmap list;
  std::unique_ptr<std::vector<Recorded>> log(Record(list));
  // On an empty list, index 5 puts the entry at the end, so the call returns 0 and the report
  // below also carries index 0, not 5.
  EXPECT_EQ(list.InsertImage(5), 0);
  EXPECT_EQ(list.AppendImage(), 1);
  EXPECT_EQ(list.InsertImage(0), 0);
  // A negative index is refused with -1, with or without an image, and sends no report, so the log
  // holds only the three accepted inserts.
  EXPECT_EQ(list.InsertImage(-1), -1);
  auto img = MakeImage(3, 3, qv8g, AlphaKind::None, 1);
  EXPECT_EQ(list.InsertImage(-2, img.get()), -1);
  EXPECT_EQ(list.ImageCount(), 3);
  EXPECT_EQ(*log, (std::vector<Recorded>{{QVM_OP_INSERT, 0, -1}, {QVM_OP_INSERT, 1, -1}, {QVM_OP_INSERT, 0, -1}}));
  // Entry 2 is the one appended at index 1 and pushed down by the insert at 0; an entry made
  // without an image has a clWindow background, ID -1 and no pixels.
  EXPECT_EQ(list.ImageInfo(2)->Background, clWindow);
  EXPECT_EQ(list.ImageInfo(2)->ID, -1);
  EXPECT_FALSE(list.HasPixels(2));
}

TEST_F(ListTest, DeleteAndClearReportOnce) {
  TQVMultiBitmap list;
  auto img = MakeImage(3, 3, qv8g, AlphaKind::None, 1);
  for (int i = 0; i < 3; ++i) list.AppendImage(img.get());
  // Logging starts after the three appends, so only the delete and the clear are recorded.
  std::unique_ptr<std::vector<Recorded>> log(Record(list));
  list.DeleteImage(1);
  // Index 7 is past the end: nothing is removed, nothing is reported, and the underlying store
  // still holds two images.
  list.DeleteImage(7);
  EXPECT_EQ(list.ImageList().GetImageCount(), 2);
  list.Clear();
  EXPECT_EQ(list.ImageCount(), 0);
  // Clear sends a single QVM_OP_CLEAR with index and extra both -1, rather than one delete per
  // entry.
  EXPECT_EQ(*log, (std::vector<Recorded>{{QVM_OP_DELETE, 1, -1}, {QVM_OP_CLEAR, -1, -1}}));
}

// Out-of-range indexes: readers give neutral values, writers do nothing.
TEST_F(ListTest, BadIndexesAreHarmless) {
  TQVMultiBitmap list;
  auto img = MakeImage(3, 3, qv8g, AlphaKind::None, 1);
  list.AppendImage(img.get());
  // -1 is below the range, 1 is just past the only entry, and 1000 is far past it.
  for (int32_t idx : {-1, 1, 1000}) {
    SCOPED_TRACE(idx);
    EXPECT_EQ(list.GetImageWidth(idx), 0);
    EXPECT_EQ(list.GetImageHeight(idx), 0);
    EXPECT_EQ(list.GetImageOriginalWidth(idx), 0);
    EXPECT_EQ(list.GetImageBitCount(idx), 0);
    EXPECT_EQ(list.GetImagePixelFormat(idx), qvnull);
    EXPECT_EQ(list.ImageTag(idx), -1);
    EXPECT_EQ(list.ImageFileName(idx), "");
    EXPECT_EQ(list.ImageUserPointer(idx), nullptr);
    EXPECT_EQ(list.ImageBackground(idx), 0u);
    EXPECT_EQ(list.ImageDelayTime(idx), 0);
    EXPECT_EQ(list.ImageInfo(idx), nullptr);
    EXPECT_EQ(list.GetTQVBitmap(idx), nullptr);
    EXPECT_EQ(list.Params(idx), nullptr);
    TQVBitmap out;
    list.CopyToQVBitmap(idx, &out);
    // A bad index leaves the target empty instead of raising; an entry that exists but has no
    // pixels raises (see EntryFieldsAndPixels).
    EXPECT_TRUE(out.IsEmpty());
    list.SetImageTag(idx, 5);
    list.SetImageFileName(idx, "x");
    list.SetImage(idx, img.get());
    list.SetImage(idx, 4, 4, qv8g);
    list.SetImageOriginalWidth(idx, 9);
    list.ReleaseBitmap(idx, true);
    list.DeleteImage(idx);
  }
  // After every writer was called with bad indexes, the one entry is untouched: tag still 0 and
  // one image in the store.
  EXPECT_EQ(list.ImageCount(), 1);
  EXPECT_EQ(list.ImageTag(0), 0);
  EXPECT_EQ(list.ImageList().GetImageCount(), 1);
}

TEST_F(ListTest, EntryFieldsAndPixels) {
  TQVMultiBitmap list;
  auto img = MakeImage(6, 4, qv24RGB, AlphaKind::Partial, 1);
  const int32_t i = list.AppendImage(img.get());
  list.ImageInfo(i)->ID = 12;
  list.SetImageFileName(i, "page.tif");
  EXPECT_EQ(list.ImageInfo(i)->ID, -1) << "a file name replaces the identifier";
  list.SetImageTag(i, 7);
  list.SetImageDelayTime(i, 100);
  EXPECT_EQ(list.ImageTag(i), 7);
  EXPECT_EQ(list.ImageDelayTime(i), 100);
  EXPECT_EQ(list.GetImageWidth(i), 6);
  EXPECT_EQ(list.GetImageOriginalHeight(i), 4);
  EXPECT_EQ(list.GetImageBitCount(i), 24);
  TQVBitmap out;
  list.CopyToQVBitmap(i, &out);
  // The partial alpha made by MakeImage has to come back too, and ExpectSameImage compares it
  // value by value.
  ExpectSameImage(*img, out, "copy out");
  TQVBitmap* copy = list.GetTQVBitmap(i);
  ASSERT_NE(copy, nullptr);
  // A second request returns the same object, so the copy is kept on the entry rather than built
  // again.
  EXPECT_EQ(list.GetTQVBitmap(i), copy);
  list.ReleaseBitmap(i, false);
  // Releasing twice does no harm, and afterwards the entry is no longer marked as handed out.
  list.ReleaseBitmap(i, false);
  EXPECT_FALSE(list.ImageInfo(i)->image->handedOut);

  // A size and format with no image give zero-filled pixels, which the loop checks through
  // Pixels_qv16g.
  const int32_t blank = list.AppendImage(5, 2, qv16g);
  list.CopyToQVBitmap(blank, &out);
  EXPECT_EQ(out.Width(), 5);
  for (int32_t y = 0; y < 2; ++y)
    for (int32_t x = 0; x < 5; ++x) EXPECT_EQ(out.Pixels_qv16g(x, y), 0);

  const int32_t empty = list.AppendImage();
  // An entry with no pixels makes the copy raise EQVException, while GetTQVBitmap just returns
  // nullptr.
  EXPECT_THROW(list.CopyToQVBitmap(empty, &out), EQVException);
  EXPECT_EQ(list.GetTQVBitmap(empty), nullptr);
}

TEST_F(ListTest, SetImageReplacesTheBlock) {
  TQVMultiBitmap list;
  auto a = MakeImage(8, 8, qv8g, AlphaKind::None, 1);
  auto b = MakeImage(3, 5, qv8p, AlphaKind::None, 2);
  const int32_t i = list.AppendImage(a.get());
  // The store still holds one block after the swap, and both width and original width follow the
  // new 3x5 image.
  list.SetImage(i, b.get());
  EXPECT_EQ(list.ImageList().GetImageCount(), 1);
  EXPECT_EQ(list.GetImageWidth(i), 3);
  EXPECT_EQ(list.GetImageOriginalWidth(i), 3);
  TQVBitmap out;
  list.CopyToQVBitmap(i, &out);
  ExpectSameImage(*b, out, "replaced");
}

// A store that cannot grow raises, and the entry keeps its old image.
TEST_F(ListTest, AFailedStoreLeavesTheEntryIntact) {
  // With true, the list keeps its images in a temporary file (ClearReplacesTheTemporaryFile checks
  // its name), so the file-size limit below can make a store fail.
  TQVMultiBitmap list(true);
  auto a = MakeImage(32, 32, qv24RGB, AlphaKind::None, 1);
  // 1024 x 1024 x 3 bytes is 3,145,728 bytes, three times the 1 << 20 (1,048,576) limit, so
  // writing it cannot fit.
  auto big = MakeImage(1024, 1024, qv24RGB, AlphaKind::None, 2);
  const int32_t i = list.AppendImage(a.get());
  TQVVirtualImageInfo* before = list.ImageInfo(i)->image;
  {
    // The limit is lifted when this block ends, before the entry is read back.
    test::ScopedFileSizeLimit limit(1 << 20);
    EXPECT_THROW(list.SetImage(i, big.get()), EQVStreamError);
  }
  // The same image info pointer shows the entry was not switched to a partly written block.
  EXPECT_EQ(list.ImageInfo(i)->image, before);
  EXPECT_EQ(list.ImageList().GetImageCount(), 1);
  TQVBitmap out;
  list.CopyToQVBitmap(i, &out);
  ExpectSameImage(*a, out, "kept");
}

TEST_F(ListTest, ClearReplacesTheTemporaryFile) {
  // Counted before the list exists, so ILIST files that other code holds open do not affect the
  // comparisons.
  const int32_t before = test::OpenTempFiles("ILIST");
  TQVMultiBitmap list(true);
  auto img = MakeImage(4, 4, qv8g, AlphaKind::None, 1);
  list.AppendImage(img.get());
  const std::string oldName = list.ImageList().BufferFileName();
  ASSERT_FALSE(oldName.empty());
  EXPECT_EQ(test::OpenTempFiles("ILIST"), before + 1);
  list.Clear();
  EXPECT_EQ(test::OpenTempFiles("ILIST"), before + 1) << "the old file is closed, one new one is open";
  EXPECT_NE(list.ImageList().BufferFileName(), oldName);
  EXPECT_EQ(list.ImageList().GetImageCount(), 0);
  EXPECT_TRUE(fDir.entries().empty()) << "temporary files leave no names behind";
}

TEST_F(ListTest, CacheSettings) {
  TQVMultiBitmap list;
  // UINT32_MAX does not fit an int32, and the store caps it at INT32_MAX.
  list.SetImageCacheSize(UINT32_MAX);
  EXPECT_EQ(list.ImageList().MaxImagesInMemory(), INT32_MAX);
  list.SetImageCacheSize(3);
  EXPECT_EQ(list.ImageList().MaxImagesInMemory(), 3);
  auto img = MakeImage(4, 4, qv8g, AlphaKind::None, 1);
  list.AppendImage(img.get());
  std::unique_ptr<std::vector<Recorded>> log(Record(list));
  list.SetImageCacheUseDisk(false);  // unchanged: nothing happens
  EXPECT_EQ(list.ImageCount(), 1);
  // Switching to disk replaces the store: the entry is dropped and reported as one clear.
  list.SetImageCacheUseDisk(true);
  EXPECT_EQ(list.ImageCount(), 0);
  EXPECT_TRUE(list.ImageList().UseDisk());
  EXPECT_EQ(list.ImageList().MaxImagesInMemory(), 3) << "the new store keeps the cache size";
  EXPECT_EQ(*log, (std::vector<Recorded>{{QVM_OP_CLEAR, -1, -1}}));
}

TEST_F(ListTest, ParametersFollowTheEntries) {
  TQVMultiBitmap list;
  list.AppendImage();
  // Engine start-up registers the real parameter list; without a factory nothing switches on.
  QVSetParamsListFactory(nullptr);
  list.SetParamsEnabled(true);
  EXPECT_FALSE(list.ParamsEnabled()) << "no parameter list unit registered";
  // From here each record is a FakeParamsList int with its own serial, so a record's pointer can
  // be followed as entries move.
  test::ScopedFakeParams fake;
  list.SetParamsEnabled(true);
  ASSERT_TRUE(list.ParamsEnabled());
  auto* params = static_cast<test::FakeParamsList*>(list.ParamsList());
  // Enabling on a list that already has one entry creates one record for it.
  EXPECT_EQ(params->Count(), 1);
  list.AppendImage();
  // The list is now [new, first, appended], so index 1 holds the first entry's record; after
  // deleting index 0 that record is at index 0.
  list.InsertImage(0);
  TIOParams* second = list.Params(1);
  list.DeleteImage(0);
  EXPECT_EQ(list.Params(0), second) << "records move with their entries";
  EXPECT_EQ(params->Count(), list.ImageCount());
  list.Clear();
  EXPECT_EQ(params->Count(), 0);
  // Disabling drops the parameter list altogether.
  list.SetParamsEnabled(false);
  EXPECT_EQ(list.ParamsList(), nullptr);
}

TEST_F(ListTest, AssignCopiesImagesFieldsAndParameters) {
  test::ScopedFakeParams fake;
  TQVMultiBitmap source;
  source.SetParamsEnabled(true);
  auto a = MakeImage(5, 5, qv8p, AlphaKind::Partial, 1);
  source.AppendImage(a.get());
  source.AppendImage();
  source.SetImageFileName(0, "a.gif");
  source.SetImageOriginalWidth(0, 50);
  TQVMultiBitmap copy;
  copy.SetParamsEnabled(true);
  // The copy's own entry is dropped by Assign, which leaves exactly the source's two.
  copy.AppendImage();
  copy.Assign(&source);
  ASSERT_EQ(copy.ImageCount(), 2);
  EXPECT_EQ(copy.ImageFileName(0), "a.gif");
  EXPECT_EQ(copy.GetImageOriginalWidth(0), 50);
  // Assigned entries point to their new owner, not to the source.
  EXPECT_EQ(copy.ImageInfo(0)->parent, &copy);
  EXPECT_FALSE(copy.HasPixels(1));
  TQVBitmap out;
  copy.CopyToQVBitmap(0, &out);
  ExpectSameImage(*a, out, "assigned");
  auto* params = static_cast<test::FakeParamsList*>(copy.ParamsList());
  auto* sourceParams = static_cast<test::FakeParamsList*>(source.ParamsList());
  // Entry 1's serial matches the source's, so its record was copied from the source and not
  // created fresh.
  EXPECT_EQ(params->Serial(1), sourceParams->Serial(1));

  // Count, width, height and format give three blank entries of width 4.
  TQVMultiBitmap blanks(3, 4, 2, qv24RGB);
  EXPECT_EQ(blanks.ImageCount(), 3);
  EXPECT_EQ(blanks.GetImageWidth(2), 4);
  copy.Assign(static_cast<TQVBitmap*>(nullptr));
  EXPECT_EQ(copy.ImageCount(), 2) << "nil changes nothing";
  // A single bitmap replaces every entry with one.
  copy.Assign(a.get());
  EXPECT_EQ(copy.ImageCount(), 1);
}
