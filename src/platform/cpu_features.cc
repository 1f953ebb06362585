/*
 * Keeps two copies of the CPU's features: one detected once and left unchanged, and one that Cpu()
 * returns and tests narrow or restore.
 */
#include "platform/cpu_features.h"

namespace twinsweep {

namespace {

CpuFeatures Detect() {
  // On other architectures every flag stays false, which selects the plain fallbacks.
  CpuFeatures found;
#if defined(__x86_64__)
  __builtin_cpu_init();
  found.clmul =
      __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3");
  found.avx2 = __builtin_cpu_supports("avx2");
  found.vpclmul =
      found.clmul && found.avx2 && __builtin_cpu_supports("vpclmulqdq");
  found.compress = found.avx2 && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl") &&
                   __builtin_cpu_supports("avx512vbmi2");
#endif
  return found;
}

const CpuFeatures& Detected() {
  static const CpuFeatures detected = Detect();
  return detected;
}

CpuFeatures& InUse() {
  static CpuFeatures inUse = Detected();
  return inUse;
}

}  // namespace

const CpuFeatures& Cpu() { return InUse(); }

void LimitCpuFeaturesForTesting(const CpuFeatures& allowed) {
  // Masks against the detected set, not the current one, so a later call can widen again; flags
  // are independent, so clearing avx2 alone leaves vpclmul set.
  InUse().clmul = Detected().clmul && allowed.clmul;
  InUse().avx2 = Detected().avx2 && allowed.avx2;
  InUse().vpclmul = Detected().vpclmul && allowed.vpclmul;
  InUse().compress = Detected().compress && allowed.compress;
}

void RestoreCpuFeaturesForTesting() { InUse() = Detected(); }

}  // namespace twinsweep
