// The single-image I/O controller: loads one image from a file, stream or buffer into a
// bitmap and writes one bitmap in any registered format. It owns the parameter record every
// codec reads its settings from and fills, builds the progress record codecs report through,
// dispatches by file type, applies the resolution rules after a load and reports the end of
// every operation. Optionally each load or save runs on a worker thread.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/bitmap.h"
#include "image/mview.h"
#include "io/file_types.h"
#include "io/io_params.h"
#include "io/registry.h"
#include "platform/export.h"
#include "platform/progress.h"

namespace quarvel {

class TQVStream;
class TQVMemoryStream;
struct TQVFileFormatInfo;

// Messages a display receives from worker threads (kept for displays that use them).
constexpr uint32_t QVM_UPDATE = 8024;
constexpr uint32_t QVM_PROGRESS = 8027;
constexpr uint32_t QVM_FINISHWORK = 8028;

// (sender)
using TQVNotifyEvent = std::function<void(void* sender)>;

class QUARVEL_EXPORT TQuarvelIO : public TQVSingleImageIO, public TIOParamsOwner {
 public:
  // An empty owned target bitmap.
  TQuarvelIO();
  // `bitmap` becomes the target without ownership (nullptr: no target).
  explicit TQuarvelIO(TQVBitmap* bitmap);
  // Waits for the workers first.
  ~TQuarvelIO() override;
  TQuarvelIO(const TQuarvelIO&) = delete;
  TQuarvelIO& operator=(const TQuarvelIO&) = delete;

  // -- target --
  // An external target, never freed here; an owned one is freed. nullptr leaves no target.
  TQVBitmap* AttachedQVBitmap() const { return fQVBitmap; }
  void SetAttachedQVBitmap(TQVBitmap* bitmap);
  TQVBitmap* QVBitmap() const { return fQVBitmap; }
  void SetQVBitmap(TQVBitmap* bitmap) { SetAttachedQVBitmap(bitmap); }
  bool QVBitmapCreated() const { return fQVBitmapCreated; }

  // -- parameters --
  // The attached bitmap's own record when it has one switched on, else the controller's.
  TIOParams& Params();
  // The controller's record: the one every codec is handed and every frame works on.
  TIOParams& IOParams() { return *fParams; }
  void AssignParams(const TQuarvelIO& source) { fParams->Assign(*source.fParams); }
  // Whether readers keep the file's sample format; on the record the readers are given.
  bool NativePixelFormat() const { return fParams->IsNativePixelFormat(); }
  void SetNativePixelFormat(bool v) { fParams->SetIsNativePixelFormat(v); }

  // -- settings --
  TColor Background() const { return fBackground; }
  void SetBackground(TColor v) { fBackground = v; }
  // TIFF and JPEG data in streams wrapped in a 12-byte header (tag, 0, data length).
  bool StreamHeaders() const { return fStreamHeaders; }
  void SetStreamHeaders(bool v) { fStreamHeaders = v; }
  // After a load, non-square pixels are resampled to square ones.
  bool AutoAdjustDPI() const { return fAutoAdjustDPI; }
  void SetAutoAdjustDPI(bool v) { fAutoAdjustDPI = v; }
  bool FilteredAdjustDPI() const { return fFilteredAdjustDPI; }
  void SetFilteredAdjustDPI(bool v) { fFilteredAdjustDPI = v; }
  TQVDitherMethod DefaultDitherMethod() const { return fDefaultDitherMethod; }
  void SetDefaultDitherMethod(TQVDitherMethod v) { fDefaultDitherMethod = v; }

  // -- progress and completion --
  bool Aborting() const { return fAborting.load(); }
  void SetAborting(bool v) { fAborting.store(v); }
  // Why the last operation failed, the first reason given ("TIFF: strip 3 ends at byte ...");
  // empty after a success or a cancel. Reset when an operation starts.
  std::string LastError() const override { return fFailure.Reason(); }
  // What the last operation tolerated on its way (a JPEG cut short, a strip past the end).
  std::vector<std::string> LastWarnings() const { return fFailure.Warnings(); }
  // The record itself, for a caller that adds the reason of an exception it caught.
  TQVFailure& Failure() { return fFailure; }
  void SetOnProgress(TQVProgressEvent e) { fOnProgress = std::move(e); }
  const TQVProgressEvent& OnProgress() const { return fOnProgress; }
  void SetOnFinishWork(TQVNotifyEvent e) { fOnFinishWork = std::move(e); }
  const TQVNotifyEvent& OnFinishWork() const { return fOnFinishWork; }
  // The handler codecs are given: the owner's progress handler (a paused worker waits here).
  virtual void DoIntProgress(void* sender, int32_t per);
  // Final progress 100, then OnFinishWork.
  virtual void DoFinishWork();
  // Refreshes a display of the target; there is none headless.
  void Update() {}

