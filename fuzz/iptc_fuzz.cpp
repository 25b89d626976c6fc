// The input is an IPTC standard buffer, read as it stands, behind the Photoshop header, and
// as the serialised IPTC and marker lists; the image-resource edits run on it as a block.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "io/image_resources.h"
#include "io/iptc_list.h"
#include "io/marker_list.h"
#include "io/streams.h"
#include "platform/errors.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int64_t n = static_cast<int64_t>(size);
  TQVIPTCInfoList list;
  list.LoadFromStandardBuffer(data, n);
  TQVBytes again;
  list.SaveToStandardBuffer(again, true);
  for (int32_t i = 0; i < list.Count(); ++i) list.Strings(i);

  TQVBytes block(reinterpret_cast<const uint8_t*>("Photoshop 3.0"), reinterpret_cast<const uint8_t*>("Photoshop 3.0") + 14);
  block.insert(block.end(), data, data + size);
  list.LoadFromStandardBuffer(block.data(), static_cast<int64_t>(block.size()));
  QVPatchResolutionResource(block, 300, 300);
  bool anyLeft = false;
  QVReplaceIPTCResource(block, list.IPTCResource(), anyLeft);

  try {
    TQVMemStream in(data, n);
    TQVIPTCInfoList fromStream;
    fromStream.LoadFromStream(in);
  } catch (const EQVException&) {
  }
  try {
    TQVMemStream in(data, n);
    TQVMarkerList markers;
    markers.LoadFromStream(in);
    markers.Sort();
  } catch (const EQVException&) {
  }
  return 0;
}
