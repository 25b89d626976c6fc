// The image list: an ordered sequence of entries whose pixels live in a pixel store, with
// per-entry data, optional per-entry parameters, and an update hook that reports every
// structural change so that records kept beside the list stay at the same index.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/bitmap.h"
#include "image/list_ops.h"
#include "image/system_colors.h"
#include "image/virtual_image_list.h"
#include "platform/export.h"

namespace quarvel {

class TIOParams;
class TQVCustomMultiBitmap;
class TQVMultiImageIO;
class TQuarvelMView;

enum TQVSourceType : uint8_t { qvstDefault = 0, qvstFileIcon = 1, qvstFolderIcon = 2, qvstCustomImage = 3 };

struct TQVRect {
  int32_t Left = 0, Top = 0, Right = 0, Bottom = 0;
};

// One entry of the list. `image` is nullptr while the entry has no pixels.
struct TQVImageInfo {
  TQVCustomMultiBitmap* parent = nullptr;
  TQVVirtualImageInfo* image = nullptr;
  TQVVirtualImageInfo* cacheImage = nullptr;  // thumbnail in the display's store
  int32_t X = 0, Y = 0, row = 0, col = 0;
  TColor Background = 0;
  std::string Filename;
  int32_t ID = -1;  // identifier for on-demand loading
  double DTime = 0;  // display time of the frame in milliseconds
  std::string TopText, BottomText, InfoText;
  TQVRect internalrect;
  int32_t tag = 0;
  void* userPointer = nullptr;
  TQVSourceType SourceType = qvstDefault;
  bool Checked = false;
  double CreateDate = 0, EditDate = 0;
  int64_t FileSize = 0;
  int32_t FileTypeIndex = 0;
};

// Parameter records kept index-aligned with a list. The multi-image controller's
// parameter list provides it; the image unit itself knows no parameter fields.
class QUARVEL_EXPORT TQVParamsList {
 public:
  virtual ~TQVParamsList() = default;
  virtual int32_t Count() const = 0;
  virtual TIOParams* Params(int32_t idx) = 0;
  virtual void UpdateEx(const TQVListOperation& operation) = 0;
  // Copies record idx into `dest`.
  virtual void CopyParamsTo(int32_t idx, TIOParams& dest) = 0;
  virtual void Assign(TQVParamsList& source) = 0;
};
// Creates the parameter list a list gets when parameters are switched on; until the
// parameter list unit registers one, switching on has no effect.
using TQVParamsListFactory = std::function<std::unique_ptr<TQVParamsList>(int32_t count)>;
QUARVEL_EXPORT void QVSetParamsListFactory(TQVParamsListFactory factory);

// An entry's file name "file::N" names image N of a file that is loaded only when the entry
// is first handed out. Splits it at the last "::": false when there is none; a part after it
// that is not a page number leaves the whole name as the file and page 0.
QUARVEL_EXPORT bool QVSplitPageName(const std::string& name, std::string& file, int32_t& sourceImageIndex);

// width x height of the format, filled with 0; raises "Invalid image: ..." when it cannot be
// allocated.
QUARVEL_EXPORT void QVMakeBlankImage(TQVBitmap& blank, int32_t width, int32_t height, TQVPixelFormat format);

// (sender, operation, idx, extra)
using TQVOnUpdateParams = std::function<void(TQVCustomMultiBitmap& sender, int32_t operation, int32_t idx,
                                             int32_t extraParam)>;

class QUARVEL_EXPORT TQVCustomMultiBitmap {
 public:
  explicit TQVCustomMultiBitmap(bool cacheToDisk = false);
  virtual ~TQVCustomMultiBitmap();
  TQVCustomMultiBitmap(const TQVCustomMultiBitmap&) = delete;
  TQVCustomMultiBitmap& operator=(const TQVCustomMultiBitmap&) = delete;

  // Lets a subclass materialise entry idx before it is read.
  virtual void CheckAllocated(int32_t idx) { (void)idx; }

  int32_t ImageCount() const { return static_cast<int32_t>(fImageInfo.size()); }

