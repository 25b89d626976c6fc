// Which sanitizers this build runs under: code that trades a check for speed asks here.
#pragma once

namespace quarvel {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kQVAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kQVAddressSanitizer = true;
#else
inline constexpr bool kQVAddressSanitizer = false;
#endif
#else
inline constexpr bool kQVAddressSanitizer = false;
#endif

#if defined(__SANITIZE_UNDEFINED__)
inline constexpr bool kQVUndefinedSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(undefined_behavior_sanitizer)
inline constexpr bool kQVUndefinedSanitizer = true;
#else
inline constexpr bool kQVUndefinedSanitizer = false;
#endif
#else
inline constexpr bool kQVUndefinedSanitizer = false;
#endif

}  // namespace quarvel
