// Overflow-checked arithmetic for sizes, counts and offsets that come from files: each answers
// false instead of wrapping, so a decoder refuses a header before it allocates or seeks.
#pragma once
#include <cstdint>
#include <limits>
#include <type_traits>

namespace quarvel {

namespace checked_detail {
// Applies an overflow-reporting operation left to right; false at the first overflow.
template <class T, class Op, class... Rest>
constexpr bool Fold(Op op, T& out, T a, T b, Rest... rest) {
  static_assert(std::is_integral_v<T>);
  if (op(a, b, &out)) return false;
  if constexpr (sizeof...(rest) > 0) return Fold(op, out, out, static_cast<T>(rest)...);
  return true;
}
}  // namespace checked_detail

// out = a x b x ...; false (out unspecified) when an intermediate product does not fit T.
template <class T, class... Rest>
[[nodiscard]] constexpr bool QVCheckedMul(T& out, T a, T b, Rest... rest) {
  return checked_detail::Fold([](T x, T y, T* r) { return __builtin_mul_overflow(x, y, r); }, out, a, b, rest...);
}

// out = a + b + ...; false (out unspecified) when an intermediate sum does not fit T.
template <class T, class... Rest>
[[nodiscard]] constexpr bool QVCheckedAdd(T& out, T a, T b, Rest... rest) {
  return checked_detail::Fold([](T x, T y, T* r) { return __builtin_add_overflow(x, y, r); }, out, a, b, rest...);
}

// a x b, or the largest int64_t when it does not fit (for budgets, where "too much" is enough).
[[nodiscard]] constexpr int64_t QVSaturatedMul(int64_t a, int64_t b) {
  int64_t r = 0;
  if (!__builtin_mul_overflow(a, b, &r)) return r;
  return (a < 0) != (b < 0) ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// Whether [offset, offset + length) lies inside [0, size), without overflow.
[[nodiscard]] constexpr bool QVRangeInside(int64_t offset, int64_t length, int64_t size) {
  return offset >= 0 && length >= 0 && size >= 0 && offset <= size && length <= size - offset;
}

}  // namespace quarvel
