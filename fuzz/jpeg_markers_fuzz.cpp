// The input is a JPEG stream handed to the marker walkers that read outside data without the
// library: the profile reassembly and both injections, with output to memory.
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "formats/jpeg/jpegfilt.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t n = static_cast<int64_t>(size);
  std::atomic<bool> aborting{false};
  TProgressRec progress = NullProgressRec(aborting, true);
  {
    TIOParams params;
    TQVMemStream in(data, n);
    QVGetJpegICC(in, params);
  }
  {
    TQVIPTCInfoList iptc;
    iptc.AddStringItem(2, 25, "keyword");
    TQVMemStream in(data, n);
    TQVMemoryStream out;
    QVJpegInjectIPTC(in, out, iptc, progress);
  }
  {
    const TQVBytes block = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0};
    TQVMemStream in(data, n);
    TQVMemoryStream out;
    QVJpegInjectEXIFBlock(in, out, block, progress);
  }
  {
    // The header walker on its own, and the metadata loaders on the segments it finds.
    TIOParams params;
    QVJpegWalkHeaderSegments(data, n, [&](const TQVJpegSegment& s) {
      params.JPEG_MarkerList().AddMarker(s.Code, data + s.PayloadOffset, s.PayloadSize);
    });
    for (int32_t i = 0; i < params.JPEG_MarkerList().Count(); ++i)
      QVLoadXMPFromJpegTag(params.JPEG_MarkerList().MarkerData(i), params.JPEG_MarkerList().MarkerSize(i), params);
  }
  return 0;
}
