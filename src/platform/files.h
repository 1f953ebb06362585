// Files as the program uses them: plain descriptors, whole reads and writes,
// renames and directory look-ups. One implementation per platform
// (files_posix.cc, files_win32.cc). Nothing here prints or exits; failures
// come back as false or -1 and the caller that knows the message reports it.
// Paths are UTF-8 on every system.
#ifndef TWINSWEEP_PLATFORM_FILES_H_
#define TWINSWEEP_PLATFORM_FILES_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace twinsweep {

// The system's error number of the last call that failed (errno; on
// Windows GetLastError()), and its text (strerror; FormatMessageW, without
// its full stop), for diagnostics.
int LastError();
std::string ErrorText(int error);
// Sets what LastError() answers next, to carry a failure's error past
// calls that may change it (errno; on Windows SetLastError).
void SetLastErrorTo(int error);
// True for the errors of a file system out of room: ENOSPC, EDQUOT, EFBIG
// (a file size limit), and 0 (a write that took nothing); on Windows a full
// disk, an exceeded quota or a file too large.
bool IsDiskFullError(int error);

// An open file: a descriptor, on Windows the file's HANDLE.
struct FileHandle {
  int fd = -1;
  bool IsOpen() const { return fd >= 0; }
};

// The path's last part, its folder left off ("HEADERS.NEW" of
// "in/HEADERS.NEW"). On Windows '\' separates folders as '/' does, and a
// drive ("C:" of "C:MSGS.DAT") is part of the folder; what is left off is
// the path's folder prefix.
std::string FileNameOf(const std::string& path);
// The path's folder prefix: the path up to its last part, "" for a name
// alone ("in/" of "in/HEADERS.NEW").
std::string FolderPrefix(const std::string& path);

// Whether two paths are spelt alike as this system compares names: byte
// for byte on POSIX, where names tell the letter case apart; on Windows
// without regard to case, '\' and '/' alike.
bool SamePathName(const std::string& a, const std::string& b);

// Whether '/' may begin a path on this system's command line: on POSIX it
// begins an absolute one; on Windows '/' begins an option wherever it
// stands, as it always has there.
bool SlashMayBeginPath();

// True when the path names a regular file (symbolic links followed).
bool IsRegularFile(const std::string& path);
// True when the path names something that is not a regular file (symbolic
// links followed): a directory, a FIFO, a device.
bool IsNonRegularFile(const std::string& path);
// True when anything exists under the path (a dangling link counts).
bool PathExists(const std::string& path);
// True when the system says that nothing exists under the path (no entry
// of that name, or a folder on the way missing); false also when it cannot
// tell.
bool PathMissing(const std::string& path);
// True when both paths exist and name the same file (links followed).
bool SameExistingFile(const std::string& a, const std::string& b);

// The file a path names through symbolic links: while the path names a
// link, the link's text takes its place (a relative text read from the
// link's own folder, as the system reads it), at most kMaxLinksFollowed
// times. *end gets the first path that names no link (it may name nothing).
// False when a link cannot be read or the chain is longer (LastError() is
// then ELOOP).
inline constexpr int kMaxLinksFollowed = 40;
bool FollowLinks(const std::string& path, std::string* end);

// Opens an existing regular file for reading, never waiting (on a FIFO).
// False when it cannot be opened or is not a regular file (a directory, a
// device).
bool OpenForReading(const std::string& path, FileHandle* file);
// Opens an existing regular file for writing, its contents kept, to set
// its permission bits and sync it (a file another library wrote). False as
// OpenForReading is.
bool OpenToSettle(const std::string& path, FileHandle* file);
// Creates a new file for writing with the given permission bits (before the
// umask); false when anything already exists under the path.
bool CreateExclusive(const std::string& path, unsigned mode, FileHandle* file);
// The same, open for reading as well as writing (a work file read back).
bool CreateExclusiveForUpdate(const std::string& path, unsigned mode,
                              FileHandle* file);
// Files a run makes under names of its own beside the files it replaces
// (a temporary new message file, say). A run owns such a file for as long
// as it keeps it open: it holds a lock on the whole file, which tells other
// runs that it is in use; a file under such a name that no live process
// holds was left by a run that was killed, and is replaced.
enum class OwnedResult {
  kDone,
  kHeld,    // a live process holds the file (LastError() is EBUSY)
  kFailed,  // LastError() tells why
};
// Creates path anew for writing with the given permission bits (before the
// umask), never through a symbolic link, and locks it. What stands under
// the path first is removed unless a live process holds it (kHeld); a
// directory there makes the creation fail (EEXIST).
OwnedResult CreateOwnedFile(const std::string& path, unsigned mode,
                            FileHandle* file);
