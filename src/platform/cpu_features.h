// The instruction-set extensions the vector code paths may use, found once
// from the CPU. Each path keeps a plain fallback for CPUs without them.
#ifndef TWINSWEEP_PLATFORM_CPU_FEATURES_H_
#define TWINSWEEP_PLATFORM_CPU_FEATURES_H_

namespace twinsweep {

struct CpuFeatures {
  bool clmul = false;     // carry-less multiply with SSSE3 byte shuffles
  bool avx2 = false;      // 32-byte integer compares
  bool vpclmul = false;   // carry-less multiply in 32-byte registers (AVX2)
  bool compress = false;  // 64-byte compares and byte compress (AVX-512 BW,
                          // VL, VBMI2)
};

const CpuFeatures& Cpu();

// Tests narrow the features to reach the fallbacks on any machine; a
// feature this CPU lacks is never turned on.
void LimitCpuFeaturesForTesting(const CpuFeatures& allowed);
// Back to what the CPU offers.
void RestoreCpuFeaturesForTesting();

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_CPU_FEATURES_H_
