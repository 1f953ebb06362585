// Windows files, through the Win32 API. Paths are UTF-8 inside and UTF-16
// at the API (platform/wide_text.h). Every handle is opened sharing read,
// write and delete with everyone, so that no run, reader or mail door is
// ever shut out by the sharing mode, and none is inherited by a child.
//
// FileHandle::fd holds the HANDLE. Kernel handles are 32-bit values on
// every Windows (64-bit Windows keeps them so for 32-bit processes), so the
// int holds one whole, and INVALID_HANDLE_VALUE is -1, as a closed
// descriptor.
//
// Locks (LockFileEx) belong to a handle: they conflict with every other
// handle, this process's own included, and closing the handle drops them.
// They are also mandatory: a read of a range another handle has locked
// fails. A read that meets a lock (a keep-mode run reading the tracking
// file while a remove-mode run holds it) therefore waits as the lock does,
// trying again every 10 ms for up to ten seconds.
//
// Error numbers are GetLastError()'s, their texts FormatMessageW's.
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/ascii.h"
#include "platform/files.h"
#include "platform/signals.h"
#include "platform/test_hooks.h"
#include "platform/wide_text.h"
#include "platform/windows_names.h"

namespace twinsweep {

namespace {

constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// A read that meets a lock, and a rename whose target another process
// holds open, are tried again after kRetryPauseMillis, up to kRetries times:
// ten seconds, the tracking file lock's rule (crcstore/tracking_file.cc).
constexpr unsigned kRetryPauseMillis = 10;
constexpr int kRetries = 1000;

// ERROR_DISK_QUOTA_EXCEEDED, which mingw-w64's headers lack.
constexpr DWORD kDiskQuotaExceeded = 1295;

// Writing, with the file's attributes readable (its kind, its id).
constexpr DWORD kWriteAccess = GENERIC_WRITE | FILE_READ_ATTRIBUTES;

// The largest piece one ReadFile or WriteFile is asked for.
constexpr size_t kMaxPiece = size_t{1} << 30;

HANDLE HandleOf(FileHandle file) {
  return reinterpret_cast<HANDLE>(static_cast<intptr_t>(file.fd));
}

FileHandle FromHandle(HANDLE handle) {
  FileHandle file;
  file.fd = static_cast<int>(reinterpret_cast<intptr_t>(handle));
  return file;
}

std::wstring Wide(const std::string& path) { return WideFromUtf8(path); }

void BeforeStep(FileStep step) {
  if (Hooks().beforeStep != nullptr) Hooks().beforeStep(step);
}

// A device (NUL, CON, COM1...) is never a file of the run's: every open
// refuses it as a name that names no file.
bool RefusedDevice(const std::string& path) {
  if (!IsWindowsDeviceName(path)) return false;
  SetLastError(ERROR_INVALID_NAME);
  return true;
}

void Pause(int retry) {
  // Spread apart runs that met the same lock at the same moment.
  SleepMillis(retry == 0 ? 1 + ProcessNumber() % kRetryPauseMillis
                         : kRetryPauseMillis);
}

// Whether a call that failed with error may wait for another's lock, and
// then waits: false when it is no lock or the ten seconds are over.
bool WaitOutLock(DWORD error, int* retry) {
  if (error != ERROR_LOCK_VIOLATION || *retry == kRetries) return false;
  Pause((*retry)++);
  return true;
}

// Opened without following a link, for what the entry itself is.
constexpr DWORD kEntryFlags =
    FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS;
// Opened through links, folders too.
constexpr DWORD kTargetFlags = FILE_FLAG_BACKUP_SEMANTICS;

HANDLE OpenForQuery(const std::string& path, DWORD access, DWORD flags) {
  return CreateFileW(Wide(path).c_str(), access, kShareAll, nullptr,
                     OPEN_EXISTING, flags, nullptr);
}

bool InfoOf(HANDLE handle, BY_HANDLE_FILE_INFORMATION* info) {
  return GetFileInformationByHandle(handle, info) != 0;
}

bool SameId(const BY_HANDLE_FILE_INFORMATION& a,
            const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber &&
         a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// What the path names, links followed: false when nothing can be opened
// there. *regular: a file on a disk, not a folder.
bool TargetInfo(const std::string& path, BY_HANDLE_FILE_INFORMATION* info,
                bool* regular) {
  HANDLE handle = OpenForQuery(path, FILE_READ_ATTRIBUTES, kTargetFlags);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool got = InfoOf(handle, info);
  *regular = got && GetFileType(handle) == FILE_TYPE_DISK &&
             (info->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  const DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
  return got;
}

bool IsLinkTag(DWORD tag) {
  return tag == IO_REPARSE_TAG_SYMLINK || tag == IO_REPARSE_TAG_MOUNT_POINT;
}

EntryKind KindOfFound(const WIN32_FIND_DATAW& found) {
  const DWORD attributes = found.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      IsLinkTag(found.dwReserved0)) {
    return EntryKind::kSymlink;
  }
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    return EntryKind::kDirectory;
  }
  if ((attributes & FILE_ATTRIBUTE_DEVICE) != 0) return EntryKind::kOther;
  return EntryKind::kRegular;
}

bool OpenWith(const std::string& path, DWORD access, DWORD disposition,
              DWORD flags, FileHandle* file) {
  if (RefusedDevice(path)) return false;
  HANDLE handle = CreateFileW(Wide(path).c_str(), access, kShareAll, nullptr,
                              disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  *file = FromHandle(handle);
  return true;
}

// Keeps the handle only when it names a file on a disk (not a folder, a
// pipe or a device; with entryOnly, not a link either).
bool KeepIfRegular(FileHandle* file, bool entryOnly = false) {
  HANDLE handle = HandleOf(*file);
  BY_HANDLE_FILE_INFORMATION info;
  DWORD refused = FILE_ATTRIBUTE_DIRECTORY;
  if (entryOnly) refused |= FILE_ATTRIBUTE_REPARSE_POINT;
  if (GetFileType(handle) == FILE_TYPE_DISK && InfoOf(handle, &info) &&
      (info.dwFileAttributes & refused) == 0) {
    return true;
  }
  CloseHandle(handle);
  file->fd = -1;
  SetLastError(ERROR_ACCESS_DENIED);
  return false;
}

DWORD CreationAttributes(unsigned mode) {
  return (mode & 0222u) == 0 ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
}

// FILE_DISPOSITION_INFO_EX of Windows 10 1809 and later: the name goes at
// once, while others still hold the file open, and a read-only file goes
// too. Older headers lack its names.
constexpr int kFileDispositionInfoEx = 21;
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;

// Removes the entry an open handle names (opened with DELETE and
// FILE_WRITE_ATTRIBUTES), a read-only one too.
bool DeleteOpened(HANDLE handle) {
  DWORD flags = kDispositionDelete | kDispositionPosixSemantics |
                kDispositionIgnoreReadOnly;
  if (SetFileInformationByHandle(
          handle,
          static_cast<FILE_INFO_BY_HANDLE_CLASS>(kFileDispositionInfoEx),
          &flags, sizeof flags)) {
    return true;
  }
  // Older systems and file systems: the classic way, the read-only
  // attribute taken off first (and put back should the removal fail).
  FILE_BASIC_INFO basic;
  bool cleared = false;
  if (GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                   sizeof basic) &&
      (basic.FileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    FILE_BASIC_INFO writable = basic;
    writable.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (writable.FileAttributes == 0) {
      writable.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    }
    cleared = SetFileInformationByHandle(handle, FileBasicInfo, &writable,
                                         sizeof writable) != 0;
  }
  FILE_DISPOSITION_INFO disposition = {TRUE};
  if (SetFileInformationByHandle(handle, FileDispositionInfo, &disposition,
                                 sizeof disposition)) {
    return true;
  }
  const DWORD error = GetLastError();
  if (cleared) {
    SetFileInformationByHandle(handle, FileBasicInfo, &basic, sizeof basic);
  }
  SetLastError(error);
  return false;
}

// Removes the entry under the path, never what a link there names, never a
// folder itself (a link to one is removed).
bool RemoveEntry(const std::string& path) {
  if (RefusedDevice(path)) return false;
  HANDLE handle = OpenForQuery(
      path, DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, kEntryFlags);
  if (handle == INVALID_HANDLE_VALUE) {
    // A file whose attributes may not be written can still go.
    handle = OpenForQuery(path, DELETE | FILE_READ_ATTRIBUTES, kEntryFlags);
  }
  if (handle == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool removed = false;
  if (!InfoOf(handle, &info)) {
    removed = false;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
             (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    SetLastError(ERROR_ACCESS_DENIED);
  } else {
    removed = DeleteOpened(handle);
  }
  const DWORD error = GetLastError();
  CloseHandle(handle);
  SetLastError(error);
  return removed;
}

// The whole file, as a lock range: from 0 to the largest offset.
bool LockWhole(HANDLE handle, DWORD* error) {
  OVERLAPPED at = {};
  if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 MAXDWORD, MAXDWORD, &at)) {
    *error = 0;
    return true;
  }
  *error = GetLastError();
  return false;
}

// True when the lock was refused because another holds one: an answer
// that the file system has no locks at all is no holder.
bool HeldByAnother(DWORD lockError) {
  return lockError != 0 && lockError != ERROR_NOT_SUPPORTED &&
         lockError != ERROR_INVALID_FUNCTION;
}

// Whether the path names, without a link, the file the handle has open.
bool NamesOpened(const std::string& path, HANDLE handle) {
  BY_HANDLE_FILE_INFORMATION opened;
  if (!InfoOf(handle, &opened)) return false;
  HANDLE named = OpenForQuery(path, FILE_READ_ATTRIBUTES, kEntryFlags);
  if (named == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION now;
  const bool same = InfoOf(named, &now) && SameId(opened, now);
  CloseHandle(named);
  return same;
}

OVERLAPPED At(uint64_t offset) {
  OVERLAPPED at = {};
  at.Offset = static_cast<DWORD>(offset);
  at.OffsetHigh = static_cast<DWORD>(offset >> 32);
  return at;
}

// The file position, kept across a read or write at an offset (which
// moves it on Windows, unlike pread and pwrite).
class KeptPosition {
 public:
  explicit KeptPosition(HANDLE handle) : handle_(handle) {
    LARGE_INTEGER none = {};
    kept_ = SetFilePointerEx(handle_, none, &position_, FILE_CURRENT) != 0;
  }
  ~KeptPosition() {
    if (!kept_) return;
    const DWORD error = GetLastError();
    SetFilePointerEx(handle_, position_, nullptr, FILE_BEGIN);
    SetLastError(error);
  }
  KeptPosition(const KeptPosition&) = delete;
  KeptPosition& operator=(const KeptPosition&) = delete;

 private:
  HANDLE handle_;
  LARGE_INTEGER position_ = {};
  bool kept_ = false;
};

DWORD Piece(size_t left) {
  return static_cast<DWORD>(left < kMaxPiece ? left : kMaxPiece);
}

}  // namespace

int LastError() { return static_cast<int>(GetLastError()); }

void SetLastErrorTo(int error) { SetLastError(static_cast<DWORD>(error)); }

std::string ErrorText(int error) {
  wchar_t* text = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
          FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<LPWSTR>(&text), 0,
      nullptr);
  std::string message;
  if (length != 0 && text != nullptr) {
    message = Utf8FromWide(std::wstring_view(text, length));
  }
  LocalFree(text);
  // As strerror gives it: one line, no full stop.
  while (!message.empty() &&
         (message.back() == ' ' || message.back() == '\r' ||
          message.back() == '\n' || message.back() == '.')) {
    message.pop_back();
  }
  if (message.empty()) message = "error " + std::to_string(error);
  return message;
}

bool IsDiskFullError(int error) {
  return error == 0 || error == ERROR_DISK_FULL ||
         error == ERROR_HANDLE_DISK_FULL || error == kDiskQuotaExceeded ||
         error == ERROR_FILE_TOO_LARGE;
}

std::string FileNameOf(const std::string& path) {
  return path.substr(WindowsFileNameAt(path));
}

bool SamePathName(const std::string& a, const std::string& b) {
  std::wstring first = Wide(a);
  std::wstring second = Wide(b);
  for (std::wstring* name : {&first, &second}) {
    for (wchar_t& c : *name) {
      if (c == L'/') c = L'\\';
    }
  }
  // As NTFS compares names: by the system's own table of upper cases.
  return first.size() == second.size() &&
         CompareStringOrdinal(first.data(), static_cast<int>(first.size()),
                              second.data(), static_cast<int>(second.size()),
                              TRUE) == CSTR_EQUAL;
}

bool SlashMayBeginPath() { return false; }

bool IsRegularFile(const std::string& path) {
  if (IsWindowsDeviceName(path)) return false;
  BY_HANDLE_FILE_INFORMATION info;
  bool regular = false;
  return TargetInfo(path, &info, &regular) && regular;
}

bool IsNonRegularFile(const std::string& path) {
  if (IsWindowsDeviceName(path)) return true;
  BY_HANDLE_FILE_INFORMATION info;
  bool regular = false;
  return TargetInfo(path, &info, &regular) && !regular;
}

bool PathExists(const std::string& path) {
  if (IsWindowsDeviceName(path)) return true;
  return GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool PathMissing(const std::string& path) {
  if (IsWindowsDeviceName(path)) return false;
  if (GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) {
    return false;
  }
  const DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

bool SameExistingFile(const std::string& a, const std::string& b) {
  if (IsWindowsDeviceName(a) || IsWindowsDeviceName(b)) return false;
  BY_HANDLE_FILE_INFORMATION first;
  BY_HANDLE_FILE_INFORMATION second;
  bool regular = false;
  return TargetInfo(a, &first, &regular) && TargetInfo(b, &second, &regular) &&
         SameId(first, second);
}

namespace {

// The text of a symbolic link or junction at path: its print name, or its
// substitute name without the "\??\" prefix. *relative: the text names a
// place from the link's own folder. False with ERROR_NOT_A_REPARSE_POINT
// when the entry is no link.
bool ReadLinkText(const std::string& path, std::string* text, bool* relative) {
  HANDLE handle = OpenForQuery(path, FILE_READ_ATTRIBUTES, kEntryFlags);
  if (handle == INVALID_HANDLE_VALUE) return false;
  static uint8_t buffer[MAXIMUM_REPARSE_DATA_BUFFER_SIZE];
  DWORD got = 0;
  const bool read = DeviceIoControl(handle, FSCTL_GET_REPARSE_POINT, nullptr, 0,
                                    buffer, sizeof buffer, &got, nullptr) != 0;
  const DWORD error = GetLastError();
  CloseHandle(handle);
  if (!read) {
    SetLastError(error);
    return false;
  }
  // ReparseTag (4 bytes), ReparseDataLength and Reserved (2 each), then
  // the substitute and print names' offsets and lengths (2 each, in bytes
  // into the path buffer), then for a symbolic link its flags (4); then the
  // path buffer.
  auto word = [](const uint8_t* p) {
    return static_cast<size_t>(p[0] | (p[1] << 8));
  };
  DWORD tag;
  std::memcpy(&tag, buffer, sizeof tag);
  size_t pathAt = 16;
  *relative = false;
  if (tag == IO_REPARSE_TAG_SYMLINK) {
    DWORD flags;
    std::memcpy(&flags, buffer + 16, sizeof flags);
    *relative = (flags & 1) != 0;  // SYMLINK_FLAG_RELATIVE
    pathAt = 20;
  } else if (tag != IO_REPARSE_TAG_MOUNT_POINT) {
    SetLastError(ERROR_NOT_A_REPARSE_POINT);
    return false;
  }
  const size_t substituteAt = word(buffer + 8);
  const size_t substituteLength = word(buffer + 10);
  const size_t printAt = word(buffer + 12);
  const size_t printLength = word(buffer + 14);
  auto name = [&](size_t at, size_t length) {
    std::wstring units;
    if (pathAt + at + length > got) return units;
    for (size_t i = 0; i + 1 < length; i += 2) {
      const uint8_t* p = buffer + pathAt + at + i;
      units.push_back(static_cast<wchar_t>(p[0] | (p[1] << 8)));
    }
    return units;
  };
  std::wstring target = name(printAt, printLength);
  if (target.empty()) {
    target = name(substituteAt, substituteLength);
    if (target.rfind(L"\\??\\", 0) == 0) target.erase(0, 4);
  }
  if (target.empty()) {
    SetLastError(ERROR_NOT_A_REPARSE_POINT);
    return false;
  }
  *text = Utf8FromWide(target);
  return true;
}

}  // namespace

bool FollowLinks(const std::string& path, std::string* end) {
  std::string current = path;
  for (int followed = 0;; ++followed) {
    const DWORD attributes = GetFileAttributesW(Wide(current).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
      *end = current;
      return true;
    }
    if (followed == kMaxLinksFollowed) {
      SetLastError(ERROR_CANT_RESOLVE_FILENAME);
      return false;
    }
    std::string target;
    bool relative = false;
    if (!ReadLinkText(current, &target, &relative)) {
      if (GetLastError() != ERROR_NOT_A_REPARSE_POINT) return false;
      // A reparse point that is no link (a deduplicated file, say) is
      // the file itself.
      *end = current;
      return true;
    }
    if (relative) {
      target = current.substr(0, WindowsFileNameAt(current)) + target;
    }
    current = std::move(target);
  }
}

bool OpenForReading(const std::string& path, FileHandle* file) {
  return OpenWith(path, GENERIC_READ, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, file) &&
         KeepIfRegular(file);
}

// FlushFileBuffers needs a handle that may write, and the attributes one
// that may write them.
bool OpenToSettle(const std::string& path, FileHandle* file) {
  return OpenWith(path,
                  GENERIC_WRITE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, file) &&
         KeepIfRegular(file);
}

bool CreateExclusive(const std::string& path, unsigned mode, FileHandle* file) {
  return OpenWith(path, kWriteAccess, CREATE_NEW, CreationAttributes(mode),
                  file);
}

bool CreateExclusiveForUpdate(const std::string& path, unsigned mode,
                              FileHandle* file) {
  return OpenWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW,
                  CreationAttributes(mode), file);
}

// The owner's lock is an exclusive lock on the whole file, taken on the
// handle it writes through. A run that finds the file tests for it with a
// lock of its own on a handle opened just for that, without following a
// link; a lock it gets means no live run holds the file.
OwnedResult RemoveUnlessHeld(const std::string& path) {
  if (RefusedDevice(path)) return OwnedResult::kFailed;
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? OwnedResult::kDone
               : OwnedResult::kFailed;
  }
  if ((attributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0) {
    const DWORD access = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    HANDLE handle = OpenForQuery(path, GENERIC_READ | access, kEntryFlags);
    if (handle == INVALID_HANDLE_VALUE) {
      handle = OpenForQuery(path, GENERIC_WRITE | access, kEntryFlags);
    }
    if (handle != INVALID_HANDLE_VALUE) {
      DWORD lockError = 0;
      LockWhole(handle, &lockError);
      // With the lock taken, no live run can take this file for its own:
      // if the name still names it, it is stale.
      if (HeldByAnother(lockError) || !NamesOpened(path, handle)) {
        CloseHandle(handle);
        SetLastError(ERROR_BUSY);
        return OwnedResult::kHeld;
      }
      const bool removed = DeleteOpened(handle);
      const DWORD error = GetLastError();
      CloseHandle(handle);
      SetLastError(error);
      return removed ? OwnedResult::kDone : OwnedResult::kFailed;
    }
  }
  if (RemoveEntry(path)) return OwnedResult::kDone;
  return PathMissing(path) ? OwnedResult::kDone : OwnedResult::kFailed;
}

OwnedResult TakeOverLeftFile(const std::string& path, FileHandle* file) {
  if (RefusedDevice(path)) return OwnedResult::kFailed;
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return OwnedResult::kFailed;
  if ((attributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return OwnedResult::kFailed;
  }
  HANDLE handle = OpenForQuery(path, GENERIC_WRITE, kEntryFlags);
  if (handle == INVALID_HANDLE_VALUE) {
    handle = OpenForQuery(path, GENERIC_READ, kEntryFlags);
  }
  if (handle == INVALID_HANDLE_VALUE) return OwnedResult::kFailed;
  DWORD lockError = 0;
  LockWhole(handle, &lockError);
  if (HeldByAnother(lockError) || !NamesOpened(path, handle)) {
    CloseHandle(handle);
    SetLastError(ERROR_BUSY);
    return OwnedResult::kHeld;
  }
  *file = FromHandle(handle);
  return OwnedResult::kDone;
}

OwnedResult CreateOwnedFile(const std::string& path, unsigned mode,
                            FileHandle* file) {
  if (RemoveUnlessHeld(path) == OwnedResult::kHeld) return OwnedResult::kHeld;
  // A removal that failed (a folder) makes the creation fail below.
  FileHandle created;
  if (!OpenWith(path, kWriteAccess, CREATE_NEW, CreationAttributes(mode),
                &created)) {
    return OwnedResult::kFailed;
  }
  // Between the creation and the lock another run may have taken the new
  // file for a stale one, and removed it: then it is no longer ours.
  HANDLE handle = HandleOf(created);
  DWORD lockError = 0;
  LockWhole(handle, &lockError);
  if (HeldByAnother(lockError) || !NamesOpened(path, handle)) {
    CloseHandle(handle);
    SetLastError(ERROR_BUSY);
    return OwnedResult::kHeld;
  }
  *file = created;
  return OwnedResult::kDone;
}

OwnedResult ReopenOwnedFile(const std::string& path, FileHandle* file) {
  if (!OpenWith(path, kWriteAccess, OPEN_EXISTING,
                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, file)) {
    return OwnedResult::kFailed;
  }
  if (!KeepIfRegular(file, /*entryOnly=*/true)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return OwnedResult::kFailed;
  }
  HANDLE handle = HandleOf(*file);
  DWORD lockError = 0;
  LockWhole(handle, &lockError);
  if (HeldByAnother(lockError)) {
    CloseFile(file);
    SetLastError(ERROR_BUSY);
    return OwnedResult::kHeld;
  }
  LARGE_INTEGER none = {};
  if (!SetFilePointerEx(handle, none, nullptr, FILE_END)) {
    const DWORD error = GetLastError();
    CloseFile(file);
    SetLastError(error);
    return OwnedResult::kFailed;
  }
  return OwnedResult::kDone;
}

// FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end as
// it stands then, also when other runs append to the same file.
AppendResult OpenForAppending(const std::string& path, FileHandle* file) {
  if (RefusedDevice(path)) return AppendResult::kFailed;
  if (OpenWith(path, FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, file)) {
    return KeepIfRegular(file) ? AppendResult::kOpened
                               : AppendResult::kNotRegular;
  }
  const DWORD error = GetLastError();
  BY_HANDLE_FILE_INFORMATION info;
  bool regular = false;
  if (TargetInfo(path, &info, &regular) && !regular &&
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return AppendResult::kNotRegular;
  }
  SetLastError(error);
  return AppendResult::kFailed;
}

int64_t ReadFull(FileHandle file, void* buffer, size_t n) {
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  int retry = 0;
  while (done < n) {
    DWORD got = 0;
    if (!ReadFile(HandleOf(file), p + done, Piece(n - done), &got, nullptr)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF || error == ERROR_BROKEN_PIPE) break;
      if (WaitOutLock(error, &retry)) continue;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

size_t WriteFull(FileHandle file, const void* buffer, size_t n) {
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    BeforeStep(FileStep::kWrite);
    DWORD put = 0;
    if (!WriteFile(HandleOf(file), p + done, Piece(n - done), &put, nullptr)) {
      break;
    }
    if (put == 0) {
      SetLastError(ERROR_DISK_FULL);  // a file that takes no more bytes
      break;
    }
    done += put;
  }
  return done;
}

size_t WriteFullGathered(FileHandle file, const ByteSpan* spans, size_t count) {
  // Windows gathers writes only for unbuffered files of whole pages: one
  // write per span.
  size_t done = 0;
  for (size_t i = 0; i < count; ++i) {
    const size_t put = WriteFull(file, spans[i].data, spans[i].size);
    done += put;
    if (put != spans[i].size) break;
  }
  return done;
}

bool SeekTo(FileHandle file, uint64_t offset) {
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(offset);
  return SetFilePointerEx(HandleOf(file), to, nullptr, FILE_BEGIN) != 0;
}

int64_t FileLength(FileHandle file) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(HandleOf(file), &size)) return -1;
  return static_cast<int64_t>(size.QuadPart);
}

// Windows keeps no permission bits, only whether a file is read-only.
unsigned FilePermissions(FileHandle file) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!InfoOf(HandleOf(file), &info)) return 0644;
  return (info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0 ? 0444 : 0644;
}

bool SyncFile(FileHandle file) {
  BeforeStep(FileStep::kSync);
  return FlushFileBuffers(HandleOf(file)) != 0;
}

// Windows starts writing a file's data when it sees fit; there is no hint
// to give.
void StartWriteback(FileHandle, uint64_t, uint64_t) {}

// The final FlushFileBuffers does it all: nothing runs beside the caller.
struct SyncBeside::State {};
SyncBeside::SyncBeside() = default;
SyncBeside::~SyncBeside() = default;
bool SyncBeside::Start(FileHandle) { return false; }
int SyncBeside::Finish() { return 0; }

bool CloseFile(FileHandle* file) {
  if (!file->IsOpen()) return true;
  const bool closed = CloseHandle(HandleOf(*file)) != 0;
  file->fd = -1;
  return closed;
}

int64_t ReadAt(FileHandle file, uint64_t offset, void* buffer, size_t n) {
  HANDLE handle = HandleOf(file);
  KeptPosition kept(handle);
  auto* p = static_cast<unsigned char*>(buffer);
  size_t done = 0;
  int retry = 0;
  while (done < n) {
    OVERLAPPED at = At(offset + done);
    DWORD got = 0;
    if (!ReadFile(handle, p + done, Piece(n - done), &got, &at)) {
      const DWORD error = GetLastError();
      if (error == ERROR_HANDLE_EOF) break;
      if (WaitOutLock(error, &retry)) continue;
      return -1;
    }
    if (got == 0) break;
    done += got;
  }
  return static_cast<int64_t>(done);
}

bool WriteAt(FileHandle file, uint64_t offset, const void* buffer, size_t n) {
  HANDLE handle = HandleOf(file);
  KeptPosition kept(handle);
  const auto* p = static_cast<const unsigned char*>(buffer);
  size_t done = 0;
  while (done < n) {
    BeforeStep(FileStep::kWrite);
    OVERLAPPED at = At(offset + done);
    DWORD put = 0;
    if (!WriteFile(handle, p + done, Piece(n - done), &put, &at)) return false;
    if (put == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    done += put;
  }
  return true;
}

bool TruncateFile(FileHandle file, uint64_t length) {
  FILE_END_OF_FILE_INFO end;
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return SetFileInformationByHandle(HandleOf(file), FileEndOfFileInfo, &end,
                                    sizeof end) != 0;
}

// The space is allocated to the file without its length changing. An
// allocation below the length would cut the file, so a file that is long
// enough already is left as it is.
ReserveResult ReserveSpace(FileHandle file, uint64_t length) {
  if (length == 0) return ReserveResult::kReserved;
  const int64_t now = FileLength(file);
  if (now >= 0 && static_cast<uint64_t>(now) >= length) {
    return ReserveResult::kReserved;
  }
  FILE_ALLOCATION_INFO allocation;
  allocation.AllocationSize.QuadPart = static_cast<LONGLONG>(length);
  if (SetFileInformationByHandle(HandleOf(file), FileAllocationInfo,
                                 &allocation, sizeof allocation)) {
    return ReserveResult::kReserved;
  }
  const DWORD error = GetLastError();
  // Wine answers "not implemented".
  if (error == ERROR_INVALID_PARAMETER || error == ERROR_INVALID_FUNCTION ||
      error == ERROR_NOT_SUPPORTED || error == ERROR_CALL_NOT_IMPLEMENTED) {
    return ReserveResult::kUnsupported;
  }
  return ReserveResult::kNoSpace;  // LastError() tells why
}

bool OpenReadWrite(const std::string& path, bool readOnlyFallback,
                   FileHandle* file, bool* writable) {
  *writable = OpenWith(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, file);
  if (!*writable) {
    const DWORD refused = GetLastError();
    if (!(readOnlyFallback &&
          (refused == ERROR_ACCESS_DENIED || refused == ERROR_WRITE_PROTECT) &&
          OpenWith(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                   file))) {
      // A file that is not there fails the fallback too; what stopped the
      // run is that it could not be created.
      SetLastError(refused);
      return false;
    }
  }
  if (KeepIfRegular(file)) return true;
  *writable = false;
  return false;
}

LockResult TryLockRange(FileHandle file, uint64_t offset, uint64_t length) {
  OVERLAPPED at = At(offset);
  if (LockFileEx(HandleOf(file),
                 LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0,
                 static_cast<DWORD>(length), static_cast<DWORD>(length >> 32),
                 &at)) {
    return LockResult::kLocked;
  }
  const DWORD error = GetLastError();
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
    return LockResult::kUnsupported;
  }
  return LockResult::kRefused;
}

void UnlockRange(FileHandle file, uint64_t offset, uint64_t length) {
  OVERLAPPED at = At(offset);
  UnlockFileEx(HandleOf(file), 0, static_cast<DWORD>(length),
               static_cast<DWORD>(length >> 32), &at);
}

namespace {

// CREATE_WAITABLE_TIMER_HIGH_RESOLUTION of Windows 10 1803 and later, which
// mingw-w64's headers lack.
constexpr DWORD kHighResolutionTimer = 0x2;

// A timer that keeps to the millisecond; null where the system has none.
HANDLE PauseTimer() {
  static HANDLE timer = CreateWaitableTimerExW(
      nullptr, nullptr, kHighResolutionTimer, TIMER_ALL_ACCESS);
  return timer;
}

}  // namespace

// Sleep() keeps to the system's timer tick, 15.6 ms unless some program
// asks for less: the lock's thousand pauses of 10 ms would take 16 seconds.
// A high-resolution timer keeps them to 10 ms where the system has one.
void SleepMillis(unsigned millis) {
  if (Hooks().sleepMillis != nullptr) {
    Hooks().sleepMillis(millis);
    return;
  }
  // A stop cuts the wait short: the run is to end. The pauses are a few
  // milliseconds each, so the stop is looked at before each.
  if (StopSignal() != 0) return;
  HANDLE timer = PauseTimer();
  LARGE_INTEGER due;
  due.QuadPart = -10000 * static_cast<LONGLONG>(millis);  // 100 ns, relative
  if (timer != nullptr &&
      SetWaitableTimer(timer, &due, 0, nullptr, nullptr, FALSE) &&
      WaitForSingleObject(timer, INFINITE) == WAIT_OBJECT_0) {
    return;
  }
  Sleep(millis);
}

unsigned ProcessNumber() {
  return static_cast<unsigned>(GetCurrentProcessId());
}

namespace {

constexpr DWORD kBlockingAttributes =
    FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// A regular file that a rename is to replace, with the attributes that
// keep a rename from replacing it (read-only, and hidden or system files on
// some systems) taken off: it is to go anyway. False when there is none, or
// nothing to take off; *attributes gets what it had, for a rename that
// fails all the same to give back.
bool ClearedForReplacing(const std::wstring& to, DWORD* original) {
  const DWORD attributes = GetFileAttributesW(to.c_str());
  *original = attributes;
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      (attributes & kBlockingAttributes) == 0) {
    return false;
  }
  DWORD cleared = attributes & ~kBlockingAttributes;
  if (cleared == 0) cleared = FILE_ATTRIBUTE_NORMAL;
  return SetFileAttributesW(to.c_str(), cleared) != 0;
}

// Whether a rename refused with error is refused only for now, because a
// file in its way is open in another process (a reader, a virus scanner):
// refused for sharing, or a target that could be deleted but for its open
// handles. A target this process may not delete is refused for good.
bool HeldOpen(DWORD error, const std::wstring& to) {
  if (error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION) {
    return true;
  }
  if (error != ERROR_ACCESS_DENIED) return false;
  HANDLE target =
      CreateFileW(to.c_str(), DELETE | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                  OPEN_EXISTING, kEntryFlags, nullptr);
  if (target == INVALID_HANDLE_VALUE) {
    return GetLastError() == ERROR_SHARING_VIOLATION;
  }
  BY_HANDLE_FILE_INFORMATION info;
  const bool file = InfoOf(target, &info) &&
                    (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
  CloseHandle(target);
  return file;
}

}  // namespace

bool RenameFile(const std::string& from, const std::string& to) {
  BeforeStep(FileStep::kRename);
  if (RefusedDevice(from) || RefusedDevice(to)) return false;
  const std::wstring source = Wide(from);
  const std::wstring target = Wide(to);
  bool tried = false;
  bool cleared = false;
  DWORD original = 0;
  for (int retry = 0;; ++retry) {
    if (MoveFileExW(source.c_str(), target.c_str(),
                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
      return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_ACCESS_DENIED && !tried) {
      tried = true;
      cleared = ClearedForReplacing(target, &original);
      if (cleared) continue;
    }
    if (retry == kRetries || !HeldOpen(error, target)) {
      // The file stays: with the attributes it had.
      if (cleared) SetFileAttributesW(target.c_str(), original);
      SetLastError(error);
      return false;
    }
    Pause(retry);
  }
}

bool RemoveFile(const std::string& path) { return RemoveEntry(path); }

LinkResult LinkFile(const std::string& from, const std::string& to) {
  BeforeStep(FileStep::kLink);
  if (RefusedDevice(from) || RefusedDevice(to)) return LinkResult::kFailed;
  if (CreateHardLinkW(Wide(to).c_str(), Wide(from).c_str(), nullptr)) {
    return LinkResult::kLinked;
  }
  // FAT and other volumes without hard links answer "not supported" or
  // "invalid function".
  const DWORD error = GetLastError();
  if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
      error == ERROR_TOO_MANY_LINKS) {
    return LinkResult::kUnsupported;
  }
  return LinkResult::kFailed;
}

// The renames and links of a run are written through to the device
// (MOVEFILE_WRITE_THROUGH); Windows offers no sync of a folder itself.
bool SyncFolder(const std::string&) { return true; }

bool KindOfPath(const std::string& path, EntryKind* kind) {
  if (IsWindowsDeviceName(path)) {
    *kind = EntryKind::kOther;
    return true;
  }
  // No wildcards: FindFirstFileW would take them as a pattern.
  if (path.find_first_of("*?") != std::string::npos) {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileW(Wide(path).c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  *kind = KindOfFound(found);
  return true;
}

bool ForEachFolderEntry(const std::string& folderPrefix,
                        void (*visit)(void* context, const char* name,
                                      EntryKind kind),
                        void* context) {
  WIN32_FIND_DATAW found;
  HANDLE search = FindFirstFileExW(
      Wide(folderPrefix + "*").c_str(), FindExInfoBasic, &found,
      FindExSearchNameMatch, nullptr, FIND_FIRST_EX_LARGE_FETCH);
  if (search == INVALID_HANDLE_VALUE) {
    // A drive's root holds no "." entry: with nothing else, it is empty.
    return GetLastError() == ERROR_FILE_NOT_FOUND;
  }
  DWORD error = 0;
  do {
    const std::string name = Utf8FromWide(found.cFileName);
    if (name == "." || name == "..") continue;
    visit(context, name.c_str(), KindOfFound(found));
  } while (FindNextFileW(search, &found) ||
           (error = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(search);
  if (error != ERROR_NO_MORE_FILES) {
    SetLastError(error);
    return false;
  }
  return true;
}

// The name found is the folder's own spelling, which Windows finds for any
// letter case of name.
bool FindFileIgnoringCase(const std::string& folderPrefix, const char* name,
                          std::string* path) {
  std::string exact = folderPrefix + name;
  if (IsRegularFile(exact)) {
    WIN32_FIND_DATAW found;
    HANDLE search = std::strpbrk(name, "*?") == nullptr
                        ? FindFirstFileW(Wide(exact).c_str(), &found)
                        : INVALID_HANDLE_VALUE;
    if (search != INVALID_HANDLE_VALUE) {
      FindClose(search);
      exact = folderPrefix + Utf8FromWide(found.cFileName);
    }
    *path = exact;
    return true;
  }
  // A folder that tells the letter case apart (one shared with Linux).
  struct Search {
    const std::string* folderPrefix;
    const char* name;
    std::string* path;
    bool found;
  } search = {&folderPrefix, name, path, false};
  ForEachFolderEntry(
      folderPrefix,
      [](void* context, const char* entry, EntryKind) {
        auto* s = static_cast<Search*>(context);
        if (s->found || !EqualIgnoringAsciiCase(entry, s->name)) return;
        std::string candidate = *s->folderPrefix + entry;
        if (IsRegularFile(candidate)) {
          *s->path = candidate;
          s->found = true;
        }
      },
      &search);
  return search.found;
}

bool MakeFolder(const std::string& path, unsigned) {
  if (RefusedDevice(path)) return false;
  return CreateDirectoryW(Wide(path).c_str(), nullptr) != 0;
}

bool MakeUniqueFolder(const std::string& prefix, std::string* path) {
  static const char kLetters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static uint64_t state = 0;
  LARGE_INTEGER counter;
  QueryPerformanceCounter(&counter);
  state += static_cast<uint64_t>(counter.QuadPart) ^
           (uint64_t{GetCurrentProcessId()} << 32);
  for (int attempt = 0; attempt < 100; ++attempt) {
    // splitmix64: six letters of a well-mixed number.
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) {
      name += kLetters[z % (sizeof kLetters - 1)];
      z /= sizeof kLetters - 1;
    }
    if (CreateDirectoryW(Wide(name).c_str(), nullptr)) {
      *path = name;
      return true;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) return false;
  }
  return false;
}

std::string TemporaryFolder() {
  wchar_t folder[MAX_PATH + 1];
  const DWORD length = GetTempPathW(MAX_PATH + 1, folder);
  if (length == 0 || length > MAX_PATH) return ".";
  std::string path = Utf8FromWide(std::wstring_view(folder, length));
  // Without its trailing separator, but a drive's root keeps it ("C:\").
  while (path.size() > 3 && (path.back() == '\\' || path.back() == '/')) {
    path.pop_back();
  }
  return path;
}

bool IsFolder(const std::string& path) {
  if (IsWindowsDeviceName(path)) return false;
  const DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

bool RemoveFolder(const std::string& path) {
  if (RefusedDevice(path)) return false;
  return RemoveDirectoryW(Wide(path).c_str()) != 0;
}

// Only the write bits mean anything: without them the file is read-only.
bool SetFilePermissions(FileHandle file, unsigned mode) {
  FILE_BASIC_INFO basic;
  HANDLE handle = HandleOf(file);
  if (!GetFileInformationByHandleEx(handle, FileBasicInfo, &basic,
                                    sizeof basic)) {
    return false;
  }
  if ((mode & 0222u) == 0) {
    basic.FileAttributes |= FILE_ATTRIBUTE_READONLY;
  } else {
    basic.FileAttributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  }
  return SetFileInformationByHandle(handle, FileBasicInfo, &basic,
                                    sizeof basic) != 0;
}

}  // namespace twinsweep
