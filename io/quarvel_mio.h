// The multi-image I/O controller: loads every image of a multi-image file into an image list
// (a grid's or a plain one), one entry per page, and keeps one parameter record per entry in
// TIOMultiParams, aligned with the entries through every insert, delete, move and clear.
// Single-image formats go through the grid's or the list's own load path.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/list_ops.h"
#include "image/multibitmap.h"
#include "image/mview.h"
#include "io/file_types.h"
#include "io/io_params.h"
#include "io/quarvel_io.h"
#include "platform/export.h"
#include "platform/progress.h"

namespace quarvel {

class TQVStream;

// One parameter record per list entry. A slot may be empty: its record is created the first
// time it is asked for, starting from the compression settings of the record before it.
class QUARVEL_EXPORT TIOMultiParams : public TQVParamsList {
 public:
  TIOMultiParams() = default;
  ~TIOMultiParams() override;
  TIOMultiParams(const TIOMultiParams&) = delete;
  TIOMultiParams& operator=(const TIOMultiParams&) = delete;

  int32_t Count() const override { return static_cast<int32_t>(fParamsList.size()); }
  // nullptr outside 0 .. Count - 1; otherwise the (materialised) live record.
  TIOParams* Params(int32_t idx) override;
  TIOParams* GetParams(int32_t idx) { return Params(idx); }
  // The record of slot idx without creating it (nullptr for an empty slot or a bad index).
  TIOParams* Peek(int32_t idx) const;
  void CheckAllocated(int32_t idx);
  // Puts `record` into slot idx, replacing what was there (a bad index or null does nothing).
  void Adopt(int32_t idx, std::unique_ptr<TIOParams> record);
  void Clear();
  // Appends empty slots up to `count`; never shrinks; a count <= 0 does nothing.
  void Allocate(int32_t count);
  // An equal copy of `source`, which must be a TIOMultiParams ("Not a TIOMultiParams").
  void Assign(TQVParamsList& source) override;
  // Record 0's compression settings into every other record.
  void DuplicateCompressionInfo();
  void CopyParamsTo(int32_t idx, TIOParams& dest) override;

  // Applies one list operation; operations with indexes outside the list are ignored.
  void UpdateEx(int32_t operation, int32_t idx, const std::vector<int32_t>& indexGroup, int32_t extraParam);
  void UpdateEx(const TQVListOperation& op) override { UpdateEx(op.Operation, op.Idx, op.Group, op.ExtraParam); }

  // Fills the list with the parameters of every image of a file, stream or buffer (format
  // 0: by content) through a temporary controller; false when the first read fails.
  bool Read(const std::string& fileName, TQVFileType fileFormat = ioUnknown);
  bool Read(TQVStream& stream, TQVFileType fileFormat = ioUnknown);
  bool Read(const uint8_t* buffer, int64_t bufferSize, TQVFileType fileFormat = ioUnknown);

 private:
  std::vector<std::unique_ptr<TIOParams>> fParamsList;
};

class QUARVEL_EXPORT TQuarvelMIO : public TQVMultiImageIO, private TQVBitmapChangeListener {
 public:
  // Works on an owned empty list until something is attached.
  TQuarvelMIO();
  // CreateFromQVMBitmap: works on `list` (not owned).
  explicit TQuarvelMIO(TQVCustomMultiBitmap* list);
  ~TQuarvelMIO() override;
  TQuarvelMIO(const TQuarvelMIO&) = delete;
  TQuarvelMIO& operator=(const TQuarvelMIO&) = delete;

  // -- target --
  TQuarvelMView* AttachedMView() const { return fQuarvelMView; }
  // nullptr detaches and works on a new owned empty list. A grid that does not own the
  // controller must outlive the attachment (detach first).
  void SetAttachedMView(TQuarvelMView* grid);
  TQVCustomMultiBitmap* AttachedQVMBitmap() const { return fQVMBitmap; }
  // Works on a plain list (not owned); nullptr works on a new owned empty list.
  void SetAttachedQVMBitmap(TQVCustomMultiBitmap* list);
  bool QVMBitmapCreated() const { return fQVMBitmapOwned != nullptr; }

  // -- parameters --
  // The list's own record when the list keeps parameters, else this controller's.
  TIOParams* Params(int32_t idx) override;
  int32_t ParamsCount();
  TQVParamsList* ParamsList() override;
  // The controller's own records (also when the list keeps records of its own).
  TIOMultiParams& OwnParamsList() { return fParamsList; }
  void DuplicateCompressionInfo() { fParamsList.DuplicateCompressionInfo(); }
  // The selected entry of an attached grid, else the end of the list.
  int32_t NextInsertionIndex();

