// The thumbnail grid's image operations, headless: the grid owns the image list and its
// pixel store, the thumbnail store, the selection, and the slots of its single-image and
// multi-image controllers. Painting lives in a display that implements TQVGridDisplay.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "image/list_ops.h"
#include "image/multibitmap.h"
#include "platform/export.h"
#include "platform/progress.h"

namespace quarvel {

class TIOParams;
class TQuarvelIO;
class TQuarvelMView;
class TQVMemoryStream;

enum TQVStoreType : uint8_t { qvtNormal = 0, qvtThumb = 1, qvtFastThumb = 2 };
// Whether an inserted entry becomes the selected one: never, only when nothing is
// selected, or always.
enum TQVSelectMode : uint8_t { imsNever = 0, imsAuto = 1, imsAlways = 2 };

// Told of every list operation of the grid, exactly once, and of content or selection
// changes (operation QVM_OP_NONE). The multi-image controller keeps its parameters in
// step this way.
class QUARVEL_EXPORT TQVBitmapChangeListener {
 public:
  virtual ~TQVBitmapChangeListener() = default;
  virtual void BitmapChanged(TQuarvelMView& sender, const TQVListOperation& operation) = 0;
};

// What the grid asks of the window that shows it.
class QUARVEL_EXPORT TQVGridDisplay {
 public:
  virtual ~TQVGridDisplay() = default;
  virtual void Refresh() = 0;
  virtual void DropThumbnail(int32_t idx) = 0;
  // Fills `bitmap` with the picture shown for entry idx after a failed load; false leaves
  // it to the grid's own placeholder.
  virtual bool WrongImagePlaceholder(TQVBitmap& bitmap, int32_t idx) = 0;
  // Stops background loading of entry idx, or of everything (with the pending requests)
  // for -1.
  virtual void StopBackgroundLoading(int32_t idx) = 0;
};

// The grid's own single-image controller as the grid uses it.
class QUARVEL_EXPORT TQVSingleImageIO {
 public:
  virtual ~TQVSingleImageIO() = default;
  // Attached as an external bitmap, never freed by the controller; nullptr detaches.
  virtual void AttachBitmap(TQVBitmap* bitmap) = 0;
  // Copies a record into the controller's own parameters (nothing for nullptr).
  virtual void AssignParams(TIOParams* source) = 0;
  // Encode the attached bitmap; false when the controller aborted.
  virtual bool SaveToStream(TQVStream& stream, int32_t fileFormat) = 0;
  virtual bool SaveToFile(const std::string& fileName, int32_t fileFormat) = 0;
  // The whole controller, which the grid's loads need; a stand-in that only saves has none.
  virtual TQuarvelIO* Controller() { return nullptr; }
  // Why the last operation failed, when the controller says.
  virtual std::string LastError() const { return std::string(); }
};

// The grid's multi-image controller as the grid uses it.
class QUARVEL_EXPORT TQVMultiImageIO {
 public:
  virtual ~TQVMultiImageIO() = default;
  // The live parameter record of entry idx.
  virtual TIOParams* Params(int32_t idx) = 0;
  virtual TQVParamsList* ParamsList() = 0;
  // Whether loads through the grid resample non-square pixels to square ones.
  virtual bool AutoAdjustDPI() { return false; }
  // Every image of the file into the grid; the format from the extension, with checkUnknown
  // retried by content. True on success.
  virtual bool LoadFromFile(const std::string& fileName, bool checkUnknown) {
    (void)fileName, (void)checkUnknown;
    return false;
  }
  // Where a load made for this controller leaves why it failed; none by default.
  virtual TQVFailure* Failure() { return nullptr; }
};

// Controllers are created through these. A grid starts with the engine's single-image
// controller (QVDefaultSingleImageIOFactory); the multi-image slot stays empty until its
// unit installs a factory. Without a factory the slot stays empty.
using TQVSingleImageIOFactory = std::function<std::unique_ptr<TQVSingleImageIO>(TQuarvelMView& grid)>;
using TQVMultiImageIOFactory = std::function<std::unique_ptr<TQVMultiImageIO>(TQuarvelMView& grid)>;
QUARVEL_EXPORT void QVSetSingleImageIOFactory(TQVSingleImageIOFactory factory);
QUARVEL_EXPORT void QVSetMultiImageIOFactory(TQVMultiImageIOFactory factory);
QUARVEL_EXPORT TQVSingleImageIOFactory QVDefaultSingleImageIOFactory();

// A ThumbWidth x ThumbHeight gray qv24RGB picture: the headless stand-in for an image that
// failed to load.
QUARVEL_EXPORT void QVMakeWrongImagePlaceholder(TQVBitmap& bitmap, int32_t width, int32_t height);

// Fitted into width x height keeping the aspect ratio, each pixel the average of the area it
// covers; colour in qv24RGB, an alpha channel that is not full averaged likewise. Only
// reduces: a source that fits is copied as it is. False when `dest` cannot be allocated.
QUARVEL_EXPORT bool QVReduceToFit(TQVBitmap& source, TQVBitmap& dest, int32_t width, int32_t height);

class QUARVEL_EXPORT TQuarvelMView {
 public:
  using TQVImageEvent = std::function<void(TQuarvelMView& sender, int32_t idx)>;

