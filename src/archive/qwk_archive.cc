/*
 * Lists a ZIP archive's members through libzip and unpacks single members into new files.
 * OpenQwkArchive records the members, refuses clashing names and then notes where the packet's own
 * files stand; ExtractMember takes such a position and streams that member out. Both work on the
 * libzip handle kept in QwkArchive, so unpacking has to come before CloseQwkArchive, while the
 * member list stays usable after it. Failures are returned as a Status holding the user's line and
 * a diagnostic.
 */
#include "archive/qwk_archive.h"

#include <zip.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "platform/ascii.h"
#include "platform/files.h"
#include "qwk/ndx_entry.h"

namespace twinsweep {

namespace {

constexpr size_t kExtractBufferSize = 256 * 1024;
// Shared by the failures to create, write and close the output file.
constexpr char kWorkFileLine[] =
    "System error occured trying to open output work file";

std::string UpperName(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) c = AsciiUpper(c);
  return upper;
}

// Both separators count on every platform, so "SUB\CONTROL.DAT" is in a sub-folder on Linux too.
// An empty name is not at the root either.
bool AtRoot(const std::string& name) {
  return !name.empty() && name.find_first_of("/\\") == std::string::npos;
}

// The whole name has to match after upper-casing: "messages.dat" is kMessages, "CONTROL.DAT.OLD"
// and "XCONTROL.DAT" are kOther.
MemberRole RoleOf(const std::string& name) {
  if (!AtRoot(name)) return MemberRole::kOther;
  const std::string upper = UpperName(name);
  if (upper == "MESSAGES.DAT") return MemberRole::kMessages;
  if (upper == "CONTROL.DAT") return MemberRole::kControl;
  if (upper == "HEADERS.DAT") return MemberRole::kHeaders;
  if (upper == "VOTING.DAT") return MemberRole::kVoting;
  if (IsIndexFileName(name.c_str())) return MemberRole::kIndex;
  return MemberRole::kOther;
}

Failure ReadFailure(const std::string& path, std::string reason) {
  return ReasonFailure(ExitCode::kFileError, kArchiveReadFailedLine,
                       "cannot read QWK archive", path, std::move(reason));
}

Failure MemberReadFailure(const QwkArchive& archive,
                          const ArchiveMember& member, std::string reason) {
  return ReasonFailure(
      ExitCode::kFileError, kArchiveReadFailedLine,
      "cannot read member '" + PrintableName(member.name) + "' of QWK archive",
      archive.path, std::move(reason));
}

Failure EncryptedFailure(const QwkArchive& archive,
                         const ArchiveMember& member) {
  return ReasonFailure(
      ExitCode::kFileError, kArchiveEncryptedLine,
      "cannot read member '" + PrintableName(member.name) + "' of QWK archive",
      archive.path, "it is encrypted");
}

// No password is given to libzip here, so a missing password, a wrong one and an unsupported
// encryption method all come to the same refusal.
bool IsPasswordError(int code) {
  return code == ZIP_ER_NOPASSWD || code == ZIP_ER_WRONGPASSWD ||
         code == ZIP_ER_ENCRNOTSUPP;
}

// Refuses names that are there twice, and root names that differ only in
// case; the reason names them.
bool NamesClash(const std::vector<ArchiveMember>& members,
                std::string* reason) {
  // Each entry pairs the key to compare with a pointer to the name as stored. The pointers reach
  // into members, which must not change while they are in use.
  std::vector<std::pair<std::string, const std::string*>> names;
  names.reserve(members.size());
  for (const ArchiveMember& member : members) {
    names.emplace_back(member.name, &member.name);
  }
  // Sorting brings equal names side by side, so comparing neighbours finds any duplicate without
  // testing every pair.
  std::sort(names.begin(), names.end());
  for (size_t i = 1; i < names.size(); ++i) {
    if (names[i].first == names[i - 1].first) {
      *reason = "two members are named '" + PrintableName(names[i].first) + "'";
      return true;
    }
  }
  // The second pass compares upper-cased root names. Exact duplicates are ruled out by now, so
  // equal keys mean a difference in case. Names in sub-folders are left out, which lets "A/X" and
  // "a/x" stand together.
  names.clear();
  for (const ArchiveMember& member : members) {
    if (AtRoot(member.name)) {
      names.emplace_back(UpperName(member.name), &member.name);
    }
  }
  // Equal keys are ordered by their pointers, that is by position in members, so the reason names
  // the two in the archive's order: '000.ndx' before '000.NDX'.
  std::sort(names.begin(), names.end());
  for (size_t i = 1; i < names.size(); ++i) {
    if (names[i].first == names[i - 1].first) {
      *reason = "members '" + PrintableName(*names[i - 1].second) + "' and '" +
                PrintableName(*names[i].second) + "' differ only in case";
      return true;
    }
  }
  return false;
}

// Stores a position without looking whether one is there already. That is sound only after
// NamesClash has passed, which leaves at most one member for each of the four single roles.
void Note(QwkArchive* archive, size_t position) {
  switch (archive->members[position].role) {
    case MemberRole::kMessages:
      archive->messages = position;
      break;
    case MemberRole::kControl:
      archive->control = position;
      break;
    case MemberRole::kHeaders:
      archive->headers = position;
      break;
    case MemberRole::kVoting:
      archive->voting = position;
      break;
    case MemberRole::kIndex:
      archive->indexes.push_back(position);
      break;
    case MemberRole::kOther:
      break;
  }
}

// Copies the open member to the file; the failure says what went wrong.
Status CopyOut(const QwkArchive& archive, const ArchiveMember& member,
               zip_file_t* in, FileHandle out, const std::string& path) {
  std::unique_ptr<uint8_t[]> buffer(new uint8_t[kExtractBufferSize]);
  uint64_t total = 0;
  for (;;) {
    const zip_int64_t got = zip_fread(in, buffer.get(), kExtractBufferSize);
    if (got < 0) {
      // The read error is kept with the open member, not with the archive, so it is asked for
      // there.
      zip_error_t* error = zip_file_get_error(in);
      if (IsPasswordError(zip_error_code_zip(error))) {
        return EncryptedFailure(archive, member);
      }
      return MemberReadFailure(archive, member, zip_error_strerror(error));
    }
    if (got == 0) break;
    total += static_cast<uint64_t>(got);
    // libzip inflates as far as the data go, whatever the stated size; a
    // member that goes on past it is not unpacked further.
    if (total > member.size) break;
    // What gets here is within the stated size: the check above leaves the loop before an overlong
    // chunk is written.
    const size_t n = static_cast<size_t>(got);
    if (WriteFull(out, buffer.get(), n) != n) {
      return WriteFailure(path, LastError(), kWorkFileLine);
    }
  }
  // With 100 bytes stated, a chunk that brings the total to 101 ends the loop and is refused here;
  // data ending at 99 fall to the next check.
  if (total > member.size) {
    return MemberReadFailure(archive, member,
                             "its data run past the " +
                                 std::to_string(member.size) +
                                 " bytes the archive states");
  }
  if (total < member.size) {
    return MemberReadFailure(archive, member,
                             "its data end after " + std::to_string(total) +
                                 " of the " + std::to_string(member.size) +
                                 " bytes the archive states");
  }
  return Status();
}

}  // namespace