  // -- settings and events --
  bool Aborting() const { return fAborting.load(); }
  void SetAborting(bool v) { fAborting.store(v); }
  // Why the last load or save failed, the first reason given ("TIFF: page 2: ..."); empty
  // after a success or a cancel. Reset when an operation starts.
  std::string LastError() const { return fFailure.Reason(); }
  // What the last operation tolerated; a page's warnings name the page.
  std::vector<std::string> LastWarnings() const { return fFailure.Warnings(); }
  TQVFailure* Failure() override { return &fFailure; }
  bool AllowMalformedPages() const { return fAllowMalformedPages; }
  void SetAllowMalformedPages(bool v) { fAllowMalformedPages = v; }
  bool AutoAdjustDPI() override { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool v) { fAutoAdjustDPI = v; }
  bool FilteredAdjustDPI() const { return fFilteredAdjustDPI; }
  void SetFilteredAdjustDPI(bool v) { fFilteredAdjustDPI = v; }
  bool NativePixelFormat() const { return fNativePixelFormat; }
  void SetNativePixelFormat(bool v) { fNativePixelFormat = v; }
  TQVDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TQVDitherMethod v) { fDefaultDitherMethod = v; }
  const TQVProgressEvent& OnProgress() const { return fOnProgress; }
  void SetOnProgress(TQVProgressEvent e) { fOnProgress = std::move(e); }
  const TQVNotifyEvent& OnFinishWork() const { return fOnFinishWork; }
  void SetOnFinishWork(TQVNotifyEvent e) { fOnFinishWork = std::move(e); }
  const std::string& LoadingFileName() const { return fLoadingFileName; }
  // During a load and after it: the pages it has put into the list, and the pages the file
  // holds as its reader counted them (0 until the first page is read). A progress handler
  // reads them to say "page 12 of 40".
  int32_t PagesLoaded() const { return fPagesLoaded; }
  int32_t PagesInFile() const { return fPagesInFile; }
  const std::string& LastFilename() const { return fLastFilename; }
  // Final progress 100, then OnFinishWork.
  virtual void DoFinishWork();
  // Refreshes the attached grid.
  void Update();

  // -- loading (true on success; on failure Aborting is true) --
  // Whether a load can read files of this format at all (a page reader, or a working
  // single-image reader); open dialogs offer what passes.
  static bool CanLoad(TQVFileType fileFormat);
  // The format from the extension's fixed list; with checkUnknown retried by content.
  bool LoadFromFile(const std::string& fileName, bool checkUnknown) override;
  // Format 0: from the content.
  bool LoadFromFile(const std::string& fileName, TQVFileType fileFormat);
  bool LoadFromFileFormat(const std::string& fileName, TQVFileType fileFormat) {
    return LoadFromFile(fileName, fileFormat);
  }
  bool LoadFromFileAuto(const std::string& fileName);
  bool LoadFromStream(TQVStream& stream, TQVFileType fileFormat);
  bool LoadFromStreamFormat(TQVStream& stream, TQVFileType fileFormat) { return LoadFromStream(stream, fileFormat); }
  bool LoadFromBuffer(const uint8_t* buffer, int64_t bufferSize, TQVFileType fileFormat);
  bool LoadFromFileTIFF(const std::string& fileName) { return LoadFromFilePages(fileName, ioTIFF); }
  bool LoadFromStreamTIFF(TQVStream& stream) { return LoadFromStreamPages(stream, ioTIFF); }
  bool LoadFromFileICO(const std::string& fileName) { return LoadFromFilePages(fileName, ioICO); }
  bool LoadFromStreamICO(TQVStream& stream) { return LoadFromStreamPages(stream, ioICO); }
  bool LoadFromFileCUR(const std::string& fileName) { return LoadFromFilePages(fileName, ioCUR); }
  bool LoadFromStreamCUR(TQVStream& stream) { return LoadFromStreamPages(stream, ioCUR); }
  // Every page of a multi-page format, through its registered page reader (QVFormatPages),
  // one entry a page; fails as an unknown format when the format has none.
  bool LoadFromFilePages(const std::string& fileName, TQVFileType fileFormat);
  bool LoadFromStreamPages(TQVStream& stream, TQVFileType fileFormat);
  // Names separated by "|". autoDetect: by content; loadWhenViewed (grid only): entries that
  // carry only "name::0", loaded on demand.
  void LoadFromFiles(const std::string& fileNames, bool autoDetect, bool loadWhenViewed);

