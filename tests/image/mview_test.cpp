/*
 * Drives a TQuarvelMView through insert, delete, move, select, clear, hand-out and save calls, and
 * checks the results through fakes that the fixture installs via the global factory hooks.
 * CountingListener records every change notification. FakeMIO keeps its parameter list aligned by
 * applying each structural operation it hears. FakeIO records what the grid passes to the
 * single-image saver. FakeDisplay counts refreshes and records dropped thumbnails and stopped
 * loads. The factories are set before any grid in a test body is built and reset to null
 * afterwards. One seeded test checks the grid against a plain vector of tags after every step.
 */
#include "image/mview.h"

#include <array>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "list_test_util.h"
#include "platform/settings.h"
#include "support/tempdir.h"

using namespace quarvel;
using test::AlphaKind;
using test::MakeImage;

namespace {

// Counts every delivery by operation and records the sequence.
struct CountingListener : TQVBitmapChangeListener {
  // QVM_OP_NONE deliveries are counted but kept out of ops, so ops lists only structural
  // operations in delivery order, each as operation, index and extra parameter.
  void BitmapChanged(TQuarvelMView& sender, const TQVListOperation& op) override {
    ++counts[op.Operation];
    if (op.Operation != QVM_OP_NONE) ops.push_back({op.Operation, op.Idx, op.ExtraParam});
    // The property test checks the other half of this rule: once a delivery is over, LastImOp
    // reads QVM_OP_NONE again.
    EXPECT_EQ(sender.LastImOp(), op.Operation) << "the record is readable during the delivery";
  }
  std::map<int32_t, int32_t> counts;
  std::vector<std::array<int32_t, 3>> ops;
};

// The multi-image controller as far as the grid sees it: a parameter list kept in step
// through the change notifications.
struct FakeMIO : TQVMultiImageIO, TQVBitmapChangeListener {
  // The parameter list is sized to the grid's current count before subscribing, so it starts
  // aligned; the destructor removes this listener from the same grid it registered with.
  explicit FakeMIO(TQuarvelMView& grid) : fGrid(grid), fParams(grid.ImageCount()) { grid.AddBitmapChangeListener(this); }
  ~FakeMIO() override { fGrid.RemoveBitmapChangeListener(this); }
  TIOParams* Params(int32_t idx) override { return fParams.Params(idx); }
  TQVParamsList* ParamsList() override { return &fParams; }
  void BitmapChanged(TQuarvelMView&, const TQVListOperation& op) override {
    // QVM_OP_NONE is skipped because, as the property test shows, it never changes the image count
    // that the parameter list must match.
    if (op.Operation != QVM_OP_NONE) fParams.UpdateEx(op);
  }
  TQuarvelMView& fGrid;
  test::FakeParamsList fParams;
};

// SaveToStream writes one byte only when a bitmap is attached. It also converts that bitmap to
// qv8g, so a test can prove the grid throws away an encoder's in-place change. The abort flag
// turns any save into a failure.
struct FakeIO : TQVSingleImageIO {
  void AttachBitmap(TQVBitmap* bitmap) override { attached = bitmap; }
  void AssignParams(TIOParams* source) override { assigned = source; }
  bool SaveToStream(TQVStream& stream, int32_t format) override {
    savedFormat = format;
    if (attached) {
      seenWidth = attached->Width();
      attached->SetPixelFormat(qv8g);  // encoders may convert the copy in place
      const uint8_t byte = 0x42;
      stream.WriteBuffer(&byte, 1);
    }
    return !abort;
  }
  bool SaveToFile(const std::string& name, int32_t format) override {
    savedName = name;
    savedFormat = format;
    return attached != nullptr && !abort;
  }
  TQVBitmap* attached = nullptr;
  TIOParams* assigned = nullptr;
  int32_t savedFormat = 0;
  int32_t seenWidth = 0;
  std::string savedName;
  bool abort = false;
};

struct FakeDisplay : TQVGridDisplay {
  void Refresh() override { ++refreshes; }
  void DropThumbnail(int32_t idx) override { dropped.push_back(idx); }
  // Returning false lets the grid draw its own placeholder; when ownPlaceholder is set, the 2 x 2
  // gray picture shows that the display's version was used.
  bool WrongImagePlaceholder(TQVBitmap& bitmap, int32_t) override {
    if (!ownPlaceholder) return false;
    bitmap.Allocate(2, 2, qv8g);
    return true;
  }
  void StopBackgroundLoading(int32_t idx) override { stopped.push_back(idx); }
  int32_t refreshes = 0;
  std::vector<int32_t> dropped, stopped;
  bool ownPlaceholder = false;
};

class GridTest : public ::testing::Test {
 protected:
  // The temp path points at this test's directory, so the stores' buffer files are created there.
  // fMIOCreations counts factory calls so that lazy creation of the controller can be checked.
  GridTest() {
    QVGlobalSettings().DefTempPath = fDir.path();
    QVSetMultiImageIOFactory([this](TQuarvelMView& grid) {
      ++fMIOCreations;
      return std::make_unique<FakeMIO>(grid);
    });
    QVSetSingleImageIOFactory([](TQuarvelMView&) { return std::make_unique<FakeIO>(); });
  }
  // Resetting both factories keeps one test's fakes out of the next grid another test builds.
  ~GridTest() override {
    QVSetMultiImageIOFactory(nullptr);
    QVSetSingleImageIOFactory(nullptr);
  }
  test::TempDir fDir;
  test::ScopedStorageSettings fKeep;
  int32_t fMIOCreations = 0;
};

// Tags stored on the multi-bitmap follow an image, not an index, so tests can track where an image
// went after inserts, deletes, moves and swaps.
void Tag(TQuarvelMView& grid, int32_t idx, int32_t tag) { grid.GetQVMBitmap()->SetImageTag(idx, tag); }
int32_t TagAt(TQuarvelMView& grid, int32_t idx) { return grid.GetQVMBitmap()->ImageTag(idx); }

}  // namespace

