// POSIX files. Descriptors are opened with O_CLOEXEC and no text
// translation; reads and writes are retried until done or refused.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/test_hooks.h"

namespace twinsweep {

namespace {

void BeforeStep(FileStep step) {
  if (Hooks().beforeStep != nullptr) Hooks().beforeStep(step);
}

}  // namespace

int LastError() { return errno; }

void SetLastErrorTo(int error) { errno = error; }

std::string ErrorText(int error) { return std::strerror(error); }

bool IsDiskFullError(int error) {
  return error == 0 || error == ENOSPC || error == EDQUOT || error == EFBIG;
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool SamePathName(const std::string& a, const std::string& b) { return a == b; }

bool SlashMayBeginPath() { return true; }

bool IsRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsNonRegularFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

bool PathExists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

bool PathMissing(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
}

bool SameExistingFile(const std::string& a, const std::string& b) {
  struct stat first;
  struct stat second;
  return stat(a.c_str(), &first) == 0 && stat(b.c_str(), &second) == 0 &&
         first.st_dev == second.st_dev && first.st_ino == second.st_ino;
}

bool FollowLinks(const std::string& path, std::string* end) {
  std::string current = path;
  for (int followed = 0;; ++followed) {
    struct stat st;
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *end = current;
      return true;
    }
    if (followed == kMaxLinksFollowed) {
      errno = ELOOP;
      return false;
    }
    char text[4096];
    ssize_t length = readlink(current.c_str(), text, sizeof text);
    if (length < 0) return false;
    if (static_cast<size_t>(length) == sizeof text) {
      errno = ENAMETOOLONG;
      return false;
    }
    std::string target(text, static_cast<size_t>(length));
    if (target.empty() || target[0] != '/') {
      const size_t slash = current.rfind('/');
      if (slash != std::string::npos) {
        target = current.substr(0, slash + 1) + target;
      }
    }
    current = std::move(target);
  }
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

// O_NONBLOCK: an open that a test of the file's kind beforehand would race
// with; on a regular file it changes nothing.
bool OpenForReading(const std::string& path, FileHandle* file) {
  return OpenWith(path, O_RDONLY | O_NONBLOCK, 0, file) && KeepIfRegular(file);
}

bool OpenToSettle(const std::string& path, FileHandle* file) {
  return OpenWith(path, O_WRONLY | O_NONBLOCK, 0, file) && KeepIfRegular(file);
}

bool CreateExclusive(const std::string& path, unsigned mode, FileHandle* file) {
  return OpenWith(path, O_WRONLY | O_CREAT | O_EXCL, static_cast<mode_t>(mode),
                  file);
}

bool CreateExclusiveForUpdate(const std::string& path, unsigned mode,
                              FileHandle* file) {
  return OpenWith(path, O_RDWR | O_CREAT | O_EXCL, static_cast<mode_t>(mode),
                  file);
}

AppendResult OpenForAppending(const std::string& path, FileHandle* file) {
  if (OpenWith(path, O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, 0666, file)) {
    return KeepIfRegular(file) ? AppendResult::kOpened
                               : AppendResult::kNotRegular;
  }
  // ENXIO: a FIFO that no one reads.
  struct stat st;
  const int error = errno;
  if (stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISDIR(st.st_mode)) {
    return AppendResult::kNotRegular;
  }
  errno = error;
  return AppendResult::kFailed;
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
  const ByteSpan span{buffer, n};
  return WriteFullGathered(file, &span, 1);
}

size_t WriteFullGathered(FileHandle file, const ByteSpan* spans, size_t count) {
  // The spans not yet written whole, a batch at a time; the first may have
  // been written in part.
  constexpr size_t kBatch = 1024;  // IOV_MAX on Linux
  iovec batch[kBatch];
  size_t done = 0;
  size_t next = 0;       // the first span not yet in a batch
  size_t firstDone = 0;  // bytes of spans[next] already written
  for (;;) {
    // Empty spans would make a write of nothing look like a full disk.
    while (next < count && spans[next].size == firstDone) {
      ++next;
      firstDone = 0;
    }
    if (next == count) break;
    size_t n = 0;
    for (size_t i = next; i < count && n < kBatch; ++i, ++n) {
      const size_t skip = i == next ? firstDone : 0;
      batch[n].iov_base = const_cast<unsigned char*>(
          static_cast<const unsigned char*>(spans[i].data) + skip);
      batch[n].iov_len = spans[i].size - skip;
    }
    BeforeStep(FileStep::kWrite);
    ssize_t put = writev(file.fd, batch, static_cast<int>(n));
    if (put < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (put == 0) {
      errno = ENOSPC;  // a file that takes no more bytes: the disk is full
      break;
    }
    done += static_cast<size_t>(put);
    // Past the spans this write took whole, into the one it took in part.
    auto left = static_cast<size_t>(put);
    while (next < count && left >= spans[next].size - firstDone) {
      left -= spans[next].size - firstDone;
      firstDone = 0;
      ++next;
    }
    firstDone += left;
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

struct SyncBeside::State {
  pthread_t thread{};
  bool started = false;  // thread is to be joined
  std::atomic<bool> running{false};
  int fd = -1;    // the duplicate the running sync works on
  int error = 0;  // the first error a sync met since the last Finish
};

namespace {

void* RunSync(void* argument) {
  auto* state = static_cast<SyncBeside::State*>(argument);
  if (fdatasync(state->fd) != 0 && state->error == 0) state->error = errno;
  state->running.store(false, std::memory_order_release);
  return nullptr;
}

void JoinSync(SyncBeside::State* state) {
  if (state->started) pthread_join(state->thread, nullptr);
  state->started = false;
  if (state->fd >= 0) close(state->fd);
  state->fd = -1;
}

}  // namespace

SyncBeside::SyncBeside() : state_(std::make_unique<State>()) {}

SyncBeside::~SyncBeside() { JoinSync(state_.get()); }

bool SyncBeside::Start(FileHandle file) {
  State* state = state_.get();
  if (state->running.load(std::memory_order_acquire)) return false;
  JoinSync(state);
  state->fd = fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
  if (state->fd < 0) return false;
  // The stop signals stay with the thread that notes them and holds them
  // over the commit: the new thread starts with every signal blocked.
  sigset_t all;
  sigset_t old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  state->running.store(true, std::memory_order_release);
  state->started = pthread_create(&state->thread, nullptr, RunSync, state) == 0;
  // No thread to be had: the final sync does it all.
  if (!state->started) state->running.store(false, std::memory_order_release);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return state->started;
}

int SyncBeside::Finish() {
  State* state = state_.get();
  JoinSync(state);
  const int error = state->error;
  state->error = 0;
  return error;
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
  // posix_fallocate returns its error rather than setting errno.
  errno = rc;
  return ReserveResult::kNoSpace;
}

bool OpenReadWrite(const std::string& path, bool readOnlyFallback,
                   FileHandle* file, bool* writable) {
  *writable = OpenWith(path, O_RDWR | O_CREAT, 0666, file);
  if (!*writable) {
    const int refused = errno;
    if (!(readOnlyFallback &&
          (refused == EACCES || refused == EROFS || refused == EPERM) &&
          OpenWith(path, O_RDONLY, 0, file))) {
      // A file that is not there fails the fallback too; what stopped the
      // run is that it could not be created.
      errno = refused;
      return false;
    }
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

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when the lock was refused because another holds one: an error
// that says the file system has no locks at all is no holder.
bool HeldByAnother(int lockError) {
  return lockError != 0 && lockError != ENOLCK && lockError != EOPNOTSUPP &&
         lockError != ENOSYS;
}

}  // namespace

// The owner's lock is a write lock on the whole file (length 0: to the end
// and beyond), taken on the descriptor it writes through. A run that finds
// the file tests for it with a lock of its own on a descriptor opened just
// for that, read-only where it may read (a file copied with a packet's
// permission bits may be read-only): the two conflict whatever their
// types. Opened with O_NONBLOCK and O_NOFOLLOW, the test never waits on a
// FIFO and never reaches through a link. (A process never tests a file it
// holds itself: where only classic locks are to be had, its own would not
// conflict.)
OwnedResult RemoveUnlessHeld(const std::string& path) {
  struct stat named;
  if (lstat(path.c_str(), &named) != 0) {
    return errno == ENOENT ? OwnedResult::kDone : OwnedResult::kFailed;
  }
  if (S_ISREG(named.st_mode)) {
    short type = F_RDLCK;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      type = F_WRLCK;
      fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    }
    if (fd >= 0) {
      const int lockError = SetLock(fd, type, 0, 0);
      // With the lock taken, no live run can take this file for its own:
      // if the name still names it, it is stale.
      struct stat opened;
      struct stat now;
      const bool same = fstat(fd, &opened) == 0 &&
                        lstat(path.c_str(), &now) == 0 &&
                        SameFile(opened, named) && SameFile(now, named);
      if (HeldByAnother(lockError) || !same) {
        close(fd);
        errno = EBUSY;
        return OwnedResult::kHeld;
      }
      const bool removed = unlink(path.c_str()) == 0;
      const int error = errno;
      close(fd);
      errno = error;
      return removed ? OwnedResult::kDone : OwnedResult::kFailed;
    }
  }
  return unlink(path.c_str()) == 0 || errno == ENOENT ? OwnedResult::kDone
                                                      : OwnedResult::kFailed;
}

// A write lock where the file may be written, so that two runs taking over
// the same file exclude each other too; a read lock still tells a live
// owner, whose write lock conflicts with it.
OwnedResult TakeOverLeftFile(const std::string& path, FileHandle* file) {
  struct stat named;
  if (lstat(path.c_str(), &named) != 0) return OwnedResult::kFailed;
  if (!S_ISREG(named.st_mode)) {
    errno = EINVAL;
    return OwnedResult::kFailed;
  }
  short type = F_WRLCK;
  int fd = open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    type = F_RDLCK;
    fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  }
  if (fd < 0) return OwnedResult::kFailed;
  const int lockError = SetLock(fd, type, 0, 0);
  struct stat opened;
  struct stat now;
  const bool same = fstat(fd, &opened) == 0 && lstat(path.c_str(), &now) == 0 &&
                    SameFile(opened, named) && SameFile(now, named);
  if (HeldByAnother(lockError) || !same) {
    close(fd);
    errno = EBUSY;
    return OwnedResult::kHeld;
  }
  file->fd = fd;
  return OwnedResult::kDone;
}

OwnedResult CreateOwnedFile(const std::string& path, unsigned mode,
                            FileHandle* file) {
  if (RemoveUnlessHeld(path) == OwnedResult::kHeld) return OwnedResult::kHeld;
  // A removal that failed (a directory) makes the creation fail below.
  int fd =
      open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
           static_cast<mode_t>(mode));
  if (fd < 0) return OwnedResult::kFailed;
  // Between the creation and the lock another run may have taken the new
  // file for a stale one, and removed it: then it is no longer ours.
  struct stat opened;
  struct stat named;
  if (HeldByAnother(SetLock(fd, F_WRLCK, 0, 0)) || fstat(fd, &opened) != 0 ||
      lstat(path.c_str(), &named) != 0 || !SameFile(opened, named)) {
    close(fd);
    errno = EBUSY;
    return OwnedResult::kHeld;
  }
  file->fd = fd;
  return OwnedResult::kDone;
}

OwnedResult ReopenOwnedFile(const std::string& path, FileHandle* file) {
  int fd = open(path.c_str(),
                O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OwnedResult::kFailed;
  file->fd = fd;
  if (!KeepIfRegular(file)) {
    errno = EINVAL;
    return OwnedResult::kFailed;
  }
  if (HeldByAnother(SetLock(fd, F_WRLCK, 0, 0))) {
    CloseFile(file);
    errno = EBUSY;
    return OwnedResult::kHeld;
  }
  return OwnedResult::kDone;
}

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
  // A stop signal cuts the wait short: the run is to end.
  while (StopSignal() == 0 && nanosleep(&pause, &pause) != 0 &&
         errno == EINTR) {
  }
}

unsigned ProcessNumber() { return static_cast<unsigned>(getpid()); }

bool RenameFile(const std::string& from, const std::string& to) {
  BeforeStep(FileStep::kRename);
  return rename(from.c_str(), to.c_str()) == 0;
}

bool RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0; }

LinkResult LinkFile(const std::string& from, const std::string& to) {
  BeforeStep(FileStep::kLink);
  // linkat without AT_SYMLINK_FOLLOW links a symbolic link itself.
  if (linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), 0) == 0) {
    return LinkResult::kLinked;
  }
  // EPERM: Linux's answer for a file system without hard links (FAT).
  if (errno == EPERM || errno == EOPNOTSUPP || errno == EMLINK ||
      errno == ENOSYS) {
    return LinkResult::kUnsupported;
  }
  return LinkResult::kFailed;
}

