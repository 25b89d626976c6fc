/*
 * Exercises TQVVirtualImageList, an image store that keeps every image's rows in one backing
 * buffer (a temporary file or memory) and maps only a limited set of them into memory at a time.
 * Each test builds images from fixed seeds with MakeImage, stores them through one of the add
 * paths (mapped, unmapped, moved or blank), hands them out with GetBitmap or GetBitmapToRead and
 * compares pixels with ExpectSameImage. Every handout is balanced by a ReleaseBitmap, which either
 * drops the copy or writes it back. Layout tests read the buffer size, insertion position and
 * free-block list after adds and deletes. Snapshot tests serialize a store with SaveToStream and
 * reload the bytes with LoadFromStream.
 */
#include "image/virtual_image_list.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "list_test_util.h"
#include "platform/memory.h"
#include "platform/settings.h"
#include "support/tempdir.h"

using namespace quarvel;
using test::AlphaKind;
using test::ExpectSameImage;
using test::MakeImage;

namespace {

// Ten formats for the table-driven tests; RoundTripTable crosses them with 3 alpha kinds, 2 row
// alignments and 2 add paths, giving 10 × 3 × 2 × 2 = 120 images for each backing.
constexpr TQVPixelFormat kFormats[] = {qv1g, qv8p, qv8g, qv16g, qv24RGB, qv32f, qvCMYK, qv48RGB, qvCIELab, qv32RGB};

// Every store test writes its temporary files into a private folder.
class StoreTest : public ::testing::Test {
 protected:
  // fDir and fKeep are built in declaration order before this body runs, so fDir.path() is valid
  // here, and every store constructed later in a test body sees the private folder.
  StoreTest() { QVGlobalSettings().DefTempPath = fDir.path(); }
  // Private folder that receives the stores' temporary files and the files a test writes itself.
  test::TempDir fDir;
  // Scoped guard over the storage settings, alive for the whole test.
  test::ScopedStorageSettings fKeep;
};

// Returns an owned copy instead of a handout, so callers compare pixels without a matching
// ReleaseBitmap; if the image is handed out, the result reflects that copy (see
// CopyToAssignsTheHandedOutCopy).
std::unique_ptr<TQVBitmap> HandOutCopy(TQVVirtualImageList& store, TQVVirtualImageInfo* image) {
  auto out = std::make_unique<TQVBitmap>();
  store.CopyToQVBitmap(image, out.get());
  return out;
}

// Copies exactly Size() bytes from the stream's memory, so two snapshots compare byte for byte;
// BadSnapshots relies on that to prove a rejected load changed nothing.
std::vector<uint8_t> Snapshot(TQVVirtualImageList& store) {
  TQVMemoryStream s;
  store.SaveToStream(s);
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

// WriteBuffer leaves the position at the end of the data; the seek back to the start is needed, or
// LoadFromStream would begin reading past the last byte.
bool Load(TQVVirtualImageList& store, const std::vector<uint8_t>& bytes) {
  TQVMemoryStream s;
  s.WriteBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
  s.Seek(0, soBeginning);
  return store.LoadFromStream(s);
}

}  // namespace

// Every format with and without alpha, rows of both alignments, both backings, stored by
// both add paths, handed out, then carried through a snapshot.
TEST_F(StoreTest, RoundTripTable) {
  // Both backings run the same table; the reload target below uses the other backing, so a
  // snapshot is also carried from file to memory and back.
  for (bool disk : {true, false}) {
    TQVVirtualImageList store("ILIST", disk);
    // Opposite backing to store, so the snapshot format must not depend on where the blocks lived.
    TQVVirtualImageList reloaded("ILIST", !disk);
    std::vector<std::pair<std::unique_ptr<TQVBitmap>, std::string>> sources;
    // Incremented per image so no two images share content and a block read from the wrong
    // position would not match.
    uint32_t seed = 1;
    for (TQVPixelFormat f : kFormats)
      for (AlphaKind a : {AlphaKind::None, AlphaKind::Full, AlphaKind::Partial})
        for (int32_t align : {32, 8})
          for (bool mapped : {true, false}) {
            // 7 × 5 leaves padding at the end of most rows; at 24 bits with 32-bit alignment, 21
            // payload bytes round up to a 24-byte row.
            auto src = MakeImage(7, 5, f, a, seed++, align);
            // Label naming every axis of the case, printed with each failing expectation.
            const std::string what = std::string(QVPixelFormatName(f)) + " alpha " + test::AlphaName(a) + " align " +
                                     std::to_string(align) + (mapped ? " mapped" : " nomap") + (disk ? " disk" : " memory");
            // The two add paths differ only in whether the image is mapped into memory on the way
            // in; both must give back the same pixels.
            TQVVirtualImageInfo* img = mapped ? store.AddQVBitmap(src.get()) : store.AddQVBitmapNoMap(src.get());
            ASSERT_NE(img, nullptr) << what;
            TQVBitmap* copy = store.GetBitmap(img);
            ASSERT_NE(copy, nullptr) << what;
            ExpectSameImage(*src, *copy, what);
            // Released without changes, so the stored block stays what was added and the snapshot
            // below carries the original content.
            store.ReleaseBitmap(copy, false);
            // Sources are kept in add order, which is the index order the reload is walked in.
            sources.emplace_back(std::move(src), what);
          }
    // Mapping every image in turn may leave the store one above its limit, never more.
    EXPECT_LE(store.ImagesInMemory(), store.MaxImagesInMemory() + 1);
    ASSERT_TRUE(Load(reloaded, Snapshot(store)));
    ASSERT_EQ(reloaded.GetImageCount(), static_cast<int32_t>(sources.size()));
    for (size_t i = 0; i < sources.size(); ++i) {
      // GetImageFromIndex(i) on the reloaded store must be the i-th image added, so a snapshot
      // keeps order.
      auto back = HandOutCopy(reloaded, reloaded.GetImageFromIndex(static_cast<int32_t>(i)));
      ExpectSameImage(*sources[i].first, *back, sources[i].second + " after snapshot");
    }
  }
}

// Bitmaps in file storage go in and come out through their rows one at a time.
TEST_F(StoreTest, FileBackedBitmapsRoundTrip) {
  // With the minimum file size at zero, even these small bitmaps are created in file storage,
  // which the assertion on src checks.
  QVGlobalSettings().DefMinFileSize = 0;
  TQVVirtualImageList store("ILIST", true);
  uint32_t seed = 100;
  for (TQVPixelFormat f : kFormats) {
    auto src = MakeImage(9, 4, f, AlphaKind::Partial, seed++);
    // Guards the premise: a source that is not file-located would not exercise the row-by-row
    // path.
    ASSERT_EQ(src->Location(), qvFile);
    TQVVirtualImageInfo* img = store.AddQVBitmapNoMap(src.get());
    TQVBitmap* copy = store.GetBitmap(img);
    ASSERT_NE(copy, nullptr);
    // The copy handed back is file-located too, so reading goes through rows on both sides.
    EXPECT_EQ(copy->Location(), qvFile);
    ExpectSameImage(*src, *copy, QVPixelFormatName(f));
    store.ReleaseBitmap(copy, false);
  }
}

// A handed-out copy is not cleared before the store fills it, so every byte of its rows,
// padding included, must come from the store: a dirty heap block must never show through.
TEST_F(StoreTest, HandedOutRowsAreWrittenWhole) {
  // Eight combinations of backing, alignment and add path; each builds its own store.
  for (bool disk : {true, false})
    for (int32_t align : {32, 8})
      for (bool mapped : {true, false}) {
        SCOPED_TRACE(std::string(disk ? "disk" : "memory") + " align " + std::to_string(align) +
                     (mapped ? " mapped" : " nomap"));
        TQVVirtualImageList store("ILIST", disk);
        auto src = MakeImage(7, 5, qv24RGB, AlphaKind::None, 3, align);
        TQVVirtualImageInfo* img = mapped ? store.AddQVBitmap(src.get()) : store.AddQVBitmapNoMap(src.get());
        // The copy's block (rows, slack and header) reuses one of these, freed just before.
        const size_t block = static_cast<size_t>(QVBitmapRowLen(7, 24, 32) * 5 + 128 + 16);
        std::vector<void*> dirty(16);
        // Sixteen blocks of that size filled with 0xAB, then freed, so the allocator likely hands
        // one of them to the copy with its dirty bytes.
        for (void*& d : dirty) std::memset(d = std::malloc(block), 0xAB, block);
        for (void* d : dirty) std::free(d);
        TQVBitmap* copy = store.GetBitmap(img);
        ASSERT_NE(copy, nullptr);
        // Walks every byte the copy's row length spans, padding included, not just the payload.
        for (int32_t y = 0; y < 5; ++y)
          for (int64_t i = 0; i < copy->RowLen(); ++i)
            ASSERT_EQ(copy->ScanLine(y)[i], i < 21 ? src->ScanLine(y)[i] : 0) << "row " << y << " byte " << i;
        store.ReleaseBitmap(copy, false);
      }
}

// A 1-bit alpha mask with pixels set at x = 0, 3, 6 and 9 on row 1 must survive storage, which
// keeps alpha one byte per pixel, and come back unchanged.
TEST_F(StoreTest, OneBitAlphaIsStoredAsBytes) {
  TQVVirtualImageList store("ILIST", false);
  auto src = MakeImage(10, 3, qv24RGB, AlphaKind::None, 5);
  TQVMask mask(10, 3, 1);
  for (int32_t x = 0; x < 10; x += 3) mask.SetPixel(x, 1, 1);
  // Copying the mask in keeps the alpha plane in qv1g, which the next assertion checks before the
  // store sees it.
  src->AlphaChannel()->CopyFromTQVMask(&mask);
  ASSERT_EQ(src->AlphaChannel()->PixelFormat(), qv1g);
  // Marked not full, so the store treats the alpha as partial and actually stores the plane
  // instead of dropping it.
  src->AlphaChannel()->SetFull(false);
  auto back = HandOutCopy(store, store.AddQVBitmapNoMap(src.get()));
  ExpectSameImage(*src, *back, "1-bit alpha");
}

// Each call must throw before reserving anything; the counts at the end prove no image or buffer
// space was left behind.
TEST_F(StoreTest, RejectsABitCountThatIsNotTheFormats) {
  TQVVirtualImageList store("ILIST", false);
  // 24 bits with an 8-bit grey format: the bit count must be the format's own.
  EXPECT_THROW(store.AddBlankImage(4, 4, 24, qv8g, false, false), EQVException);
  // Zero width is rejected even with a matching bit count.
  EXPECT_THROW(store.AddBlankImage(0, 4, 8, qv8g, false, false), EQVException);
  EXPECT_THROW(store.AddBlankImage(4, 4, 0, qvnull, false, false), EQVException);
  TQVBitmap empty;
  // A default-constructed bitmap has no content to store and is rejected like the blank images.
  EXPECT_THROW(store.AddQVBitmapNoMap(&empty), EQVException);
  EXPECT_EQ(store.GetImageCount(), 0);
  // Insertion position 0 shows none of the failed calls moved it.
  EXPECT_EQ(store.InsPos(), 0);
}

// A copy given back with another size, format or alpha moves to a new block; the images
// before and after it keep their bytes (an overrun of the old block would show here, and
// under the address sanitizer).
TEST_F(StoreTest, ReleaseWithChangeTable) {
  // One row of the table: the target's format, size and alpha before and after the change.
  struct Case {
    TQVPixelFormat from, to;
    int32_t w2, h2;
    AlphaKind alphaFrom, alphaTo;
  };
  // Format swaps at the same size, a larger and a smaller size at the same format, alpha gained,
  // alpha lost and alpha kept at 48 bits.
  const Case cases[] = {
      {qv8g, qv8p, 6, 4, AlphaKind::None, AlphaKind::None},
      {qv8p, qv8g, 6, 4, AlphaKind::None, AlphaKind::None},
      {qv24RGB, qvCIELab, 6, 4, AlphaKind::None, AlphaKind::None},
      {qvCIELab, qv24RGB, 6, 4, AlphaKind::None, AlphaKind::None},
      {qv32RGB, qvCMYK, 6, 4, AlphaKind::None, AlphaKind::None},
      {qvCMYK, qv32f, 6, 4, AlphaKind::None, AlphaKind::None},
      {qv32f, qv32RGB, 6, 4, AlphaKind::None, AlphaKind::None},
      {qv24RGB, qv24RGB, 13, 9, AlphaKind::None, AlphaKind::None},
      {qv24RGB, qv24RGB, 3, 2, AlphaKind::None, AlphaKind::None},
      {qv8g, qv8g, 6, 4, AlphaKind::None, AlphaKind::Partial},
      {qv8g, qv8g, 6, 4, AlphaKind::Partial, AlphaKind::None},
      {qv48RGB, qv48RGB, 6, 4, AlphaKind::Partial, AlphaKind::Partial},
  };
  uint32_t seed = 300;
  for (bool disk : {true, false})
    for (const Case& c : cases) {
      const std::string what = std::string(QVPixelFormatName(c.from)) + " -> " + QVPixelFormatName(c.to) + " " +
                               std::to_string(c.w2) + "x" + std::to_string(c.h2) + " alpha " +
                               test::AlphaName(c.alphaFrom) + " -> " + test::AlphaName(c.alphaTo);
      TQVVirtualImageList store("ILIST", disk);
      // The target sits between two neighbours; if writing the changed image overran the target's
      // old block, one of them would no longer match.
      auto before = MakeImage(5, 3, qv24RGB, AlphaKind::Partial, seed++);
      auto target = MakeImage(6, 4, c.from, c.alphaFrom, seed++);
      auto after = MakeImage(5, 3, qv8p, AlphaKind::None, seed++);
      TQVVirtualImageInfo* a = store.AddQVBitmapNoMap(before.get());
      TQVVirtualImageInfo* t = store.AddQVBitmapNoMap(target.get());
      TQVVirtualImageInfo* b = store.AddQVBitmapNoMap(after.get());
      store.GetImageBits(t);  // mapped: its old content must not be written back over the new
      TQVBitmap* copy = store.GetBitmap(t);
      ASSERT_NE(copy, nullptr);
      auto changed = MakeImage(c.w2, c.h2, c.to, c.alphaTo, seed++);
      // Assign replaces the handed-out copy's size, format and alpha with the changed image.
      copy->Assign(changed.get());
      // Release with changes: the new layout no longer fits the old block, so the image moves to a
      // new one.
      store.ReleaseBitmap(copy, true);
      EXPECT_EQ(store.GetImageWidth(t), c.w2) << what;
      EXPECT_EQ(store.GetImageHeight(t), c.h2) << what;
      EXPECT_EQ(store.GetImagePixelFormat(t), c.to) << what;
      // The original width follows the new width rather than staying at the first one.
      EXPECT_EQ(store.GetImageOriginalWidth(t), c.w2) << what;
      ExpectSameImage(*changed, *HandOutCopy(store, t), what + " target");
      ExpectSameImage(*before, *HandOutCopy(store, a), what + " before");
      ExpectSameImage(*after, *HandOutCopy(store, b), what + " after");
      // Reloading the store's own snapshot must keep the moved block; the target is still index 1
      // between its neighbours.
      ASSERT_TRUE(Load(store, Snapshot(store))) << what;
      ExpectSameImage(*changed, *HandOutCopy(store, store.GetImageFromIndex(1)), what + " target, snapshot");
    }
}

// Same size, format and alpha on release: the block is rewritten where it is, so the file position
// stays and no hole is freed.
TEST_F(StoreTest, ReleaseWithSameLayoutRewritesInPlace) {
  TQVVirtualImageList store("ILIST", true);
  auto src = MakeImage(8, 8, qv8p, AlphaKind::Partial, 7);
  TQVVirtualImageInfo* img = store.AddQVBitmap(src.get());
  const int64_t pos = store.GetImageFilePos(img);
  TQVBitmap* copy = store.GetBitmap(img);
  auto changed = MakeImage(8, 8, qv8p, AlphaKind::Partial, 8);
  copy->Assign(changed.get());
  store.ReleaseBitmap(copy, true);
  EXPECT_EQ(store.GetImageFilePos(img), pos);
  EXPECT_TRUE(store.FreeBlocks().empty());
  ExpectSameImage(*changed, *HandOutCopy(store, img), "rewritten");
}

// -- the layout rules of the backing buffer --

TEST_F(StoreTest, DeletingTheOnlyImageShrinksTheBuffer) {
  TQVVirtualImageList store("ILIST", true);
  auto big = MakeImage(400, 300, qv24RGB, AlphaKind::None, 1);  // 360000 bytes: larger than one step
  TQVVirtualImageInfo* img = store.AddQVBitmapNoMap(big.get());
  // The image alone exceeds the default block, so the buffer had to grow past it.
  EXPECT_GT(store.BufferSize(), TQVVirtualImageList::kDefaultAllocationBlock);
  store.Delete(img);
  // Deleting the only image resets the buffer to one allocation block, the insertion position to 0
  // and the free list to empty.
  EXPECT_EQ(store.BufferSize(), store.AllocationBlock());
  EXPECT_EQ(store.InsPos(), 0);
  EXPECT_TRUE(store.FreeBlocks().empty());
  auto small = MakeImage(4, 4, qv8g, AlphaKind::None, 2);
  // The next image starts at position 0 again rather than after the deleted one.
  EXPECT_EQ(store.GetImageFilePos(store.AddQVBitmapNoMap(small.get())), 0);
}

TEST_F(StoreTest, GrowthStepFollowsTheBlockThatCausedIt) {
  TQVVirtualImageList store("ILIST", false);
  auto page = MakeImage(400, 300, qv24RGB, AlphaKind::None, 1);
  // 400 pixels × 3 bytes = 1200 per row, already aligned, so need = 300 × 1200 = 360000.
  const int64_t need = 300 * QVBitmapRowLen(400, 24, 32);
  store.AddQVBitmapNoMap(page.get());
  EXPECT_EQ(store.AllocationBlock(), need);  // need + the previous growth's block (none)
  // The buffer grows by the block that caused the growth: default block plus 360000.
  EXPECT_EQ(store.BufferSize(), TQVVirtualImageList::kDefaultAllocationBlock + need);
  auto larger = MakeImage(500, 300, qv24RGB, AlphaKind::None, 2);
  store.AddQVBitmapNoMap(larger.get());
  // Second growth: 300 × 1500 = 450000 for the new image plus the previous step 360000 gives a
  // step of 810000.
  EXPECT_EQ(store.AllocationBlock(), 300 * QVBitmapRowLen(500, 24, 32) + need);
  // Whatever the steps, the buffer always reaches at least the insertion position.
  EXPECT_GE(store.BufferSize(), store.InsPos());
}

// Blocks land at 0, 256 and 512; deleting the middle one leaves a 256-byte hole.
TEST_F(StoreTest, HolesAreReusedFirstFitUntilTheBufferGrows) {
  TQVVirtualImageList store("ILIST", false);
  auto img = MakeImage(16, 16, qv8g, AlphaKind::None, 1);  // 256-byte blocks
  TQVVirtualImageInfo* a = store.AddQVBitmapNoMap(img.get());
  TQVVirtualImageInfo* b = store.AddQVBitmapNoMap(img.get());
  store.AddQVBitmapNoMap(img.get());
  const int64_t posB = store.GetImageFilePos(b);
  store.Delete(b);
  auto smaller = MakeImage(8, 8, qv8g, AlphaKind::None, 2);
  // First fit: the 8 × 8 image (64 bytes) goes into b's hole at posB instead of the end.
  EXPECT_EQ(store.GetImageFilePos(store.AddQVBitmapNoMap(smaller.get())), posB);
  ASSERT_EQ(store.FreeBlocks().size(), 1u);
  // The rest of the hole, 256 − 64 = 192 bytes, stays as a single free block.
  EXPECT_EQ(store.FreeBlocks()[0].size, 256 - 64);

  // A growth in between forgets every hole.
  const int64_t posA = store.GetImageFilePos(a);
  // a's block becomes a hole just before a 600 × 600 image (360000 bytes) forces the buffer to
  // grow.
  store.Delete(a);
  auto big = MakeImage(600, 600, qv8g, AlphaKind::None, 3);
  store.AddQVBitmapNoMap(big.get());
  EXPECT_TRUE(store.FreeBlocks().empty());
  // The free list is empty after the growth, so a 256-byte image that would have fit a's old block
  // goes elsewhere.
  EXPECT_NE(store.GetImageFilePos(store.AddQVBitmapNoMap(img.get())), posA);
}

// Three 256-byte blocks at 0, 256 and 512; the third keeps the insertion point at 768.
TEST_F(StoreTest, OnlyHolesThatAreNeighboursInTheListMerge) {
  auto img = MakeImage(16, 16, qv8g, AlphaKind::None, 1);  // 256 bytes
  auto twice = MakeImage(32, 16, qv8g, AlphaKind::None, 2);  // 512 bytes
  for (bool ascending : {true, false}) {
    TQVVirtualImageList store("ILIST", false);
    TQVVirtualImageInfo* x = store.AddQVBitmapNoMap(img.get());
    TQVVirtualImageInfo* y = store.AddQVBitmapNoMap(img.get());
    store.AddQVBitmapNoMap(img.get());
    const int64_t posX = store.GetImageFilePos(x);
    // Ascending frees x then y; the other order frees y then x, leaving the same two holes.
    store.Delete(ascending ? x : y);
    store.Delete(ascending ? y : x);
    const int64_t pos = store.GetImageFilePos(store.AddQVBitmapNoMap(twice.get()));
    // Freed in ascending order the holes merge into one 512-byte block at posX; in the other order
    // they stay two 256-byte holes and the 512-byte image goes to the insertion point 768.
    if (ascending) EXPECT_EQ(pos, posX) << "adjacent holes freed in ascending order merge";
    else EXPECT_EQ(pos, 3 * 256) << "the same holes freed the other way round do not";
  }
}

TEST_F(StoreTest, PrepareSpaceForGrowsAndForgetsHoles) {
  TQVVirtualImageList store("ILIST", false);
  auto img = MakeImage(16, 16, qv8g, AlphaKind::None, 1);
  store.AddQVBitmapNoMap(img.get());
  // Leaves exactly one hole, which the preparation below must forget.
  store.Delete(store.AddQVBitmapNoMap(img.get()));
  ASSERT_EQ(store.FreeBlocks().size(), 1u);
  const int64_t before = store.BufferSize();
  store.PrepareSpaceFor(100, 10, 3, 24);
  // For these arguments the growth is 3 × 10 × 300 = 9000 bytes, 300 being the row length of 100
  // pixels at 24 bits.
  EXPECT_EQ(store.BufferSize(), before + 3 * 10 * QVBitmapRowLen(100, 24, 32));
  EXPECT_TRUE(store.FreeBlocks().empty());
}

// -- residency --

TEST_F(StoreTest, NeverMoreThanTheLimitPlusOneMapped) {
  // Twelve 20 × 20 images are added unmapped, then each is mapped in turn twice.
  TQVVirtualImageList store("ILIST", true);
  std::vector<TQVVirtualImageInfo*> images;
  for (int i = 0; i < 12; ++i) {
    auto img = MakeImage(20, 20, qv24RGB, AlphaKind::None, static_cast<uint32_t>(i));
    images.push_back(store.AddQVBitmapNoMap(img.get()));
  }
  EXPECT_EQ(store.ImagesInMemory(), 0) << "adding without mapping pushes nothing into memory";
  int32_t peak = 0;
  // Two rounds, so the second one maps images that were pushed out during the first.
  for (int round = 0; round < 2; ++round)
    for (TQVVirtualImageInfo* img : images) {
      ASSERT_NE(store.GetImageBits(img), nullptr);
      peak = std::max(peak, store.ImagesInMemory());
    }
  // The peak of eleven of the twelve is the limit plus one that the test's name allows.
  EXPECT_EQ(peak, 11);
}

// A loader's pages are taken over, not copied: they stay in memory as changed blocks and
// reach the file only when pushed out, so each image reads back whole wherever it is.
TEST_F(StoreTest, MovedRowsStayInMemoryUntilPushedOut) {
  for (bool disk : {true, false}) {
    SCOPED_TRACE(disk ? "file" : "memory");
    TQVVirtualImageList store("ILIST", disk);
    // With room for two, the six moved pages below must push older ones out as they arrive.
    store.SetMaxImagesInMemory(2);
    std::vector<TQVVirtualImageInfo*> images;
    for (uint32_t i = 0; i < 6; ++i) {
      auto page = MakeImage(64, 40, qv24RGB, AlphaKind::None, i);
      const uint8_t* rows = page->Memory();
      // The moved path takes the page's rows as they are: the page is left empty and the store's
      // resident pointer is the page's old memory.
      TQVVirtualImageInfo* img = store.AddQVBitmapMoved(page.get());
      ASSERT_NE(img, nullptr);
      EXPECT_TRUE(page->IsEmpty()) << "page " << i << ": its rows were taken over";
      EXPECT_EQ(img->resident, rows);
      // Here the limit itself holds, with no extra image.
      EXPECT_LE(store.ImagesInMemory(), 2);
      images.push_back(img);
    }
    // Six pages with room for two: the first one is no longer resident and must have been written
    // to the backing.
    EXPECT_EQ(images.front()->resident, nullptr) << "the oldest was pushed out";
    for (uint32_t i = 0; i < images.size(); ++i)
      ExpectSameImage(*MakeImage(64, 40, qv24RGB, AlphaKind::None, i), *HandOutCopy(store, images[i]),
                      "page " + std::to_string(i));
    // A snapshot writes the blocks still in memory; deleting one drops it unwritten.
    ASSERT_TRUE(Load(store, Snapshot(store)));
    // Index 5, the newest page, reads back whole after the snapshot wrote its still-resident
    // block.
    ExpectSameImage(*MakeImage(64, 40, qv24RGB, AlphaKind::None, 5), *HandOutCopy(store, store.GetImageFromIndex(5)),
                    "after a snapshot");
    auto last = MakeImage(64, 40, qv24RGB, AlphaKind::None, 9);
    // Adding a moved page and deleting it again must leave the count at six.
    store.Delete(store.AddQVBitmapMoved(last.get()));
    EXPECT_EQ(store.GetImageCount(), 6);
  }
  // Rows with a palette or an alpha plane, and a store that keeps nothing in memory, copy.
  struct Case {
    TQVPixelFormat format;
    AlphaKind alpha;
    int32_t limit;
  } cases[] = {{qv8p, AlphaKind::None, 10}, {qv24RGB, AlphaKind::Partial, 10}, {qv24RGB, AlphaKind::None, 0}};
  for (const Case& c : cases) {
    TQVVirtualImageList store("ILIST", true);
    store.SetMaxImagesInMemory(c.limit);
    auto page = MakeImage(30, 20, c.format, c.alpha, 3);
    TQVVirtualImageInfo* img = store.AddQVBitmapMoved(page.get());
    // The page keeps its rows because they were copied, not taken.
    EXPECT_FALSE(page->IsEmpty()) << QVPixelFormatName(c.format) << ", limit " << c.limit;
    // A copied page is not kept resident.
    EXPECT_EQ(store.ImagesInMemory(), 0);
    ExpectSameImage(*page, *HandOutCopy(store, img), "copied");
  }
}

// A save reads a page in memory from its own block, never a copy; the store lets go of the
// block (the handout keeps it) before it writes there, pushes it out, or hands it to a holder
// who may write, so the reader always sees the content it was given.
TEST_F(StoreTest, ReadHandOutSharesTheBlockUntilTheStoreWrites) {
  for (bool disk : {true, false}) {
    SCOPED_TRACE(disk ? "file" : "memory");
    TQVVirtualImageList store("ILIST", disk);
    store.SetMaxImagesInMemory(2);
    auto page = [](uint32_t seed) { return MakeImage(64, 40, qv24RGB, AlphaKind::None, seed); };
    auto add = [&](uint32_t seed) { return store.AddQVBitmapMoved(page(seed).get()); };
    const std::string kSame = "the reader keeps what it was given";

    // New content written over the image.
    TQVVirtualImageInfo* a = add(1);
    // A read handout of a resident page shares the store's block instead of copying it.
    TQVBitmap* read = store.GetBitmapToRead(a);
    ASSERT_NE(read, nullptr);
    // Row 39 is the last of 40 and the block starts with the last row, so the handout's last row
    // and the resident pointer are the same address.
    EXPECT_EQ(read->ScanLine(39), a->resident) << "shared, not copied";
    // The store writes new content over a; it must let go of the shared block first so the reader
    // keeps page 1.
    store.CopyFromQVBitmap(a, page(7).get());
    ExpectSameImage(*page(1), *read, kSame);
    store.ReleaseBitmap(read, false);
    ExpectSameImage(*page(7), *HandOutCopy(store, a), "the store holds the new content");

    // The image pushed out of memory by later pages.
    TQVVirtualImageInfo* b = add(2);
    read = store.GetBitmapToRead(b);
    // Two more pages with a limit of two push b out while its read handout is still held.
    add(3);
    add(4);
    EXPECT_EQ(b->resident, nullptr);
    ExpectSameImage(*page(2), *read, kSame);
    store.ReleaseBitmap(read, false);
    // Pushing out wrote b's content to the backing, which a fresh copy confirms.
    ExpectSameImage(*page(2), *HandOutCopy(store, b), "pushed out whole");

    // A second reader shares it too; a holder who may write takes the same handout, now with
    // rows of its own.
    TQVVirtualImageInfo* c = add(5);
    read = store.GetBitmapToRead(c);
    // A second read returns the same handout and raises its count.
    ASSERT_EQ(store.GetBitmapToRead(c), read);
    EXPECT_EQ(read->ScanLine(39), c->resident);
    store.ReleaseBitmap(read, false);
    // A writer gets that same handout, but now over rows of its own, so its change cannot reach
    // the store's block.
    TQVBitmap* writer = store.GetBitmap(c);
    ASSERT_EQ(writer, read);
    // Flips one byte through the writer's rows.
    writer->ScanLine(0)[0] ^= 0xFF;
    // Three gets were taken on c's handout in total (two reads, one write); after one release
    // above, these two releases drop the count to zero.
    store.ReleaseBitmap(writer, false);
    store.ReleaseBitmap(read, false);
    // Both releases were without changes, so the flipped byte is dropped and c still holds page 5.
    ExpectSameImage(*page(5), *HandOutCopy(store, c), "changes given back unsaved are dropped");
  }
  // A block with a palette or an alpha plane after its rows is copied.
  for (AlphaKind alpha : {AlphaKind::None, AlphaKind::Partial}) {
    TQVVirtualImageList store("ILIST", true);
    // Without alpha the palette format qv8p is used, with alpha qv24RGB, so each case has extra
    // data after the rows.
    auto src = MakeImage(30, 20, alpha == AlphaKind::None ? qv8p : qv24RGB, alpha, 3);
    TQVVirtualImageInfo* img = store.AddQVBitmap(src.get());
    ASSERT_NE(img->resident, nullptr);
    TQVBitmap* read = store.GetBitmapToRead(img);
    ASSERT_NE(read, nullptr);
    // Row 19 is the last row; it differs from the resident pointer because the rows were copied.
    EXPECT_NE(read->ScanLine(19), img->resident);
    ExpectSameImage(*src, *read, "copied");
    store.ReleaseBitmap(read, false);
  }
}

TEST_F(StoreTest, ResidencyLimitIsClamped) {
  TQVVirtualImageList store("ILIST", false);
  // Values above INT32_MAX clamp to INT32_MAX.
  store.SetMaxImagesInMemory(int64_t{UINT32_MAX});
  EXPECT_EQ(store.MaxImagesInMemory(), INT32_MAX);
  store.SetMaxImagesInMemory(-5);
  // Negative limits clamp to zero.
  EXPECT_EQ(store.MaxImagesInMemory(), 0);
  auto img = MakeImage(4, 4, qv8g, AlphaKind::None, 1);
  for (int i = 0; i < 4; ++i) store.GetImageBits(store.AddQVBitmapNoMap(img.get()));
  // With a limit of zero, mapping four images in turn leaves exactly one in memory.
  EXPECT_EQ(store.ImagesInMemory(), 1);
}

TEST_F(StoreTest, ChangesThroughMappedBitsReachTheCopiesAndTheFile) {
  TQVVirtualImageList store("ILIST", true);
  auto src = MakeImage(4, 2, qv8g, AlphaKind::Partial, 1);
  TQVVirtualImageInfo* img = store.AddQVBitmapNoMap(src.get());
  uint8_t* bits = store.GetImageBits(img);
  bits[0] = 0xAB;  // first stored row = row 1, pixel 0
  EXPECT_EQ(HandOutCopy(store, img)->ScanLine(1)[0], 0xAB) << "a resident block is the current content";
  // Alpha index 1 is pixel 1 of alpha row 1, read back below through the alpha channel's row 1.
  store.GetAlphaBits(img)[1] = 0x11;
  auto back = HandOutCopy(store, img);
  EXPECT_EQ(back->AlphaChannel()->ScanLine(1)[1], 0x11);
  ASSERT_TRUE(Load(store, Snapshot(store)));  // the snapshot writes the block back first
  EXPECT_EQ(HandOutCopy(store, store.GetImageFromIndex(0))->ScanLine(1)[0], 0xAB);
}

// -- handing out --

TEST_F(StoreTest, HandOutIsSharedAndCounted) {
  TQVVirtualImageList store("ILIST", false);
  auto src = MakeImage(5, 5, qv24RGB, AlphaKind::None, 1);
  TQVVirtualImageInfo* img = store.AddQVBitmapNoMap(src.get());
  TQVBitmap* first = store.GetBitmap(img);
  TQVBitmap* second = store.GetBitmap(img);
  // A second GetBitmap returns the same copy instead of a new one.
  EXPECT_EQ(first, second);
  first->SetWidth(9);  // while out, the getters report the copy
  EXPECT_EQ(store.GetImageWidth(img), 9);
  // One release of two leaves the copy out, so the getters still report its width of 9.
  store.ReleaseBitmap(first, false);
  EXPECT_TRUE(img->handedOut);
  EXPECT_EQ(store.GetImageWidth(img), 9);
  store.ReleaseBitmap(second, false);
  EXPECT_FALSE(img->handedOut);
  // The last release drops the copy without changes, so the width reverts to the stored 5.
  EXPECT_EQ(store.GetImageWidth(img), 5);
}

// A large page out of a file-backed store is a view of the file, not a copy; it must still
// behave as a copy: its writes stay its own, and what the store writes afterwards into that
// image's block does not reach it.
TEST_F(StoreTest, LargeHandOutsAreViewsThatKeepTheirSnapshot) {
  struct Case {
    int32_t w, h;
    TQVPixelFormat format;
    AlphaKind alpha;
  } cases[] = {{800, 500, qv24RGB, AlphaKind::None}, {1200, 1000, qv8p, AlphaKind::Partial},
               {600, 500, qv48RGB, AlphaKind::None}};
  for (const Case& c : cases) {
    SCOPED_TRACE(QVPixelFormatName(c.format));
    TQVVirtualImageList store("ILIST", true);
    auto src = MakeImage(c.w, c.h, c.format, c.alpha, 3);
    auto other = MakeImage(c.w, c.h, c.format, c.alpha, 4);
    TQVVirtualImageInfo* img = store.AddQVBitmapNoMap(src.get());

    TQVBitmap* out = store.GetBitmap(img);
    ASSERT_NE(out, nullptr);
    // From a file-backed store a large page is a view of the file rather than a copy.
    EXPECT_TRUE(out->HasMappedRows());
    ExpectSameImage(*src, *out, "handed out");
    out->ScanLine(0)[0] ^= 0xFF;  // the hand-out's own change, not given back
    // Released without changes: the flipped byte must not reach the file even though the rows were
    // a view of it.
    store.ReleaseBitmap(out, false);
    out = store.GetBitmap(img);
    ExpectSameImage(*src, *out, "after a release without changes");

    // The store writes a new content into the block while the view is out (and while a state
    // saved from the view holds it).
    out->SaveState();
    store.CopyFromQVBitmap(img, other.get());
    // Before writing into the block, the store detaches the view so it no longer maps the file.
    EXPECT_FALSE(out->HasMappedRows());
    ExpectSameImage(*src, *out, "after the store took another content");
    // The state saved while the view was mapped must also still show the old content.
    out->RestoreState();
    ExpectSameImage(*src, *out, "the state saved before");
    store.ReleaseBitmap(out, false);
    ExpectSameImage(*other, *HandOutCopy(store, img), "the store's new content");

    // A change given back reaches the store.
    out = store.GetBitmap(img);
    TQVBitmap expected;
    // expected gets the same change below, giving the content the store must hold after the
    // release.
    expected.Assign(out);
    out->ScanLine(c.h / 2)[7] ^= 0x5A;
    expected.ScanLine(c.h / 2)[7] ^= 0x5A;
    // Released with changes, so the flipped byte must now reach the store.
    store.ReleaseBitmap(out, true);
    ExpectSameImage(expected, *HandOutCopy(store, img), "after a release with changes");
  }
  // A block at an odd offset (after one that ends with an alpha flag byte) is copied, so
  // 16-bit rows stay aligned.
  {
    TQVVirtualImageList store("ILIST", true);
    // A 3 × 3 8-bit block with partial alpha is 3 × 4 rows + 1 flag byte + 3 × 4 alpha rows = 25
    // bytes, so the next block starts at the odd position 25.
    auto small = MakeImage(3, 3, qv8g, AlphaKind::Partial, 6);
    auto src = MakeImage(600, 500, qv48RGB, AlphaKind::None, 7);
    store.AddQVBitmapNoMap(small.get());
    TQVVirtualImageInfo* img = store.AddQVBitmapNoMap(src.get());
    ASSERT_NE(img->position % 16, 0);
    TQVBitmap* out = store.GetBitmap(img);
    ASSERT_NE(out, nullptr);
    // At that position a view could not keep 16-bit rows aligned, so the page is copied.
    EXPECT_FALSE(out->HasMappedRows());
    // The copy's first row is 16-byte aligned.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out->ScanLine(0)) % 16, 0u);
    ExpectSameImage(*src, *out, "at an odd offset");
    store.ReleaseBitmap(out, false);
  }
  // A store in memory hands out plain copies.
  TQVVirtualImageList memory("ILIST", false);
  auto src = MakeImage(800, 500, qv24RGB, AlphaKind::None, 5);
  TQVBitmap* out = memory.GetBitmap(memory.AddQVBitmapNoMap(src.get()));
  ASSERT_NE(out, nullptr);
  EXPECT_FALSE(out->HasMappedRows());
  ExpectSameImage(*src, *out, "from memory");
  memory.ReleaseBitmap(out, false);
}

TEST_F(StoreTest, CopyToAssignsTheHandedOutCopy) {
  TQVVirtualImageList store("ILIST", false);
  auto src = MakeImage(5, 5, qv24RGB, AlphaKind::None, 1);
  TQVVirtualImageInfo* img = store.AddQVBitmapNoMap(src.get());
  TQVBitmap* copy = store.GetBitmap(img);
  // Inverts the first byte of the handed-out copy without releasing it.
  copy->ScanLine(0)[0] = static_cast<uint8_t>(~copy->ScanLine(0)[0]);
  TQVBitmap out;
  store.CopyToQVBitmap(img, &out);
  // CopyToQVBitmap reads the outstanding copy, so the inverted byte shows up in out.
  EXPECT_EQ(out.ScanLine(0)[0], copy->ScanLine(0)[0]);
  store.ReleaseBitmap(copy, false);
}

TEST_F(StoreTest, ReleaseAfterDeleteTouchesNothing) {
  TQVVirtualImageList store("ILIST", false);
  auto src = MakeImage(5, 5, qv24RGB, AlphaKind::None, 1);
  TQVVirtualImageInfo* img = store.AddQVBitmapNoMap(src.get());
  store.AddQVBitmapNoMap(src.get());
  TQVBitmap* copy = store.GetBitmap(img);
  store.Delete(img);  // frees the copy
  // The release must leave the store alone; the second image is still the only one.
  store.ReleaseBitmap(copy, true);  // only a stale pointer now: looked up, not found
  EXPECT_EQ(store.GetImageCount(), 1);
}

TEST_F(StoreTest, FullAlphaReadsBackWithoutAlpha) {
  TQVVirtualImageList store("ILIST", false);
  auto src = MakeImage(6, 6, qv24RGB, AlphaKind::Full, 1);
  TQVVirtualImageInfo* img = store.AddQVBitmapNoMap(src.get());
  // Full alpha is recorded as present, but no alpha plane is kept: GetAlphaBits returns null.
  EXPECT_TRUE(img->hasAlpha);
  EXPECT_EQ(store.GetAlphaBits(img), nullptr);
  TQVBitmap* copy = store.GetBitmap(img);
  // The handout therefore comes back without an alpha channel.
  EXPECT_FALSE(copy->HasAlphaChannel());
  store.ReleaseBitmap(copy, false);
}

// -- failures --

TEST_F(StoreTest, UnmappableBlocksAreStillStoredOrGivenBack) {
  // Four 32 × 32 8-bit images of 1024 bytes each are placed or attempted below.
  TQVVirtualImageList store("ILIST", false);
  auto old = MakeImage(32, 32, qv8g, AlphaKind::None, 1);
  auto src = MakeImage(32, 32, qv8g, AlphaKind::None, 2);
  store.AddQVBitmapNoMap(old.get());
  store.Delete(store.AddQVBitmapNoMap(old.get()));  // a hole holding old's bytes
  // The hole at the second block is followed by a third image, so it stays a hole and is not
  // folded into the end.
  store.AddQVBitmapNoMap(old.get());
  QVSetAllocationLimit(512);  // no block of 1024 bytes can be mapped now
  // A blank image whose last argument asks for mapping returns null when the block cannot be
  // mapped, and nothing is added.
  EXPECT_EQ(store.AddBlankImage(32, 32, 8, qv8g, false, true), nullptr);
  EXPECT_EQ(store.GetImageCount(), 2);
  // A bitmap add still stores the image although its block cannot be mapped.
  TQVVirtualImageInfo* img = store.AddQVBitmap(src.get());
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(store.ImagesInMemory(), 0);
  // The image is stored but not in memory, so there are no bits to return.
  EXPECT_EQ(store.GetImageBits(img), nullptr);
  QVSetAllocationLimit(-1);
  // src fits the 1024-byte hole exactly; reading back src, not old, shows its bytes were written
  // into the block.
  ExpectSameImage(*src, *HandOutCopy(store, img), "stored although it could not be mapped");
}

TEST_F(StoreTest, AFailedGrowthLeavesTheImageOnItsOldBlock) {
  TQVVirtualImageList store("ILIST", true);
  auto src = MakeImage(64, 64, qv24RGB, AlphaKind::None, 1);
  TQVVirtualImageInfo* img = store.AddQVBitmapNoMap(src.get());
  const int64_t pos = store.GetImageFilePos(img), size = store.BufferSize();
  TQVBitmap* copy = store.GetBitmap(img);
  // 1024 × 1024 at 24 bits needs about 3 MB, well beyond the 1 MiB limit below.
  auto larger = MakeImage(1024, 1024, qv24RGB, AlphaKind::None, 2);
  copy->Assign(larger.get());
  {
    test::ScopedFileSizeLimit limit(1 << 20);
    // Growing the file fails, so the release throws instead of writing the larger image.
    EXPECT_THROW(store.ReleaseBitmap(copy, true), EQVStreamError);
  }
  // Even after the throw the image is no longer handed out.
  EXPECT_FALSE(img->handedOut);
  // Position and buffer size are unchanged: the image stays on its old block.
  EXPECT_EQ(store.GetImageFilePos(img), pos);
  EXPECT_EQ(store.BufferSize(), size);
  EXPECT_TRUE(store.FreeBlocks().empty()) << "the old block must not have become a hole";
  ExpectSameImage(*src, *HandOutCopy(store, img), "old content");
  // The store works on.
  auto next = MakeImage(8, 8, qv8g, AlphaKind::None, 3);
  // The store still accepts and returns a new image after the failure.
  ExpectSameImage(*next, *HandOutCopy(store, store.AddQVBitmapNoMap(next.get())), "after the failure");
}

TEST_F(StoreTest, NoBufferRaisesFromTheFirstOperationThatNeedsOne) {
  // The temp path points at a folder that does not exist yet, so the file-backed buffer cannot be
  // created.
  QVGlobalSettings().DefTempPath = fDir.path() + "/missing";
  TQVVirtualImageList store("ILIST", true);
  auto src = MakeImage(4, 4, qv8g, AlphaKind::None, 1);
  try {
    store.AddQVBitmapNoMap(src.get());
    FAIL();
  } catch (const EQVException& e) {
    // The message must begin with the failed path followed by the store's name and a dash.
    EXPECT_EQ(std::string(e.what()).rfind("Unable to create " + fDir.path() + "/missing/ILIST-", 0), 0u) << e.what();
  }
  EXPECT_EQ(store.GetImageCount(), 0);
  TQVMemoryStream s;
  store.SaveToStream(s);
  // With no images a snapshot is just its header.
  EXPECT_EQ(s.Size(), TQVVirtualImageList::kSnapshotHeaderSize);
  std::filesystem::create_directory(fDir.path() + "/missing");
  // Once the folder exists a later add creates the buffer and succeeds.
  EXPECT_NE(store.AddQVBitmapNoMap(src.get()), nullptr) << "a later operation may create it";
}

// -- identifiers --

TEST_F(StoreTest, Identifiers) {
  TQVVirtualImageList store("ICACHE", false);
  auto src = MakeImage(4, 4, qv8g, AlphaKind::None, 1);
  TQVVirtualImageInfo* a = store.AddQVBitmapNoMap(src.get());
  TQVVirtualImageInfo* b = store.AddQVBitmapNoMap(src.get());
  store.SetImageIdentifier(a, "first.png");
  store.SetImageIdentifier(b, "second.png");
  // Lookups by identifier return the image that carries it, in any order, and null for an unknown
  // one.
  EXPECT_EQ(store.GetImageByIdentifier("second.png"), b);
  EXPECT_EQ(store.GetImageByIdentifier("first.png"), a);
  EXPECT_EQ(store.GetImageByIdentifier("third.png"), nullptr);
  store.SetImageIdentifier(a, "");
  // Clearing the identifier sets its hash to zero.
  EXPECT_EQ(a->identifierHash, 0u);
  // MurmurHash3 x86_32 reference values.
  EXPECT_EQ(QV_MMHash("", 0), 0u);
  EXPECT_EQ(QV_MMHash("hello", 0), 0x248bfa47u);
  EXPECT_EQ(QV_MMHash("The quick brown fox jumps over the lazy dog", 0x9747B28C), 0x2FA826CDu);
}

// -- snapshots --

TEST_F(StoreTest, EmptySnapshotIsTheHeader) {
  TQVVirtualImageList store("ILIST", false);
  const auto bytes = Snapshot(store);
  // The header is 25 bytes: a 4-byte tag length, the 16-byte tag, one byte and a 4-byte count.
  ASSERT_EQ(bytes.size(), 25u);
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 20), "VIRTUALIMAGELIST");
  auto src = MakeImage(4, 4, qv8g, AlphaKind::None, 1);
  store.AddQVBitmapNoMap(src.get());
  // Loading a snapshot with no images succeeds but does not clear the image already in the store.
  EXPECT_TRUE(Load(store, bytes)) << "N = 0 is accepted";
  EXPECT_EQ(store.GetImageCount(), 1) << "and leaves the store as it was";
}

