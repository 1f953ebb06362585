// Files as the program uses them: plain descriptors, whole reads and writes,
// renames and directory look-ups. One implementation per platform
// (files_posix.cc). Nothing here prints or exits; failures come back as
// false or -1 and the caller that knows the message reports it.
#ifndef TWINSWEEP_PLATFORM_FILES_H_
#define TWINSWEEP_PLATFORM_FILES_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace twinsweep {

// The system's error number of the last call that failed (errno), and its
// text (strerror), for diagnostics.
int LastError();
std::string ErrorText(int error);
// True for the errors of a write that found no room: no space left on the
// device, the quota spent, the file size limit reached.
bool IsNoRoomError(int error);

struct FileHandle {
  int fd = -1;
  bool IsOpen() const { return fd >= 0; }
};

// True when the path names a regular file (symbolic links followed).
bool IsRegularFile(const std::string& path);
// True when anything exists under the path (a dangling link counts).
bool PathExists(const std::string& path);

// Opens an existing regular file for reading. False when it cannot be opened
// or is not a regular file (a directory, a device).
bool OpenForReading(const std::string& path, FileHandle* file);
// Creates a new file for writing with the given permission bits (before the
// umask); false when anything already exists under the path.
bool CreateExclusive(const std::string& path, unsigned mode, FileHandle* file);
// Opens for writing, appending at the end, creating with mode 0666 (before
// the umask) when missing; with truncate, whatever the file held goes.
bool OpenForAppending(const std::string& path, FileHandle* file,
                      bool truncate = false);

// Reads up to n bytes, retrying short reads until n bytes or the end of the
// file. Returns the count read, or -1 on an error.
int64_t ReadFull(FileHandle file, void* buffer, size_t n);
// Writes n bytes, retrying short writes. Returns the count written, which is
// below n when the file system refused the rest (a full disk); LastError()
// then tells why.
size_t WriteFull(FileHandle file, const void* buffer, size_t n);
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
// Closes the file; false when the close reported an error. The handle is
// left closed either way.
bool CloseFile(FileHandle* file);

// Reads up to n bytes at an offset without moving the file position.
// Returns the count read, or -1 on an error.
int64_t ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t n);
// Reads up to firstSize + secondSize bytes at an offset into two buffers,
// the first filled before the second, in one call where the system can.
// Returns the count read, or -1 on an error.
int64_t ReadAtGathered(FileHandle file, uint64_t offset, void* first,
                       size_t firstSize, void* second, size_t secondSize);
// Writes n bytes at an offset. False unless all of them were written.
bool WriteAt(FileHandle file, uint64_t offset, const void* buffer, size_t n);
// Cuts or extends the file to length.
bool TruncateFile(FileHandle file, uint64_t length);
// Makes sure the file can grow to length without running out of space;
// kUnsupported where the file system cannot reserve space in advance.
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

// Renames, replacing any file of the new name.
bool RenameFile(const std::string& from, const std::string& to);
// Removes a file (never a directory).
bool RemoveFile(const std::string& path);

// Reads a whole regular file, at most maxBytes of it. False when it cannot
// be opened or read.
bool ReadWholeFile(const std::string& path, size_t maxBytes,
                   std::string* contents);

// What lstat says of a folder entry: a link is never followed.
enum class EntryKind { kRegular, kSymlink, kDirectory, kOther };
// Calls visit for every entry of the folder named by folderPrefix ("" for
// the current directory, otherwise ending in '/'), "." and ".." left out.
// False when the folder cannot be read.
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
// empty, otherwise /tmp.
std::string TemporaryFolder();
// True when the path names a folder itself (a symbolic link to one is not).
bool IsFolder(const std::string& path);
// Removes an empty folder.
bool RemoveFolder(const std::string& path);
// Flushes a folder's entries (names made, renamed or removed in it) to the
// device, so that they outlast a crash ("" for the current folder).
bool SyncFolder(const std::string& path);
// Sets the permission bits of an open file.
bool SetFilePermissions(FileHandle file, unsigned mode);

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_FILES_H_
