/*
 * Implements the streams and helpers declared in io/streams.h. The read-ahead stream keeps an
 * absolute position plus an index into a loaded window. It refills the window through Seek and
 * Read on the underlying stream once the window is spent, and reports every position minus the
 * origin chosen at construction. The write-behind stream collects bytes and flushes before each
 * Seek, Position, Size and SetSize, so the underlying stream's answers include the pending bytes.
 * Files open through one routine that refuses anything but regular files; the memory view,
 * counting stream and copy, search and line helpers work through TQVStream calls.
 */
#include "io/streams.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "platform/settings.h"

namespace quarvel {

// ---- buffered read stream ----

TQVBufferedReadStream::TQVBufferedReadStream(TQVStream& input, int32_t bufferSize, bool relative)
    : fStream(&input), fBufferSize(bufferSize < 1 ? 1 : bufferSize) {
  // The buffer is left uninitialised; only the fBufferCount bytes brought by the last load are
  // ever copied out. Clamping bufferSize to at least 1 lets every load make progress.
  fMemory = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(fBufferSize));
  fPosition = input.Position();
  fSize = input.Size();
  // fRelativePosition is subtracted from each reported position and added on soBeginning seeks:
  // with input standing at 100 and relative set, Position() returns 0 and Seek(10, soBeginning)
  // moves to absolute 110.
  fRelativePosition = relative ? fPosition : 0;
  // The window starts empty: the first read loads it, so a wrapper that is only asked its
  // size or position costs no read.
}

// The window may have read ahead, so the underlying stream is moved back to fPosition, the next
// byte not yet handed out.
TQVBufferedReadStream::~TQVBufferedReadStream() {
  try {
    fStream->Seek(fPosition, soBeginning);
  } catch (...) {
    // A destructor cannot report; the caller's next seek will.
  }
}

void TQVBufferedReadStream::LoadBuffer() {
  fPositionBuf = 0;
  fBufferCount = 0;
  // The bytes left before fSize, capped at the buffer size: fSize 1000, fPosition 990 and a
  // 64-byte buffer give want = 10.
  const int64_t want = std::min<int64_t>(fSize - fPosition, fBufferSize);
  if (want <= 0) return;
  // The underlying stream may have moved since the last load, so the window is always read from
  // fPosition.
  fStream->Seek(fPosition, soBeginning);
  const int64_t got = fStream->Read(fMemory.get(), want);
  // What arrived is the window: a file that shrank, or a failing read, must not expose
  // the previous contents of the buffer as data.
  fBufferCount = static_cast<int32_t>(std::clamp<int64_t>(got, 0, want));
}

