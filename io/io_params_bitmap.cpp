// A parameter record attached to a bitmap.
#include "image/bitmap.h"
#include "io/io_params.h"
#include "io/io_params_internal.h"

namespace quarvel {

// Reads the size from the attached bitmap on every call rather than caching it, so fBitmap must be
// non-null.
void iop_internal::TBitmapOwner::ParamsOwnerImageSize(int32_t& width, int32_t& height) {
  width = fBitmap->Width();
  height = fBitmap->Height();
}

// With a null attachTo no bitmap owner is made, and fAttachedBitmap stays null.
TIOParams::TIOParams(TQVBitmap* attachTo)
    : fBitmapOwner(attachTo ? std::make_unique<iop_internal::TBitmapOwner>(attachTo) : nullptr),
      fAttachedTo(fBitmapOwner.get()),
      fAttachedBitmap(attachTo) {
  SetDefaultParams();
}

}  // namespace quarvel