  // A new empty entry at idx (appended when idx >= count), then the content from the
  // argument; the actual index (the first one for a list), or -1 for a negative idx, which
  // inserts nothing.
  virtual int32_t InsertImage(int32_t idx);
  virtual int32_t InsertImage(int32_t idx, TQVBitmap* bitmap);
  // A blank image filled with 0.
  virtual int32_t InsertImage(int32_t idx, int32_t width, int32_t height, TQVPixelFormat format);
  // The first image of the stream (format from its content). A load that fails leaves the
  // new entry without pixels.
  virtual int32_t InsertImage(int32_t idx, TQVStream& stream);
  // A name holding "::" ("file::page") is only recorded and loaded when first handed out;
  // any other is loaded now (its first image), and a failed load leaves the entry without pixels.
  virtual int32_t InsertImage(int32_t idx, const std::string& fileName);
  // Every entry of `source` in order from idx on: pixels, entry fields, and parameters when
  // both lists keep them. -1 when `source` is empty or this list itself.
  virtual int32_t InsertImage(int32_t idx, TQVCustomMultiBitmap& source);
  int32_t AppendImage() { return InsertImage(ImageCount()); }
  int32_t AppendImage(TQVBitmap* bitmap) { return InsertImage(ImageCount(), bitmap); }
  int32_t AppendImage(int32_t width, int32_t height, TQVPixelFormat format) {
    return InsertImage(ImageCount(), width, height, format);
  }
  int32_t AppendImage(TQVStream& stream) { return InsertImage(ImageCount(), stream); }
  int32_t AppendImage(const std::string& fileName) { return InsertImage(ImageCount(), fileName); }
  int32_t AppendImage(TQVCustomMultiBitmap& source) { return InsertImage(ImageCount(), source); }
  virtual void DeleteImage(int32_t idx);
  void Clear();

  // New pixels for entry idx: the bitmap is stored first, then the old block goes.
  virtual void SetImage(int32_t idx, TQVBitmap* bitmap) { SetImageEx(idx, bitmap); }
  virtual void SetImage(int32_t idx, int32_t width, int32_t height, TQVPixelFormat format);
  // Image sourceImageIndex of the file or stream (format 0: by content); true on success, and
  // a failed load leaves the entry as it was.
  virtual bool SetImage(int32_t idx, const std::string& fileName, int32_t fileFormat = 0, int32_t sourceImageIndex = 0) {
    return SetImageFromStreamOrFile(idx, nullptr, fileName, fileFormat, sourceImageIndex);
  }
  virtual bool SetImage(int32_t idx, TQVStream& stream, int32_t fileFormat = 0, int32_t sourceImageIndex = 0) {
    return SetImageFromStreamOrFile(idx, &stream, std::string(), fileFormat, sourceImageIndex);
  }
  void SetImageEx(int32_t idx, TQVBitmap* bitmap);
  // As SetImageEx, but the store may take the bitmap's rows over instead of copying them (a
  // loader's page it will not use again); the bitmap may be left empty.
  void SetImageMoved(int32_t idx, TQVBitmap& bitmap);

  // The shared copy of entry idx (parameters attached when the list keeps them).
  TQVBitmap* GetTQVBitmap(int32_t idx);
  // The same for a holder that only reads it (a save): an image in memory may be handed out
  // as the store's own rows rather than a copy.
  TQVBitmap* GetTQVBitmapToRead(int32_t idx);
  virtual void ReleaseBitmap(int32_t idx, bool saveChanges);
  // Loads an entry that has only a file name first; raises "Invalid image" for an entry
  // that still has no pixels.
  void CopyToQVBitmap(int32_t idx, TQVBitmap* bitmap);
  // Copies the per-entry data (file name, texts, tag, background, times, ...) of entry
  // srcIdx of `source` into entry idx; pixels and parameters stay as they are.
  void CopyEntryFields(int32_t idx, const TQVCustomMultiBitmap& source, int32_t srcIdx);

