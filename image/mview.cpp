/*
 * Keeps a thumbnail grid's image list, selection and change notifications consistent, and shrinks
 * images to thumbnail size. Structural changes to the multi-bitmap come back through its update
 * callback into UpdateParams. UpdateParams remaps the selection, records the operation in fLastIm
 * and delivers it once to every listener. Image stores go through StoreImage, which may reduce the
 * picture, then drops the stale thumbnail and repaints. Saves hand out a read copy, attach it to
 * the single-image controller and always give it back. Controllers come from process-wide
 * factories guarded by one mutex.
 */
#include "image/mview.h"

#include <algorithm>

namespace quarvel {

namespace {

// Guards both factory slots, both in the setters and when a grid takes its copy.
std::mutex gFactoryMutex;
TQVSingleImageIOFactory gSingleFactory = QVDefaultSingleImageIOFactory();
TQVMultiImageIOFactory gMultiFactory;

// Returns a copy taken under the lock, so the factory is called with the mutex released. A factory
// that installs another factory would otherwise deadlock on this non-recursive mutex.
template <class F>
F CurrentFactory(const F& factory) {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  return factory;
}

constexpr TColor kPlaceholderGray = 0x00808080;

}  // namespace

void QVSetSingleImageIOFactory(TQVSingleImageIOFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  gSingleFactory = std::move(factory);
}

void QVSetMultiImageIOFactory(TQVMultiImageIOFactory factory) {
  std::lock_guard<std::mutex> lock(gFactoryMutex);
  gMultiFactory = std::move(factory);
}

// Any existing alpha channel is removed first. Non-positive sizes are raised to 1x1. If allocation
// fails, the bitmap is left without pixels and no fill happens.
void QVMakeWrongImagePlaceholder(TQVBitmap& bitmap, int32_t width, int32_t height) {
  bitmap.RemoveAlphaChannel();
  if (!bitmap.Allocate(std::max(width, 1), std::max(height, 1), qv24RGB)) return;
  bitmap.Fill(static_cast<double>(kPlaceholderGray));
}

// Box-filter reduction. Each destination pixel is the rounded mean of the source pixels that map
// to it. The target size keeps the aspect ratio. For example, 400x200 into 100x100: 400*100 >
// 200*100, so h = 200*100/400 = 50 and w = 100. Each cell then averages 4 columns by 4 rows, n =
// 16, giving (sum + 8) / 16.
bool QVReduceToFit(TQVBitmap& source, TQVBitmap& dest, int32_t width, int32_t height) {
  const int32_t sw = source.Width(), sh = source.Height();
  if (sw <= 0 || sh <= 0) return false;
  width = std::max(width, 1);
  height = std::max(height, 1);
  // Already fits, so it is copied unscaled; enlarging never happens.
  if (sw <= width && sh <= height) {
    dest.Assign(&source);
    return true;
  }
  int32_t w = width, h = height;
  // The cross-multiplied comparison in 64 bits picks the tighter dimension without division or
  // overflow. The other side is clamped to at least 1.
  if (int64_t{sw} * height > int64_t{sh} * width) h = static_cast<int32_t>(std::max<int64_t>(1, int64_t{sh} * width / sw));
  else w = static_cast<int32_t>(std::max<int64_t>(1, int64_t{sw} * height / sh));
  std::unique_ptr<TQVBitmap> converted;
  TQVBitmap* src = &source;
  // A non-RGB source is converted on a private copy, so the caller's bitmap is untouched. A
  // conversion that does not yield qv24RGB aborts.
  if (source.PixelFormat() != qv24RGB) {
    converted = std::make_unique<TQVBitmap>(source);
    converted->RemoveAlphaChannel();
    converted->SetPixelFormat(qv24RGB);
    if (converted->PixelFormat() != qv24RGB) return false;
    src = converted.get();
  }
  // Only an alpha channel that is not marked full is averaged; a full one would only average to
  // opaque anyway.
  TQVBitmap* alpha = source.HasAlphaChannel() && !source.AlphaChannel()->Full() ? source.AlphaChannel() : nullptr;
  dest.RemoveAlphaChannel();
  if (!dest.Allocate(w, h, qv24RGB)) return false;
  TQVBitmap* destAlpha = alpha ? dest.AlphaChannel() : nullptr;

  // Source column sx falls into cell xmap[sx], source row sy into cell row sy * h / sh.
  std::vector<int32_t> xmap(static_cast<size_t>(sw));
  // Counts how many source columns fall into each destination column; it is the width part of each
  // cell's divisor.
  std::vector<uint64_t> perColumn(static_cast<size_t>(w));
  for (int32_t x = 0; x < sw; ++x) {
    xmap[static_cast<size_t>(x)] = static_cast<int32_t>(int64_t{x} * w / sw);
    ++perColumn[static_cast<size_t>(xmap[static_cast<size_t>(x)])];
  }
  std::vector<uint64_t> sum(static_cast<size_t>(w) * 3), alphaSum(alpha ? static_cast<size_t>(w) : 0);
  uint64_t rows = 0;
  // Writes one finished destination row. The divisor is columns times accumulated rows, rounded by
  // adding n/2. The accumulators are then cleared for the next cell row.
  auto flush = [&](int32_t y) {
    uint8_t* d = dest.ScanLine(y);
    for (size_t x = 0; x < static_cast<size_t>(w); ++x) {
      const uint64_t n = perColumn[x] * rows;
      for (size_t c = 0; c < 3; ++c) d[x * 3 + c] = static_cast<uint8_t>((sum[x * 3 + c] + n / 2) / n);
    }
    if (destAlpha) {
      uint8_t* a = destAlpha->ScanLine(y);
      for (size_t x = 0; x < static_cast<size_t>(w); ++x) {
        const uint64_t n = perColumn[x] * rows;
        a[x] = static_cast<uint8_t>((alphaSum[x] + n / 2) / n);
      }
    }
    std::fill(sum.begin(), sum.end(), 0);
    std::fill(alphaSum.begin(), alphaSum.end(), 0);
    rows = 0;
  };
  int32_t cellRow = 0;
  // Source rows are walked in order. When the mapped cell row changes, the previous one is
  // complete and is flushed. The final row is flushed after the loop.
  for (int32_t y = 0; y < sh; ++y) {
    const int32_t row = static_cast<int32_t>(int64_t{y} * h / sh);
    if (row != cellRow) {
      flush(cellRow);
      cellRow = row;
    }
    const uint8_t* s = src->ScanLine(y);
    if (!s) return false;
    for (size_t x = 0; x < static_cast<size_t>(sw); ++x) {
      uint64_t* cell = &sum[static_cast<size_t>(xmap[x]) * 3];
      cell[0] += s[x * 3];
      cell[1] += s[x * 3 + 1];
      cell[2] += s[x * 3 + 2];
    }
    if (alpha) {
      const uint8_t* a = alpha->ScanLine(y);
      if (!a) return false;
      // A 1-bit mask is expanded to 0 or 255 per pixel so it averages on the same scale as 8-bit
      // alpha.
      const bool bits = alpha->BitCount() == 1;
      for (size_t x = 0; x < static_cast<size_t>(sw); ++x)
        alphaSum[static_cast<size_t>(xmap[x])] += bits ? ((a[x >> 3] & qvbitmask1[x & 7]) ? 255 : 0) : a[x];
    }
    ++rows;
  }
  flush(cellRow);
  // The averaged mask generally holds partial values, so it is marked not full.
  if (destAlpha) destAlpha->SetFull(false);
  return true;
}

// ---------------------------------------------------------------------------------------

TQuarvelMView::TQuarvelMView(bool cacheToDisk)
    : fQVMBitmap(std::make_unique<TQVMultiBitmap>(cacheToDisk)),
      fCacheList(std::make_unique<TQVVirtualImageList>("ICACHE", cacheToDisk)) {
  // The callback routes every list operation of the multi-bitmap into UpdateParams, which keeps
  // the selection aligned.
  fQVMBitmap->SetOwner(this);
  fQVMBitmap->SetOnUpdateParams(
      [this](TQVCustomMultiBitmap&, int32_t operation, int32_t idx, int32_t extra) { UpdateParams(operation, idx, extra); });
  // With no single-image factory installed, fQuarvelIO stays null, and the saves then return
  // false.
  if (auto factory = CurrentFactory(gSingleFactory)) fQuarvelIO = factory(*this);
}

TQuarvelMView::~TQuarvelMView() = default;

std::unique_ptr<TQVSingleImageIO> TQuarvelMView::NewSingleImageIO() {
  auto factory = CurrentFactory(gSingleFactory);
  return factory ? factory(*this) : nullptr;
}

// ---------------------------------------------------------------------------------------
// change delivery

void TQuarvelMView::UpdateParams(int32_t operation, int32_t idx, int32_t extraParam) {
  // The selection follows its image through the list's structural changes.
  switch (operation) {
    // Every selected index at or after the insertion point shifts up by one, so it still names the
    // same image.
    case QVM_OP_INSERT:
      if (fSelectedItem >= idx) ++fSelectedItem;
      for (int32_t& s : fMultiSelected)
        if (s >= idx) ++s;
      break;
    // The deleted index leaves the multi-selection and later indexes shift down. If the current
    // item was deleted, the current item moves to the same index clamped to the last entry, or -1
    // when empty. It is then merged into the sorted multi-selection.
    case QVM_OP_DELETE: {
      fMultiSelected.erase(std::remove(fMultiSelected.begin(), fMultiSelected.end(), idx), fMultiSelected.end());
      for (int32_t& s : fMultiSelected)
        if (s > idx) --s;
      if (fSelectedItem > idx) {
        --fSelectedItem;
      } else if (fSelectedItem == idx) {
        // The entry that takes its index, or the new last one.
        fSelectedItem = std::min(idx, ImageCount() - 1);
        if (fSelectedItem >= 0) {
          auto at = std::lower_bound(fMultiSelected.begin(), fMultiSelected.end(), fSelectedItem);
          if (at == fMultiSelected.end() || *at != fSelectedItem) fMultiSelected.insert(at, fSelectedItem);
        }
      }
      break;
    }
    case QVM_OP_MOVE:
    case QVM_OP_SWAP: {
      // Each selected index goes where its image went.
      auto follow = [&](int32_t s) {
        if (operation == QVM_OP_SWAP) return s == idx ? extraParam : s == extraParam ? idx : s;
        if (s == idx) return extraParam;
        if (idx < extraParam && s > idx && s <= extraParam) return s - 1;
        if (extraParam < idx && s >= extraParam && s < idx) return s + 1;
        return s;
      };
      if (fSelectedItem >= 0) fSelectedItem = follow(fSelectedItem);
      for (int32_t& s : fMultiSelected) s = follow(s);
      // Re-sorted because following a move can break the ascending order that IsSelected's binary
      // search needs.
      std::sort(fMultiSelected.begin(), fMultiSelected.end());
      break;
    }
    case QVM_OP_CLEAR:
      fSelectedItem = -1;
      fMultiSelected.clear();
      break;
    default:
      break;
  }
  // Recorded so listeners can read the operation through LastImOp and related accessors during
  // delivery.
  fLastIm = TQVListOperation{operation, idx, extraParam, {}};
  CallBitmapChangeEvents();
}

void TQuarvelMView::CallBitmapChangeEvents() {
  // Delivered once, then the record is reset, so no operation reaches a listener twice.
  const TQVListOperation op = fLastIm;
  // The reset runs in a destructor, so the record returns to empty even if a listener throws.
  struct Reset {
    TQVListOperation& record;
    ~Reset() { record = TQVListOperation{}; }
  } reset{fLastIm};
  // Listeners are iterated on a snapshot, so a listener may add or remove listeners during
  // delivery. The membership check skips one that an earlier listener removed.
  const std::vector<TQVBitmapChangeListener*> listeners = fListeners;
  for (TQVBitmapChangeListener* l : listeners)
    if (std::find(fListeners.begin(), fListeners.end(), l) != fListeners.end()) l->BitmapChanged(*this, op);
}

void TQuarvelMView::AddBitmapChangeListener(TQVBitmapChangeListener* listener) {
  // Null and duplicate registrations are ignored, so each listener hears an operation at most
  // once.
  if (listener && std::find(fListeners.begin(), fListeners.end(), listener) == fListeners.end())
    fListeners.push_back(listener);
}

void TQuarvelMView::RemoveBitmapChangeListener(TQVBitmapChangeListener* listener) {
  fListeners.erase(std::remove(fListeners.begin(), fListeners.end(), listener), fListeners.end());
}

// ---------------------------------------------------------------------------------------
// selection

void TQuarvelMView::SelectOnly(int32_t idx) {
  // Sets the selection without notifying anyone; callers decide whether to fire events.
  fSelectedItem = idx;
  fMultiSelected.clear();
  if (idx >= 0) fMultiSelected.push_back(idx);
}

void TQuarvelMView::SetSelectedImage(int32_t idx) {
  // -1 is accepted and means no selection. Out-of-range indexes are silently ignored.
  if (idx < -1 || idx >= ImageCount()) return;
  // Skips notification and repaint when the selection is already exactly this single entry.
  const bool same = idx == fSelectedItem && fMultiSelected.size() == (idx >= 0 ? 1u : 0u);
  if (same) return;
  SelectOnly(idx);
  CallBitmapChangeEvents();
  Update();
}

void TQuarvelMView::AddToSelection(int32_t idx) {
  if (idx < 0 || idx >= ImageCount()) return;
  // Without multi-select, adding replaces the selection.
  if (!fEnableMultiSelect) {
    SetSelectedImage(idx);
    return;
  }
  // The sorted insert keeps the multi-selection ascending and free of duplicates.
  auto at = std::lower_bound(fMultiSelected.begin(), fMultiSelected.end(), idx);
  if (at == fMultiSelected.end() || *at != idx) fMultiSelected.insert(at, idx);
  fSelectedItem = idx;
  CallBitmapChangeEvents();
  Update();
}

void TQuarvelMView::Deselect() { SetSelectedImage(-1); }

bool TQuarvelMView::IsSelected(int32_t idx) const {
  return std::binary_search(fMultiSelected.begin(), fMultiSelected.end(), idx);
}

void TQuarvelMView::SetEnableMultiSelect(bool v) {
  fEnableMultiSelect = v;
  // Turning multi-select off collapses the selection to the current item, with no notification.
  if (!v) SelectOnly(fSelectedItem);
}

// ---------------------------------------------------------------------------------------
// images

int32_t TQuarvelMView::InsertImageEx(int32_t idx, TQVSelectMode selectMode) {
  if (idx < 0) return -1;
  const int32_t n = fQVMBitmap->InsertImage(idx);
  // imsAuto selects the new entry only while nothing is selected; imsNever leaves the selection
  // alone.
  if (selectMode == imsAlways || (selectMode == imsAuto && fSelectedItem < 0)) SelectOnly(n);
  Fire(fOnCreateImage, n);
  Update();
  return n;
}

void TQuarvelMView::ImageAdded(int32_t idx) { Fire(fOnImageAdded, idx); }

int32_t TQuarvelMView::InsertImage(int32_t idx) {
  const int32_t n = InsertImageEx(idx, imsAlways);
  if (n >= 0) ImageAdded(n);
  return n;
}

int32_t TQuarvelMView::InsertImage(int32_t idx, TQVBitmap* bitmap) {
  const int32_t n = InsertImageEx(idx, imsAlways);
  if (n < 0) return n;
  SetQVBitmapEx(n, bitmap);
  ImageAdded(n);
  return n;
}

int32_t TQuarvelMView::InsertImage(int32_t idx, int32_t width, int32_t height, TQVPixelFormat format) {
  const int32_t n = InsertImageEx(idx, imsAlways);
  if (n < 0) return n;
  SetImage(n, width, height, format);
  ImageAdded(n);
  return n;
}

int32_t TQuarvelMView::InsertImage(int32_t idx, TQVStream& stream) {
  const int32_t n = InsertImageEx(idx, imsAlways);
  if (n < 0) return n;
  SetImageFromStream(n, stream, 0, 0);
  ImageAdded(n);
  return n;
}

int32_t TQuarvelMView::InsertImage(int32_t idx, const std::string& fileName) {
  const int32_t n = InsertImageEx(idx, imsAlways);
  if (n < 0) return n;
  std::string file;
  int32_t page = 0;
  // A page-qualified name is only recorded here. ObtainImageNow loads it the first time its pixels
  // are needed.
  if (QVSplitPageName(fileName, file, page)) fQVMBitmap->SetImageFileName(n, fileName);
  else SetImageFromFile(n, fileName, 0, 0);
  ImageAdded(n);
  return n;
}

int32_t TQuarvelMView::InsertImage(int32_t idx, TQVCustomMultiBitmap& source) {
  const int32_t count = source.ImageCount();
  // Copying the grid's own list into itself is refused, because each insert would shift the source
  // entries still to be read.
  if (idx < 0 || count == 0 || &source == fQVMBitmap.get()) return -1;
  // Clamped so the returned first index is where the entries actually landed; the copies occupy
  // first .. first+count-1.
  const int32_t first = std::min(idx, ImageCount());
  for (int32_t i = 0; i < count; ++i) {
    const int32_t n = InsertImageEx(first + i, imsAlways);
    fQVMBitmap->CopyEntryFields(n, source, i);
    if (source.HasPixels(i)) {
      TQVBitmap copy;
      source.CopyToQVBitmap(i, &copy);
      SetQVBitmapEx(n, &copy);
      fQVMBitmap->SetImageOriginalWidth(n, source.GetImageOriginalWidth(i));
      fQVMBitmap->SetImageOriginalHeight(n, source.GetImageOriginalHeight(i));
    }
    // Parameters are copied only when the source has a params list and a multi-image controller
    // exists with a record for the new entry.
    if (source.ParamsList())
      if (TQVMultiImageIO* mio = MIO())
        if (TIOParams* record = mio->Params(n)) source.ParamsList()->CopyParamsTo(i, *record);
    ImageAdded(n);
  }
  return first;
}

void TQuarvelMView::SetImage(int32_t idx, int32_t width, int32_t height, TQVPixelFormat format) {
  if (idx < 0 || idx >= ImageCount()) return;
  TQVBitmap blank;
  QVMakeBlankImage(blank, width, height, format);
  SetQVBitmapEx(idx, &blank);
}

void TQuarvelMView::MoveImage(int32_t idx, int32_t destIdx) {
  const int32_t count = ImageCount();
  if (idx < 0 || idx >= count || destIdx < 0 || idx == destIdx) return;
  fQVMBitmap->MoveImage(idx, destIdx);
  // Every index between the two now shows another image.
  const int32_t last = std::min(destIdx, count - 1);
  for (int32_t i = std::min(idx, last); i <= std::max(idx, last); ++i) DropThumbnail(i);
  Update();
}

void TQuarvelMView::SwapImages(int32_t idx1, int32_t idx2) {
  const int32_t count = ImageCount();
  if (idx1 < 0 || idx1 >= count || idx2 < 0 || idx2 >= count || idx1 == idx2) return;
  fQVMBitmap->SwapImages(idx1, idx2);
  DropThumbnail(idx1);
  DropThumbnail(idx2);
  Update();
}

void TQuarvelMView::DeleteImage(int32_t idx) {
  if (idx < 0 || idx >= ImageCount()) return;
  // Background loading of the entry is stopped before its slot disappears.
  if (fDisplay) fDisplay->StopBackgroundLoading(idx);
  DropThumbnail(idx);
  fQVMBitmap->DeleteImage(idx);
  Update();
}

void TQuarvelMView::DeleteAllImages() {
  SelectOnly(-1);
  // Deleting from the end keeps each remaining index valid throughout the loop.
  for (int32_t i = ImageCount() - 1; i >= 0; --i) DeleteImage(i);
}

void TQuarvelMView::Clear() {
  SelectOnly(-1);
  if (fDisplay) fDisplay->StopBackgroundLoading(-1);
  DeleteAllImages();
  fQVMBitmap->Clear();
  // The old thumbnail store is freed before a new one is built with the current disk setting.
  fCacheList.reset();
  fCacheList = std::make_unique<TQVVirtualImageList>("ICACHE", fQVMBitmap->ImageCacheUseDisk());
  Update();
}

void TQuarvelMView::SetImageCacheUseDisk(bool v) {
  if (v == ImageCacheUseDisk()) return;
  fQVMBitmap->SetImageCacheUseDisk(v);
  // Switching storage rebuilds everything through Clear, so all images are lost.
  Clear();
}

void TQuarvelMView::SetQVBitmapEx(int32_t idx, TQVBitmap* bitmap) {
  if (bitmap) StoreImage(idx, *bitmap, false);
}

void TQuarvelMView::SetQVBitmapMoved(int32_t idx, TQVBitmap& bitmap) { StoreImage(idx, bitmap, true); }

void TQuarvelMView::StoreImage(int32_t idx, TQVBitmap& bitmap, bool moved) {
  if (idx < 0 || idx >= ImageCount()) return;
  // A thumbnail store keeps what the cell shows, so a long document costs thumbnail space.
  TQVBitmap thumb;
  // Only images larger than the cell are reduced. If reduction fails, the full image is stored
  // instead. The recorded original size is the unreduced one.
  if (fStoreType == qvtThumb && (bitmap.Width() > fThumbWidth || bitmap.Height() > fThumbHeight) &&
      QVReduceToFit(bitmap, thumb, fThumbWidth, fThumbHeight)) {
    fQVMBitmap->SetImageMoved(idx, thumb);
    fQVMBitmap->SetImageOriginalWidth(idx, bitmap.Width());
    fQVMBitmap->SetImageOriginalHeight(idx, bitmap.Height());
  } else if (moved) {
    fQVMBitmap->SetImageMoved(idx, bitmap);
  } else {
    fQVMBitmap->SetImageEx(idx, &bitmap);
  }
  AfterImageSet(idx);
}

void TQuarvelMView::AfterImageSet(int32_t idx) {
  DropThumbnail(idx);
  // Listeners of the selected entry hear of the content change. Outside a delivery the operation
  // they receive is the empty record.
  if (idx == fSelectedItem) CallBitmapChangeEvents();
  Update();
}

bool TQuarvelMView::EnsureImageLoaded(int32_t idx) {
  // Recursive because GetTQVBitmap and related methods lock and then call here, and this calls
  // ObtainImageNow, which locks again.
  std::lock_guard<std::recursive_mutex> lock(fThreadCS);
  return fQVMBitmap->HasPixels(idx) || ObtainImageNow(idx);
}

bool TQuarvelMView::ObtainImageNow(int32_t idx) {
  std::lock_guard<std::recursive_mutex> lock(fThreadCS);
  const TQVImageInfo* entry = fQVMBitmap->ImageInfo(idx);
  // Nothing is loaded when there is no entry, when pixels are already present, or when there is no
  // file name. The result is whether pixels exist.
  if (!entry || entry->image || entry->Filename.empty()) return entry && entry->image;
  std::string file;
  int32_t page = 0;
  QVSplitPageName(entry->Filename, file, page);
  SetImageFromFile(idx, file, 0, page);
  return fQVMBitmap->HasPixels(idx);
}

TQVBitmap* TQuarvelMView::GetTQVBitmap(int32_t idx) {
  std::lock_guard<std::recursive_mutex> lock(fThreadCS);
  if (!EnsureImageLoaded(idx)) return nullptr;
  return fQVMBitmap->ImageList().GetBitmap(fQVMBitmap->ImageInfo(idx)->image);
}

TQVBitmap* TQuarvelMView::GetTQVBitmapToRead(int32_t idx) {
  std::lock_guard<std::recursive_mutex> lock(fThreadCS);
  if (!EnsureImageLoaded(idx)) return nullptr;
  return fQVMBitmap->ImageList().GetBitmapToRead(fQVMBitmap->ImageInfo(idx)->image);
}

void TQuarvelMView::ReleaseBitmap(int32_t idx, bool saveChanges) {
  if (idx < 0 || idx >= ImageCount()) return;
  fQVMBitmap->ReleaseBitmap(idx, saveChanges);
  DropThumbnail(idx);
}

void TQuarvelMView::CopyToQVBitmap(int32_t idx, TQVBitmap* bitmap) {
  std::lock_guard<std::recursive_mutex> lock(fThreadCS);
  if (idx < 0 || idx >= ImageCount()) return;
  EnsureImageLoaded(idx);
  fQVMBitmap->CopyToQVBitmap(idx, bitmap);
}

namespace {

// Hands out entry idx, attaches it to the controller, saves, and gives it back unchanged
// whatever the save did to the copy.
template <class Save>
bool SaveEntry(TQuarvelMView& grid, TQVSingleImageIO* io, int32_t idx, Save save) {
  // An entry with no pixels hands out null. The save still runs with nothing attached, but the
  // result is false.
  if (idx < 0 || idx >= grid.ImageCount() || !io) return false;
  TQVMultiImageIO* mio = grid.MIO();
  io->AssignParams(mio ? mio->Params(idx) : nullptr);
  TQVBitmap* copy = grid.GetTQVBitmapToRead(idx);
  io->AttachBitmap(copy);
  struct GiveBack {
    TQuarvelMView& grid;
    TQVSingleImageIO* io;
    int32_t idx;
    bool handedOut;
    // Runs even if the save throws. It detaches the copy and releases it without saving changes,
    // so the entry stays as it was.
    ~GiveBack() {
      io->AttachBitmap(nullptr);
      if (handedOut) grid.ReleaseBitmap(idx, false);
    }
  } giveBack{grid, io, idx, copy != nullptr};
  const bool ok = save(*io);
  return copy != nullptr && ok;
}

}  // namespace

bool TQuarvelMView::GetImageToStream(int32_t idx, TQVStream& stream, int32_t imageFormat) {
  return SaveEntry(*this, fQuarvelIO.get(), idx,
                   [&](TQVSingleImageIO& io) { return io.SaveToStream(stream, imageFormat); });
}

bool TQuarvelMView::GetImageToFile(int32_t idx, const std::string& fileName) {
  return SaveEntry(*this, fQuarvelIO.get(), idx, [&](TQVSingleImageIO& io) { return io.SaveToFile(fileName, -1); });
}

// ---------------------------------------------------------------------------------------
// display and controllers

int32_t TQuarvelMView::UnLockPaint() {
  // Extra unlocks do not go below zero. Every call that finds the count at zero refreshes.
  if (fLockPaint > 0) --fLockPaint;
  if (fLockPaint == 0) Update();
  return fLockPaint;
}

void TQuarvelMView::Update() {
  if (fLockPaint == 0 && fDisplay) fDisplay->Refresh();
}

void TQuarvelMView::DropThumbnail(int32_t idx) {
  TQVImageInfo* entry = fQVMBitmap->ImageInfo(idx);
  if (!entry) return;
  // The thumbnail-store slot is freed and the pointer cleared, so a later drop does not free it
  // twice.
  if (entry->cacheImage) {
    fCacheList->Delete(entry->cacheImage);
    entry->cacheImage = nullptr;
  }
  if (fDisplay) fDisplay->DropThumbnail(idx);
}

void TQuarvelMView::MakeWrongImage(TQVBitmap& bitmap, int32_t idx) {
  // The display may supply its own picture; otherwise a gray one of thumbnail size is used.
  if (fDisplay && fDisplay->WrongImagePlaceholder(bitmap, idx)) return;
  QVMakeWrongImagePlaceholder(bitmap, fThumbWidth, fThumbHeight);
}

TQVMultiImageIO* TQuarvelMView::MIO() {
  // Created lazily. While no multi-image factory is installed, this returns null and tries again
  // on the next call.
  if (!fQuarvelMIO)
    if (auto factory = CurrentFactory(gMultiFactory)) fQuarvelMIO = factory(*this);
  return fQuarvelMIO.get();
}

}  // namespace quarvel