  // cacheToDisk: the image and thumbnail stores live in temporary files.
  explicit TQuarvelMView(bool cacheToDisk = true);
  ~TQuarvelMView();
  TQuarvelMView(const TQuarvelMView&) = delete;
  TQuarvelMView& operator=(const TQuarvelMView&) = delete;

  // -- the list --
  int32_t ImageCount() const { return fQVMBitmap->ImageCount(); }
  TQVMultiBitmap* GetQVMBitmap() { return fQVMBitmap.get(); }
  TQVVirtualImageList& CacheList() { return *fCacheList; }

  // -- settings --
  TQVStoreType StoreType() const { return fStoreType; }
  void SetStoreType(TQVStoreType v) { fStoreType = v; }
  int32_t ThumbWidth() const { return fThumbWidth; }
  void SetThumbWidth(int32_t v) { fThumbWidth = v; }
  int32_t ThumbHeight() const { return fThumbHeight; }
  void SetThumbHeight(int32_t v) { fThumbHeight = v; }
  uint32_t ImageCacheSize() const { return fQVMBitmap->ImageCacheSize(); }
  void SetImageCacheSize(uint32_t v) { fQVMBitmap->SetImageCacheSize(v); }
  bool ImageCacheUseDisk() const { return fQVMBitmap->ImageCacheUseDisk(); }
  // A change clears the grid.
  void SetImageCacheUseDisk(bool v);
  bool EnableMultiSelect() const { return fEnableMultiSelect; }
  void SetEnableMultiSelect(bool v);
  bool EnableAdjustOrientation() const { return fEnableAdjustOrientation; }
  void SetEnableAdjustOrientation(bool v) { fEnableAdjustOrientation = v; }

  // -- selection --
  int32_t SelectedImage() const { return fSelectedItem; }
  // Selects one entry (-1 deselects); listeners hear of a change.
  void SetSelectedImage(int32_t idx);
  // Adds an entry to the multi-selection (only with EnableMultiSelect) and makes it current.
  void AddToSelection(int32_t idx);
  void Deselect();
  bool IsSelected(int32_t idx) const;
  int32_t MultiSelectedImagesCount() const { return static_cast<int32_t>(fMultiSelected.size()); }
  // The selected indexes, ascending.
  const std::vector<int32_t>& MultiSelectedImages() const { return fMultiSelected; }

