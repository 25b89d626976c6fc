// A folder that runs out of space after a few kilobytes, for tests of full disks: a small
// tmpfs mounted for the test where the machine allows it (root), else nothing, and the test
// limits its file size (RLIMIT_FSIZE) instead.
#pragma once
#include <cstdint>
#include <string>

#include "support/tempdir.h"

namespace quarvel::test {

class SmallFileSystem {
 public:
  explicit SmallFileSystem(int64_t kilobytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool Mounted() const { return fMounted; }
  // The folder on the small file system (a plain folder when nothing could be mounted).
  const std::string& path() const { return fDir.path(); }
  std::string file(const std::string& name) const { return fDir.file(name); }

 private:
  TempDir fDir;
  bool fMounted = false;
};

// Lowers this process's file-size limit for one scope; a write past it then fails with EFBIG
// ("File too large") instead of raising SIGXFSZ.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(int64_t bytes);
  ~ScopedFileSizeLimit();

 private:
  uint64_t fSoft = 0;
  void (*fHandler)(int) = nullptr;
};

}  // namespace quarvel::test