// A default-constructed grid is empty, has no selection, uses normal storage and 100-pixel
// thumbnails, and has a 10-entry cache on disk. The multi-image controller is built on the first
// MIO() call and reused afterwards, so the factory runs once.
TEST_F(GridTest, CreatedWithItsStoresAndControllerSlots) {
  TQuarvelMView grid;
  EXPECT_EQ(grid.ImageCount(), 0);
  EXPECT_EQ(grid.SelectedImage(), -1);
  EXPECT_EQ(grid.StoreType(), qvtNormal);
  EXPECT_EQ(grid.ThumbWidth(), 100);
  EXPECT_EQ(grid.ImageCacheSize(), 10u);
  EXPECT_TRUE(grid.ImageCacheUseDisk());
  EXPECT_EQ(grid.GetQVMBitmap()->ImageList().Descriptor(), "ILIST");
  EXPECT_EQ(grid.CacheList().Descriptor(), "ICACHE");
  EXPECT_TRUE(grid.CacheList().UseDisk());
  EXPECT_NE(grid.QuarvelIO(), nullptr);
  EXPECT_FALSE(grid.MIOCreated()) << "the multi-image controller comes on first request";
  TQVMultiImageIO* mio = grid.MIO();
  EXPECT_TRUE(grid.MIOCreated());
  EXPECT_EQ(grid.MIO(), mio);
  EXPECT_EQ(fMIOCreations, 1);
}

