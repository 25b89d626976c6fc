// File storage behind TQVBitmap: a temporary file with row buffers mapped in and out.
#include <algorithm>
#include <cstring>

#include "image/bitmap.h"
#include "platform/memory.h"
#include "platform/tempfile.h"

namespace quarvel {

namespace {
constexpr int64_t kCopyBlock = 1048576;

// Frees a QVAutoAlloc block, also when the allocation for the owner itself fails.
std::shared_ptr<void> OwnBlock(void* block) {
  return std::shared_ptr<void>(block, [](void* p) { QVAutoFree(p); });
}
}  // namespace

TQVFileBuffer::~TQVFileBuffer() {
  try {
    DeAllocate();
  } catch (...) {
  }
}

bool TQVFileBuffer::AllocateFile(const std::string& descriptor, bool useDisk, int64_t inSize) {
  DeAllocate();
  try {
    if (useDisk) {
      auto s = TQVTemporaryFileStream::CreateUnique(descriptor, QVGetTempFolder());
      fFileName = s->FileName();
      s->SetSize(inSize);
      fSimFile = std::move(s);
    } else {
      auto m = std::make_unique<TQVMemoryStream>();
      m->SetSize(inSize);
      fFileName.clear();
      fSimFile = std::move(m);
    }
    return true;
  } catch (...) {
    fSimFile.reset();
    return false;
  }
}

void TQVFileBuffer::AdoptStream(std::unique_ptr<TQVStream> stream, int64_t inSize) {
  DeAllocate();
  fSimFile = std::move(stream);
  fSimFile->SetSize(inSize);
}

void TQVFileBuffer::DeAllocate() {
  // The file is about to go: mapped buffers are dropped without writing them back.
  fMapped.clear();
  // Closing the descriptor is all: the name was unlinked at creation and may by now
  // belong to someone else, so it is never deleted by name.
  fSimFile.reset();
}

std::shared_ptr<uint8_t> TQVFileBuffer::ViewPrivate(int64_t position, int64_t size) const {
  const auto* file = dynamic_cast<const TQVHandleStream*>(fSimFile.get());
  return file ? QVMapFilePrivate(file->Handle(), position, size) : nullptr;
}

void TQVFileBuffer::ReAllocateFile(int64_t size) {
  if (fSimFile) fSimFile->SetSize(size);
}

uint8_t* TQVFileBuffer::Map(TQVDataAccess access, int64_t size, int64_t position) {
  if (!fSimFile || size < 0) return nullptr;
  auto* buffer = static_cast<uint8_t*>(QVAutoAlloc(size));
  if (!buffer) return nullptr;
  if (access & qvdRead) {
    try {
      fSimFile->Seek(position, soBeginning);
      fSimFile->ReadBuffer(buffer, size);
    } catch (...) {
      QVAutoFree(buffer);
      return nullptr;
    }
  }
  try {
    fMapped.push_back({position, size, buffer, access, OwnBlock(buffer)});
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
  return buffer;
}

void TQVFileBuffer::AdoptMapped(void* block, uint8_t* data, int64_t size, int64_t position) {
  fMapped.push_back({position, size, data, qvdWrite, OwnBlock(block)});
}

std::shared_ptr<uint8_t> TQVFileBuffer::Share(const uint8_t* buffer) const {
  auto it = std::find_if(fMapped.begin(), fMapped.end(), [&](const MapRecord& m) { return m.buffer == buffer; });
  if (it == fMapped.end()) return nullptr;
  return std::shared_ptr<uint8_t>(it->block, it->buffer);
}

void TQVFileBuffer::UnMap(void* buffer, bool writeBack) {
  if (!buffer) return;
  auto it = std::find_if(fMapped.begin(), fMapped.end(), [&](const MapRecord& m) { return m.buffer == buffer; });
  if (it == fMapped.end()) return;
  if (writeBack && (it->access & qvdWrite) && fSimFile) {
    // A buffer whose write-back fails stays mapped: it may hold the only copy of its block.
    fSimFile->Seek(it->position, soBeginning);
    fSimFile->WriteBuffer(it->buffer, it->size);
  }
  fMapped.erase(it);
}

void TQVFileBuffer::UnMapAll() {
  std::exception_ptr first;
  std::vector<uint8_t*> buffers;
  for (const MapRecord& m : fMapped) buffers.push_back(m.buffer);
  for (uint8_t* b : buffers) {
    try {
      UnMap(b);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void TQVFileBuffer::CopyTo(TQVFileBuffer& dest, int64_t size, int64_t position) {
  UnMapAll();
  dest.UnMapAll();
  if (!fSimFile || !dest.fSimFile) return;
  CopyTo(*dest.fSimFile, size, position);
}

void TQVFileBuffer::CopyTo(TQVStream& dest, int64_t size, int64_t position) {
  if (!fSimFile || size <= 0) return;
  std::unique_ptr<uint8_t[]> block(new uint8_t[static_cast<size_t>(std::min(size, kCopyBlock))]);
  dest.Seek(position, soBeginning);
  fSimFile->Seek(position, soBeginning);
  for (int64_t done = 0; done < size;) {
    const int64_t n = std::min(size - done, kCopyBlock);
    fSimFile->ReadBuffer(block.get(), n);
    dest.WriteBuffer(block.get(), n);
    done += n;
  }
}

void TQVFileBuffer::CopyFrom(const void* source, int64_t size, int64_t destPosition) {
  if (!fSimFile) return;
  fSimFile->Seek(destPosition, soBeginning);
  fSimFile->WriteBuffer(source, size);
}

}  // namespace quarvel
