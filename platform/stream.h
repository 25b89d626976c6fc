// Byte streams with 64-bit positions: the base every codec reads and writes through,
// a growable memory stream and an unbuffered file-descriptor stream.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/errors.h"
#include "platform/export.h"

namespace quarvel {

enum TQVSeekOrigin : int32_t { soBeginning = 0, soCurrent = 1, soEnd = 2 };

class QUARVEL_EXPORT TQVStream {
 public:
  virtual ~TQVStream() = default;
  // Returns the bytes delivered; fewer than asked at the end of data.
  virtual int64_t Read(void* buffer, int64_t count) = 0;
  virtual int64_t Write(const void* buffer, int64_t count) = 0;
  virtual int64_t Seek(int64_t offset, int32_t origin) = 0;
  virtual int64_t Position() { return Seek(0, soCurrent); }
  virtual void SetPosition(int64_t pos) { Seek(pos, soBeginning); }
  virtual int64_t Size();
  virtual void SetSize(int64_t newSize);
  // Compression and hashing streams are trusted with a caller's count (see QVCopyFrom).
  virtual bool trustsCount() const { return false; }

  // The system error of the last failed transfer, 0 when unknown.
  virtual int LastErrno() const { return 0; }
  // ": " and the system's text for LastErrno ("No space left on device"), or nothing.
  std::string LastErrorSuffix() const;

  // Raise on a short transfer.
  void ReadBuffer(void* buffer, int64_t count);
  void WriteBuffer(const void* buffer, int64_t count);
};

// Owns a block that grows geometrically; writing past the end zero-fills the gap.
class QUARVEL_EXPORT TQVMemoryStream : public TQVStream {
 public:
  TQVMemoryStream() = default;
  ~TQVMemoryStream() override;
  TQVMemoryStream(const TQVMemoryStream&) = delete;
  TQVMemoryStream& operator=(const TQVMemoryStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int32_t origin) override;
  int64_t Position() override { return fPosition; }
  int64_t Size() override { return fSize; }
  void SetSize(int64_t newSize) override;
  // Releases the memory.
  void Clear();
  uint8_t* Memory() { return fMemory; }
  const uint8_t* Memory() const { return fMemory; }
  int64_t Capacity() const { return fCapacity; }

 private:
  void Reserve(int64_t needed);
  uint8_t* fMemory = nullptr;
  int64_t fSize = 0;
  int64_t fCapacity = 0;
  int64_t fPosition = 0;
};

// Unbuffered stream over a POSIX descriptor; positional reads and writes with 64-bit offsets.
class QUARVEL_EXPORT TQVHandleStream : public TQVStream {
 public:
  explicit TQVHandleStream(int fd, bool ownsHandle = true) : fHandle(fd), fOwnsHandle(ownsHandle) {}
  ~TQVHandleStream() override;
  TQVHandleStream(const TQVHandleStream&) = delete;
  TQVHandleStream& operator=(const TQVHandleStream&) = delete;

  int64_t Read(void* buffer, int64_t count) override;
  int64_t Write(const void* buffer, int64_t count) override;
  int64_t Seek(int64_t offset, int32_t origin) override;
  int64_t Position() override { return fPosition; }
  int64_t Size() override;
  void SetSize(int64_t newSize) override;
  int Handle() const { return fHandle; }
  int LastErrno() const override { return fLastErrno; }

 protected:
  int fLastErrno = 0;
  int fHandle;
  bool fOwnsHandle;
  int64_t fPosition = 0;
};

// Checked position arithmetic shared by the streams: raises on a negative or overflowing target.
QUARVEL_EXPORT int64_t QVCheckedStreamTarget(int64_t base, int64_t offset);

// Writes `count` bytes and returns what the stream took (0 after a stream error). A short
// write or an error leaves its sentence in `why`: "the output took 10 of 254 bytes at byte
// 4096: No space left on device", or "writing 254 bytes at byte 4096 failed: <error>".
QUARVEL_EXPORT int64_t QVWriteChecked(TQVStream& stream, const void* data, int64_t count, std::string& why);

}  // namespace quarvel