  // -- through a temporary single-image controller --
  // Loads entry idx from the stream, or else from the file (type 0: by content, then by
  // extension). A failed load, an exception included, leaves the entry as it was. On
  // success the parameters go to the list's record idx and to `mio`'s. False for a bad idx.
  virtual bool SetImageFromStreamOrFile(int32_t idx, TQVStream* stream, const std::string& fileName,
                                        int32_t fileFormat, int32_t sourceImageIndex, TQVMultiImageIO* mio = nullptr);
  // Encodes entry idx with `ioParams`, else with the entry's record when the list keeps them.
  // Raises "Bitmap not available" for an entry without pixels and lets the encoder's
  // exceptions through (the copy is given back either way); false when the controller
  // aborted or idx is bad.
  bool GetImageToStream(int32_t idx, TQVStream& stream, TIOParams* ioParams, int32_t imageFormat);
  // Type from the file name.
  bool GetImageToFile(int32_t idx, const std::string& fileName, TIOParams* ioParams);

  // -- per entry: 0, -1 (tag), nullptr or "" for a bad index --
  int32_t GetImageWidth(int32_t idx);
  int32_t GetImageHeight(int32_t idx);
  int32_t GetImageOriginalWidth(int32_t idx);
  int32_t GetImageOriginalHeight(int32_t idx);
  void SetImageOriginalWidth(int32_t idx, int32_t value);
  void SetImageOriginalHeight(int32_t idx, int32_t value);
  int32_t GetImageBitCount(int32_t idx);
  TQVPixelFormat GetImagePixelFormat(int32_t idx);
  bool HasPixels(int32_t idx) const;
  std::string ImageFileName(int32_t idx) const;
  void SetImageFileName(int32_t idx, const std::string& name);
  int32_t ImageTag(int32_t idx) const;
  void SetImageTag(int32_t idx, int32_t value);
  void* ImageUserPointer(int32_t idx) const;
  void SetImageUserPointer(int32_t idx, void* value);
  TColor ImageBackground(int32_t idx) const;
  void SetImageBackground(int32_t idx, TColor value);
  double ImageDelayTime(int32_t idx) const;
  void SetImageDelayTime(int32_t idx, double value);
  // The whole entry, for the fields without an accessor.
  TQVImageInfo* ImageInfo(int32_t idx);
  const TQVImageInfo* ImageInfo(int32_t idx) const;

  // -- parameters --
  bool ParamsEnabled() const { return fParamsList != nullptr; }
  void SetParamsEnabled(bool value);
  TIOParams* Params(int32_t idx);
  TQVParamsList* ParamsList() const { return fParamsList.get(); }

  // -- settings --
  uint32_t ImageCacheSize() const { return fImageCacheSize; }
  void SetImageCacheSize(uint32_t value);
  bool ImageCacheUseDisk() const { return fImageCacheUseDisk; }
  // A change clears the list; the new store uses the new setting.
  void SetImageCacheUseDisk(bool value);
  TColor Background() const { return fBackGround; }
  void SetBackground(TColor value) { fBackGround = value; }
  void PrepareSpaceFor(int32_t width, int32_t height, int32_t imageCount, int32_t bitCount);

  // -- refresh of the owning grid --
  void LockUpdate() { ++fLockUpdate; }
  // The call that ends the nesting refreshes once if an update was asked for meanwhile.
  int32_t UnlockUpdate();
  int32_t UpdateLockCount() const { return fLockUpdate; }
  virtual void Update();
  void UpdateEx() { Update(); }
  virtual void SetActiveImage(int32_t idx) { (void)idx; }

  void SetOnUpdateParams(TQVOnUpdateParams e) { fOnUpdateParams = std::move(e); }
  TQuarvelMView* Owner() const { return fOwner; }
  void SetOwner(TQuarvelMView* owner) { fOwner = owner; }
  TQVVirtualImageList& ImageList() { return *fImageList; }