QwkArchive::~QwkArchive() { CloseQwkArchive(this); }

// Discards rather than closes, so libzip has nothing to write back. Nulling the handle makes a
// second call do nothing, which the destructor relies on after an explicit close.
void CloseQwkArchive(QwkArchive* archive) {
  if (archive->archive != nullptr) zip_discard(archive->archive);
  archive->archive = nullptr;
}

std::string PrintableName(const std::string& name) {
  std::string shown = name;
  for (char& c : shown) {
    // Where char is signed, a byte such as 0xE9 is negative and would pass for a control
    // character; as unsigned it is kept as it is.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) c = '?';
  }
  return shown;
}

// Expects a fresh QwkArchive: members are appended and earlier positions are not reset. After a
// failure past the opening, the handle stays in the object until it is closed or destroyed.
Status OpenQwkArchive(const std::string& path, QwkArchive* archive) {
  archive->path = path;
  zip_error_t error;
  zip_error_init(&error);
  // Through a source rather than zip_open(), so that a failure keeps the
  // system's error number behind it.
  zip_source_t* source = zip_source_file_create(path.c_str(), 0, -1, &error);
  if (source != nullptr) {
    archive->archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    // On success the archive owns the source; on failure it is still the caller's to free.
    if (archive->archive == nullptr) zip_source_free(source);
  }
  if (archive->archive == nullptr) {
    // The reason is copied out before zip_error_fini, which may release the text it came from.
    Failure failure = ReadFailure(path, zip_error_strerror(&error));
    zip_error_fini(&error);
    return failure;
  }
  zip_error_fini(&error);

  zip_t* zip = archive->archive;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  archive->members.reserve(static_cast<size_t>(count));
  for (zip_int64_t i = 0; i < count; ++i) {
    const zip_uint64_t index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    // The raw flag keeps the stored bytes; without it libzip may convert the name to UTF-8. A
    // member without a stated size is refused below, as CopyOut has to compare against it.
    const char* name = zip_get_name(zip, index, ZIP_FL_ENC_RAW);
    if (name == nullptr || zip_stat_index(zip, index, 0, &stat) != 0 ||
        (stat.valid & ZIP_STAT_SIZE) == 0) {
      return ReadFailure(path, zip_strerror(zip));
    }
    ArchiveMember member;
    member.index = index;
    member.name = name;
    member.role = RoleOf(member.name);
    member.size = stat.size;
    if (stat.valid & ZIP_STAT_COMP_METHOD) member.method = stat.comp_method;
    member.encrypted = (stat.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 &&
                       stat.encryption_method != ZIP_EM_NONE;
    archive->members.push_back(std::move(member));
  }
  std::string reason;
  if (NamesClash(archive->members, &reason)) return ReadFailure(path, reason);
  // Runs after the clash check, so that each role has one candidate.
  for (size_t i = 0; i < archive->members.size(); ++i) Note(archive, i);
  if (archive->messages == kNoMember) {
    return ReasonFailure(ExitCode::kFileError, kNoMessagesInArchiveLine,
                         "cannot read QWK archive", path,
                         "no member MESSAGES.DAT at its root");
  }
  return Status();
}

Status ExtractMember(const QwkArchive& archive, size_t member,
                     const std::string& path) {
  const ArchiveMember& wanted = archive.members[member];
  // Refused before an output file is made, so there is nothing to clean up.
  if (wanted.encrypted) return EncryptedFailure(archive, wanted);
  zip_file_t* in = zip_fopen_index(archive.archive, wanted.index, 0);
  if (in == nullptr) {
    zip_error_t* error = zip_get_error(archive.archive);
    if (IsPasswordError(zip_error_code_zip(error))) {
      return EncryptedFailure(archive, wanted);
    }
    return MemberReadFailure(archive, wanted, zip_error_strerror(error));
  }
  FileHandle out;
  if (!CreateExclusive(path, 0600, &out)) {
    // Taken before zip_fclose, which could overwrite the system's error number. The path is not
    // removed on this way out, because what stands there may be someone else's file.
    const int error = LastError();
    zip_fclose(in);
    const bool full = IsDiskFullError(error);
    return SystemFailure(full ? ExitCode::kDiskFull : ExitCode::kFileError,
                         full ? "Error, disk full" : kWorkFileLine,
                         "cannot create work file", path, error);
  }
  Status status = CopyOut(archive, wanted, in, out, path);
  const int closed = zip_fclose(in);
  // The first failure is the one reported; an error on closing counts only when the copy went
  // well.
  if (closed != 0 && status.ok()) {
    zip_error_t error;
    zip_error_init_with_code(&error, closed);
    status = MemberReadFailure(archive, wanted, zip_error_strerror(&error));
    zip_error_fini(&error);
  }
  // CloseFile stands first in the condition so that the file is closed whatever the status. A
  // write error that shows only now fails the member too.
  if (!CloseFile(&out) && status.ok()) {
    status = WriteFailure(path, LastError(), kWorkFileLine);
  }
  // Comes after the close, since Windows may refuse to remove a file that is still open.
  if (!status.ok()) RemoveFile(path);
  return status;
}

}  // namespace twinsweep