// Seeded operations against a model: after every step the controller's parameters have one
// record per image, each operation reached the listeners once, and the selection is where
// the rules put it.
TEST_F(GridTest, PropertyParametersAndSelectionStayAligned) {
  TQuarvelMView grid(false);
  grid.SetEnableMultiSelect(true);
  auto* mio = static_cast<FakeMIO*>(grid.MIO());
  CountingListener counter;
  grid.AddBitmapChangeListener(&counter);
  std::vector<int32_t> model;  // tags in list order
  int32_t selected = -1;       // tag of the selected image, -1 none
  int32_t nextTag = 1;
  auto img = MakeImage(2, 2, qv8g, AlphaKind::None, 1);
  std::mt19937 rng(20240613);
  std::map<int32_t, int32_t> expected;
  for (int step = 0; step < 4000; ++step) {
    const int32_t n = static_cast<int32_t>(model.size());
    // rng() % (n + 3) gives 0..n+2, so idx covers -1..n+1 and hits both out-of-range sides. With n
    // = 0 the values are -1, 0 and 1.
    const int32_t idx = static_cast<int32_t>(rng() % static_cast<uint32_t>(n + 3)) - 1;  // -1 .. n+1
    const uint32_t kind = rng() % 100;
    // Shares: 40% insert, 10% append, 30% delete, 12% set selection, 3% add to selection, 3%
    // delete all and 2% clear.
    if (kind < 40) {
      const auto mode = static_cast<TQVSelectMode>(rng() % 3);
      const int32_t got = grid.InsertImageEx(idx, mode);
      if (idx < 0) {
        // A negative insert index is rejected with -1 and sends no notification, so the expected
        // counts stay as they are.
        EXPECT_EQ(got, -1);
      } else {
        // An index past the end is clamped: with n = 2 and idx = 3 the image lands at 2.
        const int32_t at = std::min(idx, n);
        ASSERT_EQ(got, at);
        model.insert(model.begin() + at, nextTag);
        Tag(grid, at, nextTag);
        // imsAlways always selects the new image, imsAuto selects it only when nothing is
        // selected, and imsNever leaves the selection alone.
        if (mode == imsAlways || (mode == imsAuto && selected < 0)) selected = nextTag;
        ++nextTag;
        ++expected[QVM_OP_INSERT];
      }
    } else if (kind < 50) {
      const int32_t got = grid.AppendImage(img.get());
      ASSERT_EQ(got, n);
      model.push_back(nextTag);
      Tag(grid, got, nextTag);
      // AppendImage always makes the appended image the selected one.
      selected = nextTag++;
      ++expected[QVM_OP_INSERT];
    } else if (kind < 80) {
      grid.DeleteImage(idx);
      if (idx >= 0 && idx < n) {
        const bool wasSelected = model[static_cast<size_t>(idx)] == selected;
        model.erase(model.begin() + idx);
        // If the deleted image was selected, the image that takes its index becomes selected, or
        // the new last one when the last was removed: with n = 5 and idx = 4, min(4, 3) picks 3 in
        // the shrunken model.
        if (wasSelected) selected = model.empty() ? -1 : model[static_cast<size_t>(std::min(idx, n - 2))];
        ++expected[QVM_OP_DELETE];
      }
    } else if (kind < 92) {
      grid.SetSelectedImage(idx);
      // -1 clears the selection; indices at or past n are ignored and keep the model's selection.
      if (idx >= -1 && idx < n) selected = idx < 0 ? -1 : model[static_cast<size_t>(idx)];
    } else if (kind < 95) {
      grid.AddToSelection(idx);
      // An added image also becomes the current image that SelectedImage reports.
      if (idx >= 0 && idx < n) selected = model[static_cast<size_t>(idx)];
    } else if (kind < 98) {
      // DeleteAllImages reports one delete per image and no clear; Clear, below, sends the same
      // deletes followed by one clear.
      expected[QVM_OP_DELETE] += n;
      grid.DeleteAllImages();
      model.clear();
      selected = -1;
    } else {
      expected[QVM_OP_DELETE] += n;
      ++expected[QVM_OP_CLEAR];
      grid.Clear();
      model.clear();
      selected = -1;
    }
    // These checks run after every step: count and parameter count match the model, tags appear in
    // model order, the current image is the expected one and is in the selection, every
    // multi-selected index is valid, and each structural operation reached the listener exactly
    // once.
    ASSERT_EQ(grid.ImageCount(), static_cast<int32_t>(model.size())) << "step " << step;
    ASSERT_EQ(mio->fParams.Count(), grid.ImageCount()) << "step " << step;
    for (size_t i = 0; i < model.size(); ++i) ASSERT_EQ(TagAt(grid, static_cast<int32_t>(i)), model[i]) << "step " << step;
    const int32_t sel = grid.SelectedImage();
    ASSERT_EQ(sel < 0 ? -1 : TagAt(grid, sel), selected) << "step " << step;
    ASSERT_TRUE(sel < 0 || grid.IsSelected(sel)) << "step " << step;
    for (int32_t s : grid.MultiSelectedImages()) ASSERT_TRUE(s >= 0 && s < grid.ImageCount()) << "step " << step;
    for (int32_t op : {QVM_OP_INSERT, QVM_OP_DELETE, QVM_OP_CLEAR})
      ASSERT_EQ(counter.counts[op], expected[op]) << "step " << step << " op " << op;
    ASSERT_EQ(grid.LastImOp(), QVM_OP_NONE);
  }
  // The parameter list received one update for each structural notification, so nothing reached it
  // twice or was missed.
  EXPECT_EQ(mio->fParams.fOperations, counter.counts[QVM_OP_INSERT] + counter.counts[QVM_OP_DELETE] +
                                          counter.counts[QVM_OP_CLEAR]);
  grid.RemoveBitmapChangeListener(&counter);
}