  // -- loading (true on success; on failure Aborting is true) --
  virtual bool LoadFromFile(const std::string& fileName, TQVFileType fileType);
  // Type from the extension; with checkUnknown retried by content.
  virtual bool LoadFromFile(const std::string& fileName, bool checkUnknown);
  virtual bool LoadFromFileAuto(const std::string& fileName);
  virtual bool LoadFromFileFormat(const std::string& fileName, TQVFileType fileFormat);
  virtual bool LoadFromStream(TQVStream& stream, TQVFileType fileType);
  virtual bool LoadFromStreamFormat(TQVStream& stream, TQVFileType fileFormat) {
    return LoadFromStream(stream, fileFormat);
  }
  // Always synchronous: the memory view must not outlive the call.
  virtual bool LoadFromBuffer(const uint8_t* buffer, int64_t bufferSize, TQVFileType format);
  // Page Params.ImageIndex; the page count, or -1 on failure.
  int32_t LoadFromFileTIFF(const std::string& fileName);
  int32_t LoadFromStreamTIFF(TQVStream& stream);
  bool LoadFromFileJpeg(const std::string& fileName);
  bool LoadFromStreamJpeg(TQVStream& stream);
  // The formats whose readers plug into the registry; one whose codec is not registered
  // fails as an unknown format does.
  bool LoadFromFileGIF(const std::string& f) { return LoadFromFileCodec(f, ioGIF); }
  bool LoadFromStreamGIF(TQVStream& s) { return LoadFromStreamCodec(s, ioGIF); }
  bool LoadFromFilePCX(const std::string& f) { return LoadFromFileCodec(f, ioPCX); }
  bool LoadFromStreamPCX(TQVStream& s) { return LoadFromStreamCodec(s, ioPCX); }
  bool LoadFromFileBMP(const std::string& f) { return LoadFromFileCodec(f, ioBMP); }
  bool LoadFromStreamBMP(TQVStream& s) { return LoadFromStreamCodec(s, ioBMP); }
  bool LoadFromFileICO(const std::string& f) { return LoadFromFileCodec(f, ioICO); }
  bool LoadFromStreamICO(TQVStream& s) { return LoadFromStreamCodec(s, ioICO); }
  bool LoadFromFileCUR(const std::string& f) { return LoadFromFileCodec(f, ioCUR); }
  bool LoadFromStreamCUR(TQVStream& s) { return LoadFromStreamCodec(s, ioCUR); }
  bool LoadFromFilePNG(const std::string& f) { return LoadFromFileCodec(f, ioPNG); }
  bool LoadFromStreamPNG(TQVStream& s) { return LoadFromStreamCodec(s, ioPNG); }
  bool LoadFromFileTGA(const std::string& f) { return LoadFromFileCodec(f, ioTGA); }
  bool LoadFromStreamTGA(TQVStream& s) { return LoadFromStreamCodec(s, ioTGA); }
  bool LoadFromFilePXM(const std::string& f) { return LoadFromFileCodec(f, ioPXM); }
  bool LoadFromStreamPXM(TQVStream& s) { return LoadFromStreamCodec(s, ioPXM); }
  bool LoadFromFileWBMP(const std::string& f) { return LoadFromFileCodec(f, ioWBMP); }
  bool LoadFromStreamWBMP(TQVStream& s) { return LoadFromStreamCodec(s, ioWBMP); }
  bool LoadFromFileDCX(const std::string& f) { return LoadFromFileCodec(f, ioDCX); }
  bool LoadFromStreamDCX(TQVStream& s) { return LoadFromStreamCodec(s, ioDCX); }