TEST_F(StoreTest, BadSnapshotsAreRejectedAndChangeNothing) {
  TQVVirtualImageList source("ILIST", false);
  auto p = MakeImage(5, 3, qv8p, AlphaKind::Partial, 1);
  auto q = MakeImage(4, 2, qv48RGB, AlphaKind::None, 2);
  source.AddQVBitmapNoMap(p.get());
  source.AddQVBitmapNoMap(q.get());
  const auto good = Snapshot(source);
  // Offsets of the first and second 56-byte records, just after the 25-byte header.
  const size_t rec0 = 25, rec1 = 25 + 56;
  // Writes v little-endian at offset at, the byte order in which the snapshot stores its integers.
  auto put32 = [](std::vector<uint8_t>& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  };
  struct Bad {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> corrupt;
  };
  // Each entry damages one field of the good snapshot; record offsets follow the parser script
  // below (size at 8, alpha flag at 32, width 36, height 40, bit count 44, format 48) and the
  // count is at header offset 21.
  const Bad bads[] = {
      {"tag length", [&](auto& b) { put32(b, 0, 17); }},
      {"tag text", [&](auto& b) { b[4] = 'X'; }},
      {"negative count", [&](auto& b) { put32(b, 21, 0xFFFFFFFF); }},
      {"count beyond the stream", [&](auto& b) { put32(b, 21, 1000000); }},
      {"format 0", [&](auto& b) { b[rec0 + 48] = 0; }},
      {"format 11", [&](auto& b) { b[rec0 + 48] = 11; }},
      {"format with the same bit count", [&](auto& b) { b[rec0 + 48] = qv8g; }},
      {"bit count", [&](auto& b) { put32(b, rec1 + 44, 24); }},
      {"zero width", [&](auto& b) { put32(b, rec0 + 36, 0); }},
      {"negative height", [&](auto& b) { put32(b, rec1 + 40, 0xFFFFFFFE); }},
      {"huge width", [&](auto& b) { put32(b, rec1 + 36, 0x7FFFFFFF); }},
      {"size too large", [&](auto& b) { b[rec0 + 8] += 1; }},
      {"size too small", [&](auto& b) { b[rec1 + 8] -= 1; }},
      {"alpha flag", [&](auto& b) { b[rec1 + 32] = 1; }},
      {"truncated blocks", [&](auto& b) { b.pop_back(); }},
      {"truncated records", [&](auto& b) { b.resize(rec1 + 10); }},
      {"truncated header", [&](auto& b) { b.resize(20); }},
  };
  TQVVirtualImageList store("ILIST", false);
  auto keep = MakeImage(3, 3, qv24RGB, AlphaKind::None, 3);
  TQVVirtualImageInfo* kept = store.AddQVBitmapNoMap(keep.get());
  const auto before = Snapshot(store);
  for (const Bad& bad : bads) {
    auto bytes = good;
    bad.corrupt(bytes);
    EXPECT_FALSE(Load(store, bytes)) << bad.what;
    // A rejected load must leave the store byte for byte as before, with the same image object at
    // index 0.
    EXPECT_EQ(Snapshot(store), before) << bad.what;
    EXPECT_EQ(store.GetImageFromIndex(0), kept) << bad.what;
  }
  // The intact snapshot replaces the store's content: two images, not three.
  EXPECT_TRUE(Load(store, good));
  ASSERT_EQ(store.GetImageCount(), 2);
  ExpectSameImage(*p, *HandOutCopy(store, store.GetImageFromIndex(0)), "qv8p");
  ExpectSameImage(*q, *HandOutCopy(store, store.GetImageFromIndex(1)), "qv48RGB");
}