TEST_F(GridTest, DeleteSelectionRules) {
  struct Case {
    int32_t selected, deleted, expect;
  };
  // Five images 0..4.
  const Case cases[] = {
      {3, 1, 2},   // another entry before it: the same image stays selected
      {1, 3, 1},   // after it: unchanged
      {2, 2, 2},   // the selected entry: the one that takes its index
      {4, 4, 3},   // the last one: the new last entry
      {-1, 2, -1}, // nothing selected stays so
  };
  for (const Case& c : cases) {
    TQuarvelMView grid(false);
    for (int i = 0; i < 5; ++i) grid.InsertImageEx(i, imsNever);
    grid.SetSelectedImage(c.selected);
    grid.DeleteImage(c.deleted);
    EXPECT_EQ(grid.SelectedImage(), c.expect) << c.selected << " minus " << c.deleted;
  }
  // AppendImage selects the only image; deleting it leaves nothing to select, so the result is -1.
  TQuarvelMView grid(false);
  grid.AppendImage();
  grid.DeleteImage(0);
  EXPECT_EQ(grid.SelectedImage(), -1);
}

TEST_F(GridTest, InsertAtOrBeforeTheSelectionKeepsTheSameImageSelected) {
  TQuarvelMView grid(false);
  for (int i = 0; i < 3; ++i) grid.InsertImageEx(i, imsNever);
  grid.SetSelectedImage(1);
  // Inserting at the selected index pushes the selected image from 1 to 2, and the selection
  // follows it.
  grid.InsertImageEx(1, imsNever);
  EXPECT_EQ(grid.SelectedImage(), 2);
  grid.InsertImageEx(3, imsNever);  // after it
  EXPECT_EQ(grid.SelectedImage(), 2);
  grid.InsertImageEx(0, imsAuto);  // something is selected: auto does not select
  EXPECT_EQ(grid.SelectedImage(), 3);
  // imsAlways moves the selection to the new image. Without multi-select, that image is the only
  // one selected.
  grid.InsertImageEx(0, imsAlways);
  EXPECT_EQ(grid.SelectedImage(), 0);
  EXPECT_EQ(grid.MultiSelectedImagesCount(), 1);
}