  // -- saving (failure sets Aborting; the result is its negation) --
  // The file is written only when the encoder did not abort; -1 takes the type from the name.
  bool SaveToFile(const std::string& fileName, TQVFileType fileType) override;
  bool SaveToFile(const std::string& fileName) { return SaveToFile(fileName, -1); }
  // Writes at the stream's position. The attached bitmap is never changed by a save.
  bool SaveToStream(TQVStream& stream, int32_t fileType) override;
  void SaveToFileTIFF(const std::string& fileName);
  void SaveToStreamTIFF(TQVStream& stream);
  void SaveToFileJpeg(const std::string& fileName);
  void SaveToStreamJpeg(TQVStream& stream);
  // Page TIFF_ImageIndex of the TIFF at the stream's position (offsets counted from there),
  // or of the file, becomes the target: inserted before that page (past the end: appended),
  // or replacing it. The page count afterwards; 0 on failure, which changes nothing.
  // These run synchronously.
  int32_t InsertToStreamTIFF(TQVStream& stream) { return EditTIFF(stream, false, nullptr); }
  int32_t ReplaceStreamTIFF(TQVStream& stream) { return EditTIFF(stream, true, nullptr); }
  int32_t InsertToFileTIFF(const std::string& fileName);
  int32_t ReplaceFileTIFF(const std::string& fileName);
  // The image as page IOParams().DCX_ImageIndex() of an existing DCX file (out of range:
  // appended), through a copy that replaces the file only when whole. Returns the pages.
  int32_t InsertToFileDCX(const std::string& fileName);
  // The record's IPTC_Info or EXIF fields replace the block of an existing JPEG without
  // decoding its image. The stream forms copy `input` from its position to `output`; the
  // file forms replace the file (through the safe-replace path) only when the whole copy
  // worked, and leave it as it was otherwise. False says why in LastError; the abort flag
  // is not set. These run synchronously.
  bool InjectJpegIPTC(const std::string& fileName) { return InjectFile(fileName, qvmbIPTC); }
  bool InjectJpegIPTCStream(TQVStream& input, TQVStream& output) { return InjectStream(input, output, qvmbIPTC); }
  bool InjectJpegEXIF(const std::string& fileName) { return InjectFile(fileName, qvmbEXIF); }
  bool InjectJpegEXIFStream(TQVStream& input, TQVStream& output) { return InjectStream(input, output, qvmbEXIF); }
  void SaveToFileGIF(const std::string& f) { SaveToFileCodec(f, ioGIF); }
  void SaveToStreamGIF(TQVStream& s) { SaveToStreamCodec(s, ioGIF); }
  void SaveToFilePCX(const std::string& f) { SaveToFileCodec(f, ioPCX); }
  void SaveToStreamPCX(TQVStream& s) { SaveToStreamCodec(s, ioPCX); }
  void SaveToFileBMP(const std::string& f) { SaveToFileCodec(f, ioBMP); }
  void SaveToStreamBMP(TQVStream& s) { SaveToStreamCodec(s, ioBMP); }
  void SaveToFileICO(const std::string& f) { SaveToFileCodec(f, ioICO); }
  void SaveToStreamICO(TQVStream& s) { SaveToStreamCodec(s, ioICO); }
  void SaveToFilePNG(const std::string& f) { SaveToFileCodec(f, ioPNG); }
  void SaveToStreamPNG(TQVStream& s) { SaveToStreamCodec(s, ioPNG); }
  void SaveToFileTGA(const std::string& f) { SaveToFileCodec(f, ioTGA); }
  void SaveToStreamTGA(TQVStream& s) { SaveToStreamCodec(s, ioTGA); }
  void SaveToFilePXM(const std::string& f) { SaveToFileCodec(f, ioPXM); }
  void SaveToStreamPXM(TQVStream& s) { SaveToStreamCodec(s, ioPXM); }
  void SaveToFileWBMP(const std::string& f) { SaveToFileCodec(f, ioWBMP); }
  void SaveToStreamWBMP(TQVStream& s) { SaveToStreamCodec(s, ioWBMP); }
  void SaveToFileDCX(const std::string& f) { SaveToFileCodec(f, ioDCX); }
  void SaveToStreamDCX(TQVStream& s) { SaveToStreamCodec(s, ioDCX); }

