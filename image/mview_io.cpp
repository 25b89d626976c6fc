// The grid's work that needs the single-image controller itself: the default controller
// factory and loads into an entry.
#include "image/mview.h"

#include "io/quarvel_io.h"
#include "io/registry.h"

namespace quarvel {

TQVSingleImageIOFactory QVDefaultSingleImageIOFactory() {
  return [](TQuarvelMView&) { return std::make_unique<TQuarvelIO>(); };
}

// Decoding settings depend on the store type: qvtNormal decodes JPEGs at full size, and every
// other store decodes near the cell size with the fast DCT.
void TQuarvelMView::SetLoadParams(TIOParams& params) const {
  if (fStoreType == qvtNormal) {
    params.SetJPEG_Scale(ioJPEG_FULLSIZE);
  } else {
    // Decoders may stop at the size of the cell (three cells for the fast store).
    const int32_t scale = fStoreType == qvtFastThumb ? 3 : 1;
    params.SetJPEG_Scale(ioJPEG_AUTOCALC);
    params.SetJPEG_DCTMethod(ioJPEG_IFAST);
    // With a 120x90 cell, the fast store asks for 360x270 and any other thumbnail store asks for
    // 120x90.
    params.SetWidth(fThumbWidth * scale);
    params.SetHeight(fThumbHeight * scale);
    // The headless grid asks for no EXIF thumbnails.
    params.SetJPEG_GetExifThumbnail(false);
    params.SetRAW_GetExifThumbnail(false);
    // RAW files decode at half size only while both cell sides stay within 1800 and 1400.
    params.SetRAW_HalfSize(fThumbWidth <= 1800 && fThumbHeight <= 1400);
  }
  params.SetEnableAdjustOrientation(fEnableAdjustOrientation);
}

bool TQuarvelMView::SetImageFromStreamOrFile(int32_t idx, TQVStream* stream, const std::string& fileName,
                                             int32_t fileFormat, int32_t sourceImageIndex) {
  if (idx < 0 || idx >= ImageCount()) return false;
  // Without a controller behind fQuarvelIO, nothing is loaded and the entry is left as it was.
  TQuarvelIO* io = fQuarvelIO ? fQuarvelIO->Controller() : nullptr;
  if (!io) return false;
  TQVImageInfo& entry = *fQVMBitmap->ImageInfo(idx);
  const TQVSourceType sourceType = entry.SourceType;
  auto bitmap = std::make_unique<TQVBitmap>();
  // Declared after bitmap, so it is destroyed first. On every way out after this point, the
  // controller lets go of the bitmap before it is freed, the cell's thumbnail is dropped and the
  // grid is updated.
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
  // A decoder exception becomes an abort with its message as the failure reason, so the steps
  // below still run.
  try {
    if (stream) {
      io->LoadFromStream(*stream, fileFormat);
    } else {
      const TQVFileType type = fileFormat == ioUnknown ? FindFileFormat(fileName, ffFallbackToExtension) : fileFormat;
      io->LoadFromFile(fileName, type);
      // Only a successful file load gives a name to an entry that had none.
      if (!io->Aborting() && entry.Filename.empty()) entry.Filename = fileName;
    }
  } catch (const std::exception& e) {
    io->Failure().SetReason(e.what());
    io->SetAborting(true);
  }
  const bool result = !io->Aborting();
  // A failed load still stores the image made by MakeWrongImage, and the method returns false.
  if (!result) MakeWrongImage(*bitmap, idx);
  // Thumbnail stores drop the Photoshop resource data before the params are copied into the
  // entry's record.
  if (fStoreType != qvtNormal) {
    params.SetTIFF_PhotoshopImageResources({});
    params.SetTIFF_PhotoshopImageSourceData({});
  }
  if (mio)
    if (TIOParams* record = mio->Params(idx)) record->Assign(params);
  entry.Background = io->Background();
  // The entry's source type is put back as it was before the load.
  entry.SourceType = sourceType;
  SetQVBitmapEx(idx, bitmap.get());
  fQVMBitmap->SetImageOriginalWidth(idx, params.OriginalWidth());
  fQVMBitmap->SetImageOriginalHeight(idx, params.OriginalHeight());
  const double taken = params.EXIF_DateTimeOriginal2();
  // A missing or zero EXIF date leaves the entry's creation date unchanged.
  if (taken > 0) entry.CreateDate = taken;
  Fire(fOnImageLoaded, idx);
  return result;
}

}  // namespace quarvel
