/*
 * Provides the shared stream helpers and two concrete streams. Every position target passes
 * through QVCheckedStreamTarget, so a negative or overflowing seek or transfer raises instead of
 * wrapping. ReadBuffer and WriteBuffer turn short transfers into exceptions. The descriptor stream
 * keeps its own position and transfers with pread/pwrite, so its transfers never move the
 * descriptor's own offset. QVWriteChecked reports failures as a sentence rather than raising.
 */
#include "platform/stream.h"

#include "platform/progress.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <unistd.h>

namespace quarvel {

// Base 10 with offset -20 gives -10 and raises, as does INT64_MAX plus 1.
int64_t QVCheckedStreamTarget(int64_t base, int64_t offset) {
  int64_t target;
  if (__builtin_add_overflow(base, offset, &target) || target < 0)
    throw EQVStreamError("Invalid stream position");
  return target;
}

// Costs three seeks and restores the caller's position, so a subclass only needs Seek to get a
// working Size.
int64_t TQVStream::Size() {
  const int64_t pos = Seek(0, soCurrent);
  const int64_t size = Seek(0, soEnd);
  Seek(pos, soBeginning);
  return size;
}

void TQVStream::SetSize(int64_t) { throw EQVStreamError("Stream cannot change its size"); }

void TQVStream::ReadBuffer(void* buffer, int64_t count) {
  // A count of 0 never calls Read; a negative count raises without reading.
  if (count < 0 || (count != 0 && Read(buffer, count) != count)) throw EQVReadError();
}

std::string TQVStream::LastErrorSuffix() const {
  const int err = LastErrno();
  return err ? ": " + std::string(std::strerror(err)) : std::string();
}

void TQVStream::WriteBuffer(const void* buffer, int64_t count) {
  if (count < 0) throw EQVWriteError();
  if (count == 0) return;
  const int64_t done = Write(buffer, count);
  if (done == count) return;
  // The system's reason ("No space left on device") is what a user can act on.
  const int err = LastErrno();
  // Produces, for example, "Stream write error: No space left on device (10 of 254 bytes
  // written)". A negative result from Write is reported as 0 bytes.
  throw EQVWriteError("Stream write error: " + (err ? std::string(std::strerror(err)) : std::string("short write")) +
                      " (" + std::to_string(std::max<int64_t>(done, 0)) + " of " + std::to_string(count) +
                      " bytes written)");
}

// ---- memory stream ----

TQVMemoryStream::~TQVMemoryStream() { std::free(fMemory); }

void TQVMemoryStream::Reserve(int64_t needed) {
  if (needed <= fCapacity) return;
  // Capping needed at half the maximum lets the 1.5x growth below end at most about 1.5 x needed
  // without overflowing int64_t or size_t.
  if (needed > std::numeric_limits<int64_t>::max() / 2 ||
      static_cast<uint64_t>(needed) > std::numeric_limits<size_t>::max() / 2)
    throw EQVWriteError("Out of memory while expanding memory stream");
  // Growth starts from 4096: growing from capacity 0 for 5000 bytes goes 4096, then 6144.
  int64_t cap = fCapacity < 4096 ? 4096 : fCapacity;
  while (cap < needed) cap += cap / 2;  // geometric growth keeps appends amortised O(1)
  auto* p = static_cast<uint8_t*>(std::realloc(fMemory, static_cast<size_t>(cap)));
  if (!p) throw EQVWriteError("Out of memory while expanding memory stream");
  fMemory = p;
  fCapacity = cap;
}

int64_t TQVMemoryStream::Read(void* buffer, int64_t count) {
  // A read at or past the end returns 0 rather than raising.
  if (count <= 0 || fPosition >= fSize) return 0;
  const int64_t n = std::min(count, fSize - fPosition);
  std::memcpy(buffer, fMemory + fPosition, static_cast<size_t>(n));
  fPosition += n;
  return n;
}

int64_t TQVMemoryStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  const int64_t end = QVCheckedStreamTarget(fPosition, count);
  // A write that lies within the current size only overwrites; the block grows only when the write
  // ends past fSize.
  if (end > fSize) {
    Reserve(end);
    // A write after a seek past the end must not expose old heap bytes in the gap.
    if (fPosition > fSize) std::memset(fMemory + fSize, 0, static_cast<size_t>(fPosition - fSize));
    fSize = end;
  }
  std::memcpy(fMemory + fPosition, buffer, static_cast<size_t>(count));
  fPosition = end;
  return count;
}