  // -- parameters only (no pixels) into IOParams --
  virtual bool ParamsFromFile(const std::string& fileName, TQVFileType fileType);
  // Type from the extension, else from the content.
  virtual bool ParamsFromFile(const std::string& fileName, bool useExtension);
  virtual bool ParamsFromFileFormat(const std::string& fileName, TQVFileType fileType) {
    return ParamsFromFile(fileName, fileType);
  }
  virtual bool ParamsFromStream(TQVStream& stream, TQVFileType fileType);
  virtual bool ParamsFromStreamFormat(TQVStream& stream, TQVFileType fileType) {
    return ParamsFromStream(stream, fileType);
  }
  virtual bool ParamsFromBuffer(const uint8_t* buffer, int64_t bufferSize, TQVFileType format);

  // -- resolution --
  // A resolution below 2 becomes the global default (through the setters).
  void CheckDPI();
  // With AutoAdjustDPI: resamples non-square pixels to square ones; a size beyond 32 bits or
  // the engine's pixel limit leaves image and resolution as they are.
  void AdjustDPI();
  // Passes a resolution to an attached display; there is none headless.
  virtual void SetViewerDPI(int32_t dpiX, int32_t dpiY) { (void)dpiX, (void)dpiY; }

  // -- asynchronous mode: with an external target, loads and saves run on worker threads,
  // one at a time; results of such calls say only that the work was started --
  bool AsyncMode() const { return fAsyncMode; }
  void SetAsyncMode(bool v) { fAsyncMode = v; }
  int32_t ThreadsCount();
  int32_t AsyncRunning() { return ThreadsCount(); }
  // Returns when no worker runs; with `aborts` the running one is asked to stop and the
  // queued ones are skipped.
  void WaitThreads(bool aborts);
  // Workers pause at their next progress report until ResumeThreads.
  void SuspendThreads();
  void ResumeThreads();

  // -- the grid's view of the controller --
  void AttachBitmap(TQVBitmap* bitmap) override { SetAttachedQVBitmap(bitmap); }
  void AssignParams(TIOParams* source) override {
    if (source) fParams->Assign(*source);
  }
  TQuarvelIO* Controller() override { return this; }

  // -- the record's owner interface --
  TKind ParamsOwnerKind() const override { return okController; }
  void ParamsOwnerImageSize(int32_t& width, int32_t& height) override;
  std::atomic<bool>* ParamsOwnerAborting() override { return &fAborting; }
  void ParamsOwnerDpiChanged(int32_t dpiX, int32_t dpiY) override { SetViewerDPI(dpiX, dpiY); }
  TQuarvelIO* ParamsOwnerController() override { return this; }

 private:
  class TFinishGuard;

  bool MakeConsistentBitmap() const { return fQVBitmap != nullptr; }
  TProgressRec MakeProgress() { return ProgressRec(this, fOnIntProgress, fAborting, &fFailure); }
  // An operation starts: the last one's reason and warnings go.
  void BeginOperation() { fFailure.Clear(); }
  // Sets Aborting and keeps `reason` unless the operation has one already.
  void Fail(std::string reason);
  // Whether this call should start a worker instead of working now.
  bool GoAsync() const;
  void StartWorker(std::function<void()> work);
  void JoinFinishedWorkers();

  // Load frames.
  bool LoadFromFileCodec(const std::string& fileName, TQVFileType type);
  bool LoadFromStreamCodec(TQVStream& stream, TQVFileType type);
  bool SyncLoadFromFileCodec(const std::string& fileName, TQVFileType type);
  bool SyncLoadFromStreamCodec(TQVStream& stream, TQVFileType type);
  int32_t SyncLoadFromFileTIFF(const std::string& fileName);
  int32_t SyncLoadFromStreamTIFF(TQVStream& stream, bool streamHeaders);
  bool SyncLoadFromFileJpeg(const std::string& fileName);
  bool SyncLoadFromStreamJpeg(TQVStream& stream);
  bool LoadFromFileGeneral(const std::string& fileName, const TQVFileFormatInfo& info);
  bool LoadFromStreamGeneral(TQVStream& stream, const TQVFileFormatInfo& info);
  // The general path's first steps (the record forgets the last file); its reader, if any.
  TQVReadFunction BeginGeneralLoad(const TQVFileFormatInfo& info);
  bool EndGeneralLoad();
  // Steps after a dedicated reader: resolution, alpha, name and type.
  void FinishLoad(TQVFileType type, std::unique_ptr<TQVMask>* alpha);
  bool FailAsUnknown(bool finishEvent, std::string reason);