// Opens for appending a file this run made with CreateOwnedFile and closed
// since, never through a link, and holds it again. kFailed when it is gone
// or no regular file; kHeld when another process took it in between.
OwnedResult ReopenOwnedFile(const std::string& path, FileHandle* file);
// Removes what stands under path (a link itself, never its target) unless
// it is a file a live process holds. kDone also when nothing is there.
OwnedResult RemoveUnlessHeld(const std::string& path);
// Takes over a file that a run killed after its commit left under a name
// of its own, to finish what that run began: opens the regular file at
// path (never through a link, for writing where it may, else for reading)
// and holds it as its owner did, until it is closed. kHeld when a live
// process holds it (or the name no longer names the file opened);
// kFailed when nothing, or no regular file, stands there (LastError()).
OwnedResult TakeOverLeftFile(const std::string& path, FileHandle* file);

// Opens a regular file for writing, appending at the end, creating it with
// mode 0666 (before the umask) when missing. Never waits: kNotRegular when
// what stands there is no regular file (a FIFO, a device; a directory
// cannot be opened: kFailed), which is then left alone.
enum class AppendResult { kOpened, kNotRegular, kFailed };
AppendResult OpenForAppending(const std::string& path, FileHandle* file);

// Reads up to n bytes, retrying short reads until n bytes or the end of the
// file. Returns the count read, or -1 on an error.
int64_t ReadFull(FileHandle file, void* buffer, size_t n);
// Writes n bytes, retrying short writes. Returns the count written, which is
// below n when the file system refused the rest (a full disk); LastError()
// then tells why.
size_t WriteFull(FileHandle file, const void* buffer, size_t n);
// One piece of a gathered write.
struct ByteSpan {
  const void* data = nullptr;
  size_t size = 0;
};
// Writes the spans' bytes one after another, in as few writes as the
// system takes (one for up to 1,024 spans), retrying short writes. Returns
// the count written, which is below the spans' total when the file system
// refused the rest; LastError() then tells why.
size_t WriteFullGathered(FileHandle file, const ByteSpan* spans, size_t count);
bool SeekTo(FileHandle file, uint64_t offset);
// Length of the open file, or -1.
int64_t FileLength(FileHandle file);
// The permission bits of the open file (0644 when they cannot be read).
unsigned FilePermissions(FileHandle file);
// Flushes the file's data to the device.
bool SyncFile(FileHandle file);
// Asks the system to start writing a range of the file to the device now,
// without waiting, so that a later SyncFile has less left to do. A hint:
// nothing is reported.
void StartWriteback(FileHandle file, uint64_t offset, uint64_t length);
// Syncs of a file's data that run beside the caller while it goes on
// writing the file, so that the device takes what was written (and empties
// its cache) during the run instead of all of it in the final SyncFile.
// One runs at a time, on a handle of its own, so that the caller may close
// its handle whenever it likes; none is a step the test hooks see. A hint
// but for its errors: Finish reports them, and must be asked before the
// final SyncFile is trusted (an error a sync beside it met is not reported
// to the caller's sync again). On Linux, fdatasync in a thread that takes
// no signals; on Windows nothing runs (Finish reports 0).
class SyncBeside {
 public:
  SyncBeside();
  ~SyncBeside();  // waits for the one running
  SyncBeside(const SyncBeside&) = delete;
  SyncBeside& operator=(const SyncBeside&) = delete;

  // Starts a sync of what has been written to the file so far; false (and
  // nothing started) while the last one still runs or one cannot start.
  bool Start(FileHandle file);
  // Waits for the one running; the first error of any since the last
  // Finish, or 0.
  int Finish();

  struct State;

 private:
  std::unique_ptr<State> state_;
};
// Closes the file; false when the close reported an error. The handle is
// left closed either way.
bool CloseFile(FileHandle* file);

