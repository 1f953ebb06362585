// POSIX files. Descriptors are opened with O_CLOEXEC and no text
// translation; reads and writes are retried until done or refused.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/files.h"
#include "platform/test_hooks.h"

namespace twinsweep {

namespace {

bool EqualIgnoringCase(const char* a, const char* b) {
  for (;; ++a, ++b) {
    unsigned char ca = static_cast<unsigned char>(*a);
    unsigned char cb = static_cast<unsigned char>(*b);
    if (ca >= 'a' && ca <= 'z') ca = static_cast<unsigned char>(ca - 32);
    if (cb >= 'a' && cb <= 'z') cb = static_cast<unsigned char>(cb - 32);
    if (ca != cb) return false;
    if (ca == 0) return true;
  }
}

void BeforeStep(FileStep step) {
  if (Hooks().beforeStep != nullptr) Hooks().beforeStep(step);
}

}  // namespace

int LastError() { return errno; }

std::string ErrorText(int error) { return std::strerror(error); }

bool IsNoRoomError(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG;
}

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

namespace {

bool OpenWith(const std::string& path, int flags, mode_t mode,
              FileHandle* file) {
  int fd = open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return false;
  file->fd = fd;
  return true;
}

// Keeps the descriptor only when it names a regular file.
bool KeepIfRegular(FileHandle* file) {
  struct stat st;
  if (fstat(file->fd, &st) == 0 && S_ISREG(st.st_mode)) return true;
  close(file->fd);
  file->fd = -1;
  return false;
}

}  // namespace

bool OpenForReading(const std::string& path, FileHandle* file) {
  return OpenWith(path, O_RDONLY, 0, file) && KeepIfRegular(file);
}

bool CreateExclusive(const std::string& path, unsigned mode, FileHandle* file) {
  return OpenWith(path, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode),
                  file);
}

bool OpenForAppending(const std::string& path, FileHandle* file,
                      bool truncate) {
  return OpenWith(path,
                  O_WRONLY | O_CREAT | O_APPEND | (truncate ? O_TRUNC : 0),
                  0666, file);
}

