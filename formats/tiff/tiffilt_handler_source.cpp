// The files the page editor reads strips from when it writes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "formats/tiff/tiffilt_handler_internal.h"
#include "platform/progress.h"

namespace quarvel {

namespace {
// Descriptors held by all source files together; past the cap reads keep bytes in memory, so a
// merge of thousands of files cannot run the process out of descriptors.
std::atomic<int32_t> gOpen{0};
// Upper bound on source descriptors, and the fallback used when the process limit is unknown or
// unlimited.
constexpr int32_t kMaxOpen = 256;
}  // namespace

int32_t TQVTIFFSourceFile::MaxOpen() {
  // Computed once on first call: a quarter of the soft descriptor limit, capped at 256, so a soft
  // limit of 1024 gives 256 and one of 400 gives 100.
  static const int32_t cap = [] {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxOpen;
    return static_cast<int32_t>(std::min<rlim_t>(kMaxOpen, limit.rlim_cur / 4));
  }();
  return cap;
}

std::shared_ptr<const TQVTIFFSourceFile> TQVTIFFSourceFile::Open(int fd, const std::string& name) {
  // The slot is reserved before the check, so two threads opening at once cannot both pass the
  // cap; a loser gives its slot back.
  if (gOpen.fetch_add(1) >= MaxOpen()) {
    gOpen.fetch_sub(1);
    return nullptr;
  }
  // The object owns this duplicate, not the caller's descriptor, so the caller may close its own.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  struct stat st {};
  // Only regular files qualify; any failure closes the duplicate and releases the reserved slot.
  if (copy < 0 || ::fstat(copy, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (copy >= 0) ::close(copy);
    gOpen.fetch_sub(1);
    return nullptr;
  }
  // Device, inode, size and modification time are recorded here for the later identity and change
  // checks.
  return std::shared_ptr<const TQVTIFFSourceFile>(
      new TQVTIFFSourceFile(copy, name, st.st_dev, st.st_ino, st.st_size, st.st_mtim));
}

TQVTIFFSourceFile::TQVTIFFSourceFile(int fd, std::string name, uint64_t device, uint64_t inode, int64_t size,
                                     timespec modified)
    : fHandle(fd), fName(std::move(name)), fDevice(device), fInode(inode), fSize(size), fModified(modified) {}

// Closes the duplicate and releases the slot reserved in Open, keeping the shared count balanced.
TQVTIFFSourceFile::~TQVTIFFSourceFile() {
  ::close(fHandle);
  gOpen.fetch_sub(1);
}

// Re-reads size and nanosecond modification time through the held descriptor; the first mismatch
// sets `why` and returns false.
bool TQVTIFFSourceFile::Unchanged(std::string& why) const {
  struct stat st {};
  if (::fstat(fHandle, &st) != 0) {
    why = QVReason(nullptr, "\"%s\" cannot be checked since it was read: %s", fName.c_str(), std::strerror(errno));
    return false;
  }
  if (st.st_size != fSize) {
    why = QVReason(nullptr, "\"%s\" changed since it was read: it held %lld bytes and now holds %lld", fName.c_str(),
                   static_cast<long long>(fSize), static_cast<long long>(st.st_size));
    return false;
  }
  if (st.st_mtim.tv_sec != fModified.tv_sec || st.st_mtim.tv_nsec != fModified.tv_nsec) {
    why = QVReason(nullptr, "\"%s\" changed since it was read: its modification time moved from %lld.%09ld to %lld.%09ld",
                   fName.c_str(), static_cast<long long>(fModified.tv_sec), static_cast<long>(fModified.tv_nsec),
                   static_cast<long long>(st.st_mtim.tv_sec), static_cast<long>(st.st_mtim.tv_nsec));
    return false;
  }
  return true;
}

// Identity is device plus inode, so another path or descriptor to the same file matches; a failed
// fstat gives false.
bool TQVTIFFSourceFile::SameFileAs(int fd) const {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_dev) == fDevice && static_cast<uint64_t>(st.st_ino) == fInode;
}

}  // namespace quarvel
