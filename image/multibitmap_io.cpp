// The list's work that goes through the controllers: on-demand loads of entries that carry
// only a file name, loads into an entry, saves of an entry, and whole-list reads and writes.
#include "image/multibitmap.h"

#include "image/mview.h"
#include "io/quarvel_io.h"
#include "io/quarvel_mio.h"
#include "io/registry.h"

namespace quarvel {

// Loading is tried in order: the owner grid, then the identifier loader, then the file name. Any
// exception from these is swallowed, so a failed on-demand load leaves the entry without pixels
// and returns false instead of raising.
bool TQVCustomMultiBitmap::CheckImageLoaded(int32_t idx) {
  if (!ValidIndex(idx)) return false;
  TQVImageInfo& entry = *fImageInfo[static_cast<size_t>(idx)];
  if (entry.image) return true;
  try {
    // With an owner set, its answer is returned as it stands, and neither the identifier path nor
    // the file-name path below is tried.
    if (fOwner) return fOwner->EnsureImageLoaded(idx);
    if (entry.ID >= 0 && InternalLoadImageByID_Assigned()) {
      InternalLoadImageByID(idx, entry.ID);
    } else if (!entry.Filename.empty()) {
      std::string file = entry.Filename;
      int32_t page = 0;
      // `file` already holds the whole name, so a name without "::" keeps it and page 0. For
      // "scan.tif::3", `file` becomes "scan.tif" and the controller is asked for page 3.
      QVSplitPageName(entry.Filename, file, page);
      TQVBitmap loaded;
      TQuarvelIO io(&loaded);
      io.SetBackground(entry.Background);
      TIOParams& params = io.IOParams();
      params.SetImageIndex(page);
      io.LoadFromFile(file, FindFileFormat(file, ffFallbackToExtension));
      // A result counts as failed only when both sides are under 2 pixels. A 1x1 image is
      // rejected, a 1x40 one is accepted. The throw lands in the catch below before any pixels are
      // stored.
      if (io.Aborting() || (loaded.Width() < 2 && loaded.Height() < 2)) throw EQVException("Load Error");
      if (fParamsList)
        if (TIOParams* record = fParamsList->Params(idx)) record->Assign(params);
      SetImageEx(idx, &loaded);
      SetImageOriginalWidth(idx, params.OriginalWidth());
      SetImageOriginalHeight(idx, params.OriginalHeight());
    }
  } catch (const std::exception&) {
    // A failed on-demand load leaves the entry without pixels.
  }
  // The result is read afresh from the list instead of through `entry`, after whichever loader
  // ran.
  return ValidIndex(idx) && fImageInfo[static_cast<size_t>(idx)]->image != nullptr;
}

int32_t TQVCustomMultiBitmap::InsertImage(int32_t idx, TQVStream& stream) {
  idx = InsertImage(idx);
  // Format 0 lets the content decide. A failed load still returns the new index, with the entry
  // left without pixels.
  if (idx >= 0) SetImageFromStreamOrFile(idx, &stream, std::string(), 0, 0);
  return idx;
}

int32_t TQVCustomMultiBitmap::InsertImage(int32_t idx, const std::string& fileName) {
  idx = InsertImage(idx);
  if (idx < 0) return idx;
  std::string file;
  int32_t page = 0;
  // Page names are only recorded here. CheckImageLoaded loads them later, when the entry is first
  // handed out.
  if (QVSplitPageName(fileName, file, page)) SetImageFileName(idx, fileName);
  else SetImageFromStreamOrFile(idx, nullptr, fileName, 0, 0);
  return idx;
}

// ---------------------------------------------------------------------------------------
// through a temporary single-image controller

bool TQVCustomMultiBitmap::SetImageFromStreamOrFile(int32_t idx, TQVStream* stream, const std::string& fileName,
                                                    int32_t fileFormat, int32_t sourceImageIndex,
                                                    TQVMultiImageIO* mio) {
  if (!ValidIndex(idx)) return false;
  TQVImageInfo& entry = *fImageInfo[static_cast<size_t>(idx)];
  const TQVSourceType sourceType = entry.SourceType;
  TQVBitmap loaded;
  TQuarvelIO io(&loaded);
  io.SetBackground(entry.Background);
  TIOParams& params = io.IOParams();
  params.SetImageIndex(sourceImageIndex);
  try {
    if (stream) {
      io.LoadFromStream(*stream, fileFormat);
    } else {
      // ioUnknown means the type is found from the content, falling back to the extension.
      const TQVFileType type = fileFormat == ioUnknown ? FindFileFormat(fileName, ffFallbackToExtension) : fileFormat;
      io.LoadFromFile(fileName, type);
      // The name is recorded only on a load that did not abort and only when the entry had none,
      // so an existing name stays.
      if (!io.Aborting() && entry.Filename.empty()) entry.Filename = fileName;
    }
  } catch (const std::exception& e) {
    // Exceptions become an aborted load with a reason, so this method returns false rather than
    // raising. The entry is untouched because nothing is stored before the abort check.
    io.Failure().SetReason(e.what());
    io.SetAborting(true);
  }
  // The failure reason is merged into `mio` before the abort check, so the caller's controller
  // sees why a load failed.
  if (mio)
    if (TQVFailure* failure = mio->Failure()) failure->Merge(io.Failure());
  if (io.Aborting()) return false;
  if (fParamsList)
    if (TIOParams* record = fParamsList->Params(idx)) record->Assign(params);
  if (mio)
    if (TIOParams* record = mio->Params(idx)) record->Assign(params);
  entry.Background = io.Background();
  entry.SourceType = sourceType;
  SetImageEx(idx, &loaded);
  SetImageOriginalWidth(idx, params.OriginalWidth());
  SetImageOriginalHeight(idx, params.OriginalHeight());
  // The EXIF capture time replaces CreateDate only when it is positive.
  const double taken = params.EXIF_DateTimeOriginal2();
  if (taken > 0) entry.CreateDate = taken;
  return true;
}

namespace {

// Hands out entry idx to a temporary controller, saves, and gives the copy back unchanged.
template <class Save>
bool SaveEntryThroughController(TQVCustomMultiBitmap& list, int32_t idx, TIOParams* ioParams, Save save) {
  if (idx < 0 || idx >= list.ImageCount()) return false;
  TQuarvelIO io(nullptr);
  if (ioParams) io.IOParams().Assign(*ioParams);
  else if (list.ParamsList()) list.ParamsList()->CopyParamsTo(idx, io.IOParams());
  TQVBitmap* copy = list.GetTQVBitmapToRead(idx);
  // This throw comes before GiveBack exists, so ReleaseBitmap is never called for an entry that
  // handed out nothing.
  if (!copy) throw EQVException("Bitmap not available");
  struct GiveBack {
    TQVCustomMultiBitmap& list;
    TQuarvelIO& io;
    int32_t idx;
    // The destructor runs on a normal return and when `save` throws. It detaches the copy first
    // and then releases it without saving changes, so a save never alters the entry.
    ~GiveBack() {
      io.SetAttachedQVBitmap(nullptr);
      list.ReleaseBitmap(idx, false);
    }
  } giveBack{list, io, idx};
  io.SetAttachedQVBitmap(copy);
  save(io);
  return !io.Aborting();
}

}  // namespace

bool TQVCustomMultiBitmap::GetImageToStream(int32_t idx, TQVStream& stream, TIOParams* ioParams, int32_t imageFormat) {
  return SaveEntryThroughController(*this, idx, ioParams, [&](TQuarvelIO& io) { io.SaveToStream(stream, imageFormat); });
}

bool TQVCustomMultiBitmap::GetImageToFile(int32_t idx, const std::string& fileName, TIOParams* ioParams) {
  // File type -1 makes the controller pick the format from the file name.
  return SaveEntryThroughController(*this, idx, ioParams, [&](TQuarvelIO& io) { io.SaveToFile(fileName, -1); });
}

// ---------------------------------------------------------------------------------------
// whole list, through a temporary multi-image controller

TQVMultiBitmap::TQVMultiBitmap(const std::string& fileName) : TQVCustomMultiBitmap(true) { Read(fileName); }

// Reads into a list of the same settings, which replaces the content only when the read
// succeeded: a failed read leaves the list as it was.
template <class Load>
bool TQVMultiBitmap::ReadThroughController(Load load) {
  // The temporary list copies this list's disk setting, cache size and background, so the content
  // it hands over behaves the same.
  TQVMultiBitmap loaded(fImageCacheUseDisk);
  loaded.SetImageCacheSize(fImageCacheSize);
  loaded.SetBackground(fBackGround);
  TQuarvelMIO mio(&loaded);
  const bool ok = load(mio);
  fLastError = ok ? std::string() : mio.LastError();
  if (!ok) return false;
  // TakeContent reports a clear and then one insert per entry. The parameter records only exist at
  // their final indexes after that, so they are filled in afterwards from the controller's own
  // records.
  TakeContent(loaded);
  if (fParamsList)
    for (int32_t i = 0; i < ImageCount(); ++i)
      if (TIOParams* record = fParamsList->Params(i)) mio.OwnParamsList().CopyParamsTo(i, *record);
  return true;
}

bool TQVMultiBitmap::Read(const std::string& fileName) {
  return ReadThroughController([&](TQuarvelMIO& mio) { return mio.LoadFromFile(fileName, true); });
}

bool TQVMultiBitmap::Read(TQVStream& stream, int32_t fileFormat) {
  return ReadThroughController([&](TQuarvelMIO& mio) { return mio.LoadFromStream(stream, fileFormat); });
}

template <class Save>
bool TQVMultiBitmap::WriteThroughController(Save save) {
  // The controller takes the list's update hook while it is attached; the owner's comes back.
  struct TKeepHook {
    TQVOnUpdateParams& hook;
    TQVOnUpdateParams saved;
    ~TKeepHook() { hook = std::move(saved); }
  } keep{fOnUpdateParams, fOnUpdateParams};
  TQuarvelMIO mio(this);
  // The controller writes with its own records: copies of the list's, so the page numbers
  // it stores in them do not reach the list.
  if (fParamsList)
    for (int32_t i = 0; i < ImageCount(); ++i)
      if (TIOParams* record = mio.OwnParamsList().Params(i)) fParamsList->CopyParamsTo(i, *record);
  const bool ok = save(mio);
  fLastError = ok ? std::string() : mio.LastError();
  return ok;
}

bool TQVMultiBitmap::Write(const std::string& fileName) {
  return WriteThroughController([&](TQuarvelMIO& mio) { return mio.SaveToFile(fileName); });
}

bool TQVMultiBitmap::Write(TQVStream& stream, int32_t fileFormat) {
  return WriteThroughController([&](TQuarvelMIO& mio) { return mio.SaveToStream(stream, fileFormat); });
}

void TQVMultiBitmap::DuplicateCompressionInfo() {
  // With fewer than two records there is nothing to copy to.
  if (!fParamsList || fParamsList->Count() < 2) return;
  // Record 0's compression settings are taken once into a separate record, which then serves as
  // the source for every other record.
  TIOParams first;
  first.AssignCompressionInfo(*fParamsList->Params(0));
  for (int32_t i = 1; i < fParamsList->Count(); ++i) fParamsList->Params(i)->AssignCompressionInfo(first);
}

}  // namespace quarvel
