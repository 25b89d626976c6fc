// Copying byte ranges between open files without passing them through the process where the
// kernel can (copy_file_range), and through a buffer where it cannot (another file system on
// some kernels, special files). Positional: neither descriptor's file offset moves.
#pragma once
#include <cstdint>
#include <string>

namespace quarvel {

// Reads `count` bytes at `offset` of `fd` and returns how many arrived; fewer when the file
// ends first or a read fails, and then `why` says so with the numbers.
int64_t QVFileReadAt(int fd, int64_t offset, void* buffer, int64_t count, std::string& why);

// Copies `count` bytes at `srcOffset` of `srcFd` to `dstOffset` of `dstFd` and returns how many
// were copied; fewer when the source ends first or a read or write fails, and then `why` says
// so with the numbers.
int64_t QVFileCopyRange(int srcFd, int64_t srcOffset, int dstFd, int64_t dstOffset, int64_t count, std::string& why);

// Starts writing `length` bytes at `offset` of `fd` to the disk without waiting for them, so a
// later fsync finds less to do (a hint: errors surface at that fsync).
void QVFileStartWriteBack(int fd, int64_t offset, int64_t length);

}  // namespace quarvel
