/*
 * Keeps an ordered list of images whose pixels live in a TQVVirtualImageList store, with one
 * TQVImageInfo entry per index holding the file name, tag, background, delay, user pointer and the
 * stored pixel block. Every change to the order of entries goes through UpdateParams. That reports
 * the change to an optional parameter list, made by a process-wide factory, and to a callback, so
 * per-image parameter records stay at the same index. Pixels are stored as copies or moved in, and
 * handed out through the store with the index's parameters copied into them. TQVMultiBitmap adds
 * whole-list assignment, moving and swapping.
 */
#include "image/multibitmap.h"

#include <algorithm>
#include <mutex>

#include "image/mview.h"

namespace quarvel {

namespace {
// Guards the factory so SetParamsEnabled can copy it while another thread replaces it.
std::mutex gParamsFactoryMutex;
TQVParamsListFactory gParamsFactory;
}  // namespace

void QVSetParamsListFactory(TQVParamsListFactory factory) {
  std::lock_guard<std::mutex> lock(gParamsFactoryMutex);
  gParamsFactory = std::move(factory);
}

// For "scan.tif::3" file becomes "scan.tif" and the index 3; for "scan.tif::" the index stays 0.
// Without "::" it returns false. A page part that is not all digits, or longer than 9, keeps the
// whole name as file but still returns true; nine digits stay within the range of stoi.
bool QVSplitPageName(const std::string& name, std::string& file, int32_t& sourceImageIndex) {
  file = name;
  sourceImageIndex = 0;
  const size_t at = name.rfind("::");
  if (at == std::string::npos) return false;
  const std::string page = name.substr(at + 2);
  if (page.size() > 9 || !std::all_of(page.begin(), page.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  file = name.substr(0, at);
  if (!page.empty()) sourceImageIndex = std::stoi(page);
  return true;
}

// ---------------------------------------------------------------------------------------

TQVCustomMultiBitmap::TQVCustomMultiBitmap(bool cacheToDisk)
    : fImageCacheUseDisk(cacheToDisk), fImageList(std::make_unique<TQVVirtualImageList>("ILIST", cacheToDisk)) {
  fImageList->SetMaxImagesInMemory(fImageCacheSize);
}

TQVCustomMultiBitmap::~TQVCustomMultiBitmap() = default;

// New entries take the list's background. The returned reference stays valid after insertion
// because entries are held by pointer.
TQVImageInfo& TQVCustomMultiBitmap::NewEntryAt(int32_t idx) {
  auto entry = std::make_unique<TQVImageInfo>();
  entry->parent = this;
  entry->Background = fBackGround;
  TQVImageInfo& ref = *entry;
  fImageInfo.insert(fImageInfo.begin() + idx, std::move(entry));
  return ref;
}

// All order changes pass through here, so the parameter list and the callback see the same
// operations in the same order.
void TQVCustomMultiBitmap::UpdateParams(int32_t operation, int32_t idx, int32_t extraParam) {
  if (fParamsList) {
    TQVListOperation op;
    op.Operation = operation;
    op.Idx = idx;
    op.ExtraParam = extraParam;
    fParamsList->UpdateEx(op);
  }
  if (fOnUpdateParams) fOnUpdateParams(*this, operation, idx, extraParam);
}

int32_t TQVCustomMultiBitmap::InsertImage(int32_t idx) {
  if (idx < 0) return -1;
  // An index past the end appends.
  idx = std::min(idx, ImageCount());
  NewEntryAt(idx);
  UpdateParams(QVM_OP_INSERT, idx, -1);
  return idx;
}

int32_t TQVCustomMultiBitmap::InsertImage(int32_t idx, TQVBitmap* bitmap) {
  idx = InsertImage(idx);
  if (idx >= 0) SetImage(idx, bitmap);
  return idx;
}

int32_t TQVCustomMultiBitmap::InsertImage(int32_t idx, int32_t width, int32_t height, TQVPixelFormat format) {
  idx = InsertImage(idx);
  if (idx >= 0) SetImage(idx, width, height, format);
  return idx;
}

int32_t TQVCustomMultiBitmap::InsertImage(int32_t idx, TQVCustomMultiBitmap& source) {
  const int32_t n = source.ImageCount();
  // A list cannot be inserted into itself, since the loop would read entries it is adding.
  if (idx < 0 || n == 0 || &source == this) return -1;
  const int32_t first = std::min(idx, ImageCount());
  for (int32_t i = 0; i < n; ++i) {
    // Entries go in one after another from `first`, keeping the source order; pixels are copied,
    // and original sizes carry over from the source store.
    const int32_t at = InsertImage(first + i);
    CopyEntryFields(at, source, i);
    if (TQVVirtualImageInfo* pixels = source.ImageInfo(i)->image) {
      TQVBitmap copy;
      source.ImageList().CopyToQVBitmap(pixels, &copy);
      SetImageEx(at, &copy);
      SetImageOriginalWidth(at, source.ImageList().GetImageOriginalWidth(pixels));
      SetImageOriginalHeight(at, source.ImageList().GetImageOriginalHeight(pixels));
    }
    if (fParamsList && source.ParamsList())
      if (TIOParams* record = fParamsList->Params(at)) source.ParamsList()->CopyParamsTo(i, *record);
  }
  return first;
}

void TQVCustomMultiBitmap::CopyEntryFields(int32_t idx, const TQVCustomMultiBitmap& source, int32_t srcIdx) {
  TQVImageInfo* dest = ImageInfo(idx);
  const TQVImageInfo* from = source.ImageInfo(srcIdx);
  if (!dest || !from || dest == from) return;
  // Every field is copied except parent, the stored pixels and the cache pointer, which belong to
  // this list.
  TQVImageInfo copy = *from;
  copy.parent = this;
  copy.image = dest->image;
  copy.cacheImage = dest->cacheImage;
  *dest = copy;
}

void TQVCustomMultiBitmap::TakeContent(TQVCustomMultiBitmap& from) {
  if (&from == this) return;
  // The old content goes first; the swaps then leave `from` with this list's emptied store and
  // entries.
  Clear();
  std::swap(fImageList, from.fImageList);
  fImageList->SetMaxImagesInMemory(fImageCacheSize);
  fImageInfo.swap(from.fImageInfo);
  for (auto& entry : fImageInfo) {
    entry->parent = this;
    // Cache pointers are dropped because they belong to the other list.
    entry->cacheImage = nullptr;
  }
  // Each entry is reported as an insertion, so the parameter list grows to the new count in order.
  for (int32_t i = 0; i < ImageCount(); ++i) UpdateParams(QVM_OP_INSERT, i, -1);
}

void TQVCustomMultiBitmap::DeleteImage(int32_t idx) {
  if (!ValidIndex(idx)) return;
  TQVImageInfo& entry = *fImageInfo[static_cast<size_t>(idx)];
  // The stored block goes before the entry, so the store keeps no block for a removed index.
  if (entry.image) fImageList->Delete(entry.image);
  fImageInfo.erase(fImageInfo.begin() + idx);
  UpdateParams(QVM_OP_DELETE, idx, -1);
}

void TQVCustomMultiBitmap::Clear() {
  fImageInfo.clear();
  UpdateParams(QVM_OP_CLEAR, -1, -1);
  // A new store means a new temporary file; the old one goes first.
  fImageList.reset();
  fImageList = std::make_unique<TQVVirtualImageList>("ILIST", fImageCacheUseDisk);
  fImageList->SetMaxImagesInMemory(fImageCacheSize);
}

void QVMakeBlankImage(TQVBitmap& blank, int32_t width, int32_t height, TQVPixelFormat format) {
  // Throws when the size or format cannot be allocated; a blank image is filled with 0.
  if (!blank.Allocate(width, height, format))
    throw EQVException("Invalid image: " + std::to_string(width) + " x " + std::to_string(height) + " " +
                       QVPixelFormatName(format));
  blank.Fill(0.0);
}

void TQVCustomMultiBitmap::SetImage(int32_t idx, int32_t width, int32_t height, TQVPixelFormat format) {
  if (!ValidIndex(idx)) return;
  TQVBitmap blank;
  QVMakeBlankImage(blank, width, height, format);
  SetImageEx(idx, &blank);
}

void TQVCustomMultiBitmap::SetImageEx(int32_t idx, TQVBitmap* bitmap) {
  // A null bitmap changes nothing.
  if (bitmap) StoreImage(idx, *bitmap, false);
}

void TQVCustomMultiBitmap::SetImageMoved(int32_t idx, TQVBitmap& bitmap) { StoreImage(idx, bitmap, true); }

void TQVCustomMultiBitmap::StoreImage(int32_t idx, TQVBitmap& bitmap, bool moved) {
  if (!ValidIndex(idx)) return;
  CheckAllocated(idx);
  TQVImageInfo& entry = *fImageInfo[static_cast<size_t>(idx)];
  const int32_t width = bitmap.Width(), height = bitmap.Height();
  // Stored before the old block goes, so a store that cannot grow leaves the entry intact.
  TQVVirtualImageInfo* stored = moved ? fImageList->AddQVBitmapMoved(&bitmap) : fImageList->AddQVBitmapNoMap(&bitmap);
  TQVVirtualImageInfo* old = entry.image;
  entry.image = stored;
  if (old) fImageList->Delete(old);
  fImageList->SetImageOriginalWidth(stored, width);
  fImageList->SetImageOriginalHeight(stored, height);
}

TQVBitmap* TQVCustomMultiBitmap::GetTQVBitmap(int32_t idx) { return HandOut(idx, false); }

TQVBitmap* TQVCustomMultiBitmap::GetTQVBitmapToRead(int32_t idx) { return HandOut(idx, true); }

TQVBitmap* TQVCustomMultiBitmap::HandOut(int32_t idx, bool toRead) {
  if (!ValidIndex(idx)) return nullptr;
  CheckAllocated(idx);
  if (!CheckImageLoaded(idx)) return nullptr;
  TQVVirtualImageInfo* image = fImageInfo[static_cast<size_t>(idx)]->image;
  // The bitmap comes from the image list; ReleaseBitmap with the same index hands it back, saving
  // changes or not.
  TQVBitmap* copy = toRead ? fImageList->GetBitmapToRead(image) : fImageList->GetBitmap(image);
  if (copy && fParamsList) {
    copy->SetParamsEnabled(true);
    // The index's parameter record goes into the handed-out bitmap, so it carries that image's
    // settings.
    if (copy->Params()) fParamsList->CopyParamsTo(idx, *copy->Params());
  }
  return copy;
}

void TQVCustomMultiBitmap::ReleaseBitmap(int32_t idx, bool saveChanges) {
  if (!ValidIndex(idx)) return;
  if (TQVVirtualImageInfo* image = fImageInfo[static_cast<size_t>(idx)]->image)
    fImageList->ReleaseBitmapByImage(image, saveChanges);
}

void TQVCustomMultiBitmap::CopyToQVBitmap(int32_t idx, TQVBitmap* bitmap) {
  if (!ValidIndex(idx) || !bitmap) return;
  CheckAllocated(idx);
  CheckImageLoaded(idx);
  TQVVirtualImageInfo* image = fImageInfo[static_cast<size_t>(idx)]->image;
  // Where HandOut returns null, a missing image here throws.
  if (!image) throw EQVException("Invalid image");
  fImageList->CopyToQVBitmap(image, bitmap);
}

// ---------------------------------------------------------------------------------------
// per entry

bool TQVCustomMultiBitmap::HasPixels(int32_t idx) const {
  return ValidIndex(idx) && fImageInfo[static_cast<size_t>(idx)]->image != nullptr;
}

TQVImageInfo* TQVCustomMultiBitmap::ImageInfo(int32_t idx) {
  return ValidIndex(idx) ? fImageInfo[static_cast<size_t>(idx)].get() : nullptr;
}

const TQVImageInfo* TQVCustomMultiBitmap::ImageInfo(int32_t idx) const {
  return ValidIndex(idx) ? fImageInfo[static_cast<size_t>(idx)].get() : nullptr;
}

int32_t TQVCustomMultiBitmap::GetImageWidth(int32_t idx) {
  return HasPixels(idx) ? fImageList->GetImageWidth(ImageInfo(idx)->image) : 0;
}

int32_t TQVCustomMultiBitmap::GetImageHeight(int32_t idx) {
  return HasPixels(idx) ? fImageList->GetImageHeight(ImageInfo(idx)->image) : 0;
}

int32_t TQVCustomMultiBitmap::GetImageOriginalWidth(int32_t idx) {
  return HasPixels(idx) ? fImageList->GetImageOriginalWidth(ImageInfo(idx)->image) : 0;
}

int32_t TQVCustomMultiBitmap::GetImageOriginalHeight(int32_t idx) {
  return HasPixels(idx) ? fImageList->GetImageOriginalHeight(ImageInfo(idx)->image) : 0;
}

void TQVCustomMultiBitmap::SetImageOriginalWidth(int32_t idx, int32_t value) {
  if (HasPixels(idx)) fImageList->SetImageOriginalWidth(ImageInfo(idx)->image, value);
}

void TQVCustomMultiBitmap::SetImageOriginalHeight(int32_t idx, int32_t value) {
  if (HasPixels(idx)) fImageList->SetImageOriginalHeight(ImageInfo(idx)->image, value);
}

int32_t TQVCustomMultiBitmap::GetImageBitCount(int32_t idx) {
  return HasPixels(idx) ? fImageList->GetImageBitCount(ImageInfo(idx)->image) : 0;
}

TQVPixelFormat TQVCustomMultiBitmap::GetImagePixelFormat(int32_t idx) {
  return HasPixels(idx) ? fImageList->GetImagePixelFormat(ImageInfo(idx)->image) : qvnull;
}

std::string TQVCustomMultiBitmap::ImageFileName(int32_t idx) const {
  const TQVImageInfo* e = ImageInfo(idx);
  return e ? e->Filename : std::string();
}

void TQVCustomMultiBitmap::SetImageFileName(int32_t idx, const std::string& name) {
  if (TQVImageInfo* e = ImageInfo(idx)) {
    e->Filename = name;
    // Any change of name also resets ID to -1.
    e->ID = -1;
  }
}

int32_t TQVCustomMultiBitmap::ImageTag(int32_t idx) const {
  const TQVImageInfo* e = ImageInfo(idx);
  return e ? e->tag : -1;
}

void TQVCustomMultiBitmap::SetImageTag(int32_t idx, int32_t value) {
  if (TQVImageInfo* e = ImageInfo(idx)) e->tag = value;
}

void* TQVCustomMultiBitmap::ImageUserPointer(int32_t idx) const {
  const TQVImageInfo* e = ImageInfo(idx);
  return e ? e->userPointer : nullptr;
}

void TQVCustomMultiBitmap::SetImageUserPointer(int32_t idx, void* value) {
  if (TQVImageInfo* e = ImageInfo(idx)) e->userPointer = value;
}

TColor TQVCustomMultiBitmap::ImageBackground(int32_t idx) const {
  const TQVImageInfo* e = ImageInfo(idx);
  return e ? e->Background : 0;
}

void TQVCustomMultiBitmap::SetImageBackground(int32_t idx, TColor value) {
  if (TQVImageInfo* e = ImageInfo(idx)) e->Background = value;
}

double TQVCustomMultiBitmap::ImageDelayTime(int32_t idx) const {
  const TQVImageInfo* e = ImageInfo(idx);
  return e ? e->DTime : 0;
}

void TQVCustomMultiBitmap::SetImageDelayTime(int32_t idx, double value) {
  if (TQVImageInfo* e = ImageInfo(idx)) e->DTime = value;
}

// ---------------------------------------------------------------------------------------
// parameters and settings

void TQVCustomMultiBitmap::SetParamsEnabled(bool value) {
  // Disabling drops every record; enabling asks the factory for a list sized to the current count.
  if (value == ParamsEnabled()) return;
  if (!value) {
    fParamsList.reset();
    return;
  }
  TQVParamsListFactory factory;
  {
    std::lock_guard<std::mutex> lock(gParamsFactoryMutex);
    // The factory is copied under the lock and called outside it; without a factory the list stays
    // disabled.
    factory = gParamsFactory;
  }
  if (factory) fParamsList = factory(ImageCount());
}

TIOParams* TQVCustomMultiBitmap::Params(int32_t idx) {
  if (!fParamsList || !ValidIndex(idx)) return nullptr;
  return fParamsList->Params(idx);
}

void TQVCustomMultiBitmap::SetImageCacheSize(uint32_t value) {
  fImageCacheSize = value;
  // Applied to the current store as well; Clear and TakeContent apply it again to each new store.
  fImageList->SetMaxImagesInMemory(value);
}

void TQVCustomMultiBitmap::SetImageCacheUseDisk(bool value) {
  if (value == fImageCacheUseDisk) return;
  fImageCacheUseDisk = value;
  // Switching between memory and disk rebuilds the store, which discards every image.
  Clear();
}

void TQVCustomMultiBitmap::PrepareSpaceFor(int32_t width, int32_t height, int32_t imageCount, int32_t bitCount) {
  fImageList->PrepareSpaceFor(width, height, imageCount, bitCount);
}

// Updates made while locked fold into one. Locked twice, an Update sets the pending flag; the
// first unlock leaves 1, and the second reaches 0 and calls the owner's Update once.
int32_t TQVCustomMultiBitmap::UnlockUpdate() {
  if (fLockUpdate > 0) --fLockUpdate;
  if (fLockUpdate == 0 && fUpdatePending) {
    fUpdatePending = false;
    if (fOwner) fOwner->Update();
  }
  return fLockUpdate;
}

void TQVCustomMultiBitmap::Update() {
  if (fLockUpdate > 0) {
    fUpdatePending = true;
    return;
  }
  if (fOwner) fOwner->Update();
}

// ---------------------------------------------------------------------------------------
// TQVMultiBitmap

TQVMultiBitmap::TQVMultiBitmap(int32_t imageCount, int32_t width, int32_t height, TQVPixelFormat format)
    : TQVCustomMultiBitmap(false) {
  // Each of the imageCount images is appended with the same size and format.
  for (int32_t i = 0; i < imageCount; ++i) AppendImage(width, height, format);
}

TQVMultiBitmap::TQVMultiBitmap(TQVCustomMultiBitmap& source) : TQVCustomMultiBitmap(false) { Assign(&source); }

void TQVMultiBitmap::Assign(TQVBitmap* source) {
  if (!source) return;
  Clear();
  AppendImage(source);
}

void TQVMultiBitmap::Assign(TQVCustomMultiBitmap* source) {
  if (!source || source == this) return;
  Clear();
  InsertImage(0, *source);
  // The whole parameter list is assigned again after the per-image copies made by InsertImage.
  if (fParamsList && source->ParamsList()) fParamsList->Assign(*source->ParamsList());
}

void TQVMultiBitmap::MoveImage(int32_t idx, int32_t destIdx) {
  if (!ValidIndex(idx) || destIdx < 0 || idx == destIdx) return;
  auto entry = std::move(fImageInfo[static_cast<size_t>(idx)]);
  fImageInfo.erase(fImageInfo.begin() + idx);
  // The target is clamped after removal: with 3 entries, moving 0 to 10 lands at 2 and reports
  // MOVE 0 to 2, while moving the last entry past the end reports nothing.
  const int32_t at = std::min(destIdx, ImageCount());
  fImageInfo.insert(fImageInfo.begin() + at, std::move(entry));
  if (at != idx) UpdateParams(QVM_OP_MOVE, idx, at);
}

void TQVMultiBitmap::SwapImages(int32_t idx1, int32_t idx2) {
  if (!ValidIndex(idx1) || !ValidIndex(idx2) || idx1 == idx2) return;
  // Only the entry pointers swap; the stored pixels stay in place.
  std::swap(fImageInfo[static_cast<size_t>(idx1)], fImageInfo[static_cast<size_t>(idx2)]);
  UpdateParams(QVM_OP_SWAP, idx1, idx2);
}

void TQVMultiBitmap::Assign(TQuarvelMView* source) {
  if (!source) return;
  Assign(source->GetQVMBitmap());
  if (!fParamsList) return;
  // The view's parameter list, when there is one, replaces the records copied with the images.
  if (TQVMultiImageIO* mio = source->MIO())
    if (TQVParamsList* params = mio->ParamsList()) fParamsList->Assign(*params);
}

}  // namespace quarvel
