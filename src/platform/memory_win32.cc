// Windows: the figure is the tightest of what GlobalMemoryStatusEx reports
// (the physical memory free, the commit charge the system can still take,
// and the process's own address space) and, for a process in a job with a
// memory limit (a service's, a container's), the room left under it.
#include <windows.h>
// After windows.h, which it needs.
#include <psapi.h>

#include <cstdint>

#include "platform/memory.h"

namespace twinsweep {

namespace {

// Room in bytes under the job's memory limit for this process, given its
// private bytes in use. False when there is no job or no such limit.
bool JobHeadroom(uint64_t* room) {
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
  if (!QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation,
                                 &limits, sizeof limits, nullptr)) {
    return false;
  }
  const DWORD flags = limits.BasicLimitInformation.LimitFlags;
  uint64_t limit = 0;
  if ((flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) != 0) {
    limit = limits.ProcessMemoryLimit;
  } else if ((flags & JOB_OBJECT_LIMIT_JOB_MEMORY) != 0) {
    limit = limits.JobMemoryLimit;
  } else {
    return false;
  }
  PROCESS_MEMORY_COUNTERS_EX counters = {};
  counters.cb = sizeof counters;
  if (!K32GetProcessMemoryInfo(
          GetCurrentProcess(),
          reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&counters),
          sizeof counters)) {
    return false;
  }
  const uint64_t used = counters.PrivateUsage;
  *room = limit > used ? limit - used : 0;
  return true;
}

}  // namespace

uint64_t AvailableMemoryKiB() {
  MEMORYSTATUSEX status = {};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return 0;
  uint64_t smallest = status.ullAvailPhys;
  if (status.ullAvailPageFile < smallest) smallest = status.ullAvailPageFile;
  if (status.ullAvailVirtual < smallest) smallest = status.ullAvailVirtual;
  uint64_t room = 0;
  if (JobHeadroom(&room) && room < smallest) smallest = room;
  return smallest / 1024;
}

}  // namespace twinsweep