  // -- images --
  // An empty entry at idx (appended when idx >= count); the actual index, or -1 for a
  // negative idx, which inserts nothing. Fires OnCreateImage.
  int32_t InsertImageEx(int32_t idx, TQVSelectMode selectMode);
  // InsertImageEx(idx, imsAlways), the source stored, then OnImageAdded; the new index.
  int32_t InsertImage(int32_t idx);
  int32_t InsertImage(int32_t idx, TQVBitmap* bitmap);
  // A blank image filled with 0.
  int32_t InsertImage(int32_t idx, int32_t width, int32_t height, TQVPixelFormat format);
  // Loaded through the grid's controller (a failed load shows the placeholder).
  int32_t InsertImage(int32_t idx, TQVStream& stream);
  // A name holding "::" ("file::page") is only recorded and loaded when first handed out;
  // any other is loaded now.
  int32_t InsertImage(int32_t idx, const std::string& fileName);
  // Every entry of `source` from idx on (each its own insert with its own events): pixels,
  // entry fields, and the source's parameters into the multi-image controller's records.
  // The first index, or -1 when `source` is empty or the grid's own list.
  int32_t InsertImage(int32_t idx, TQVCustomMultiBitmap& source);
  int32_t AppendImage() { return InsertImage(ImageCount()); }
  int32_t AppendImage(TQVBitmap* bitmap) { return InsertImage(ImageCount(), bitmap); }
  int32_t AppendImage(int32_t width, int32_t height, TQVPixelFormat format) {
    return InsertImage(ImageCount(), width, height, format);
  }
  int32_t AppendImage(TQVStream& stream) { return InsertImage(ImageCount(), stream); }
  int32_t AppendImage(const std::string& fileName) { return InsertImage(ImageCount(), fileName); }
  int32_t AppendImage(TQVCustomMultiBitmap& source) { return InsertImage(ImageCount(), source); }
  // Entry idx goes to destIdx (the end when beyond it); entry idx1 and idx2 change places.
  // The selection, the thumbnails and the multi-image controller's records follow.
  void MoveImage(int32_t idx, int32_t destIdx);
  void SwapImages(int32_t idx1, int32_t idx2);
  void DeleteImage(int32_t idx);
  // Deletes from the last entry to the first, after deselecting.
  void DeleteAllImages();
  void Clear();
  void SetQVBitmap(int32_t idx, TQVBitmap* bitmap) { SetQVBitmapEx(idx, bitmap); }
  void SetImage(int32_t idx, TQVBitmap* bitmap) { SetQVBitmapEx(idx, bitmap); }
  void SetImage(int32_t idx, int32_t width, int32_t height, TQVPixelFormat format);
  bool SetImage(int32_t idx, const std::string& fileName, int32_t fileFormat = 0, int32_t sourceImageIndex = 0) {
    return SetImageFromFile(idx, fileName, fileFormat, sourceImageIndex);
  }
  bool SetImage(int32_t idx, TQVStream& stream, int32_t fileFormat = 0, int32_t sourceImageIndex = 0) {
    return SetImageFromStream(idx, stream, fileFormat, sourceImageIndex);
  }
  // Stores the bitmap as entry idx; with qvtThumb reduced to fit the thumbnail cell (alpha
  // too), the original size still the bitmap's.
  void SetQVBitmapEx(int32_t idx, TQVBitmap* bitmap);
  // The same for a loader's page it will not use again: the store may take its rows over.
  void SetQVBitmapMoved(int32_t idx, TQVBitmap& bitmap);
  // The shared copy of entry idx, without parameters; nullptr when it has no pixels.
  TQVBitmap* GetTQVBitmap(int32_t idx);
  // The same for a holder that only reads it (a save): an image in memory may be handed out
  // as the store's own rows rather than a copy.
  TQVBitmap* GetTQVBitmapToRead(int32_t idx);
  void ReleaseBitmap(int32_t idx, bool saveChanges);
  void CopyToQVBitmap(int32_t idx, TQVBitmap* bitmap);
  // True when entry idx has pixels: an entry that has only a file name ("file::page") is
  // loaded now, once (a failed load leaves the placeholder).
  bool EnsureImageLoaded(int32_t idx);
  // Encode entry idx with a copy of the multi-image controller's parameters of that entry.
  // True only when a copy was handed out and the controller did not abort; a bad index
  // writes nothing.
  bool GetImageToStream(int32_t idx, TQVStream& stream, int32_t imageFormat);
  // GetImageToStream for entries 0 .. count-1, up to `workers` pages encoded at once, each by
  // a controller of its own into a stream of its own (0: one per core, at most 4). For each
  // entry in index order, on the calling thread: `prepare(idx)` before its copy is handed out
  // (false: the entry fails without being encoded), then `deliver(idx, stream, ok, reason)`
  // once it is encoded (`reason`: why its controller failed, when it says); the stream is
  // emptied afterwards. The bytes are those of the serial save. An exception of a controller
  // ends the pass after the pages in flight are done.
  using TQVStreamDelivery =
      std::function<void(int32_t idx, TQVMemoryStream& stream, bool ok, const std::string& reason)>;
  void GetImagesToStreams(int32_t count, int32_t imageFormat, const std::function<bool(int32_t idx)>& prepare,
                          const TQVStreamDelivery& deliver, int32_t workers = 0);
  bool GetImageToFile(int32_t idx, const std::string& fileName);
  // Load entry idx through the grid's own controller with the multi-image controller's
  // resolution setting; the parameters go to that controller's record idx, on failure too,
  // and a failed load stores the placeholder picture. True when the controller did not
  // abort; a bad index does nothing.
  bool SetImageFromFile(int32_t idx, const std::string& fileName, int32_t fileFormat = 0, int32_t sourceImageIndex = 0) {
    return SetImageFromStreamOrFile(idx, nullptr, fileName, fileFormat, sourceImageIndex);
  }
  bool SetImageFromStream(int32_t idx, TQVStream& stream, int32_t fileFormat = 0, int32_t sourceImageIndex = 0) {
    return SetImageFromStreamOrFile(idx, &stream, std::string(), fileFormat, sourceImageIndex);
  }
  bool SetImageFromStreamOrFile(int32_t idx, TQVStream* stream, const std::string& fileName, int32_t fileFormat,
                                int32_t sourceImageIndex);
  // -- events: (sender, index of the entry) --
  // An entry was inserted (by the grid or by a load through the multi-image controller).
  void SetOnCreateImage(TQVImageEvent e) { fOnCreateImage = std::move(e); }
  // InsertImage or AppendImage stored its source.
  void SetOnImageAdded(TQVImageEvent e) { fOnImageAdded = std::move(e); }
  // A load into an entry through the grid's controller ended (successful or not).
  void SetOnImageLoaded(TQVImageEvent e) { fOnImageLoaded = std::move(e); }
  // Progress of the loads through the grid's controller.
  const TQVProgressEvent& OnProgress() const { return fOnProgress; }
  void SetOnProgress(TQVProgressEvent e) { fOnProgress = std::move(e); }
  void PrepareSpaceFor(int32_t width, int32_t height, int32_t imageCount, int32_t bitCount) {
    fQVMBitmap->PrepareSpaceFor(width, height, imageCount, bitCount);
  }

