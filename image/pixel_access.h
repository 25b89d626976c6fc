// Unaligned loads and stores of pixel records at pixel x of a row, for the conversion loops.
#pragma once
#include <cstdint>
#include <cstring>

namespace quarvel {

template <class T>
inline T QVLoadPixel(const uint8_t* row, int32_t x) {
  T v;
  std::memcpy(&v, row + static_cast<int64_t>(x) * static_cast<int64_t>(sizeof(T)), sizeof(T));
  return v;
}

template <class T>
inline void QVStorePixel(uint8_t* row, int32_t x, const T& v) {
  std::memcpy(row + static_cast<int64_t>(x) * static_cast<int64_t>(sizeof(T)), &v, sizeof(T));
}

}  // namespace quarvel
