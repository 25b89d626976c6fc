// The streams the codecs read and write through: a read-ahead stream that can make
// positions relative to where a codec started, a write-behind stream, file streams opened
// with access and sharing modes, a read-only view of caller memory, a counting stream, and
// the small helpers the codecs share. The exception types live in platform/errors.h.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "platform/errors.h"
#include "platform/export.h"
#include "platform/stream.h"

namespace quarvel {

// The largest block QVCopyFrom moves at once.
constexpr int32_t MaxBufSize = 0x2FFFF;

// Puts a stream back where it stood, on every path out of a scope; never raises.
class QUARVEL_EXPORT TQVStreamPositionGuard {
 public:
  explicit TQVStreamPositionGuard(TQVStream& stream) : fStream(stream), fPosition(stream.Position()) {}
  ~TQVStreamPositionGuard() {
    try {
      fStream.Seek(fPosition, soBeginning);
    } catch (...) {
    }
  }
  TQVStreamPositionGuard(const TQVStreamPositionGuard&) = delete;
  TQVStreamPositionGuard& operator=(const TQVStreamPositionGuard&) = delete;
  int64_t Start() const { return fPosition; }

 private:
  TQVStream& fStream;
  int64_t fPosition;
};

// Read-ahead over a stream it does not own. Seeks inside the loaded window cost no I/O;
// on destruction the underlying stream is left right after the last byte consumed.
class QUARVEL_EXPORT TQVBufferedReadStream : public TQVStream {
 public:
  // With `relative`, position 0 is where `input` stands now.
  TQVBufferedReadStream(TQVStream& input, int32_t bufferSize, bool relative);
  ~TQVBufferedReadStream() override;
  TQVBufferedReadStream(const TQVBufferedReadStream&) = delete;
  TQVBufferedReadStream& operator=(const TQVBufferedReadStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int32_t origin) override;
  int64_t Position() override;
  int64_t Size() override;

  // Same result as Read(&value, 1), without the virtual call in the common case.
  int64_t ReadByte(uint8_t& value) {
    if (fPositionBuf < fBufferCount && fPosition < fSize) {
      value = fMemory[static_cast<size_t>(fPositionBuf++)];
      ++fPosition;
      fOverPosition = false;
      return 1;
    }
    return Read(&value, 1);
  }

  // The last Read or Seek hit the end of the data.
  bool OverPosition() const { return fOverPosition; }

 private:
  void LoadBuffer();

  TQVStream* fStream;
  int32_t fBufferSize;
  std::unique_ptr<uint8_t[]> fMemory;
  int64_t fPosition;         // absolute position of the next byte handed out
  int32_t fPositionBuf = 0;  // index of that byte in the buffer
  int32_t fBufferCount = 0;  // bytes the last load brought: the valid window
  int64_t fSize;             // taken once, at construction
  int64_t fRelativePosition;
  bool fOverPosition = false;
};

// Write-behind over a stream it does not own. Write errors surface as EQVWriteError from
// Write (when the buffer fills), FlushData, Seek, Position and Size; owners call FlushData
// before destroying it, because the destructor can only flush on a best-effort basis.
class QUARVEL_EXPORT TQVBufferedWriteStream : public TQVStream {
 public:
  TQVBufferedWriteStream(TQVStream& output, int32_t bufferSize);
  ~TQVBufferedWriteStream() override;
  TQVBufferedWriteStream(const TQVBufferedWriteStream&) = delete;
  TQVBufferedWriteStream& operator=(const TQVBufferedWriteStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int32_t origin) override;
  int64_t Position() override;
  int64_t Size() override;
  void SetSize(int64_t newSize) override;
  int LastErrno() const override { return fStream->LastErrno(); }
  void FlushData();

 private:
  TQVStream* fStream;
  std::unique_ptr<uint8_t[]> fMemory;
  int32_t fBufferSize;
  int32_t fBufferPos = 0;
};

// File modes: fmCreate, or an access value plus a sharing value.
constexpr uint16_t fmCreate = 0xFF00;
constexpr uint16_t fmOpenRead = 0x0000;
constexpr uint16_t fmOpenWrite = 0x0001;
constexpr uint16_t fmOpenReadWrite = 0x0002;
constexpr uint16_t fmShareCompat = 0x0000;
constexpr uint16_t fmShareExclusive = 0x0010;
constexpr uint16_t fmShareDenyWrite = 0x0020;
constexpr uint16_t fmShareDenyRead = 0x0030;
constexpr uint16_t fmShareDenyNone = 0x0040;

// Only regular files open: a FIFO, device or directory fails at once instead of blocking
// the open or failing later on a read. Both return the descriptor, or -1 with errno set.
QUARVEL_EXPORT int WideFileCreate(const std::string& fileName);
QUARVEL_EXPORT int WideFileOpen(const std::string& fileName, uint16_t mode);

// A file opened by its UTF-8 name. Sharing bits are checked for validity, not enforced.
// Raises EQVFCreateError "Cannot create file ..." or EQVFOpenError "Cannot open file ...".
class QUARVEL_EXPORT TQVWideFileStream : public TQVHandleStream {
 public:
  TQVWideFileStream(const std::string& fileName, uint16_t mode);
  const std::string& FileName() const { return fFileName; }

 private:
  std::string fFileName;
};

// Read-only view of caller memory: writes store nothing and the size never changes.
class QUARVEL_EXPORT TQVMemStream : public TQVStream {
 public:
  TQVMemStream(const void* ptr, int64_t size);
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int32_t origin) override;
  int64_t Position() override { return fPosition; }
  int64_t Size() override { return fSize; }
  void SetSize(int64_t) override {}

 private:
  const uint8_t* fMemory;
  int64_t fSize;
  int64_t fPosition = 0;
};

// Stores nothing and counts: measures how many bytes an encoder would produce.
class QUARVEL_EXPORT TNulStream : public TQVStream {
 public:
  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int32_t origin) override;
  int64_t Position() override { return fposition; }
  int64_t Size() override { return fsize; }

 private:
  void Advance(int64_t count);
  int64_t fposition = 0;
  int64_t fsize = 0;
};

// Copies `count` bytes (0: the whole source from its start); raises the read or write
// error when the source ends early or the destination refuses data. Returns the bytes copied.
QUARVEL_EXPORT int64_t QVCopyFrom(TQVStream& dest, TQVStream& source, int64_t count);

// Searches forward from the current position; returns the start of the first match (the
// stream then stands after it) or -1 at stopAtPos or at the end of the stream. A byte that
// ends a partial match is not tried again as a first byte.
QUARVEL_EXPORT int64_t QVStreamFindString(TQVStream& stream, const std::string& str, int64_t stopAtPos);

// Text followed by CR LF; one byte. Both raise EQVWriteError on a short write.
QUARVEL_EXPORT void QVStreamWriteLn(TQVStream& stream, const std::string& text);
QUARVEL_EXPORT void QVStreamWriteByte(TQVStream& stream, uint8_t value);

// With UseDefaultFileExists: the name exists. Otherwise: its attributes can be read and it
// is not a directory.
QUARVEL_EXPORT bool QVFileExists(const std::string& fileName);

// The message form of the file errors: the absolute, normalised name (links not resolved).
QUARVEL_EXPORT std::string QVExpandFileName(const std::string& fileName);

}  // namespace quarvel
