// The TIFF page editor on hostile bytes: a read that succeeds must give a file it writes,
// reads again with the same pages and tags, and writes again to the same bytes; a read that
// fails must leave the editor empty with a reason. The same bytes read as a named file (whose
// strips stay in it) must be accepted or refused alike and written to the same bytes, into
// memory and into a file. Copying and deleting pages of what was read must keep the editor
// writable, also after the editor the pages came from is gone.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "formats/tiff/tiffilt_handler.h"
#include "io/streams.h"

using namespace quarvel;

namespace {

// A memory-backed file for the input or an output; -1 when the system has none.
int ScratchFile(const char* name) { return ::memfd_create(name, MFD_CLOEXEC); }

bool Refill(int fd, const uint8_t* data, size_t size) {
  if (::ftruncate(fd, 0) != 0) return false;
  for (size_t done = 0; done < size;) {
    const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

std::vector<uint8_t> Contents(int fd) {
  const off_t size = ::lseek(fd, 0, SEEK_END);
  std::vector<uint8_t> bytes(size > 0 ? static_cast<size_t>(size) : 0);
  if (!bytes.empty() && ::pread(fd, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) std::abort();
  return bytes;
}

std::vector<uint8_t> Contents(TQVMemoryStream& s) { return std::vector<uint8_t>(s.Memory(), s.Memory() + s.Size()); }

// The input read by name: accepted exactly when the memory read was, and written (into memory
// and into a file) to the bytes the memory read wrote; a page copied out of it is written
// as `first` writes it after the handler it came from is gone.
void CheckFileRead(const uint8_t* data, size_t size, bool accepted, const std::vector<uint8_t>& once,
                   const TQVTIFFHandler& first) {
  static const int input = ScratchFile("tiff-handler-input"), output = ScratchFile("tiff-handler-output");
  if (input < 0 || output < 0 || !Refill(input, data, size)) return;
  TQVTIFFHandler fromFile;
  if (fromFile.ReadFile("/proc/self/fd/" + std::to_string(input)) != accepted) std::abort();
  if (!accepted) return;
  TQVMemoryStream buffered;
  if (!fromFile.WriteStream(buffered) || Contents(buffered) != once) std::abort();
  if (::ftruncate(output, 0) != 0) return;
  {
    TQVHandleStream file(output, false);
    if (!fromFile.WriteStream(file)) std::abort();
  }
  if (Contents(output) != once) std::abort();

  const int32_t last = fromFile.GetPagesCount() - 1;
  TQVMemoryStream lastPage, copied;
  TQVTIFFHandler copy;
  if (!first.WriteStream(lastPage, last) || copy.InsertPage(0, fromFile, last) != 0) std::abort();
  fromFile.FreeData();
  if (!copy.WriteStream(copied) || Contents(copied) != Contents(lastPage)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TQVMemStream input(data, static_cast<int64_t>(size));
  TQVTIFFHandler first;
  if (!first.ReadStream(input)) {
    if (first.GetPagesCount() != 0 || first.LastError().empty()) std::abort();
    CheckFileRead(data, size, false, {}, first);
    return 0;
  }
  TQVMemoryStream once;
  if (!first.WriteStream(once)) std::abort();
  CheckFileRead(data, size, true, Contents(once), first);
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
