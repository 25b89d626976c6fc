// The TIFF page editor on hostile bytes: a read that succeeds must give a file it writes,
// reads again with the same pages and tags, and writes again to the same bytes; a read that
// fails must leave the editor empty with a reason. Copying and deleting pages of what was
// read must keep the editor writable.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "formats/tiff/tiffilt_handler.h"
#include "io/streams.h"

using namespace quarvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TQVMemStream input(data, static_cast<int64_t>(size));
  TQVTIFFHandler first;
  if (!first.ReadStream(input)) {
    if (first.GetPagesCount() != 0 || first.LastError().empty()) std::abort();
    return 0;
  }
  TQVMemoryStream once;
  if (!first.WriteStream(once)) std::abort();
  TQVMemStream written(once.Memory(), once.Size());
  TQVTIFFHandler second;
  if (!second.ReadStream(written) || second.GetPagesCount() != first.GetPagesCount()) std::abort();
  for (int32_t page = 0; page < first.GetPagesCount(); ++page)
    if (second.GetTagsCount(page) != first.GetTagsCount(page)) std::abort();
  TQVMemoryStream twice;
  if (!second.WriteStream(twice) || twice.Size() != once.Size() ||
      std::memcmp(twice.Memory(), once.Memory(), static_cast<size_t>(once.Size())) != 0)
    std::abort();

  // Edits: a deep copy of the last page in front, page 1 removed, a tag copied over.
  const int32_t last = second.GetPagesCount() - 1;
  if (first.InsertPage(0, second, last) != 0) std::abort();
  first.DeletePage(1);
  if (second.GetTagsCount(last) > 0) first.CopyTag(last, 0, 0, second);
  second.FreeData();
  TQVMemoryStream edited;
  if (!first.WriteStream(edited)) std::abort();
  return 0;
}
