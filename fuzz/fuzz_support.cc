/*
 * Gives a fuzz target its place on disk and two ways to stop. The first ScratchFolder call makes
 * the folder and registers RemoveScratch, which needs EmptyFolder first because rmdir takes only
 * empty folders. MachineFailure exits with status 2, so exit handlers run and the folder goes;
 * Broken aborts, which skips them and leaves the folder behind.
 */
#include "fuzz_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/console.h"

namespace twinsweep::fuzz {

namespace {

// Null until a folder exists. Never deleted, so references handed out stay valid and the exit
// handler can still read the path.
std::string* g_scratch = nullptr;

void RemoveScratch() {
  if (g_scratch == nullptr) return;
  EmptyFolder(*g_scratch);
  rmdir(g_scratch->c_str());
}

bool IsWritableFolder(const char* path) {
  struct stat info;
  // getenv gives null for an unset variable, hence the first test. Making entries in a folder
  // takes search permission as well as write.
  return path != nullptr && path[0] != '\0' && stat(path, &info) == 0 &&
         S_ISDIR(info.st_mode) && access(path, W_OK | X_OK) == 0;
}

[[noreturn]] void MachineFailure(const char* what, const std::string& path) {
  std::fprintf(stderr, "fuzz: %s %s: %s\n", what, path.c_str(),
               std::strerror(errno));
  std::exit(2);
}

void Discard(const char*, size_t) {}

}  // namespace

const std::string& ScratchFolder(std::string_view tag) {
  // Later calls get the first folder, whatever their tag.
  if (g_scratch != nullptr) return *g_scratch;
  const char* base = std::getenv("TWINSWEEP_FUZZ_TMPDIR");
  if (!IsWritableFolder(base)) base = "/dev/shm";
  if (!IsWritableFolder(base)) base = std::getenv("TMPDIR");
  if (!IsWritableFolder(base)) base = "/tmp";
  std::string pattern =
      std::string(base) + "/twinsweep-" + std::string(tag) + "-XXXXXX";
  // mkdtemp writes the real name over the six X's, so pattern then holds the path.
  if (mkdtemp(pattern.data()) == nullptr) {
    MachineFailure("cannot make a folder like", pattern);
  }
  g_scratch = new std::string(pattern);
  std::atexit(RemoveScratch);
  return *g_scratch;
}

void EmptyFolder(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") == 0 ||
        std::strcmp(entry->d_name, "..") == 0) {
      continue;
    }
    std::string path = folder + "/" + entry->d_name;
    struct stat info;
    // lstat does not follow links: a link to a folder is unlinked, and its target is not emptied.
    if (lstat(path.c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      EmptyFolder(path);
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
  closedir(dir);
}

void WriteWholeFile(const std::string& path, std::string_view bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) MachineFailure("cannot create", path);
  size_t done = 0;
  // A write may take only part: of 10 bytes, 6 taken leaves 4 for the next round.
  while (done < bytes.size()) {
    ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) MachineFailure("cannot write", path);
    done += static_cast<size_t>(put);
  }
  close(fd);
}

bool ReadWholeFileBytes(const std::string& path, std::string* bytes) {
  bytes->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char chunk[65536];
  for (;;) {
    ssize_t got = read(fd, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    // Chunks already read stay in *bytes, so only the result tells a whole file from a partial
    // one.
    if (got < 0) {
      close(fd);
      return false;
    }
    if (got == 0) break;
    bytes->append(chunk, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

// The result is ignored, so a path that is already absent is fine.
void RemovePath(const std::string& path) { unlink(path.c_str()); }

void DiscardConsole() {
  SetConsoleSinkForTesting(Discard);
  SetErrorSinkForTesting(Discard);
}

void Broken(const char* what) {
  std::fprintf(stderr, "fuzz: broken invariant: %s\n", what);
  std::abort();
}

}  // namespace twinsweep::fuzz