// Moves and swaps carry the images, the selection and the thumbnails with them.
TEST_F(GridTest, MoveAndSwapCarrySelectionAndImages) {
  struct Case {
    const char* name;
    bool swap;
    int32_t a, b;
    std::vector<int32_t> tags;  // tag of the entry at each index afterwards
    std::vector<int32_t> selected;  // 0, 2 and 3 selected before
  };
  // Selected lists are sorted indices. Moving 0 to 3 gives tags {1, 2, 3, 0, 4}, so the selected
  // tags 0, 2 and 3 now sit at 3, 1 and 2, which is {1, 2, 3}. Moving to 9 clamps to the last
  // index, and a swap with index 5 changes nothing.
  const Case cases[] = {
      {"move forward", false, 0, 3, {1, 2, 3, 0, 4}, {1, 2, 3}},
      {"move back", false, 4, 1, {0, 4, 1, 2, 3}, {0, 3, 4}},
      {"move beyond the end", false, 1, 9, {0, 2, 3, 4, 1}, {0, 1, 2}},
      {"swap", true, 3, 1, {0, 3, 2, 1, 4}, {0, 1, 2}},
      {"move onto itself", false, 2, 2, {0, 1, 2, 3, 4}, {0, 2, 3}},
      {"swap with a bad index", true, 2, 5, {0, 1, 2, 3, 4}, {0, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQuarvelMView grid(false);
    FakeDisplay display;
    grid.SetDisplay(&display);
    grid.SetEnableMultiSelect(true);
    for (int32_t i = 0; i < 5; ++i) Tag(grid, grid.AppendImage(), i);
    // Entries 0, 2 and 3 end up selected, and the last one added, tag 3, is the current image.
    grid.SetSelectedImage(0);
    grid.AddToSelection(2);
    grid.AddToSelection(3);
    // Drops caused by the appends are cleared, so only the move or swap is judged.
    display.dropped.clear();
    if (c.swap) grid.SwapImages(c.a, c.b);
    else grid.MoveImage(c.a, c.b);
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(TagAt(grid, i), c.tags[static_cast<size_t>(i)]) << "index " << i;
    EXPECT_EQ(grid.MultiSelectedImages(), c.selected);
    // The current image is the one that was current (entry 3), wherever it went.
    EXPECT_EQ(TagAt(grid, grid.SelectedImage()), 3);
    const bool changed = c.tags != std::vector<int32_t>{0, 1, 2, 3, 4};
    // Thumbnails are dropped exactly when the order changed; a no-op move or swap drops none.
    EXPECT_EQ(display.dropped.empty(), !changed) << "thumbnails of the entries that changed are dropped";
  }
}

// qvtThumb keeps what the cell shows: a 300 x 201 picture of 3 x 3 blocks becomes one pixel a
// block, colour and alpha; the original size stays known. Other store types keep full images.
TEST_F(GridTest, ThumbStoreKeepsImagesReducedToTheCell) {
  struct Case {
    const char* name;
    TQVStoreType store;
    int32_t width, height;
    TQVPixelFormat format;
    int32_t storedWidth, storedHeight;
    TQVPixelFormat storedFormat;
  };
  // The cell is 100 pixels. 300 x 201 shrinks by 3 to 100 x 67, and 30 x 600 shrinks by 6 to 5 x
  // 100. Reduced images are stored as qv24RGB, while the 60 x 40 image fits and keeps qv8g. Normal
  // and fast-thumb stores keep the full size.
  const Case cases[] = {
      {"thumb, colour with alpha", qvtThumb, 300, 201, qv24RGB, 100, 67, qv24RGB},
      {"thumb, tall gray", qvtThumb, 30, 600, qv8g, 5, 100, qv24RGB},
      {"thumb, bilevel", qvtThumb, 160, 80, qv1g, 100, 50, qv24RGB},
      {"thumb, already fits", qvtThumb, 60, 40, qv8g, 60, 40, qv8g},
      {"normal", qvtNormal, 300, 201, qv24RGB, 300, 201, qv24RGB},
      {"fast thumb", qvtFastThumb, 300, 201, qv24RGB, 300, 201, qv24RGB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TQuarvelMView grid(false);
    grid.SetStoreType(c.store);
    auto img = MakeImage(c.width, c.height, c.format, c.format == qv24RGB ? AlphaKind::Partial : AlphaKind::None, 3);
    // Uniform 3 x 3 blocks (the colour case): each cell is the block's value exactly.
    if (c.format == qv24RGB) {
      for (int32_t y = 0; y < c.height; ++y)
        for (int32_t x = 0; x < c.width; ++x) {
          // bx and by are the origin of the 3 x 3 block, so every pixel in a block gets the same
          // value and each reduced pixel must equal it exactly. The uint8 cast wraps large sums
          // the same way on both sides of the check at 336.
          const int32_t bx = x / 3 * 3, by = y / 3 * 3;
          for (int32_t k = 0; k < 3; ++k) img->ScanLine(y)[x * 3 + k] = static_cast<uint8_t>(bx * 7 + by * 3 + k * 50);
          img->AlphaChannel()->ScanLine(y)[x] = static_cast<uint8_t>(bx + by);
        }
    }
    const int32_t idx = grid.AppendImage(img.get());
    TQVMultiBitmap& list = *grid.GetQVMBitmap();
    EXPECT_EQ(list.GetImageWidth(idx), c.storedWidth);
    EXPECT_EQ(list.GetImageHeight(idx), c.storedHeight);
    EXPECT_EQ(list.GetImagePixelFormat(idx), c.storedFormat);
    EXPECT_EQ(list.GetImageOriginalWidth(idx), c.width);
    EXPECT_EQ(list.GetImageOriginalHeight(idx), c.height);
    // The pixel check applies only to the colour thumb case, the one filled with uniform blocks.
    if (c.store != qvtThumb || c.format != qv24RGB) continue;
    TQVBitmap thumb;
    grid.CopyToQVBitmap(idx, &thumb);
    ASSERT_TRUE(thumb.HasAlphaChannel());
    for (int32_t y = 0; y < c.storedHeight; ++y)
      for (int32_t x = 0; x < c.storedWidth; ++x) {
        for (int32_t k = 0; k < 3; ++k)
          ASSERT_EQ(thumb.ScanLine(y)[x * 3 + k], static_cast<uint8_t>(x * 3 * 7 + y * 3 * 3 + k * 50)) << x << "," << y;
        ASSERT_EQ(thumb.AlphaChannel()->ScanLine(y)[x], static_cast<uint8_t>(x * 3 + y * 3)) << x << "," << y;
      }
  }
}

TEST_F(GridTest, ClearEmptiesEverythingAndReplacesBothStores) {
  // The counts are taken before the grid exists. After Clear, each descriptor is exactly one above
  // its count, so each store holds one new buffer file and the old ones are not left next to it.
  const int32_t ilist = test::OpenTempFiles("ILIST"), icache = test::OpenTempFiles("ICACHE");
  TQuarvelMView grid;
  FakeDisplay display;
  grid.SetDisplay(&display);
  auto* mio = static_cast<FakeMIO*>(grid.MIO());
  CountingListener counter;
  grid.AddBitmapChangeListener(&counter);
  auto img = MakeImage(4, 4, qv24RGB, AlphaKind::None, 1);
  for (int i = 0; i < 3; ++i) grid.AppendImage(img.get());
  const std::string oldList = grid.GetQVMBitmap()->ImageList().BufferFileName();
  const std::string oldCache = grid.CacheList().BufferFileName();
  // Notifications from the appends are discarded, so only what Clear sends is compared.
  counter.ops.clear();
  grid.Clear();
  EXPECT_EQ(grid.ImageCount(), 0);
  EXPECT_EQ(grid.SelectedImage(), -1);
  EXPECT_EQ(mio->fParams.Count(), 0);
  // Clear deletes from the last index down to 0, then sends one clear with both indices at -1.
  EXPECT_EQ(counter.ops, (std::vector<std::array<int32_t, 3>>{
                             {QVM_OP_DELETE, 2, -1}, {QVM_OP_DELETE, 1, -1}, {QVM_OP_DELETE, 0, -1}, {QVM_OP_CLEAR, -1, -1}}));
  EXPECT_EQ(display.stopped.front(), -1);
  EXPECT_NE(grid.GetQVMBitmap()->ImageList().BufferFileName(), oldList);
  EXPECT_NE(grid.CacheList().BufferFileName(), oldCache);
  EXPECT_EQ(test::OpenTempFiles("ILIST"), ilist + 1);
  EXPECT_EQ(test::OpenTempFiles("ICACHE"), icache + 1);
  EXPECT_GT(display.refreshes, 0);
  // Clearing a grid that is already empty must still work and leave it empty.
  grid.Clear();  // on an empty grid
  EXPECT_EQ(grid.ImageCount(), 0);
  grid.RemoveBitmapChangeListener(&counter);
}

TEST_F(GridTest, StructuralOperationsReachListenersExactlyOnce) {
  TQuarvelMView grid(false);
  CountingListener counter;
  grid.AddBitmapChangeListener(&counter);
  auto img = MakeImage(4, 4, qv24RGB, AlphaKind::None, 1);
  grid.InsertImage(0, img.get());
  // An index of 7 with one image present clamps to 1, as the second recorded insert shows.
  grid.InsertImage(7, 3, 3, qv8g);
  grid.InsertImageEx(-3, imsAlways);  // nothing, and no notification
  // Deleting index 5, which is out of range, sends nothing; only the delete of 0 is recorded.
  grid.DeleteImage(5);
  grid.DeleteImage(0);
  // One image remains, so the append made directly on the list is reported at index 1.
  grid.GetQVMBitmap()->AppendImage();  // straight on the list: still reported
  EXPECT_EQ(counter.ops, (std::vector<std::array<int32_t, 3>>{
                             {QVM_OP_INSERT, 0, -1}, {QVM_OP_INSERT, 1, -1}, {QVM_OP_DELETE, 0, -1}, {QVM_OP_INSERT, 1, -1}}));
  grid.RemoveBitmapChangeListener(&counter);
}

TEST_F(GridTest, SetBitmapAndHandOut) {
  TQuarvelMView grid(false);
  FakeDisplay display;
  grid.SetDisplay(&display);
  CountingListener counter;
  grid.AddBitmapChangeListener(&counter);
  auto a = MakeImage(6, 5, qv24RGB, AlphaKind::Partial, 1);
  auto b = MakeImage(3, 3, qv8p, AlphaKind::None, 2);
  const int32_t i = grid.AppendImage(a.get());
  const int32_t j = grid.AppendImage();
  // An image appended without a bitmap has no pixels, so there is nothing to hand out.
  EXPECT_EQ(grid.GetTQVBitmap(j), nullptr) << "no pixels, nothing to load them from";
  grid.SetSelectedImage(i);
  const int32_t before = counter.counts[QVM_OP_NONE];
  // Replacing the selected image sends exactly one QVM_OP_NONE notification and drops thumbnail i
  // twice. The replaced pixels leave no extra entry in the image list.
  grid.SetQVBitmap(i, b.get());
  EXPECT_EQ(counter.counts[QVM_OP_NONE], before + 1) << "listeners hear of a change to the selected image";
  EXPECT_EQ(std::count(display.dropped.begin(), display.dropped.end(), i), 2);
  EXPECT_EQ(grid.GetQVMBitmap()->ImageList().GetImageCount(), 1);
  TQVBitmap* copy = grid.GetTQVBitmap(i);
  ASSERT_NE(copy, nullptr);
  test::ExpectSameImage(*b, *copy, "set");
  EXPECT_EQ(copy->Params(), nullptr) << "the grid's hand-out carries no parameters";
  // The width change on the handed-out copy reaches the stored image only through ReleaseBitmap
  // with true.
  copy->SetWidth(8);
  grid.ReleaseBitmap(i, true);
  EXPECT_EQ(grid.GetQVMBitmap()->GetImageWidth(i), 8);
  TQVBitmap out;
  grid.CopyToQVBitmap(i, &out);
  EXPECT_EQ(out.Width(), 8);
  // Copying an image with no pixels throws rather than leaving out unchanged.
  EXPECT_THROW(grid.CopyToQVBitmap(j, &out), EQVException);
  // An out-of-range index and a null bitmap both leave the image list at one entry.
  grid.SetQVBitmap(5, b.get());  // a bad index does nothing
  grid.SetQVBitmap(i, nullptr);
  EXPECT_EQ(grid.GetQVMBitmap()->ImageList().GetImageCount(), 1);
  grid.RemoveBitmapChangeListener(&counter);
}

TEST_F(GridTest, ImageToStreamUsesACopyOfTheParametersAndKeepsTheImage) {
  TQuarvelMView grid(false);
  auto img = MakeImage(6, 4, qv24RGB, AlphaKind::None, 1);
  grid.AppendImage(img.get());
  grid.AppendImage();  // no pixels
  auto* io = static_cast<FakeIO*>(grid.QuarvelIO());
  // The controller is not built until a save needs its parameters; the first GetImageToStream
  // creates it, and its parameters for image 0 are passed to the saver.
  EXPECT_FALSE(grid.MIOCreated());
  TQVMemoryStream stream;
  // Each round writes one byte, so three rounds give a stream of size 3. The saver is detached
  // after each save, and the stored image is not left marked as handed out.
  for (int round = 0; round < 3; ++round) {
    EXPECT_TRUE(grid.GetImageToStream(0, stream, 1));
    EXPECT_EQ(io->assigned, grid.MIO()->Params(0));
    EXPECT_EQ(io->seenWidth, 6);
    EXPECT_EQ(io->attached, nullptr) << "detached afterwards";
    EXPECT_EQ(io->savedFormat, 1);
  }
  EXPECT_EQ(stream.Size(), 3);
  EXPECT_EQ(grid.GetQVMBitmap()->GetImagePixelFormat(0), qv24RGB) << "the encoder's conversion is thrown away";
  EXPECT_FALSE(grid.GetQVMBitmap()->ImageInfo(0)->image->handedOut);
  TQVBitmap out;
  grid.CopyToQVBitmap(0, &out);
  test::ExpectSameImage(*img, out, "unchanged");

  // The pixel-less image, an index past the end and a negative index all fail without writing, so
  // the stream stays at 3 bytes.
  EXPECT_FALSE(grid.GetImageToStream(1, stream, 1)) << "no copy: nothing written";
  EXPECT_FALSE(grid.GetImageToStream(2, stream, 1));
  EXPECT_FALSE(grid.GetImageToStream(-1, stream, 1));
  EXPECT_EQ(stream.Size(), 3);
  io->abort = true;
  EXPECT_FALSE(grid.GetImageToStream(0, stream, 1)) << "an aborted save is no success";
  io->abort = false;
  EXPECT_TRUE(grid.GetImageToFile(0, "out.tif"));
  EXPECT_EQ(io->savedName, "out.tif");
  // A file save passes -1 as the format, unlike the stream save, which passes the caller's format
  // through.
  EXPECT_EQ(io->savedFormat, -1);
  EXPECT_FALSE(grid.GetImageToFile(9, "bad.tif"));
}

// With no factories installed there is no saver and no controller, so the save fails and the image
// is not left marked as handed out.
TEST_F(GridTest, WithoutControllersNothingIsSaved) {
  QVSetSingleImageIOFactory(nullptr);
  QVSetMultiImageIOFactory(nullptr);
  TQuarvelMView grid(false);
  auto img = MakeImage(2, 2, qv8g, AlphaKind::None, 1);
  grid.AppendImage(img.get());
  TQVMemoryStream stream;
  EXPECT_FALSE(grid.GetImageToStream(0, stream, 1));
  EXPECT_EQ(grid.MIO(), nullptr);
  EXPECT_FALSE(grid.GetQVMBitmap()->ImageInfo(0)->image->handedOut);
}

TEST_F(GridTest, PaintLocksAndListUpdates) {
  TQuarvelMView grid(false);
  FakeDisplay display;
  grid.SetDisplay(&display);
  grid.LockPaint();
  grid.LockPaint();
  grid.AppendImage();
  EXPECT_EQ(display.refreshes, 0);
  // UnLockPaint returns the nesting depth left. The display refreshes only when the depth returns
  // to 0, and only once for the append made while locked.
  EXPECT_EQ(grid.UnLockPaint(), 1);
  EXPECT_EQ(display.refreshes, 0);
  EXPECT_EQ(grid.UnLockPaint(), 0);
  EXPECT_EQ(display.refreshes, 1);

  TQVMultiBitmap& list = *grid.GetQVMBitmap();
  // Update calls made under nested LockUpdate are held back; one refresh happens when the last
  // unlock ends the nesting, and an Update outside any lock refreshes at once.
  list.LockUpdate();
  list.LockUpdate();
  list.Update();
  list.Update();
  list.UnlockUpdate();
  EXPECT_EQ(display.refreshes, 1);
  list.UnlockUpdate();
  EXPECT_EQ(display.refreshes, 2) << "one refresh when the nesting ends";
  list.Update();
  EXPECT_EQ(display.refreshes, 3);
}

TEST_F(GridTest, CacheUseDiskChangeClearsTheGrid) {
  TQuarvelMView grid(false);
  grid.AppendImage();
  // Changing the disk setting empties the grid, and both stores then report the new setting.
  grid.SetImageCacheUseDisk(true);
  EXPECT_EQ(grid.ImageCount(), 0);
  EXPECT_TRUE(grid.GetQVMBitmap()->ImageList().UseDisk());
  EXPECT_TRUE(grid.CacheList().UseDisk());
}

TEST_F(GridTest, PlaceholderAndSystemColours) {
  TQuarvelMView grid(false);
  grid.SetThumbWidth(150);
  grid.SetThumbHeight(120);
  TQVBitmap bmp;
  // Without a display placeholder, the grid builds one the size of the thumbnail cell, in qv24RGB,
  // mid-gray at its centre (75, 60).
  grid.MakeWrongImage(bmp, 0);
  EXPECT_EQ(bmp.Width(), 150);
  EXPECT_EQ(bmp.Height(), 120);
  EXPECT_EQ(bmp.PixelFormat(), qv24RGB);
  EXPECT_EQ(bmp.Pixels_qv24RGB(75, 60), (TRGB{128, 128, 128}));
  FakeDisplay display;
  display.ownPlaceholder = true;
  grid.SetDisplay(&display);
  grid.MakeWrongImage(bmp, 0);
  EXPECT_EQ(bmp.Width(), 2) << "the display's own picture wins";

  // System colours map to fixed RGB values; any other value keeps only its low 24 bits, so
  // 0x12345678 becomes 0x00345678.
  EXPECT_EQ(QVColorToRGB(clWindow), 0x00FFFFFFu);
  EXPECT_EQ(QVColorToRGB(clBtnFace), 0x00F0F0F0u);
  EXPECT_EQ(QVColorToRGB(0x12345678), 0x00345678u);
  EXPECT_EQ(grid.GetQVMBitmap()->Background(), clWindow);
}