TEST_F(StoreTest, LoadedStoreGrowsWithoutTruncating) {
  TQVVirtualImageList source("ILIST", true);
  auto a = MakeImage(30, 20, qv24RGB, AlphaKind::None, 1);
  source.AddQVBitmapNoMap(a.get());
  TQVVirtualImageList store("ILIST", true);
  ASSERT_TRUE(Load(store, Snapshot(source)));
  // The loaded image fills 20 rows of 92 bytes (30 × 3 = 90, rounded to 92), so the insertion
  // position is 1840.
  EXPECT_EQ(store.InsPos(), 20 * QVBitmapRowLen(30, 24, 32));
  // The loaded buffer is one byte longer than its content: 1841.
  EXPECT_EQ(store.BufferSize(), store.InsPos() + 1);
  auto b = MakeImage(30, 20, qv8g, AlphaKind::Partial, 2);
  // Adding after a load grows the buffer; the loaded image must still read back whole.
  TQVVirtualImageInfo* ib = store.AddQVBitmapNoMap(b.get());
  ExpectSameImage(*a, *HandOutCopy(store, store.GetImageFromIndex(0)), "loaded");
  ExpectSameImage(*b, *HandOutCopy(store, ib), "added after the load");
}

// The snapshot read by an independent parser: header, 56-byte records, packed blocks whose
// bytes are the rows from the last to the first.
TEST_F(StoreTest, SnapshotParsedIndependently) {
  // The check needs python3 to run the parser script.
  if (!test::HaveProgram("python3")) GTEST_SKIP() << "python3 missing";
  TQVVirtualImageList source("ILIST", false);
  std::vector<std::unique_ptr<TQVBitmap>> imgs;
  const struct {
    int32_t w, h;
    TQVPixelFormat f;
  } specs[] = {{5, 3, qv8g}, {7, 4, qv24RGB}, {3, 2, qv8p}, {9, 5, qv16g}};
  for (auto s : specs) {
    auto b = std::make_unique<TQVBitmap>(s.w, s.h, s.f);
    // Only the payload bytes of each row are set, so padding does not enter the check.
    for (int32_t y = 0; y < s.h; ++y) std::memset(b->ScanLine(y), y + 1, static_cast<size_t>(test::PayloadBytes(*b)));
    imgs.push_back(std::move(b));
  }
  auto withAlpha = MakeImage(4, 3, qv8g, AlphaKind::Partial, 9);
  TQVVirtualImageInfo* first = source.AddQVBitmapNoMap(imgs[0].get());
  for (size_t i = 1; i < imgs.size(); ++i) source.AddQVBitmapNoMap(imgs[i].get());
  source.AddQVBitmapNoMap(withAlpha.get());
  // The deleted first image leaves a hole at the start of the source's buffer.
  source.Delete(first);  // a hole: positions in this store are not packed
  TQVVirtualImageList store("ILIST", false);
  // The snapshot of the source is reloaded into a second store whose own snapshot is written to
  // the file below.
  ASSERT_TRUE(Load(store, Snapshot(source)));
  const std::string file = fDir.file("snap.bin");
  {
    const auto bytes = Snapshot(store);
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
  }
  const std::string script = fDir.file("check.py");
  // The script checks the header, that blocks are packed in record order, that rows run from last
  // to first, each block's size including palette and alpha, the total length, and that the image
  // with alpha has its flag byte present and zero.
  std::ofstream(script) << R"PY(
import struct, sys
data = open(sys.argv[1], 'rb').read()
taglen, tag, version, n = struct.unpack_from('<I16sBi', data, 0)
assert (taglen, tag, version, n) == (16, b'VIRTUALIMAGELIST', 1, 4), (taglen, tag, version, n)
recs = [struct.unpack_from('<qqIB3xiiBB2xiiiB3xI', data, 25 + 56 * i) for i in range(n)]
blocks = 25 + 56 * n
pos = 0
for k, (p, size, resident, out, ow, oh, alpha, access, w, h, bc, fmt, ident) in enumerate(recs):
    assert p == pos, ('not packed', k, p, pos)
    assert resident == 0 and out == 0
    rowlen = ((w * bc + 31) // 32) * 4
    block = data[blocks + p: blocks + p + size]
    assert len(block) == size
    if k < 3:  # rows filled with row number + 1: the block starts with the last row
        payload = (w * bc + 7) // 8
        for s in range(h):
            row = block[s * rowlen: (s + 1) * rowlen]
            assert row[:payload] == bytes([h - s]) * payload, ('row order', k, s)
    pal = 768 if fmt == 2 else 0
    expect = h * rowlen + pal + ((1 + h * ((w * 8 + 31) // 32) * 4) if alpha else 0)
    assert size == expect, ('size', k, size, expect)
    pos += size
assert len(data) == blocks + pos
assert recs[3][6] == 1 and data[blocks + recs[3][0] + 3 * 4] == 0   # alpha present, full flag 0
print('ok')
)PY";
  // A zero exit status means every assertion in the script held.
  EXPECT_EQ(test::RunCommand("python3 " + script + " " + file), 0);
}
