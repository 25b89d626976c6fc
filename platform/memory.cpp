#include "platform/memory.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

namespace quarvel {

namespace {

std::atomic<int64_t> gAllocLimit{-1};

constexpr int64_t kAutoHeader = 16;
constexpr int64_t kAutoSystemThreshold = 1048576;
constexpr uint8_t kTagRuntime = 0;
constexpr uint8_t kTagSystem = 1;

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

void* AutoAlloc(int64_t size, bool clear) {
  if (!QVAllocationAllowed(size)) return nullptr;
  const size_t total = static_cast<size_t>(size + kAutoHeader);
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
  std::free(block);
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
