// Linux: the figure is the tightest of four limits, each read from /proc,
// getrlimit or the cgroup v2 file system. A limit that cannot be read, or
// that is unlimited, does not take part.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/memory.h"

namespace twinsweep {
namespace {

// Reads the decimal digits at the start of text (after blanks and tabs).
// False when there are none or the number does not fit in 64 bits.
bool ParseUnsigned(const char* text, uint64_t* value) {
  while (*text == ' ' || *text == '\t') ++text;
  if (*text < '0' || *text > '9') return false;
  uint64_t result = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    const uint64_t digit = static_cast<uint64_t>(*text - '0');
    if (result > (UINT64_MAX - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// Finds the line of a "Key: value kB" file (/proc/meminfo, /proc/self/status)
// that begins with key and reads its number.
bool ReadKeyedNumber(const char* fileName, const char* key, uint64_t* value) {
  FILE* file = std::fopen(fileName, "r");
  if (file == nullptr) return false;
  const size_t keyLength = std::strlen(key);
  bool found = false;
  char* line = nullptr;
  size_t capacity = 0;
  while (getline(&line, &capacity, file) != -1) {
    if (std::strncmp(line, key, keyLength) == 0) {
      found = ParseUnsigned(line + keyLength, value);
      break;
    }
  }
  std::free(line);
  std::fclose(file);
  return found;
}

// Reads the first line of a cgroup control file. *unlimited is set when it
// says "max".
bool ReadCgroupValue(const std::string& fileName, uint64_t* value,
                     bool* unlimited) {
  FILE* file = std::fopen(fileName.c_str(), "r");
  if (file == nullptr) return false;
  char text[64] = {};
  const bool read = std::fgets(text, sizeof text, file) != nullptr;
  std::fclose(file);
  if (!read) return false;
  *unlimited = std::strncmp(text, "max", 3) == 0;
  if (*unlimited) return true;
  return ParseUnsigned(text, value);
}

// The cgroup v2 directory of this process, from its "0::/path" line in
// /proc/self/cgroup; empty when there is none.
std::string CgroupDirectory() {
  FILE* file = std::fopen("/proc/self/cgroup", "r");
  if (file == nullptr) return std::string();
  std::string directory;
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&line, &capacity, file)) != -1) {
    if (length >= 3 && std::strncmp(line, "0::", 3) == 0) {
      std::string path(line + 3, static_cast<size_t>(length - 3));
      while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
        path.pop_back();
      }
      if (path.empty() || path[0] != '/') break;
      directory = "/sys/fs/cgroup" + path;
      if (directory.back() != '/') directory += '/';
      break;
    }
  }
  std::free(line);
  std::fclose(file);
  return directory;
}

// Room in KiB under a resource limit, given the current use in KiB of the
// matching /proc/self/status field. False when the limit is unlimited or
// either number cannot be read.
bool RlimitHeadroomKiB(int resource, const char* statusKey, uint64_t* room) {
  struct rlimit limit;
  if (getrlimit(resource, &limit) != 0) return false;
  if (limit.rlim_cur == RLIM_INFINITY) return false;
  uint64_t usedKiB = 0;
  if (!ReadKeyedNumber("/proc/self/status", statusKey, &usedKiB)) return false;
  const uint64_t limitKiB = static_cast<uint64_t>(limit.rlim_cur) / 1024;
  *room = limitKiB > usedKiB ? limitKiB - usedKiB : 0;
  return true;
}

bool CgroupHeadroomKiB(uint64_t* room) {
  const std::string directory = CgroupDirectory();
  if (directory.empty()) return false;
  uint64_t maxBytes = 0;
  bool unlimited = false;
  if (!ReadCgroupValue(directory + "memory.max", &maxBytes, &unlimited)) {
    return false;
  }
  if (unlimited) return false;
  uint64_t currentBytes = 0;
  bool currentUnlimited = false;
  if (!ReadCgroupValue(directory + "memory.current", &currentBytes,
                       &currentUnlimited) ||
      currentUnlimited) {
    return false;
  }
  *room = maxBytes > currentBytes ? (maxBytes - currentBytes) / 1024 : 0;
  return true;
}

}  // namespace

uint64_t AvailableMemoryKiB() {
  bool any = false;
  uint64_t smallest = 0;
  auto consider = [&](uint64_t value) {
    if (!any || value < smallest) smallest = value;
    any = true;
  };

  uint64_t value = 0;
  if (ReadKeyedNumber("/proc/meminfo", "MemAvailable:", &value)) {
    consider(value);
  }
  if (RlimitHeadroomKiB(RLIMIT_AS, "VmSize:", &value)) consider(value);
  if (RlimitHeadroomKiB(RLIMIT_DATA, "VmData:", &value)) consider(value);
  if (CgroupHeadroomKiB(&value)) consider(value);
  return any ? smallest : 0;
}

}  // namespace twinsweep
