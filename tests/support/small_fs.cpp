/*
 * Sets up two ways of making writes fail for lack of room: SmallFileSystem mounts a size-capped
 * tmpfs over a fresh TempDir and records whether the mount worked, and ScopedFileSizeLimit lowers
 * the soft RLIMIT_FSIZE while ignoring SIGXFSZ, restoring both on destruction.
 */
#include "support/small_fs.h"

#include <sys/mount.h>
#include <sys/resource.h>

#include <csignal>
#include <string>

namespace quarvel::test {

SmallFileSystem::SmallFileSystem(int64_t kilobytes) {
  const std::string options = "size=" + std::to_string(kilobytes) + "k,mode=0700";
  fMounted = ::mount("tmpfs", fDir.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  // MNT_DETACH unmounts lazily, so the call does not fail while the mount is still busy.
  if (fMounted) ::umount2(fDir.path().c_str(), MNT_DETACH);
}

ScopedFileSizeLimit::ScopedFileSizeLimit(int64_t bytes) {
  fHandler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  fSoft = limit.rlim_cur;
  limit.rlim_cur = static_cast<rlim_t>(bytes);
  ::setrlimit(RLIMIT_FSIZE, &limit);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
  rlimit limit{};
  ::getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = static_cast<rlim_t>(fSoft);
  ::setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, fHandler);
}

}  // namespace quarvel::test