int64_t TQVBufferedReadStream::Read(void* buffer, int64_t count) {
  fOverPosition = false;
  const int64_t remain = fSize - fPosition;
  // A request past fSize is cut to what remains and flagged: asking for 10 bytes with 4 left
  // returns 4 with OverPosition true.
  if (count > remain) {
    fOverPosition = true;
    count = remain;
  }
  if (count <= 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  int64_t done = 0;
  while (done < count) {
    int64_t avail = fBufferCount - fPositionBuf;
    if (avail <= 0) {
      const int64_t rest = count - done;
      // Taken only once the window is spent: with a 4096-byte buffer, a 10000-byte request that
      // finds 100 bytes buffered copies those 100 first, then reads the remaining 9900 directly.
      if (rest >= fBufferSize) {
        // A request of a whole buffer or more goes straight to the caller's memory.
        fStream->Seek(fPosition, soBeginning);
        // The clamp turns a negative result from a failing read into zero bytes.
        const int64_t got = std::clamp<int64_t>(fStream->Read(out + done, rest), 0, rest);
        done += got;
        fPosition += got;
        // The underlying stream has moved past the old window, so its bytes no longer sit at
        // fPosition - fPositionBuf and it is dropped.
        fPositionBuf = 0;
        fBufferCount = 0;
        if (got < rest) fOverPosition = true;
        return done;
      }
      LoadBuffer();
      avail = fBufferCount;
      // A load that brings nothing means the data ran out before the size taken at construction.
      if (avail == 0) {
        fOverPosition = true;  // the data ended before fSize
        return done;
      }
    }
    const int64_t n = std::min(avail, count - done);
    std::memcpy(out + done, fMemory.get() + fPositionBuf, static_cast<size_t>(n));
    fPositionBuf += static_cast<int32_t>(n);
    fPosition += n;
    done += n;
  }
  return done;
}

int64_t TQVBufferedReadStream::Write(const void*, int64_t) {
  throw EQVException("TQVBufferedReadStream cannot write!");
}

int64_t TQVBufferedReadStream::Seek(int64_t offset, int32_t origin) {
  fOverPosition = false;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t t;
  switch (origin) {
    case soBeginning:
      // On overflow the target saturates: a large positive offset becomes kMax and is then clamped
      // to fSize, and a negative one becomes 0.
      if (__builtin_add_overflow(fRelativePosition, offset, &t)) t = offset > 0 ? kMax : 0;
      break;
    case soCurrent:
      if (__builtin_add_overflow(fPosition, offset, &t)) t = offset > 0 ? kMax : 0;
      break;
    case soEnd:
      // soEnd counts back from the end: with fSize 500, Seek(20, soEnd) lands on 480.
      if (__builtin_sub_overflow(fSize, offset, &t)) t = offset < 0 ? kMax : 0;
      break;
    default: t = fPosition; break;
  }
  // The target is kept within absolute 0 to fSize; landing on fSize itself sets the end flag.
  if (t < 0) t = 0;
  if (t >= fSize) {
    t = fSize;
    fOverPosition = true;
  }
  // fPosition - fPositionBuf is the absolute position of buffer byte 0. With a window starting at
  // 1000 holding 512 bytes, target 1200 gives d = 200 and the window is kept; target 1600 drops
  // it.
  const int64_t d = t - (fPosition - fPositionBuf);
  if (d >= 0 && d < fBufferCount) {
    fPositionBuf = static_cast<int32_t>(d);
  } else {
    fPositionBuf = 0;
    fBufferCount = 0;
  }
  fPosition = t;
  return t - fRelativePosition;
}

int64_t TQVBufferedReadStream::Position() {
  // Position and Size also refresh the end flag, so it reads true whenever the stream stands at
  // fSize.
  fOverPosition = fPosition >= fSize;
  return fPosition - fRelativePosition;
}

int64_t TQVBufferedReadStream::Size() {
  fOverPosition = fPosition >= fSize;
  return fSize - fRelativePosition;
}

// ---- buffered write stream ----

TQVBufferedWriteStream::TQVBufferedWriteStream(TQVStream& output, int32_t bufferSize)
    : fStream(&output), fBufferSize(bufferSize < 1 ? 1 : bufferSize) {
  fMemory = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(fBufferSize));
}

TQVBufferedWriteStream::~TQVBufferedWriteStream() {
  try {
    FlushData();
  } catch (...) {
    // Owners flush explicitly to learn about errors; here there is nobody to tell.
  }
}

int64_t TQVBufferedWriteStream::Read(void*, int64_t) {
  throw EQVException("TQVBufferedWriteStream cannot read!");
}

void TQVBufferedWriteStream::FlushData() {
  // An empty buffer makes no call on the underlying stream, so repeated flushes from Seek,
  // Position and Size cost nothing.
  if (fBufferPos <= 0) return;
  const int32_t n = fBufferPos;
  fBufferPos = 0;  // a failed flush is reported once, not again by the destructor
  fStream->WriteBuffer(fMemory.get(), n);
}

int64_t TQVBufferedWriteStream::Write(const void* buffer, int64_t count) {
  if (count <= 0) return 0;
  auto* src = static_cast<const uint8_t*>(buffer);
  int64_t left = count;
  while (left > 0) {
    // The direct path is taken only when nothing is pending, which keeps bytes in order: with a
    // 100-byte buffer and 250 bytes to write, 200 go straight out and 50 are buffered.
    if (fBufferPos == 0 && left >= fBufferSize) {
      // Whole buffers go out as they would have from the buffer, without the copy.
      const int64_t whole = left - left % fBufferSize;
      fStream->WriteBuffer(src, whole);
      src += whole;
      left -= whole;
      continue;
    }
    const int64_t n = std::min<int64_t>(left, fBufferSize - fBufferPos);
    std::memcpy(fMemory.get() + fBufferPos, src, static_cast<size_t>(n));
    fBufferPos += static_cast<int32_t>(n);
    src += n;
    left -= n;
    // Flushing as soon as the buffer fills lets the next pass take the direct path.
    if (fBufferPos == fBufferSize) FlushData();
  }
  // The whole count is reported; a refused write shows up through WriteBuffer rather than as a
  // short count.
  return count;
}