int64_t ReadFull(FileHandle file, void* buffer, size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t got = read(file.fd, p + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

size_t WriteFull(FileHandle file, const void* buffer, size_t n) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    BeforeStep(FileStep::kWrite);
    ssize_t put = write(file.fd, p + done, n - done);
    if (put < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (put == 0) {
      errno = ENOSPC;  // a file that takes no more bytes: the disk is full
      break;
    }
    done += static_cast<size_t>(put);
  }
  return done;
}

bool SeekTo(FileHandle file, uint64_t offset) {
  return lseek(file.fd, static_cast<off_t>(offset), SEEK_SET) >= 0;
}

int64_t FileLength(FileHandle file) {
  struct stat st;
  if (fstat(file.fd, &st) != 0) return -1;
  return static_cast<int64_t>(st.st_size);
}

unsigned FilePermissions(FileHandle file) {
  struct stat st;
  if (fstat(file.fd, &st) != 0) return 0644;
  return static_cast<unsigned>(st.st_mode) & 07777u;
}

bool SyncFile(FileHandle file) {
  BeforeStep(FileStep::kSync);
  return fsync(file.fd) == 0;
}

void StartWriteback(FileHandle file, uint64_t offset, uint64_t length) {
  sync_file_range(file.fd, static_cast<off_t>(offset),
                  static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

bool CloseFile(FileHandle* file) {
  if (file->fd < 0) return true;
  int rc = close(file->fd);
  file->fd = -1;
  return rc == 0;
}

int64_t ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    ssize_t got =
        pread(file.fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  return static_cast<int64_t>(done);
}

int64_t ReadAtGathered(FileHandle file, uint64_t offset, void* first,
                       size_t firstSize, void* second, size_t secondSize) {
  iovec parts[2] = {{first, firstSize}, {second, secondSize}};
  ssize_t got;
  do {
    got = preadv(file.fd, parts, 2, static_cast<off_t>(offset));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) return got < 0 ? -1 : 0;
  size_t done = static_cast<size_t>(got);
  if (done == firstSize + secondSize) return got;
  // Fell short (the end of the file, or a signal): the rest piece by piece.
  if (done < firstSize) {
    int64_t more =
        ReadAt(file, offset + done, static_cast<uint8_t*>(first) + done,
               firstSize - done);
    if (more < 0) return -1;
    done += static_cast<size_t>(more);
    if (done < firstSize) return static_cast<int64_t>(done);
  }
  size_t inSecond = done - firstSize;
  int64_t more =
      ReadAt(file, offset + done, static_cast<uint8_t*>(second) + inSecond,
             secondSize - inSecond);
  if (more < 0) return -1;
  return static_cast<int64_t>(done) + more;
}

bool WriteAt(FileHandle file, uint64_t offset, const void* buffer, size_t n) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    BeforeStep(FileStep::kWrite);
    ssize_t put =
        pwrite(file.fd, p + done, n - done, static_cast<off_t>(offset + done));
    if (put < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (put == 0) {
      errno = ENOSPC;
      return false;
    }
    done += static_cast<size_t>(put);
  }
  return true;
}

bool TruncateFile(FileHandle file, uint64_t length) {
  return ftruncate(file.fd, static_cast<off_t>(length)) == 0;
}

ReserveResult ReserveSpace(FileHandle file, uint64_t length) {
  if (length == 0) return ReserveResult::kReserved;
  int rc = posix_fallocate(file.fd, 0, static_cast<off_t>(length));
  if (rc == 0) return ReserveResult::kReserved;
  if (rc == EOPNOTSUPP || rc == EINVAL || rc == ENOSYS) {
    return ReserveResult::kUnsupported;
  }
  return ReserveResult::kNoSpace;
}

bool OpenReadWrite(const std::string& path, bool readOnlyFallback,
                   FileHandle* file, bool* writable) {
  *writable = OpenWith(path, O_RDWR | O_CREAT, 0666, file);
  if (!*writable && !(readOnlyFallback &&
                      (errno == EACCES || errno == EROFS || errno == EPERM) &&
                      OpenWith(path, O_RDONLY, 0, file))) {
    return false;
  }
  if (KeepIfRegular(file)) return true;
  *writable = false;
  return false;
}

namespace {

// Open-file-description locks conflict with the classic fcntl locks of
// other processes and, unlike them, are not dropped when this process
// closes some other descriptor of the file. Older kernels answer EINVAL.
int SetLock(int fd, short type, uint64_t offset, uint64_t length) {
  struct flock lock;
  std::memset(&lock, 0, sizeof lock);
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(offset);
  lock.l_len = static_cast<off_t>(length);
  lock.l_pid = 0;
#ifdef F_OFD_SETLK
  if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return 0;
  if (errno != EINVAL) return errno;
  lock.l_pid = 0;
#endif
  if (fcntl(fd, F_SETLK, &lock) == 0) return 0;
  return errno;
}

}  // namespace

LockResult TryLockRange(FileHandle file, uint64_t offset, uint64_t length) {
  int err = SetLock(file.fd, F_WRLCK, offset, length);
  if (err == 0) return LockResult::kLocked;
  if (err == ENOLCK || err == EOPNOTSUPP) return LockResult::kUnsupported;
  return LockResult::kRefused;
}

void UnlockRange(FileHandle file, uint64_t offset, uint64_t length) {
  SetLock(file.fd, F_UNLCK, offset, length);
}

void SleepMillis(unsigned millis) {
  if (Hooks().sleepMillis != nullptr) {
    Hooks().sleepMillis(millis);
    return;
  }
  struct timespec pause = {static_cast<time_t>(millis / 1000),
                           static_cast<long>(millis % 1000) * 1000000L};
  while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
  }
}

bool RenameFile(const std::string& from, const std::string& to) {
  BeforeStep(FileStep::kRename);
  return rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

bool ReadWholeFile(const std::string& path, size_t maxBytes,
                   std::string* contents) {
  FileHandle file;
  if (!OpenForReading(path, &file)) return false;
  contents->clear();
  char chunk[8192];
  bool ok = true;
  while (contents->size() < maxBytes) {
    size_t want = maxBytes - contents->size();
    if (want > sizeof chunk) want = sizeof chunk;
    int64_t got = ReadFull(file, chunk, want);
    if (got < 0) {
      ok = false;
      break;
    }
    contents->append(chunk, static_cast<size_t>(got));
    if (static_cast<size_t>(got) < want) break;
  }
  CloseFile(&file);
  return ok;
}

bool ForEachFolderEntry(const std::string& folderPrefix,
                        void (*visit)(void* context, const char* name,
                                      EntryKind kind),
                        void* context) {
  DIR* dir = opendir(folderPrefix.empty() ? "." : folderPrefix.c_str());
  if (dir == nullptr) return false;
  while (struct dirent* entry = readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    EntryKind kind = EntryKind::kOther;
    if (lstat((folderPrefix + name).c_str(), &st) == 0) {
      if (S_ISREG(st.st_mode))
        kind = EntryKind::kRegular;
      else if (S_ISLNK(st.st_mode))
        kind = EntryKind::kSymlink;
      else if (S_ISDIR(st.st_mode))
        kind = EntryKind::kDirectory;
    }
    visit(context, name, kind);
  }
  closedir(dir);
  return true;
}

bool FindFileIgnoringCase(const std::string& folderPrefix, const char* name,
                          std::string* path) {
  std::string exact = folderPrefix + name;
  if (IsRegularFile(exact)) {
    *path = exact;
    return true;
  }
  DIR* dir = opendir(folderPrefix.empty() ? "." : folderPrefix.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (struct dirent* entry = readdir(dir)) {
    if (!EqualIgnoringCase(entry->d_name, name)) continue;
    std::string candidate = folderPrefix + entry->d_name;
    if (IsRegularFile(candidate)) {
      *path = candidate;
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool MakeFolder(const std::string& path, unsigned mode) {
  return mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool MakeUniqueFolder(const std::string& prefix, std::string* path) {
  std::string name = prefix + "XXXXXX";
  if (mkdtemp(name.data()) == nullptr) return false;
  *path = name;
  return true;
}

std::string TemporaryFolder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && folder[0] != '\0' ? folder : "/tmp";
}

bool IsFolder(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool RemoveFolder(const std::string& path) { return rmdir(path.c_str()) == 0; }

bool SyncFolder(const std::string& path) {
  int fd = open(path.empty() ? "." : path.c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  BeforeStep(FileStep::kSync);
  const bool synced = fsync(fd) == 0;
  const int error = errno;
  close(fd);
  errno = error;
  return synced;
}

bool SetFilePermissions(FileHandle file, unsigned mode) {
  return fchmod(file.fd, static_cast<mode_t>(mode)) == 0;
}

}  // namespace twinsweep
