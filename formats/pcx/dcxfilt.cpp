// DCX: a magic number, a table of up to 1024 page offsets ended by 0, then PCX pages. Every
// routine takes the stream position on entry as the file's start, so a DCX inside a larger
// stream keeps what lies before it.
#include <algorithm>
#include <cstring>
#include <exception>
#include <vector>

#include "formats/pcx/pcxfilt.h"
#include "formats/pcx/pcxfilt_internal.h"
#include "image/bitmap.h"
#include "io/detect.h"
#include "io/io_params.h"
#include "io/streams.h"
#include "platform/progress.h"
#include "platform/stream.h"

namespace quarvel {

using namespace pcxfilt;

namespace {

// The page table of the DCX at `start`; every offset must point inside the stream.
bool ReadTable(TQVStream& stream, int64_t start, std::vector<uint32_t>& offsets, TProgressRec& progress) {
  const int64_t size = stream.Size();
  stream.SetPosition(start);
  uint8_t m[4] = {};
  if (ReadUpTo(stream, m, 4) != 4 || LE32(m) != kDCXMagic) {
    progress.Fail(kDCXModule, "no DCX file at byte %lld: the magic number 0x3ADE68B1 is missing",
                  static_cast<long long>(start));
    return false;
  }
  int32_t count = 0;
  offsets = QVDCXReadOffsets(stream, count);
  for (int32_t i = 0; i < count; ++i)
    if (start + static_cast<int64_t>(offsets[static_cast<size_t>(i)]) >= size) {
      progress.Fail(kDCXModule, "page %d starts at offset %u, past the end of the %lld-byte file", i,
                    offsets[static_cast<size_t>(i)], static_cast<long long>(size - start));
      return false;
    }
  return true;
}

}  // namespace

std::vector<int64_t> QVDCXGetPCXSizes(TQVStream& stream, const std::vector<uint32_t>& offsets) {
  const int64_t start = stream.Position();
  const int64_t length = std::max<int64_t>(0, stream.Size() - start);
  // Sorted distinct offsets: a page ends where the next larger one begins (tables may be
  // unsorted and may repeat offsets).
  std::vector<uint32_t> sorted(offsets);
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::vector<int64_t> sizes;
  sizes.reserve(offsets.size());
  for (uint32_t o : offsets) {
    const auto next = std::upper_bound(sorted.begin(), sorted.end(), o);
    const int64_t end = next == sorted.end() ? length : std::min<int64_t>(*next, length);
    sizes.push_back(std::max<int64_t>(0, end - o));
  }
  return sizes;
}

void QVDCXReadStream(TQVStream& stream, TQVBitmap* bitmap, TIOParams& params, TProgressRec& progress, bool preview) {
  const int64_t start = stream.Position();
  std::vector<uint32_t> offsets;
  if (!ReadTable(stream, start, offsets, progress)) return;
  const int32_t count = static_cast<int32_t>(offsets.size());
  if (count == 0) {
    progress.Fail(kDCXModule, "the page table is empty");
    return;
  }
  // Through the index setter, so the whole index group follows the clamped page.
  params.SetImageIndex(std::clamp(params.DCX_ImageIndex(), 0, count - 1));
  const int32_t page = params.DCX_ImageIndex();
  stream.SetPosition(start);
  const std::vector<int64_t> sizes = QVDCXGetPCXSizes(stream, offsets);
  stream.SetPosition(start + offsets[static_cast<size_t>(page)]);
  ReadPcxStream(stream, bitmap, params, sizes[static_cast<size_t>(page)], progress, preview);
  params.SetImageCount(count);
}

int32_t QVDCXInsertStream(TQVStream& stream, TQVBitmap& bitmap, TIOParams& params, TProgressRec& progress) {
  const int64_t start = stream.Position();
  const int64_t oldLength = std::max<int64_t>(0, stream.Size() - start);
  std::vector<uint32_t> offsets;
  std::vector<int64_t> sizes;
  if (oldLength > 0) {
    if (!ReadTable(stream, start, offsets, progress)) return 0;
    stream.SetPosition(start);
    sizes = QVDCXGetPCXSizes(stream, offsets);
  }
  const int32_t n = static_cast<int32_t>(offsets.size());
  if (n >= kDCXMaxPages) {
    progress.Fail(kDCXModule, "the file has %d pages already; a DCX table holds at most %d", n, kDCXMaxPages);
    return 0;
  }
  const int32_t index = params.DCX_ImageIndex();
  if (index < 0 || index > n) {
    progress.Fail(kDCXModule, "a page cannot go at position %d of a file with %d pages", index, n);
    return 0;
  }

  // The new file in memory: magic, a table of n + 2 entries (the new page and the final 0),
  // then the pages in their new order.
  TQVMemoryStream built;
  uint8_t head[4];
  Put32(head, kDCXMagic);
  built.WriteBuffer(head, 4);
  std::vector<uint8_t> table(static_cast<size_t>(n + 2) * 4, 0);
  built.WriteBuffer(table.data(), static_cast<int64_t>(table.size()));
  std::vector<int64_t> positions;
  std::vector<uint8_t> pageBytes;
  for (int32_t p = 0; p <= n; ++p) {
    if (p == index) {
      positions.push_back(built.Position());
      WritePcxStream(built, bitmap, params, progress);
      if (progress.IsAborting()) return 0;
    }
    if (p == n) break;
    positions.push_back(built.Position());
    const int64_t size = sizes[static_cast<size_t>(p)];
    pageBytes.resize(static_cast<size_t>(size));
    stream.SetPosition(start + offsets[static_cast<size_t>(p)]);
    if (size > 0 && ReadUpTo(stream, pageBytes.data(), size) != size) {
      progress.Fail(kDCXModule, "page %d (%lld bytes at offset %u) cannot be read", p, static_cast<long long>(size),
                    offsets[static_cast<size_t>(p)]);
      return 0;
    }
    built.WriteBuffer(pageBytes.data(), size);
  }
  for (size_t i = 0; i < positions.size(); ++i) {
    if (positions[i] > 0xFFFFFFFFll) {
      progress.Fail(kDCXModule, "page %zu would start at byte %lld, past the 4 GB the table can point to", i,
                    static_cast<long long>(positions[i]));
      return 0;
    }
    Put32(built.Memory() + 4 + 4 * i, static_cast<uint32_t>(positions[i]));
  }

  // The stream grows to its new length first, so a full disk fails before anything old is
  // overwritten; the new file is then written over the old and the rest cut off.
  const int64_t newEnd = start + built.Size();
  try {
    if (stream.Size() < newEnd) stream.SetSize(newEnd);
    stream.SetPosition(start);
    const int64_t done = stream.Write(built.Memory(), built.Size());
    if (done != built.Size()) {
      progress.Fail(kDCXModule, "a write of %lld bytes stopped after %lld%s", static_cast<long long>(built.Size()),
                    static_cast<long long>(std::max<int64_t>(done, 0)), stream.LastErrorSuffix().c_str());
      return 0;
    }
    if (stream.Size() > newEnd) stream.SetSize(newEnd);
  } catch (const std::exception& e) {
    progress.Fail(kDCXModule, "the file cannot be rewritten: %s", e.what());
    return 0;
  }
  return n + 1;
}

}  // namespace quarvel