int64_t TQVBufferedWriteStream::Seek(int64_t offset, int32_t origin) {
  // Pending bytes must land at the old position before the underlying stream moves.
  FlushData();
  return fStream->Seek(offset, origin);
}

int64_t TQVBufferedWriteStream::Position() {
  FlushData();
  return fStream->Position();
}

int64_t TQVBufferedWriteStream::Size() {
  FlushData();
  return fStream->Size();
}

void TQVBufferedWriteStream::SetSize(int64_t newSize) {
  FlushData();
  fStream->SetSize(newSize);
}

// ---- files ----

namespace {

// Opens without blocking (a FIFO would wait for a writer), then accepts regular files only.
int OpenRegularFile(const std::string& fileName, int flags) {
  int fd;
  do {
    // EINTR is retried. O_CLOEXEC keeps the descriptor out of child processes, and O_NOCTTY stops
    // a terminal from becoming the controlling one. The 0666 mode matters only with O_CREAT and is
    // reduced by the umask.
    fd = ::open(fileName.c_str(), flags | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, and callers build their message from errno.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // A stream must be able to seek; ESPIPE says why a FIFO or device is refused.
    errno = S_ISDIR(st.st_mode) ? EISDIR : ESPIPE;
    return -1;
  }
  // Blocking mode is restored once the file is known to be regular.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) < 0) {
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

std::string FileErrorText(const char* what, const std::string& fileName, int err) {
  // Produces messages such as: Cannot open file "/abs/name". No such file or directory.
  return std::string(what) + " \"" + QVExpandFileName(fileName) + "\". " + std::strerror(err);
}

}  // namespace

std::string QVExpandFileName(const std::string& fileName) {
  std::error_code ec;
  // The error_code overload does not throw; on failure the name is returned as given.
  const std::filesystem::path abs = std::filesystem::absolute(fileName, ec);
  if (ec) return fileName;
  // lexically_normal removes "." and ".." as text, so "/a/b/../c" becomes "/a/c".
  return abs.lexically_normal().string();
}

int WideFileCreate(const std::string& fileName) {
  // O_TRUNC empties an existing file.
  return OpenRegularFile(fileName, O_RDWR | O_CREAT | O_TRUNC);
}

int WideFileOpen(const std::string& fileName, uint16_t mode) {
  // Access sits in the low two bits and sharing in bits 4 to 7: fmOpenReadWrite | fmShareDenyWrite
  // = 0x22 gives access 2 and sharing 2, opened as O_RDWR. Access 3 or sharing above 4 fails with
  // ENOENT.
  const int access = mode & 0x3;
  const int sharing = (mode >> 4) & 0xF;
  if (access > 2 || sharing > 4) {
    errno = ENOENT;
    return -1;
  }
  static constexpr int kAccess[3] = {O_RDONLY, O_WRONLY, O_RDWR};
  return OpenRegularFile(fileName, kAccess[access]);
}

TQVWideFileStream::TQVWideFileStream(const std::string& fileName, uint16_t mode)
    : TQVHandleStream(-1, true), fFileName(fileName) {
  // All eight high bits must be set, so 0xFF20 creates. A mode with only some of them goes to
  // WideFileOpen, which reads only bits 0 to 7.
  if ((mode & fmCreate) == fmCreate) {  // callers may add sharing bits to fmCreate
    fHandle = WideFileCreate(fileName);
    if (fHandle < 0) throw EQVFCreateError(FileErrorText("Cannot create file", fileName, errno));
  } else {
    fHandle = WideFileOpen(fileName, mode);
    if (fHandle < 0) throw EQVFOpenError(FileErrorText("Cannot open file", fileName, errno));
  }
}

bool QVFileExists(const std::string& fileName) {
  if (fileName.empty()) return false;
  struct stat st;
  // stat follows links, so a link whose target is gone counts as absent.
  if (::stat(fileName.c_str(), &st) != 0) return false;
  // The setting makes any existing entry, directories included, count.
  if (QVGlobalSettings().UseDefaultFileExists) return true;
  return !S_ISDIR(st.st_mode);
}

// ---- memory view ----

TQVMemStream::TQVMemStream(const void* ptr, int64_t size)
    : fMemory(static_cast<const uint8_t*>(ptr)), fSize(ptr && size > 0 ? size : 0) {}

int64_t TQVMemStream::Read(void* buffer, int64_t count) {
  if (count <= 0 || fPosition >= fSize) return 0;
  const int64_t n = std::min(count, fSize - fPosition);
  std::memcpy(buffer, fMemory + fPosition, static_cast<size_t>(n));
  fPosition += n;
  return n;
}

int64_t TQVMemStream::Write(const void*, int64_t) { return 0; }

int64_t TQVMemStream::Seek(int64_t offset, int32_t origin) {
  // An unknown origin leaves the position unchanged; otherwise the base is 0, the current position
  // or the size.
  if (origin >= soBeginning && origin <= soEnd)
    fPosition = QVCheckedStreamTarget(origin == soBeginning ? 0 : origin == soCurrent ? fPosition : fSize, offset);
  return fPosition;
}

// ---- counting stream ----

namespace {
int64_t CheckedAdd(int64_t a, int64_t b) {
  int64_t r;
  // Overflow raises instead of wrapping.
  if (__builtin_add_overflow(a, b, &r)) throw EQVStreamError("Invalid stream position");
  return r;
}
}  // namespace

void TNulStream::Advance(int64_t count) {
  fposition = CheckedAdd(fposition, count);
  // The size is a high-water mark: Write 10, Seek(2, soBeginning), Write 3 leave position 5 and
  // size 10.
  if (fposition > fsize) fsize = fposition;
}

int64_t TNulStream::Read(void*, int64_t count) {
  if (count <= 0) return 0;
  Advance(count);
  return count;
}

int64_t TNulStream::Write(const void*, int64_t count) {
  if (count <= 0) return 0;
  Advance(count);
  return count;
}

int64_t TNulStream::Seek(int64_t offset, int32_t origin) {
  switch (origin) {
    case soBeginning:
      // A seek forward from the beginning grows the size as a write would.
      fposition = offset;
      if (fposition > fsize) fsize = fposition;
      break;
    case soCurrent: Advance(offset); break;
    case soEnd:
      if (__builtin_sub_overflow(fsize, offset, &fposition)) throw EQVStreamError("Invalid stream position");
      break;
    default: break;
  }
  return fposition;
}

// ---- helpers ----

int64_t QVCopyFrom(TQVStream& dest, TQVStream& source, int64_t count) {
  if (count < 0) return 0;
  // Zero means the whole source: it is rewound and Size() bytes are copied.
  if (count == 0) {
    source.SetPosition(0);
    count = source.Size();
  } else if (!source.trustsCount()) {
    // Unless the source trusts the count, the count is cut to the bytes left: size 100, position
    // 90 and count 50 copy 10.
    count = std::min(count, std::max<int64_t>(0, source.Size() - source.Position()));
  }
  if (count <= 0) return 0;
  const int64_t bufSize = std::min<int64_t>(count, MaxBufSize);
  auto buf = std::make_unique_for_overwrite<uint8_t[]>(static_cast<size_t>(bufSize));
  for (int64_t left = count; left > 0;) {
    const int64_t n = std::min(left, bufSize);
    // ReadBuffer and WriteBuffer raise on a short transfer, so the loop does not check counts.
    source.ReadBuffer(buf.get(), n);
    dest.WriteBuffer(buf.get(), n);
    left -= n;
  }
  return count;
}

int64_t QVStreamFindString(TQVStream& stream, const std::string& str, int64_t stopAtPos) {
  if (str.empty()) return -1;
  auto* buffered = dynamic_cast<TQVBufferedReadStream*>(&stream);
  // A buffered stream takes the ReadByte fast path; any other stream reads one byte per virtual
  // call.
  auto next = [&](uint8_t& b) { return buffered ? buffered->ReadByte(b) : stream.Read(&b, 1); };
  int64_t p = stream.Position();
  // stopAtPos is checked only before each attempt, so a match starting before it may read past it.
  while (p < stopAtPos) {
    size_t i = 0;
    for (;;) {
      uint8_t b;
      if (next(b) != 1) return -1;  // end of the stream: nothing more can match
      if (b != static_cast<uint8_t>(str[i])) break;
      if (++i == str.size()) return p;
    }
    // The next attempt starts after the mismatching byte: searching "ab" in "aab" tries at 0,
    // fails on the second 'a', then restarts at 2 and returns -1.
    p = stream.Position();
  }
  return -1;
}

void QVStreamWriteLn(TQVStream& stream, const std::string& text) {
  std::string line = text;
  line += "\r\n";
  stream.WriteBuffer(line.data(), static_cast<int64_t>(line.size()));
}

void QVStreamWriteByte(TQVStream& stream, uint8_t value) { stream.WriteBuffer(&value, 1); }

}  // namespace quarvel