// Reads up to n bytes at an offset without moving the file position.
// Returns the count read, or -1 on an error.
int64_t ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t n);
// Writes n bytes at an offset. False unless all of them were written.
bool WriteAt(FileHandle file, uint64_t offset, const void* buffer, size_t n);
// Cuts or extends the file to length.
bool TruncateFile(FileHandle file, uint64_t length);
// Makes sure the file can grow to length without running out of space;
// kUnsupported where the file system cannot reserve space in advance;
// kNoSpace when the reservation failed (LastError() tells why).
enum class ReserveResult { kReserved, kNoSpace, kUnsupported };
ReserveResult ReserveSpace(FileHandle file, uint64_t length);

// Opens a file for reading and writing, creating it (read and write
// permission) when missing. With readOnlyFallback, a file that exists but
// may not be written is opened for reading only; *writable tells which.
bool OpenReadWrite(const std::string& path, bool readOnlyFallback,
                   FileHandle* file, bool* writable);

// An exclusive lock on a byte range. Locks belong to the process (or, where
// the kernel has them, to the open file description): a second descriptor
// of the same file in this process must never be opened and closed, since
// closing any descriptor drops the process's classic record locks.
enum class LockResult { kLocked, kRefused, kUnsupported };
// One attempt, never waiting. kRefused: another process holds an
// overlapping lock (or the attempt failed for another reason);
// kUnsupported: the file system offers no locking at all.
LockResult TryLockRange(FileHandle file, uint64_t offset, uint64_t length);
void UnlockRange(FileHandle file, uint64_t offset, uint64_t length);

// Waits the given number of milliseconds (the pause between lock attempts).
// Tests replace it through Hooks().sleepMillis (platform/test_hooks.h).
void SleepMillis(unsigned millis);
// This process's number (its id): processes started one after another get
// different ones, so it can spread their pauses apart.
unsigned ProcessNumber();

// Renames, replacing any file of the new name.
bool RenameFile(const std::string& from, const std::string& to);
// Gives the file named by from a second name, to (a hard link; a link at
// from is not followed). kUnsupported where the file system has no hard
// links (or no more for this file); kFailed otherwise (LastError()).
enum class LinkResult { kLinked, kUnsupported, kFailed };
LinkResult LinkFile(const std::string& from, const std::string& to);
// Flushes the folder's entries (the renames and links made in it) to the
// device; folderPrefix is "" for the current directory, otherwise it ends
// in '/'. True also where the file system cannot sync a folder.
bool SyncFolder(const std::string& folderPrefix);
// Removes a file (never a directory).
bool RemoveFile(const std::string& path);

// Reads a whole regular file, at most maxBytes of it. False when it cannot
// be opened or read.
bool ReadWholeFile(const std::string& path, size_t maxBytes,
                   std::string* contents);

// What lstat says of a folder entry: a link is never followed.
enum class EntryKind { kRegular, kSymlink, kDirectory, kOther };
// What stands under a path, a link not followed. False when nothing does
// (or it cannot be looked at: LastError()).
bool KindOfPath(const std::string& path, EntryKind* kind);
// Calls visit for every entry of the folder named by folderPrefix ("" for
// the current directory, otherwise ending in '/'), "." and ".." left out.
// False when the folder cannot be read (then or part way: LastError()
// tells why).
bool ForEachFolderEntry(const std::string& folderPrefix,
                        void (*visit)(void* context, const char* name,
                                      EntryKind kind),
                        void* context);

// Looks in the folder named by folderPrefix ("" for the current directory,
// otherwise ending in '/') for a regular file called name: the exact name
// first, then any name equal to it ignoring the case of A to Z. *path gets
// folderPrefix + the name found. False when there is none.
bool FindFileIgnoringCase(const std::string& folderPrefix, const char* name,
                          std::string* path);

// Folders of the run's own (work files). Folder paths here have no
// trailing '/'.
//
// Makes a folder with the given permission bits (before the umask); false
// when anything already stands under the path or it cannot be made.
bool MakeFolder(const std::string& path, unsigned mode);
// Makes a new folder named prefix followed by six characters of the
// system's choosing, with permission 0700; *path gets its name.
bool MakeUniqueFolder(const std::string& prefix, std::string* path);
// The system's folder for temporary files: $TMPDIR when it is set and not
// empty, otherwise /tmp; on Windows GetTempPathW's (TMP, TEMP or the
// user's own).
std::string TemporaryFolder();
// True when the path names a folder itself (a symbolic link to one is not).
bool IsFolder(const std::string& path);
// Removes an empty folder.
bool RemoveFolder(const std::string& path);
// Sets the permission bits of an open file.
bool SetFilePermissions(FileHandle file, unsigned mode);

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_FILES_H_
