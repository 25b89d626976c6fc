/*
 * Replaces a file as a whole. The constructor resolves symbolic links, records the old file's mode
 * and owner, removes stale leftovers of earlier saves and opens a new file in the same folder:
 * unnamed through O_TMPFILE where possible, otherwise under a random hidden name held with flock.
 * The caller writes through Stream(). Commit syncs, sets permissions and ownership, names an
 * unnamed file through /proc/self/fd, renames it over the target and syncs the folder; Discard and
 * the destructor unlink it instead. TFileStream keeps the first failed write so Commit refuses a
 * short file, and QVSafeWriteFile runs the whole sequence.
 */
#include "platform/safe_replace.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>

#include "platform/file_copy.h"

namespace quarvel {

namespace {

constexpr const char* kLeftoverTag = ".qvsave-";
constexpr const char* kLeftoverEnd = ".tmp";
constexpr int kMaxLinkHops = 40;
constexpr int kMaxNameAttempts = 64;

// An errno of 0 still yields readable text.
std::string ErrorText(int err) { return err ? std::string(std::strerror(err)) : std::string("unknown error"); }

// One generator shared by all threads behind a mutex, seeded once.
uint32_t RandomName() {
  static std::mutex mutex;
  static std::mt19937 engine{std::random_device{}()};
  std::lock_guard<std::mutex> lock(mutex);
  return engine();
}

// "." + base + ".qvsave-" + 8 hex digits + ".tmp": hidden, and tied to the file it replaces so
// a later save of that file finds it.
std::string LeftoverName(const std::string& base) {
  char hex[16];
  // %08X of a 32-bit value always gives 8 hex digits, which QVIsSafeReplaceLeftover requires.
  std::snprintf(hex, sizeof hex, "%08X", RandomName());
  return "." + base + kLeftoverTag + hex + kLeftoverEnd;
}

// The umask without changing it (reading it through umask() would race other threads).
unsigned CurrentUmask() {
  // The Umask line of /proc/self/status is octal; the fallback sets and restores the umask under a
  // mutex that only orders callers of this function.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::strtoul(line.c_str() + 6, nullptr, 8)) & 0777u;
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  const mode_t mask = ::umask(022);
  ::umask(mask);
  return mask & 0777u;
}

// A symbolic link keeps being a link: what is replaced is the file it names.
std::string FollowLinks(const std::string& name) {
  std::string path = name;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    // A reply that fills the buffer may be cut short, so the path is kept as it stands.
    if (n <= 0 || n >= static_cast<ssize_t>(buffer.size())) return path;
    buffer.resize(static_cast<size_t>(n));
    // A relative link target is relative to the link's folder: "b" read from "dir/a" becomes
    // "dir/b".
    if (buffer[0] != '/') {
      const size_t slash = path.rfind('/');
      if (slash != std::string::npos) buffer = path.substr(0, slash + 1) + buffer;
    }
    path = buffer;
  }
  // More than kMaxLinkHops (40) links in a row is treated as a loop.
  throw EQVFCreateError("Cannot save \"" + name + "\": " + ErrorText(ELOOP));
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// An O_TMPFILE file is named at commit by linking /proc/self/fd/N, so that path is only tried when
// the folder is reachable.
bool UnnamedFilesWork() { return ::access("/proc/self/fd", X_OK) == 0; }

}  // namespace

// Remembers the first failed write, so a writer that missed a short write cannot get its
// file committed.
class TQVSafeReplace::TFileStream : public TQVHandleStream {
 public:
  explicit TFileStream(int fd) : TQVHandleStream(fd, true) {}
  int64_t Write(const void* buffer, int64_t count) override {
    const int64_t at = fPosition;
    const int64_t done = TQVHandleStream::Write(buffer, count);
    // Only the first failure is kept, with the byte where it happened; an empty write never
    // counts.
    if (done < count && count > 0 && fError == 0) {
      fError = fLastErrno ? fLastErrno : ENOSPC;
      fErrorAt = at + done;
    }
    // The disk gets each stretch while the rest is still being encoded, so the sync of the
    // commit has little left to wait for.
    const int64_t end = at + std::max<int64_t>(done, 0);
    // Writes reaching 8 MiB hand [0, 8 MiB) to the disk and move fStarted there; smaller stretches
    // wait until enough has gathered.
    if (end - fStarted >= kWriteBackStep) {
      QVFileStartWriteBack(Handle(), fStarted, end - fStarted);
      fStarted = end;
    }
    return done;
  }
  void SetSize(int64_t newSize) override {
    try {
      TQVHandleStream::SetSize(newSize);
    } catch (...) {
      if (fError == 0) {
        // errno at the catch, or EIO when it is 0, so a failed resize also blocks Commit.
        fError = errno ? errno : EIO;
        fErrorAt = newSize;
      }
      throw;
    }
  }
  int fError = 0;
  int64_t fErrorAt = 0;