 protected:
  void StoreImage(int32_t idx, TQVBitmap& bitmap, bool moved);
  bool ValidIndex(int32_t idx) const { return idx >= 0 && idx < ImageCount(); }
  void UpdateParams(int32_t operation, int32_t idx, int32_t extraParam);
  // Loads an entry that has no pixels yet; true when it has pixels afterwards.
  virtual bool CheckImageLoaded(int32_t idx);
  // On-demand loading by identifier: a subclass with a loader answers true and loads.
  virtual bool InternalLoadImageByID_Assigned() { return false; }
  virtual void InternalLoadImageByID(int32_t idx, int32_t id) { (void)idx, (void)id; }
  TQVImageInfo& NewEntryAt(int32_t idx);
  TQVBitmap* HandOut(int32_t idx, bool toRead);
  // Replaces the whole content by that of `from` without copying pixels (its pixel store
  // becomes this list's); reports a clear, then one insert per entry.
  void TakeContent(TQVCustomMultiBitmap& from);

  uint32_t fImageCacheSize = 10;
  bool fImageCacheUseDisk = false;
  TQVOnUpdateParams fOnUpdateParams;
  std::unique_ptr<TQVParamsList> fParamsList;
  int32_t fLockUpdate = 0;
  bool fUpdatePending = true;
  TColor fBackGround = clWindow;
  std::unique_ptr<TQVVirtualImageList> fImageList;
  std::vector<std::unique_ptr<TQVImageInfo>> fImageInfo;
  TQuarvelMView* fOwner = nullptr;
};

class QUARVEL_EXPORT TQVMultiBitmap : public TQVCustomMultiBitmap {
 public:
  explicit TQVMultiBitmap(bool cacheToDisk = false) : TQVCustomMultiBitmap(cacheToDisk) {}
  // imageCount blank images of the given size and format.
  TQVMultiBitmap(int32_t imageCount, int32_t width, int32_t height, TQVPixelFormat format);
  explicit TQVMultiBitmap(TQVCustomMultiBitmap& source);
  // Every image of the file (Read); LastError says why when it could not be read, and a file
  // that cannot be opened raises the file layer's exception. The pixels live in a temporary file.
  explicit TQVMultiBitmap(const std::string& fileName);
  // (Without it a string literal would pick the bool constructor.)
  explicit TQVMultiBitmap(const char* fileName) : TQVMultiBitmap(std::string(fileName)) {}

  // Replaces the content: one image; a copy of another list (its parameters too when both
  // keep them); a grid's list (with its controller's parameters when this list keeps them).
  void Assign(TQVBitmap* source);
  void Assign(TQVCustomMultiBitmap* source);
  void Assign(TQuarvelMView* source);

  // -- whole list, through a temporary multi-image controller --
  // Replaces the content by every image of the file (format from the extension, else from
  // the content) or stream (format 0: from the content); the parameters go to the list's
  // records when it keeps them. On failure the list stays as it was and LastError says why;
  // a file that cannot be opened raises the file layer's exception.
  bool Read(const std::string& fileName);
  bool Read(TQVStream& stream, int32_t fileFormat = 0);
  // Every entry as one TIFF, GIF, icon or DCX file (format from the name), each with its
  // record when the list keeps them; an existing file is replaced only by a whole new one.
  bool Write(const std::string& fileName);
  bool Write(TQVStream& stream, int32_t fileFormat);
  // Why the last Read or Write failed; empty after a success.
  const std::string& LastError() const { return fLastError; }
  // Record 0's compression settings into every other record (nothing without records).
  void DuplicateCompressionInfo();

  // -- editing; records kept beside the list follow through the update hook --
  // Moves entry idx to destIdx (to the end when destIdx is past it) and reports QVM_OP_MOVE
  // with the entry's new index; an index out of range, or idx equal to destIdx, changes nothing.
  void MoveImage(int32_t idx, int32_t destIdx);
  // Reports QVM_OP_SWAP; bad or equal indexes do nothing.
  void SwapImages(int32_t idx1, int32_t idx2);

 private:
  template <class Load>
  bool ReadThroughController(Load load);
  template <class Save>
  bool WriteThroughController(Save save);

  std::string fLastError;
};

}  // namespace quarvel
