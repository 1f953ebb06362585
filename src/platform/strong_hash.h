// The strong hash of the program's own files and of message texts: XXH3-64
// with seed 0, from the xxHash library. Where the library offers its x86
// dispatch (TWINSWEEP_XXH3_DISPATCH, found by CMake), that entry is taken:
// it picks the widest vectors the CPU has, where the plain entry of a
// library built for any x86-64 keeps to scalar code, several times slower
// on texts of a few hundred bytes and more. Both give the same hash.
#ifndef TWINSWEEP_PLATFORM_STRONG_HASH_H_
#define TWINSWEEP_PLATFORM_STRONG_HASH_H_

#include <cstddef>
#include <cstdint>

#if defined(TWINSWEEP_XXH3_DISPATCH)
#include <xxh_x86dispatch.h>
#else
#include <xxhash.h>
#endif

namespace twinsweep {

inline uint64_t StrongHash(const void* bytes, size_t n) {
  return XXH3_64bits(bytes, n);
}

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_STRONG_HASH_H_