 private:
  static constexpr int64_t kWriteBackStep = int64_t{8} << 20;
  int64_t fStarted = 0;  // where the next stretch handed to the disk begins
};

TQVSafeReplace::TQVSafeReplace(const std::string& target) {
  if (target.empty()) throw EQVFCreateError("Cannot save a file without a name");
  fTarget = FollowLinks(target);
  const size_t slash = fTarget.rfind('/');
  // "/a" gives folder "/", "a" gives ".", "x/y/a" gives "x/y".
  fFolder = slash == std::string::npos ? "." : slash == 0 ? "/" : fTarget.substr(0, slash);
  fBaseName = slash == std::string::npos ? fTarget : fTarget.substr(slash + 1);
  const std::string quoted = "\"" + fTarget + "\"";
  // A name ending in "/" leaves an empty base.
  if (fBaseName.empty() || fBaseName == "." || fBaseName == "..")
    throw EQVFCreateError("Cannot save " + quoted + ": " + ErrorText(EISDIR));

  struct stat st;
  if (::stat(fTarget.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw EQVFCreateError("Cannot save " + quoted + ": " + ErrorText(EISDIR));
    if (!S_ISREG(st.st_mode))
      throw EQVFCreateError("Cannot save " + quoted + ": it is not a regular file (a FIFO, device or socket)");
    fExists = true;
    fMode = st.st_mode & 07777u;
    fUid = st.st_uid;
    fGid = st.st_gid;
  } else if (errno == ENOENT) {
    // A new file gets the mode open would give it: 0666 less the umask, so 0644 under umask 022.
    fMode = 0666u & ~CurrentUmask();
  } else {
    throw EQVFCreateError("Cannot save " + quoted + ": " + ErrorText(errno));
  }

  // Later creates, renames and unlinks act relative to this descriptor, so they reach the folder
  // opened here even if its path changes.
  fFolderFd = ::open(fFolder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fFolderFd < 0)
    throw EQVFCreateError("Cannot save " + quoted + ": folder \"" + fFolder + "\": " + ErrorText(errno));
  try {
    CleanLeftovers();
    int fd = -1;
    // Unnamed until committed: a killed save leaves nothing behind.
    if (UnnamedFilesWork()) fd = ::openat(fFolderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::flock(fd, LOCK_EX);
      fUnnamed = true;
    }
    // Named fallback: up to 64 random names; EEXIST tries another, any other error ends the save.
    for (int attempt = 0; fd < 0 && attempt < kMaxNameAttempts; ++attempt) {
      const std::string name = LeftoverName(fBaseName);
      fd = ::openat(fFolderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        if (errno == EEXIST) continue;
        throw EQVFCreateError("Cannot save " + quoted + ": cannot create a new file in \"" + fFolder +
                              "\": " + ErrorText(errno));
      }
      // Locked while alive; a cleaner that got here first may have removed the name.
      struct stat mine, named;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &mine) == 0 &&
          ::fstatat(fFolderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(mine, named)) {
        fTempName = name;
        break;
      }
      ::close(fd);
      fd = -1;
    }
    if (fd < 0) throw EQVFCreateError("Cannot save " + quoted + ": no free name for a new file beside it");
    fStream = std::make_unique<TFileStream>(fd);
  } catch (...) {
    ::close(fFolderFd);
    // The destructor does not run for a constructor that throws, so the folder descriptor is
    // closed here.
    fFolderFd = -1;
    throw;
  }
}

TQVSafeReplace::~TQVSafeReplace() {
  // Discard does nothing after Commit, so a committed file stays.
  Discard();
  if (fFolderFd >= 0) ::close(fFolderFd);
}

TQVStream& TQVSafeReplace::Stream() { return *fStream; }

void TQVSafeReplace::Discard() {
  if (fDone) return;
  fDone = true;
  // An unnamed file has no fTempName before Commit and vanishes when its stream closes.
  if (!fTempName.empty()) ::unlinkat(fFolderFd, fTempName.c_str(), 0);
  fStream.reset();
}

// Discard runs before the throw, so a failed commit leaves no new file behind.
void TQVSafeReplace::Fail(const std::string& what, int err) {
  Discard();
  throw EQVWriteError("Cannot save \"" + fTarget + "\": " + what + (err ? ": " + ErrorText(err) : std::string()));
}

std::string TQVSafeReplace::WriteFailure() const {
  if (!fStream || fStream->fError == 0) return std::string();
  return ErrorText(fStream->fError) + " at byte " + std::to_string(fStream->fErrorAt) + " of the new file";
}

void TQVSafeReplace::Commit() {
  if (fDone) throw EQVWriteError("Cannot save \"" + fTarget + "\": the new file is gone");
  // A stream that saw a short write is never committed, even when the writer ignored the short
  // count.
  if (fStream->fError) Fail(WriteFailure(), 0);
  const int fd = fStream->Handle();
  // The data must be on disk before the name points at it, or a crash could leave the target
  // empty.
  if (::fsync(fd) != 0) Fail("syncing the new file failed", errno);
  if (::fchmod(fd, static_cast<mode_t>(fMode)) != 0) Fail("setting its permissions failed", errno);
  struct stat mine;
  // The owner and group follow the old file where we may set them; otherwise they are ours.
  if (fExists && ::fstat(fd, &mine) == 0 && (mine.st_uid != fUid || mine.st_gid != fGid)) {
    // When the old owner cannot be set, keeping just its group is still tried.
    if (::fchown(fd, fUid, fGid) != 0) (void)::fchown(fd, static_cast<uid_t>(-1), fGid);
    ::fchmod(fd, static_cast<mode_t>(fMode));  // chown clears set-id bits
  }
  if (fUnnamed) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    for (int attempt = 0; fTempName.empty() && attempt < kMaxNameAttempts; ++attempt) {
      const std::string name = LeftoverName(fBaseName);
      // AT_SYMLINK_FOLLOW makes linkat follow the /proc link to the open file itself.
      if (::linkat(AT_FDCWD, self.c_str(), fFolderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0) fTempName = name;
      else if (errno != EEXIST) Fail("naming the new file failed", errno);
    }
    if (fTempName.empty()) Fail("no free name for the new file", 0);
  }
  // rename swaps the target in one step, so readers see either the old file or the new one.
  if (::renameat(fFolderFd, fTempName.c_str(), fFolderFd, fBaseName.c_str()) != 0)
    Fail("renaming the new file over it failed", errno);
  // Marked done before the folder sync, so a sync failure no longer discards the renamed file.
  fDone = true;
  fStream.reset();
  // Without this the rename may not survive a crash; some file systems cannot sync folders.
  if (::fsync(fFolderFd) != 0 && errno != EINVAL && errno != EROFS)
    throw EQVWriteError("Saved \"" + fTarget + "\" but syncing its folder failed: " + ErrorText(errno));
}

// A leftover whose lock is free belongs to a save that no longer runs.
void TQVSafeReplace::CleanLeftovers() {
  // fdopendir takes ownership of the descriptor it gets and closedir closes it, so a duplicate
  // keeps fFolderFd open.
  const int dupFd = ::dup(fFolderFd);
  if (dupFd < 0) return;
  DIR* dir = ::fdopendir(dupFd);
  if (!dir) {
    ::close(dupFd);
    return;
  }
  const std::string prefix = "." + fBaseName + kLeftoverTag;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    // The prefix ties a leftover to this base name; the shape check then requires the 8 hex digits
    // and the .tmp ending.
    if (name.rfind(prefix, 0) != 0 || !QVIsSafeReplaceLeftover(name)) continue;
    const int fd = ::openat(fFolderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat opened, named;
    // A save still running holds LOCK_EX, so LOCK_NB fails and its file stays; the second stat
    // confirms the name still belongs to the opened file before unlinking.
    if (::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
        ::fstatat(fFolderFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(opened, named))
      ::unlinkat(fFolderFd, name.c_str(), 0);
    ::close(fd);
  }
  ::closedir(dir);
}

bool QVIsSafeReplaceLeftover(const std::string& baseName) {
  const size_t tag = baseName.rfind(kLeftoverTag);
  const size_t endLen = std::strlen(kLeftoverEnd);
  // tag < 2 requires at least one character of base name between the leading "." and the tag.
  if (baseName.empty() || baseName[0] != '.' || tag == std::string::npos || tag < 2) return false;
  const size_t hex = tag + std::strlen(kLeftoverTag);
  // ".a.qvsave-0A1B2C3D.tmp": tag at 2, hex digits from 10, total length 10 + 8 + 4 = 22.
  if (baseName.size() != hex + 8 + endLen || baseName.compare(hex + 8, endLen, kLeftoverEnd) != 0) return false;
  for (size_t i = hex; i < hex + 8; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(baseName[i]))) return false;
  return true;
}

bool QVSafeWriteFile(const std::string& fileName, const std::function<bool(TQVStream&)>& write, std::string* error) {
  std::unique_ptr<TQVSafeReplace> file;
  try {
    file = std::make_unique<TQVSafeReplace>(fileName);
    // A writer that returns false leaves the new file to the destructor's Discard; the error names
    // a recorded write failure when there is one.
    if (!write(file->Stream())) {
      const std::string why = file->WriteFailure();
      if (error) *error = "Cannot save \"" + file->Target() + "\": " + (why.empty() ? "the encoder failed" : why);
      return false;
    }
    file->Commit();
    return true;
  } catch (const std::exception& e) {
    // A constructor that throws leaves `file` null, so only the exception's text is reported.
    const std::string why = file ? file->WriteFailure() : std::string();
    if (error) *error = why.empty() ? e.what() : "Cannot save \"" + file->Target() + "\": " + why;
  } catch (...) {
    if (error) *error = "Cannot save \"" + fileName + "\": unknown error";
  }
  return false;
}

}  // namespace quarvel