  // Save frames. Encode hands the target to `write`, as 24-bit colour or one bit when asked
  // (a converted copy), behind a stream header when a tag is given; `setType` becomes the
  // record's type once there is a target.
  struct TEncoding {
    bool rgb;
    const char* headerTag;
    TQVFileType setType;
  };
  void Encode(TQVStream& stream, TQVWriteFunction write, const TEncoding& how);
  void SaveStreamFrame(TQVStream& stream, TQVWriteFunction write, const TEncoding& how);
  // Encoded in memory; the file is written only when the writer did not abort.
  void SaveFileFrame(const std::string& fileName, TQVFileType type, TQVWriteFunction write, bool rgb);
  void SaveToFileCodec(const std::string& fileName, TQVFileType type);
  void SaveToStreamCodec(TQVStream& stream, TQVFileType type);
  void SyncSaveToStreamJpeg(TQVStream& stream, bool streamHeaders);
  void SyncSaveToFileJpeg(const std::string& fileName);
  void SyncSaveToStreamCodec(TQVStream& stream, TQVFileType type);
  void SyncSaveToFileCodec(const std::string& fileName, TQVFileType type);
  void SaveToFileGeneral(const std::string& fileName, const TQVFileFormatInfo& info);
  int32_t EditTIFF(TQVStream& tiff, bool replace, const std::string* fileName);
  // The edited TIFF in `copy`; its page count, 0 when the edit failed.
  int32_t EditTIFFCopy(TQVStream& tiff, bool replace, TQVMemoryStream& copy);
  void SaveToStreamGeneral(TQVStream& stream, const TQVFileFormatInfo& info);

  bool InjectFile(const std::string& fileName, TQVMetaBlock block);
  bool InjectStream(TQVStream& input, TQVStream& output, TQVMetaBlock block);

  bool ParamsFromFileOrStream(const std::string* fileName, TQVStream* stream, TQVFileType fileType);

  // Target (the owned one is created before the record, which asks for its size).
  std::unique_ptr<TQVBitmap> fOwnedBitmap;
  TQVBitmap* fQVBitmap = nullptr;
  bool fQVBitmapCreated = false;

  TColor fBackground = 0;
  bool fStreamHeaders = false;
  bool fAutoAdjustDPI = false;
  bool fFilteredAdjustDPI = false;
  bool fAsyncMode = false;
  TQVDitherMethod fDefaultDitherMethod = qvThreshold;
  std::atomic<bool> fAborting{false};
  TQVFailure fFailure;
  TQVProgressEvent fOnIntProgress;
  TQVProgressEvent fOnProgress;
  TQVNotifyEvent fOnFinishWork;
  std::unique_ptr<TIOParams> fParams;

  // Workers.
  std::mutex fAsyncThreadsCS;                     // guards the fields up to fSuspended
  std::condition_variable fAsyncThreadsFinishEvent;  // signalled when the last worker ends
  std::vector<std::thread> fAsyncThreads;
  int32_t fRunningThreads = 0;
  bool fSkipQueued = false;
  bool fSuspended = false;
  std::condition_variable fResumeEvent;
  // Workers share the target and the record: one at a time.
  std::mutex fWorkMutex;
};

// Reads the parameters of a file, stream or buffer through a free-standing controller;
// installed as the parameter record's reader at engine start-up.
QUARVEL_EXPORT bool QVReadParamsThroughController(TIOParams& into, const TIOParamsReadSource& source);

// Squares non-square pixels from the resolution of `params` (the shorter side of
// Width x Height is scaled). Returns the new bitmap, alpha channel resized with it, or
// nullptr when nothing changes: equal or non-positive resolutions, an empty bitmap, or a
// new size beyond 32 bits or the engine's pixel limit.
QUARVEL_EXPORT std::unique_ptr<TQVBitmap> QVAdjustDPI(TQVBitmap& bitmap, TIOParams& params, bool filtered);

// A resolution below 2 dpi (none in the file) becomes the default setting's.
QUARVEL_EXPORT void QVCheckDPI(TIOParams& params);

// Nearest-neighbour stretch keeping the pixel format (palette copied); `dest` is reallocated.
// The bilinear form works on qv24RGB. False when `dest` cannot be allocated.
QUARVEL_EXPORT bool QVStretchBitmap(TQVBitmap& source, TQVBitmap& dest, int32_t width, int32_t height);
QUARVEL_EXPORT bool QVResampleBitmap24(TQVBitmap& source, TQVBitmap& dest, int32_t width, int32_t height);

}  // namespace quarvel
