// Memory queries and the engine's allocators (tagged auto heap, zero-filled system heap),
// with one injectable limit so tests and fuzzers can make large allocations fail.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>

namespace quarvel {

// Physical memory in bytes: total (false) or available (true), bounded by the cgroup limit.
int64_t QVGetMemory(bool available);

// Every engine allocation asks this first. A limit of -1 (default) allows everything;
// otherwise a single request above `bytes` fails as if the heap were exhausted.
void QVSetAllocationLimit(int64_t bytes);
int64_t QVAllocationLimit();
bool QVAllocationAllowed(int64_t size);

// Zero-filled block with a 16-byte header recording the heap it came from, so the
// returned address keeps 16-byte alignment. Returns nullptr on failure or a bad size.
void* QVAutoAlloc(int64_t size);
// The same block left uncleared, for a caller that writes every byte before reading any.
void* QVAutoAllocUncleared(int64_t size);
void QVAutoFree(void*& p);
template <class T>
void QVAutoFree(T*& p) {
  void* v = p;
  QVAutoFree(v);
  p = nullptr;
}

// Zero-filled system heap block.
void* QVSystemAlloc(int64_t size);
void QVSystemFree(void*& p);
template <class T>
void QVSystemFree(T*& p) {
  void* v = p;
  QVSystemFree(v);
  p = nullptr;
}

// Run-time heap block (the "VCL" allocator of the bitmap); zero-filled as well, so no
// aborted decode can leak old heap bytes.
void* QVRuntimeAlloc(int64_t size);
void QVRuntimeFree(void*& p);

// A private, writable view of `size` bytes of the open file `fd` from `position`: reads see
// the file, writes stay in the view (copy on write). The pointer addresses `position`;
// dropping the last owner unmaps it. nullptr when the range cannot be mapped.
std::shared_ptr<uint8_t> QVMapFilePrivate(int fd, int64_t position, int64_t size);

}  // namespace quarvel
