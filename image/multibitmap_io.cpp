// The list's work that goes through a single-image controller: on-demand loads of entries
// that carry only a file name, loads into an entry, and saves of an entry.
#include "image/multibitmap.h"

#include "image/mview.h"
#include "io/quarvel_io.h"
#include "io/registry.h"

namespace quarvel {

bool TQVCustomMultiBitmap::CheckImageLoaded(int32_t idx) {
  if (!ValidIndex(idx)) return false;
  TQVImageInfo& entry = *fImageInfo[static_cast<size_t>(idx)];
  if (entry.image) return true;
  try {
    if (fOwner) return fOwner->EnsureImageLoaded(idx);
    if (entry.ID >= 0 && InternalLoadImageByID_Assigned()) {
      InternalLoadImageByID(idx, entry.ID);
    } else if (!entry.Filename.empty()) {
      TQVBitmap loaded;
      TQuarvelIO io(&loaded);
      io.LoadFromFileAuto(entry.Filename);
      if (io.Aborting() || (loaded.Width() < 2 && loaded.Height() < 2)) throw EQVException("Load Error");
      SetImageEx(idx, &loaded);
    }
  } catch (const std::exception&) {
    // A failed on-demand load leaves the entry without pixels.
  }
  return ValidIndex(idx) && fImageInfo[static_cast<size_t>(idx)]->image != nullptr;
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
      const TQVFileType type = fileFormat == ioUnknown ? FindFileFormat(fileName, ffFallbackToExtension) : fileFormat;
      io.LoadFromFile(fileName, type);
      if (!io.Aborting() && entry.Filename.empty()) entry.Filename = fileName;
    }
  } catch (const std::exception& e) {
    io.Failure().SetReason(e.what());
    io.SetAborting(true);
  }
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
  TQVBitmap* copy = list.GetTQVBitmap(idx);
  if (!copy) throw EQVException("Bitmap not available");
  struct GiveBack {
    TQVCustomMultiBitmap& list;
    TQuarvelIO& io;
    int32_t idx;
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
  return SaveEntryThroughController(*this, idx, ioParams, [&](TQuarvelIO& io) { io.SaveToFile(fileName, -1); });
}

}  // namespace quarvel
