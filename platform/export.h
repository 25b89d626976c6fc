// What the shared engine library shows to its users. The engine compiles with hidden
// visibility; the public classes and functions carry QUARVEL_EXPORT, everything else stays
// inside the library.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
#define QUARVEL_EXPORT __attribute__((visibility("default")))
#else
#define QUARVEL_EXPORT
#endif
