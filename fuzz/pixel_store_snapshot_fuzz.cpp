// The pixel store's snapshot loader on hostile bytes. A snapshot it accepts must hold
// readable images: each is handed out and given back, and saving, reloading and saving
// again must give identical bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "image/virtual_image_list.h"

using namespace quarvel;

namespace {

std::vector<uint8_t> Save(TQVVirtualImageList& store) {
  TQVMemoryStream s;
  store.SaveToStream(s);
  return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TQVMemoryStream in;
  in.WriteBuffer(data, static_cast<int64_t>(size));
  in.Seek(0, soBeginning);
  TQVVirtualImageList store("ILIST", false);
  if (!store.LoadFromStream(in)) return 0;
  for (int32_t i = 0; i < store.GetImageCount(); ++i) {
    TQVBitmap* copy = store.GetBitmap(store.GetImageFromIndex(i));
    if (!copy) std::abort();
    store.ReleaseBitmap(copy, false);
  }
  const std::vector<uint8_t> first = Save(store);
  TQVMemoryStream again;
  again.WriteBuffer(first.data(), static_cast<int64_t>(first.size()));
  again.Seek(0, soBeginning);
  TQVVirtualImageList reloaded("ILIST", false);
  if (!reloaded.LoadFromStream(again)) std::abort();
  if (Save(reloaded) != first) std::abort();
  return 0;
}
