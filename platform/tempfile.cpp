/*
 * Builds temporary file names from a folder, a descriptor and a random number, and opens them as
 * read/write streams whose names are removed right after creation. QVGetTempFileName appends a
 * random hex suffix, and CreateUnique keeps drawing fresh names until OpenExclusive creates one.
 * The random source is shared process-wide behind gNameMutex, so a test can swap it while names
 * are being made.
 */
#include "platform/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>

#include "platform/settings.h"

namespace quarvel {

namespace {

std::mutex gNameMutex;
std::function<uint32_t()> gNameGenerator;

uint32_t NextRandom() {
  std::lock_guard<std::mutex> lock(gNameMutex);
  // The lock stays held during an injected generator's call, so a swap cannot race a call in
  // progress; the modulo keeps its output inside the default range 0..2147483646.
  if (gNameGenerator) return gNameGenerator() % 2147483647u;
  static std::mt19937 engine{std::random_device{}()};
  return std::uniform_int_distribution<uint32_t>(0, 2147483646u)(engine);
}

constexpr int kMaxNameAttempts = 64;

}  // namespace

std::string QVGetTempFolder() {
  std::string folder = QVGlobalSettings().DefTempPath;
  if (folder.empty()) {
    const char* env = std::getenv("TMPDIR");
    folder = (env && *env) ? env : "/tmp";
  }
  if (folder.back() != '/') folder += '/';
  return folder;
}

std::string QVGetTempFileName(const std::string& descriptor, const std::string& folder) {
  char hex[16];
  // %08X pads to eight upper-case digits: 255 gives 000000FF, so folder /tmp and descriptor qvtemp
  // give /tmp/qvtemp-000000FF.tmp.
  std::snprintf(hex, sizeof hex, "%08X", NextRandom());
  std::string dir = folder;
  if (!dir.empty() && dir.back() != '/') dir += '/';
  return dir + descriptor + "-" + hex + ".tmp";
}

std::string QVGetTempFileName2() { return QVGetTempFileName("qvtemp", QVGetTempFolder()); }

void QVSetTempNameGenerator(std::function<uint32_t()> generator) {
  std::lock_guard<std::mutex> lock(gNameMutex);
  gNameGenerator = std::move(generator);
}

TQVTemporaryFileStream::Opened TQVTemporaryFileStream::OpenExclusive(const std::string& name) {
  int fd;
  do {
    // O_EXCL makes creation fail on a name that is already taken, and O_NOFOLLOW refuses a link at
    // the name instead of following it.
    fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {-1, errno};
  // Delete-on-close, Linux style: the name goes now, the data lives while the descriptor does.
  ::unlink(name.c_str());
  return {fd, 0};
}

TQVTemporaryFileStream::TQVTemporaryFileStream(const std::string& fileName)
    : TQVHandleStream(-1, true), fFileName(fileName) {
  const Opened o = OpenExclusive(fileName);
  if (o.fd < 0) throw EQVInOutError("Unable to create " + fileName);
  fHandle = o.fd;
}

std::unique_ptr<TQVTemporaryFileStream> TQVTemporaryFileStream::CreateUnique(const std::string& descriptor,
                                                                             const std::string& folder) {
  std::string name;
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    name = QVGetTempFileName(descriptor, folder);
    const Opened o = OpenExclusive(name);
    if (o.fd >= 0) return std::unique_ptr<TQVTemporaryFileStream>(new TQVTemporaryFileStream(o.fd, name));
    // Any other error, such as a missing folder, ends the search at once; after 64 taken names,
    // the last name tried goes into the message.
    if (o.err != EEXIST && o.err != ELOOP) break;  // a planted link reports ELOOP: take a new name
  }
  throw EQVInOutError("Unable to create " + name);
}

void TQVTemporaryFileStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EQVStreamError("Invalid stream size");
  const int64_t current = Size();
  if (newSize > current) {
    int r;
    // fallocate with mode 0 both reserves the blocks and extends the file, so success needs no
    // further resize; a filesystem without support falls through to the plain resize, and
    // shrinking or equal sizes go there directly.
    do { r = ::fallocate(fHandle, 0, current, newSize - current); } while (r < 0 && errno == EINTR);
    if (r == 0) return;
    if (errno != EOPNOTSUPP && errno != ENOSYS)
      throw EQVWriteError(std::string("Cannot reserve temporary file space. ") + std::strerror(errno));
  }
  TQVHandleStream::SetSize(newSize);
}

}  // namespace quarvel