  // -- display --
  int32_t LockPaint() { return ++fLockPaint; }
  // The call that ends the nesting refreshes.
  int32_t UnLockPaint();
  int32_t PaintLockCount() const { return fLockPaint; }
  // Asks the display to refresh (not while painting is locked).
  void Update();
  TQVGridDisplay* Display() const { return fDisplay; }
  void SetDisplay(TQVGridDisplay* display) { fDisplay = display; }
  // Forgets the cached thumbnail of entry idx, here and in the display.
  void DropThumbnail(int32_t idx);
  // The picture for entry idx after a failed load: the display's, else a gray one.
  void MakeWrongImage(TQVBitmap& bitmap, int32_t idx);

  // -- change listeners and the last operation --
  void AddBitmapChangeListener(TQVBitmapChangeListener* listener);
  void RemoveBitmapChangeListener(TQVBitmapChangeListener* listener);
  // The operation being delivered; QVM_OP_NONE outside a delivery.
  int32_t LastImOp() const { return fLastIm.Operation; }
  int32_t LastImIdx() const { return fLastIm.Idx; }
  int32_t LastImP1() const { return fLastIm.ExtraParam; }
  const std::vector<int32_t>& LastImGroup() const { return fLastIm.Group; }

  // -- controllers --
  // Created on the first call (nullptr while no controller unit provides one).
  TQVMultiImageIO* MIO();
  bool MIOCreated() const { return fQuarvelMIO != nullptr; }
  TQVSingleImageIO* QuarvelIO() const { return fQuarvelIO.get(); }

 private:
  void UpdateParams(int32_t operation, int32_t idx, int32_t extraParam);
  void CallBitmapChangeEvents();
  void SelectOnly(int32_t idx);
  void AfterImageSet(int32_t idx);
  void StoreImage(int32_t idx, TQVBitmap& bitmap, bool moved);
  void ImageAdded(int32_t idx);
  void Fire(const TQVImageEvent& e, int32_t idx) {
    if (e) e(*this, idx);
  }
  // Loads an entry that has only a file name; true when it has pixels afterwards.
  bool ObtainImageNow(int32_t idx);
  // Load settings of the store type (JPEG scale, thumbnail size, orientation).
  void SetLoadParams(TIOParams& params) const;
  // Another single-image controller like the grid's own, from the current factory.
  std::unique_ptr<TQVSingleImageIO> NewSingleImageIO();

  // Declared in the reverse of the order they are freed in: the multi-image controller
  // first, then the thumbnail store, the list, and the single-image controller.
  std::unique_ptr<TQVSingleImageIO> fQuarvelIO;
  std::unique_ptr<TQVMultiBitmap> fQVMBitmap;
  std::unique_ptr<TQVVirtualImageList> fCacheList;
  TQVStoreType fStoreType = qvtNormal;
  int32_t fThumbWidth = 100;
  int32_t fThumbHeight = 100;
  int32_t fSelectedItem = -1;
  std::vector<int32_t> fMultiSelected;
  bool fEnableMultiSelect = false;
  bool fEnableAdjustOrientation = false;
  int32_t fLockPaint = 0;
  TQVGridDisplay* fDisplay = nullptr;
  TQVProgressEvent fOnProgress;
  TQVImageEvent fOnCreateImage, fOnImageAdded, fOnImageLoaded;
  std::recursive_mutex fThreadCS;
  TQVListOperation fLastIm;
  std::vector<TQVBitmapChangeListener*> fListeners;
  std::unique_ptr<TQVMultiImageIO> fQuarvelMIO;
};

}  // namespace quarvel
