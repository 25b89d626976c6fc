/*
 * Reads and copies byte ranges by position, so no descriptor's file offset moves. QVFileCopyRange
 * first asks the kernel to copy with copy_file_range. When the kernel declines, or the source
 * seems to end, it falls back to QVFileReadAt into a buffer and WriteAt out of it. Each loop
 * retries on EINTR and caps one system call at kChunk bytes. On a short result each fills `why`
 * with the counts and returns the bytes handled, so callers compare that with `count`.
 */
#include "platform/file_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/progress.h"

namespace quarvel {

namespace {

constexpr int64_t kChunk = int64_t{1} << 30;     // one system call at most
constexpr int64_t kBuffer = int64_t{1} << 20;    // the buffered path's piece

long long LL(int64_t v) { return static_cast<long long>(v); }

// copy_file_range's answers that mean "not here", not "failed": the buffered path takes over.
bool KernelCannot(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF || err == ETXTBSY;
}

int64_t WriteAt(int fd, int64_t offset, const uint8_t* data, int64_t count, std::string& why) {
  int64_t done = 0;
  while (done < count) {
    const ssize_t r = ::pwrite(fd, data + done, static_cast<size_t>(std::min(count - done, kChunk)), offset + done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A pwrite that returns 0 sets no errno, so it is reported as ENOSPC and the loop ends with
      // a reason instead of spinning.
      const int err = r < 0 ? errno : ENOSPC;
      why = QVReason(nullptr, "writing %lld bytes at byte %lld of the output failed after %lld: %s", LL(count),
                     LL(offset), LL(done), std::strerror(err));
      break;
    }
    done += r;
  }
  return done;
}

}  // namespace

int64_t QVFileReadAt(int fd, int64_t offset, void* buffer, int64_t count, std::string& why) {
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const ssize_t r = ::pread(fd, p + done, static_cast<size_t>(std::min(count - done, kChunk)), offset + done);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      why = QVReason(nullptr, "reading %lld bytes at byte %lld failed after %lld: %s", LL(count), LL(offset), LL(done),
                     std::strerror(errno));
      break;
    }
    // A zero read is the end of the file; without this stop the loop would ask for the same bytes
    // forever.
    if (r == 0) {
      why = QVReason(nullptr, "the file ends %lld bytes into the %lld to read at byte %lld", LL(done), LL(count),
                     LL(offset));
      break;
    }
    done += r;
  }
  return done;
}

int64_t QVFileCopyRange(int srcFd, int64_t srcOffset, int dstFd, int64_t dstOffset, int64_t count, std::string& why) {
  int64_t done = 0;
  while (done < count) {
    // Fresh copies of the offsets on each pass: copy_file_range advances these variables, not the
    // descriptors, and they are recomputed from done.
    off64_t in = srcOffset + done, out = dstOffset + done;
    const ssize_t r = ::copy_file_range(srcFd, &in, dstFd, &out, static_cast<size_t>(std::min(count - done, kChunk)), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && !KernelCannot(errno)) {
      why = QVReason(nullptr, "copying %lld bytes from byte %lld to byte %lld of the output failed after %lld: %s",
                     LL(count), LL(srcOffset), LL(dstOffset), LL(done), std::strerror(errno));
      return done;
    }
    // 0 is the end of the source, or a file the kernel will not copy from: the buffered path
    // tells which.
    if (r <= 0) break;
    done += r;
  }
  if (done == count) return done;
  // The buffer holds the remainder but never more than kBuffer (1 MiB); 300 bytes left gives a
  // 300-byte buffer, 5 MiB left gives 1 MiB reused five times.
  std::vector<uint8_t> buffer(static_cast<size_t>(std::min(count - done, kBuffer)));
  while (done < count) {
    const int64_t piece = std::min<int64_t>(count - done, static_cast<int64_t>(buffer.size()));
    std::string failure;
    // The read's reason goes to `failure`, so a failed write of the bytes that did arrive reports
    // through `why` first and returns at the next check.
    const int64_t got = QVFileReadAt(srcFd, srcOffset + done, buffer.data(), piece, failure);
    const int64_t put = WriteAt(dstFd, dstOffset + done, buffer.data(), got, why);
    done += put;
    if (put < got) return done;
    // Every byte read was written, but fewer arrived than asked: the source ended or failed, and
    // its reason is wrapped with the overall counts.
    if (got < piece) {
      why = QVReason(nullptr, "copying %lld bytes from byte %lld stopped after %lld: %s", LL(count), LL(srcOffset),
                     LL(done), failure.c_str());
      return done;
    }
  }
  return done;
}

void QVFileStartWriteBack(int fd, int64_t offset, int64_t length) {
  // The result is ignored, since the call only starts writes early.
  if (length > 0) (void)::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
}

}  // namespace quarvel
