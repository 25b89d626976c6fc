#include "platform/memory.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include "platform/sanitizers.h"

namespace quarvel {

namespace {

std::atomic<int64_t> gAllocLimit{-1};

constexpr int64_t kAutoHeader = 16;
constexpr int64_t kAutoSystemThreshold = 1048576;
constexpr uint8_t kTagRuntime = 0;
constexpr uint8_t kTagSystem = 1;
constexpr uint8_t kTagMapped = 2;
// Blocks from this size on (pages, strips) are mappings of their own, backed by huge pages
// where the system has them: a page of an A4 scan is a few thousand 4 KiB faults otherwise,
// and the heap would clear memory the kernel has just cleared.
// A sanitizer build keeps them on the heap, where overruns are caught.
constexpr int64_t kAutoMapThreshold = kQVAddressSanitizer ? INT64_MAX : int64_t{4} << 20;

// "max" or a number; -1 when absent or unlimited.
int64_t ReadCgroupValue(const std::string& file) {
  std::ifstream in(file);
  std::string s;
  if (!(in >> s) || s == "max") return -1;
  try {
    return std::stoll(s);
  } catch (...) {
    return -1;
  }
}

std::string CgroupDir() {
  std::ifstream in("/proc/self/cgroup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("0::", 0) == 0) return "/sys/fs/cgroup" + line.substr(3);
  }
  return "/sys/fs/cgroup";
}

int64_t MemAvailable() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  int64_t value;
  std::string unit;
  while (in >> key >> value) {
    std::getline(in, unit);
    if (key == "MemAvailable:") return value * 1024;
  }
  return -1;
}

}  // namespace

int64_t QVGetMemory(bool available) {
  const std::string dir = CgroupDir();
  int64_t cgMax = ReadCgroupValue(dir + "/memory.max");
  if (cgMax < 0) cgMax = ReadCgroupValue("/sys/fs/cgroup/memory.max");
  int64_t result;
  if (!available) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    result = (pages > 0 && pageSize > 0) ? static_cast<int64_t>(pages) * pageSize : 0;
    if (cgMax >= 0 && (result == 0 || cgMax < result)) result = cgMax;
  } else {
    result = MemAvailable();
    if (result < 0) {
      const long pages = sysconf(_SC_AVPHYS_PAGES);
      const long pageSize = sysconf(_SC_PAGESIZE);
      result = (pages > 0 && pageSize > 0) ? static_cast<int64_t>(pages) * pageSize : 0;
    }
    if (cgMax >= 0) {
      int64_t current = ReadCgroupValue(dir + "/memory.current");
      if (current < 0) current = 0;
      const int64_t room = cgMax > current ? cgMax - current : 0;
      if (room < result) result = room;
    }
  }
  return result;
}

void QVSetAllocationLimit(int64_t bytes) { gAllocLimit.store(bytes); }
int64_t QVAllocationLimit() { return gAllocLimit.load(); }

bool QVAllocationAllowed(int64_t size) {
  if (size < 0 || static_cast<uint64_t>(size) > static_cast<uint64_t>(PTRDIFF_MAX) - 4096) return false;
  const int64_t limit = gAllocLimit.load(std::memory_order_relaxed);
  return limit < 0 || size <= limit;
}

namespace {

// The last large block given back, kept for the next request of about its size: a
// long load frees one page as it allocates the next, and fresh memory costs the kernel a
// clear of every byte besides the faults.
class TLargeBlockCache {
 public:
  // The kept block when it has at least `total` bytes and not much more, or nullptr.
  uint8_t* Take(size_t total) {
    std::lock_guard<std::mutex> lock(fLock);
    if (!fBlock) return nullptr;
    const size_t have = Total(fBlock);
    if (have < total || have - total > have / 4) return nullptr;
    return std::exchange(fBlock, nullptr);
  }
  // Keeps the block in place of the one kept before, which goes back to the system.
  void Give(uint8_t* block) {
    uint8_t* out;
    {
      std::lock_guard<std::mutex> lock(fLock);
      out = std::exchange(fBlock, block);
    }
    if (out) munmap(out, Total(out));
  }
  static size_t Total(const uint8_t* block) {
    size_t total;
    std::memcpy(&total, block + 8, sizeof total);
    return total;
  }

 private:
  std::mutex fLock;
  uint8_t* fBlock = nullptr;
};

TLargeBlockCache& LargeBlocks() {
  static TLargeBlockCache* cache = new TLargeBlockCache();  // outlives every static owner of a block
  return *cache;
}

void* AutoAlloc(int64_t size, bool clear) {
  if (!QVAllocationAllowed(size)) return nullptr;
  const size_t total = static_cast<size_t>(size + kAutoHeader);
  if (size >= kAutoMapThreshold) {
    uint8_t* block = LargeBlocks().Take(total);
    if (block) {
      if (clear) std::memset(block + kAutoHeader, 0, static_cast<size_t>(size));
      return block + kAutoHeader;
    }
    void* mapped = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    madvise(mapped, total, MADV_HUGEPAGE);
    block = static_cast<uint8_t*>(mapped);
    block[0] = kTagMapped;
    std::memcpy(block + 8, &total, sizeof total);
    return block + kAutoHeader;
  }
  // Both heaps are the C heap here; the tag still records which release path to use.
  uint8_t tag = size < kAutoSystemThreshold ? kTagRuntime : kTagSystem;
  auto* block = static_cast<uint8_t*>(clear ? std::calloc(1, total) : std::malloc(total));
  if (!block) return nullptr;
  block[0] = tag;
  return block + kAutoHeader;
}

}  // namespace

void* QVAutoAlloc(int64_t size) { return AutoAlloc(size, true); }

void* QVAutoAllocUncleared(int64_t size) { return AutoAlloc(size, false); }

void QVAutoFree(void*& p) {
  if (!p) return;
  uint8_t* block = static_cast<uint8_t*>(p) - kAutoHeader;
  if (block[0] == kTagMapped) {
    LargeBlocks().Give(block);
  } else {
    std::free(block);
  }
  p = nullptr;
}

void* QVSystemAlloc(int64_t size) {
  if (!QVAllocationAllowed(size)) return nullptr;
  return std::calloc(1, size == 0 ? 1 : static_cast<size_t>(size));
}

void QVSystemFree(void*& p) {
  std::free(p);
  p = nullptr;
}

void* QVRuntimeAlloc(int64_t size) {
  if (!QVAllocationAllowed(size)) return nullptr;
  return std::calloc(1, size == 0 ? 1 : static_cast<size_t>(size));
}

void QVRuntimeFree(void*& p) {
  std::free(p);
  p = nullptr;
}

std::shared_ptr<uint8_t> QVMapFilePrivate(int fd, int64_t position, int64_t size) {
  // Held to the same limit as a copy would be, so a refused allocation stays refused.
  if (fd < 0 || position < 0 || size <= 0 || !QVAllocationAllowed(size)) return nullptr;
  struct stat st {};
  int64_t end;
  // A view past the end of the file would fault on first touch instead of failing here.
  if (::fstat(fd, &st) != 0 || __builtin_add_overflow(position, size, &end) || end > st.st_size) return nullptr;
  const int64_t page = ::sysconf(_SC_PAGESIZE);
  const int64_t start = position - position % page;
  const auto length = static_cast<size_t>(end - start);
  void* view = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, static_cast<off_t>(start));
  if (view == MAP_FAILED) return nullptr;
  auto* base = static_cast<uint8_t*>(view);
  return std::shared_ptr<uint8_t>(base + (position - start), [base, length](uint8_t*) { ::munmap(base, length); });
}

}  // namespace quarvel