int64_t TQVMemoryStream::Seek(int64_t offset, int32_t origin) {
  switch (origin) {
    case soBeginning: fPosition = QVCheckedStreamTarget(0, offset); break;
    case soCurrent: fPosition = QVCheckedStreamTarget(fPosition, offset); break;
    case soEnd: fPosition = QVCheckedStreamTarget(fSize, offset); break;
    // An unknown origin leaves the position unchanged and returns it.
    default: break;
  }
  return fPosition;
}

void TQVMemoryStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EQVStreamError("Invalid stream size");
  if (newSize > fSize) {
    Reserve(newSize);
    // Growing zero-fills the new bytes. Shrinking keeps the capacity and moves a position past the
    // new end back to the end.
    std::memset(fMemory + fSize, 0, static_cast<size_t>(newSize - fSize));
  }
  fSize = newSize;
  if (fPosition > fSize) fPosition = fSize;
}

void TQVMemoryStream::Clear() {
  std::free(fMemory);
  fMemory = nullptr;
  fSize = fCapacity = fPosition = 0;
}

// ---- descriptor stream ----

TQVHandleStream::~TQVHandleStream() {
  if (fOwnsHandle && fHandle >= 0) ::close(fHandle);
}

int64_t TQVHandleStream::Read(void* buffer, int64_t count) {
  if (count <= 0) return 0;
  // The result is discarded; the call only raises before any I/O if position plus count overflows.
  QVCheckedStreamTarget(fPosition, count);
  auto* p = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    // Each call moves at most 1 GiB. EINTR retries; any other error or end of file stops with the
    // partial count. Read never sets fLastErrno.
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30));
    const ssize_t r = ::pread(fHandle, p + done, chunk, fPosition + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (r == 0) break;
    done += r;
  }
  fPosition += done;
  return done;
}

int64_t TQVHandleStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  QVCheckedStreamTarget(fPosition, count);
  auto* p = static_cast<const uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30));
    const ssize_t r = ::pwrite(fHandle, p + done, chunk, fPosition + done);
    if (r < 0) {
      if (errno == EINTR) continue;
      fLastErrno = errno;
      break;
    }
    // A pwrite that takes nothing is recorded as ENOSPC, so LastErrorSuffix still has a reason to
    // give.
    if (r == 0) {
      fLastErrno = ENOSPC;
      break;
    }
    done += r;
  }
  // The position advances by what was actually written, even after a partial failure.
  fPosition += done;
  return done;
}

int64_t TQVHandleStream::Size() {
  // lseek moves only the descriptor's offset; fPosition, which all transfers use, is unaffected.
  const off_t end = ::lseek(fHandle, 0, SEEK_END);
  if (end < 0) throw EQVStreamError(std::string("Cannot get stream size. ") + std::strerror(errno));
  return end;
}

int64_t TQVHandleStream::Seek(int64_t offset, int32_t origin) {
  switch (origin) {
    case soBeginning: fPosition = QVCheckedStreamTarget(0, offset); break;
    case soCurrent: fPosition = QVCheckedStreamTarget(fPosition, offset); break;
    case soEnd: fPosition = QVCheckedStreamTarget(Size(), offset); break;
    default: break;
  }
  return fPosition;
}

void TQVHandleStream::SetSize(int64_t newSize) {
  if (newSize < 0) throw EQVStreamError("Invalid stream size");
  int r;
  // fPosition is not clamped here, so a later write past the new end extends the file again.
  do { r = ::ftruncate(fHandle, newSize); } while (r < 0 && errno == EINTR);
  if (r < 0) throw EQVWriteError(std::string("Cannot set stream size. ") + std::strerror(errno));
}

// at stays -1 in the message when Position itself raises. The function returns 0 on any exception
// and never passes a negative count back to the caller.
int64_t QVWriteChecked(TQVStream& stream, const void* data, int64_t count, std::string& why) {
  if (count <= 0) return 0;
  int64_t at = -1;
  try {
    at = stream.Position();
    const int64_t written = stream.Write(data, count);
    if (written < count)
      why = QVReason(nullptr, "the output took %lld of %lld bytes at byte %lld%s",
                     static_cast<long long>(std::max<int64_t>(written, 0)), static_cast<long long>(count),
                     static_cast<long long>(at), stream.LastErrorSuffix().c_str());
    return std::max<int64_t>(written, 0);
  } catch (const std::exception& e) {
    why = QVReason(nullptr, "writing %lld bytes at byte %lld failed: %s", static_cast<long long>(count),
                   static_cast<long long>(at), e.what());
    return 0;
  }
}

}  // namespace quarvel
