// The camera maker-note block of the EXIF data: the raw block as read and, once parsed by
// the TIFF metadata reader, the block rebuilt in host order. Both are shared on copy.
#pragma once
#include <cstdint>

#include "io/shared_bytes.h"
#include "platform/export.h"

namespace quarvel {

class QUARVEL_EXPORT TQVTagsHandler {
 public:
  const TQVBytes& UnparsedData() const { return QVBytesOf(fUnparsedData); }
  void SetUnparsedData(TQVSharedBytes data) { fUnparsedData = std::move(data); }
  const TQVBytes& Data() const { return QVBytesOf(fData); }
  void SetData(TQVSharedBytes data) { fData = std::move(data); }

  bool IsEmpty() const { return UnparsedData().empty() && Data().empty(); }
  void Clear() {
    fUnparsedData.reset();
    fData.reset();
  }
  void Assign(const TQVTagsHandler& source) {
    fUnparsedData = source.fUnparsedData;
    fData = source.fData;
  }

 private:
  TQVSharedBytes fUnparsedData;
  TQVSharedBytes fData;
};

}  // namespace quarvel
