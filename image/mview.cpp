#include "image/mview.h"

#include <algorithm>

#include "io/quarvel_io.h"
#include "io/registry.h"

namespace quarvel {

namespace {

std::mutex gFactoryMutex;
TQVSingleImageIOFactory gSingleFactory = QVDefaultSingleImageIOFactory();
TQVMultiImageIOFactory gMultiFactory;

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

TQVSingleImageIOFactory QVDefaultSingleImageIOFactory() {
  return [](TQuarvelMView&) { return std::make_unique<TQuarvelIO>(); };
}

void QVMakeWrongImagePlaceholder(TQVBitmap& bitmap, int32_t width, int32_t height) {
  bitmap.RemoveAlphaChannel();
  if (!bitmap.Allocate(std::max(width, 1), std::max(height, 1), qv24RGB)) return;
  bitmap.Fill(static_cast<double>(kPlaceholderGray));
}

// ---------------------------------------------------------------------------------------

TQuarvelMView::TQuarvelMView(bool cacheToDisk)
    : fQVMBitmap(std::make_unique<TQVMultiBitmap>(cacheToDisk)),
      fCacheList(std::make_unique<TQVVirtualImageList>("ICACHE", cacheToDisk)) {
  fQVMBitmap->SetOwner(this);
  fQVMBitmap->SetOnUpdateParams(
      [this](TQVCustomMultiBitmap&, int32_t operation, int32_t idx, int32_t extra) { UpdateParams(operation, idx, extra); });
  if (auto factory = CurrentFactory(gSingleFactory)) fQuarvelIO = factory(*this);
}

TQuarvelMView::~TQuarvelMView() = default;

// ---------------------------------------------------------------------------------------
// change delivery

void TQuarvelMView::UpdateParams(int32_t operation, int32_t idx, int32_t extraParam) {
  // The selection follows its image through the list's structural changes.
  switch (operation) {
    case QVM_OP_INSERT:
      if (fSelectedItem >= idx) ++fSelectedItem;
      for (int32_t& s : fMultiSelected)
        if (s >= idx) ++s;
      break;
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
    case QVM_OP_CLEAR:
      fSelectedItem = -1;
      fMultiSelected.clear();
      break;
    default:
      break;
  }
  fLastIm = TQVListOperation{operation, idx, extraParam, {}};
  CallBitmapChangeEvents();
}

void TQuarvelMView::CallBitmapChangeEvents() {
  // Delivered once, then the record is reset, so no operation reaches a listener twice.
  const TQVListOperation op = fLastIm;
  struct Reset {
    TQVListOperation& record;
    ~Reset() { record = TQVListOperation{}; }
  } reset{fLastIm};
  const std::vector<TQVBitmapChangeListener*> listeners = fListeners;
  for (TQVBitmapChangeListener* l : listeners)
    if (std::find(fListeners.begin(), fListeners.end(), l) != fListeners.end()) l->BitmapChanged(*this, op);
}

void TQuarvelMView::AddBitmapChangeListener(TQVBitmapChangeListener* listener) {
  if (listener && std::find(fListeners.begin(), fListeners.end(), listener) == fListeners.end())
    fListeners.push_back(listener);
}

void TQuarvelMView::RemoveBitmapChangeListener(TQVBitmapChangeListener* listener) {
  fListeners.erase(std::remove(fListeners.begin(), fListeners.end(), listener), fListeners.end());
}

// ---------------------------------------------------------------------------------------
// selection

void TQuarvelMView::SelectOnly(int32_t idx) {
  fSelectedItem = idx;
  fMultiSelected.clear();
  if (idx >= 0) fMultiSelected.push_back(idx);
}

void TQuarvelMView::SetSelectedImage(int32_t idx) {
  if (idx < -1 || idx >= ImageCount()) return;
  const bool same = idx == fSelectedItem && fMultiSelected.size() == (idx >= 0 ? 1u : 0u);
  if (same) return;
  SelectOnly(idx);
  CallBitmapChangeEvents();
  Update();
}

void TQuarvelMView::AddToSelection(int32_t idx) {
  if (idx < 0 || idx >= ImageCount()) return;
  if (!fEnableMultiSelect) {
    SetSelectedImage(idx);
    return;
  }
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
  if (!v) SelectOnly(fSelectedItem);
}

// ---------------------------------------------------------------------------------------
// images

int32_t TQuarvelMView::InsertImageEx(int32_t idx, TQVSelectMode selectMode) {
  if (idx < 0) return -1;
  const int32_t n = fQVMBitmap->InsertImage(idx);
  if (selectMode == imsAlways || (selectMode == imsAuto && fSelectedItem < 0)) SelectOnly(n);
  Update();
  return n;
}

int32_t TQuarvelMView::InsertImage(int32_t idx, TQVBitmap* bitmap) {
  const int32_t n = InsertImageEx(idx, imsAlways);
  if (n >= 0) SetQVBitmapEx(n, bitmap);
  return n;
}

int32_t TQuarvelMView::InsertImage(int32_t idx, int32_t width, int32_t height, TQVPixelFormat format) {
  const int32_t n = InsertImageEx(idx, imsAlways);
  if (n < 0) return n;
  fQVMBitmap->SetImage(n, width, height, format);
  AfterImageSet(n);
  return n;
}

void TQuarvelMView::DeleteImage(int32_t idx) {
  if (idx < 0 || idx >= ImageCount()) return;
  if (fDisplay) fDisplay->StopBackgroundLoading(idx);
  DropThumbnail(idx);
  fQVMBitmap->DeleteImage(idx);
  Update();
}

void TQuarvelMView::DeleteAllImages() {
  SelectOnly(-1);
  for (int32_t i = ImageCount() - 1; i >= 0; --i) DeleteImage(i);
}

void TQuarvelMView::Clear() {
  SelectOnly(-1);
  if (fDisplay) fDisplay->StopBackgroundLoading(-1);
  DeleteAllImages();
  fQVMBitmap->Clear();
  fCacheList.reset();
  fCacheList = std::make_unique<TQVVirtualImageList>("ICACHE", fQVMBitmap->ImageCacheUseDisk());
  Update();
}

void TQuarvelMView::SetImageCacheUseDisk(bool v) {
  if (v == ImageCacheUseDisk()) return;
  fQVMBitmap->SetImageCacheUseDisk(v);
  Clear();
}

void TQuarvelMView::SetQVBitmapEx(int32_t idx, TQVBitmap* bitmap) {
  if (!bitmap || idx < 0 || idx >= ImageCount()) return;
  // Every store type keeps the full image; the thumbnail reduction of qvtThumb is the
  // display's business.
  fQVMBitmap->SetImageEx(idx, bitmap);
  AfterImageSet(idx);
}

void TQuarvelMView::AfterImageSet(int32_t idx) {
  DropThumbnail(idx);
  if (idx == fSelectedItem) CallBitmapChangeEvents();
  Update();
}

bool TQuarvelMView::EnsureImageLoaded(int32_t idx) {
  std::lock_guard<std::recursive_mutex> lock(fThreadCS);
  // On-demand loading (entries that carry only a file name or an identifier) arrives with
  // the single-image controller.
  return fQVMBitmap->HasPixels(idx);
}

TQVBitmap* TQuarvelMView::GetTQVBitmap(int32_t idx) {
  std::lock_guard<std::recursive_mutex> lock(fThreadCS);
  if (!EnsureImageLoaded(idx)) return nullptr;
  return fQVMBitmap->ImageList().GetBitmap(fQVMBitmap->ImageInfo(idx)->image);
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
  if (idx < 0 || idx >= grid.ImageCount() || !io) return false;
  TQVMultiImageIO* mio = grid.MIO();
  io->AssignParams(mio ? mio->Params(idx) : nullptr);
  TQVBitmap* copy = grid.GetTQVBitmap(idx);
  io->AttachBitmap(copy);
  struct GiveBack {
    TQuarvelMView& grid;
    TQVSingleImageIO* io;
    int32_t idx;
    bool handedOut;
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

void TQuarvelMView::SetLoadParams(TIOParams& params) const {
  if (fStoreType == qvtNormal) {
    params.SetJPEG_Scale(ioJPEG_FULLSIZE);
  } else {
    // Decoders may stop at the size of the cell (three cells for the fast store).
    const int32_t scale = fStoreType == qvtFastThumb ? 3 : 1;
    params.SetJPEG_Scale(ioJPEG_AUTOCALC);
    params.SetJPEG_DCTMethod(ioJPEG_IFAST);
    params.SetWidth(fThumbWidth * scale);
    params.SetHeight(fThumbHeight * scale);
    // The headless grid asks for no EXIF thumbnails.
    params.SetJPEG_GetExifThumbnail(false);
    params.SetRAW_GetExifThumbnail(false);
    params.SetRAW_HalfSize(fThumbWidth <= 1800 && fThumbHeight <= 1400);
  }
  params.SetEnableAdjustOrientation(fEnableAdjustOrientation);
}

bool TQuarvelMView::SetImageFromStreamOrFile(int32_t idx, TQVStream* stream, const std::string& fileName,
                                             int32_t fileFormat, int32_t sourceImageIndex) {
  if (idx < 0 || idx >= ImageCount()) return false;
  TQuarvelIO* io = fQuarvelIO ? fQuarvelIO->Controller() : nullptr;
  if (!io) return false;
  TQVImageInfo& entry = *fQVMBitmap->ImageInfo(idx);
  const TQVSourceType sourceType = entry.SourceType;
  auto bitmap = std::make_unique<TQVBitmap>();
  struct Detach {
    TQuarvelMView& grid;
    TQuarvelIO& io;
    int32_t idx;
    ~Detach() {
      io.SetAttachedQVBitmap(nullptr);
      grid.DropThumbnail(idx);
      grid.Update();
    }
  } detach{*this, *io, idx};

  io->SetBackground(entry.Background);
  io->SetAttachedQVBitmap(bitmap.get());
  io->SetOnProgress(fOnProgress);
  TQVMultiImageIO* mio = MIO();
  io->SetAutoAdjustDPI(mio && mio->AutoAdjustDPI());
  TIOParams& params = io->IOParams();
  params.SetImageIndex(sourceImageIndex);
  SetLoadParams(params);
  try {
    if (stream) {
      io->LoadFromStream(*stream, fileFormat);
    } else {
      const TQVFileType type = fileFormat == ioUnknown ? FindFileFormat(fileName, ffFallbackToExtension) : fileFormat;
      io->LoadFromFile(fileName, type);
      if (!io->Aborting() && entry.Filename.empty()) entry.Filename = fileName;
    }
  } catch (const std::exception& e) {
    io->Failure().SetReason(e.what());
    io->SetAborting(true);
  }
  const bool result = !io->Aborting();
  if (!result) MakeWrongImage(*bitmap, idx);
  if (fStoreType != qvtNormal) {
    params.SetTIFF_PhotoshopImageResources({});
    params.SetTIFF_PhotoshopImageSourceData({});
  }
  if (mio)
    if (TIOParams* record = mio->Params(idx)) record->Assign(params);
  entry.Background = io->Background();
  entry.SourceType = sourceType;
  SetQVBitmapEx(idx, bitmap.get());
  fQVMBitmap->SetImageOriginalWidth(idx, params.OriginalWidth());
  fQVMBitmap->SetImageOriginalHeight(idx, params.OriginalHeight());
  const double taken = params.EXIF_DateTimeOriginal2();
  if (taken > 0) entry.CreateDate = taken;
  return result;
}

// ---------------------------------------------------------------------------------------
// display and controllers

int32_t TQuarvelMView::UnLockPaint() {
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
  if (entry->cacheImage) {
    fCacheList->Delete(entry->cacheImage);
    entry->cacheImage = nullptr;
  }
  if (fDisplay) fDisplay->DropThumbnail(idx);
}

void TQuarvelMView::MakeWrongImage(TQVBitmap& bitmap, int32_t idx) {
  if (fDisplay && fDisplay->WrongImagePlaceholder(bitmap, idx)) return;
  QVMakeWrongImagePlaceholder(bitmap, fThumbWidth, fThumbHeight);
}

TQVMultiImageIO* TQuarvelMView::MIO() {
  if (!fQuarvelMIO)
    if (auto factory = CurrentFactory(gMultiFactory)) fQuarvelMIO = factory(*this);
  return fQuarvelMIO.get();
}

}  // namespace quarvel