bool SyncFolder(const std::string& folderPrefix) {
  int fd = open(folderPrefix.empty() ? "." : folderPrefix.c_str(),
                O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  BeforeStep(FileStep::kSync);
  const bool synced = fsync(fd) == 0 || errno == EINVAL || errno == EROFS ||
                      errno == EOPNOTSUPP;
  const int error = errno;
  close(fd);
  errno = error;
  return synced;
}

namespace {

EntryKind KindOf(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return EntryKind::kRegular;
  if (S_ISLNK(st.st_mode)) return EntryKind::kSymlink;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDirectory;
  return EntryKind::kOther;
}

}  // namespace

bool KindOfPath(const std::string& path, EntryKind* kind) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return false;
  *kind = KindOf(st);
  return true;
}

bool ForEachFolderEntry(const std::string& folderPrefix,
                        void (*visit)(void* context, const char* name,
                                      EntryKind kind),
                        void* context) {
  DIR* dir = opendir(folderPrefix.empty() ? "." : folderPrefix.c_str());
  if (dir == nullptr) return false;
  // readdir tells an error from the end of the folder only by errno.
  for (errno = 0; struct dirent* entry = readdir(dir); errno = 0) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    struct stat st;
    EntryKind kind = EntryKind::kOther;
    if (lstat((folderPrefix + name).c_str(), &st) == 0) kind = KindOf(st);
    visit(context, name, kind);
  }
  const int error = errno;
  closedir(dir);
  errno = error;
  return error == 0;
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
    if (!EqualIgnoringAsciiCase(entry->d_name, name)) continue;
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

bool SetFilePermissions(FileHandle file, unsigned mode) {
  return fchmod(file.fd, static_cast<mode_t>(mode)) == 0;
}

}  // namespace twinsweep
