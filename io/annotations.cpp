// The mark objects' members that need the bitmap (kept out of the header, which every
// parameter record includes).
#include "io/annotations.h"

#include "image/bitmap.h"

namespace quarvel {

TQVImagingObject::TQVImagingObject() = default;

TQVImagingObject::TQVImagingObject(const TQVImagingObject& source)
    : attrib(source.attrib), points(source.points), text(source.text),
      image(source.image ? std::make_unique<TQVBitmap>(*source.image) : nullptr) {}

TQVImagingObject::~TQVImagingObject() = default;

}  // namespace quarvel