  // -- saving: the list (or the grid's selected entries) as one TIFF, GIF, icon or DCX file; other
  // formats set Aborting and write nothing. Each saved entry's record keeps ImageIndex = its
  // page number. A save with nothing to write only reports the end of work. --
  bool SaveToFile(const std::string& fileName, bool selectedOnly = false);
  bool SaveToStream(TQVStream& stream, TQVFileType fileFormat, bool selectedOnly = false);
  void SaveToFileTIFF(const std::string& fileName, bool selectedOnly = false) {
    SaveToFilePages(fileName, ioTIFF, selectedOnly);
  }
  void SaveToStreamTIFF(TQVStream& stream, bool selectedOnly = false) {
    SaveToStreamPages(stream, ioTIFF, selectedOnly);
  }
  // GIF: one frame an entry, each with its record's delay, disposal and position.
  void SaveToFileGIF(const std::string& fileName, bool selectedOnly = false) {
    SaveToFilePages(fileName, ioGIF, selectedOnly);
  }
  void SaveToStreamGIF(TQVStream& stream, bool selectedOnly = false) { SaveToStreamPages(stream, ioGIF, selectedOnly); }
  // One icon file, each entry at its own size in the layout its record gives.
  void SaveToFileICO(const std::string& fileName, bool selectedOnly = false) {
    SaveToFilePages(fileName, ioICO, selectedOnly);
  }
  void SaveToStreamICO(TQVStream& stream, bool selectedOnly = false) { SaveToStreamPages(stream, ioICO, selectedOnly); }
  // DCX: one page an entry, each inserted after the ones before it.
  void SaveToFileDCX(const std::string& fileName, bool selectedOnly = false) {
    SaveToFilePages(fileName, ioDCX, selectedOnly);
  }
  void SaveToStreamDCX(TQVStream& stream, bool selectedOnly = false) { SaveToStreamPages(stream, ioDCX, selectedOnly); }
  // Through the format's registered page writer (the first page new, the others inserted).
  void SaveToFilePages(const std::string& fileName, TQVFileType fileFormat, bool selectedOnly = false);
  void SaveToStreamPages(TQVStream& stream, TQVFileType fileFormat, bool selectedOnly = false);

  // -- parameters only (into OwnParamsList) --
  bool ParamsFromFile(const std::string& fileName, TQVFileType fileFormat);
  bool ParamsFromFile(const std::string& fileName, bool useExtension);
  bool ParamsFromStream(TQVStream& stream, TQVFileType fileFormat);
  bool ParamsFromBuffer(const uint8_t* buffer, int64_t bufferSize, TQVFileType fileFormat);

 private:
  // LoadFromStreamPages; `second`, when given, is a stream of its own over the same bytes,
  // so that a format whose pages read independently reads two at once.
  bool LoadPages(TQVStream& stream, TQVStream* second, TQVFileType fileFormat);
  bool LoadFromStreams(TQVStream& stream, TQVStream* second, TQVFileType fileFormat);
  class TPaintLock;
  class TPendingEntry;

  void BitmapChanged(TQuarvelMView& sender, const TQVListOperation& operation) override;
  void Detach();
  void HookList(TQVCustomMultiBitmap* list);
  // Sets Aborting, keeps `reason` unless the operation has one, and runs the finish event.
  bool FailAsUnknown(std::string reason);
  void BeginOperation() {
    fFailure.Clear();
    fPagesLoaded = fPagesInFile = 0;
  }
  void Fail(std::string reason);
  // The pages of a save from the stream's position; failures set Aborting.
  void WritePages(TQVStream& stream, TQVFileType fileFormat, bool selectedOnly);
  bool LoadSingle(TQVStream* stream, const std::string& fileName, TQVFileType fileFormat);
  bool ParamsFrom(const std::string* fileName, TQVStream* stream, TQVFileType fileFormat);
  // Operations on the target: the grid when one is attached, else the list.
  int32_t TargetInsert(int32_t idx);
  void TargetDelete(int32_t idx);
  // Stores a page the loader will not use again (its rows may be taken over).
  void TargetStore(int32_t idx, TQVBitmap& bitmap);
  int32_t TargetCount() const { return fQVMBitmap ? fQVMBitmap->ImageCount() : 0; }

  TQuarvelMView* fQuarvelMView = nullptr;
  bool fListening = false;
  TQVCustomMultiBitmap* fQVMBitmap = nullptr;
  bool fHooked = false;  // the list's update hook is ours
  std::unique_ptr<TQVMultiBitmap> fQVMBitmapOwned;
  bool fAutoAdjustDPI = false;
  bool fFilteredAdjustDPI = false;
  TQVDitherMethod fDefaultDitherMethod = qvThreshold;
  bool fNativePixelFormat = false;
  std::string fLoadingFileName;
  std::string fLastFilename;
  bool fAllowMalformedPages = false;
  int32_t fPagesLoaded = 0;
  int32_t fPagesInFile = 0;
  std::atomic<bool> fAborting{false};
  TQVFailure fFailure;
  TQVProgressEvent fOnProgress;
  TQVNotifyEvent fOnFinishWork;
  TIOMultiParams fParamsList;
};

// Start-up step: grids create this controller for their MIO slot, and lists that keep
// parameters keep them in a TIOMultiParams.
QUARVEL_EXPORT void QVRegisterMultiImageIO();

}  // namespace quarvel
