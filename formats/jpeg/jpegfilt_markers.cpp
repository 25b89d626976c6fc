// Marker segments as far as the stream codec reads and writes them, the seams where the
// metadata loaders plug in, and the stream length scanner.
#include "formats/jpeg/jpegfilt.h"
#include "formats/jpeg/jpegfilt_internal.h"
#include "io/io_params.h"
#include "io/streams.h"

namespace quarvel {

void QVJpegCollectMarkers(j_decompress_ptr cinfo, TIOParams& ioParams) {
  TQVMarkerList& list = ioParams.JPEG_MarkerList();
  list.Clear();
  bool firstAPP0 = true;
  for (jpeg_saved_marker_ptr m = cinfo->marker_list; m; m = m->next) {
    // The first APP0 is the JFIF header, which the writer makes anew.
    if (m->marker == JPEG_APP0 && firstAPP0) {
      firstAPP0 = false;
      continue;
    }
    // Saved with a limit of 65535, so a payload (at most 65533 bytes) is never cut.
    list.AddMarker(m->marker, m->data, static_cast<uint16_t>(m->data_length));
  }
}

// The EXIF, IPTC, XMP and annotation loaders, the profile reassembly and the marker sort
// belong to the metadata unit, which is not built here: the segments travel in the list
// untouched, no profile is read from the stream and the orientation is never marked.
bool QVJpegLoadMetaTags(TIOParams&) { return false; }
void QVJpegLoadICC(TQVStream&, TIOParams&) {}
void QVJpegAdjustOrientation(TQVBitmap&, TIOParams&) {}
void QVJpegPrepareMarkersForWrite(TIOParams&) {}

int64_t QVGetJpegLength(TQVStream& inputStream) {
  try {
    TQVStreamPositionGuard keep(inputStream);
    TQVBufferedReadStream in(inputStream, kQVJpegBufferSize, true);
    uint8_t b = 0;
    while (in.ReadByte(b) == 1) {
      if (b != 0xFF) continue;
      // Any number of 0xFF fill bytes may stand before a marker code.
      uint8_t c = 0xFF;
      while (c == 0xFF)
        if (in.ReadByte(c) != 1) return in.Position();
      if (c == 0xD9) break;
      if ((c >= 0xC0 && c <= 0xCF) || (c >= 0xDA && c <= 0xFE)) {
        uint8_t length[2];
        if (in.Read(length, 2) != 2) break;
        const int32_t segment = (length[0] << 8) | length[1];
        // A length below 2 would step backwards or stand still: the scan ends there.
        if (segment < 2) break;
        in.Seek(segment - 2, soCurrent);
      }
      // Other codes (stuffed zeros, restart markers, SOI) are scanned over byte by byte.
    }
    return in.Position();
  } catch (const EQVException&) {
    return -1;
  }
}

}  // namespace quarvel
