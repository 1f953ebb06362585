#include "archive/archive_writer.h"

#include <zip.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "output/warning.h"
#include "platform/ascii.h"
#include "platform/files.h"

namespace twinsweep {

namespace {

constexpr char kCreateFailedLine[] =
    "System error occured trying to open output work file";
constexpr char kDiskFullLine[] = "Error, disk full";
// zlib's default level, the one zip(1) packs with; libzip's own default
// (level 0 asked for) is 9, which takes about twice as long for a percent
// or two less.
constexpr zip_uint32_t kDeflateLevel = 6;

bool IsAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') ||
         (c >= 'a' && c <= 'z');
}

struct Leftovers {
  std::string base;
  std::vector<std::string> names;
};

void NoteLeftover(void* context, const char* name, EntryKind kind) {
  auto* leftovers = static_cast<Leftovers*>(context);
  if (kind == EntryKind::kDirectory) return;
  const std::string& base = leftovers->base;
  const size_t length = std::strlen(name);
  if (length < base.size() ||
      std::memcmp(name, base.data(), base.size()) != 0) {
    return;
  }
  bool ours = length == base.size();
  if (length == base.size() + 7 && name[base.size()] == '.') {
    ours = true;
    for (size_t i = base.size() + 1; i < length; ++i) {
      ours = ours && IsAsciiAlnum(name[i]);
    }
  }
  if (ours) leftovers->names.emplace_back(name);
}

// How libzip gives back a string it read raw: unflagged names (and
// comments) are code page 437, and their UTF-8 reading differs from the
// raw bytes as soon as a byte is not ASCII; a name flagged UTF-8 reads the
// same both ways. The flag for writing it back: UTF-8 for a flagged one,
// otherwise the bytes as they are (libzip then flags one that reads as
// UTF-8 itself; its code page 437 flag refuses such names).
zip_flags_t EncodingOf(const char* raw, const char* strict) {
  if (raw == nullptr || strict == nullptr) return ZIP_FL_ENC_GUESS;
  bool ascii = true;
  for (const char* p = raw; *p != '\0'; ++p) {
    ascii = ascii && static_cast<unsigned char>(*p) < 0x80;
  }
  return !ascii && std::strcmp(raw, strict) == 0 ? ZIP_FL_ENC_UTF_8
                                                 : ZIP_FL_ENC_GUESS;
}

// The archive being written, and what its failures name.
struct Writer {
  const QwkArchive* archive = nullptr;
  zip_t* out = nullptr;
  std::string newPath;
};

Failure CopyFailure(const Writer& writer, const ArchiveMember& member,
                    zip_error_t* error) {
  return ReasonFailure(
      ExitCode::kFileError, kArchiveReadFailedLine,
      "cannot copy member '" + PrintableName(member.name) + "' of QWK archive",
      writer.archive->path, zip_error_strerror(error));
}

Failure AddFailure(const Writer& writer, const std::string& name) {
  return ReasonFailure(ExitCode::kFileError, kCreateFailedLine,
                       "cannot add member '" + PrintableName(name) + "' to",
                       writer.newPath, zip_strerror(writer.out));
}

// Adds a member of the name (as the archive holds it, or as given) from
// source; the source goes with the member, or here when it cannot be
// added. -1 on failure.
zip_int64_t Add(const Writer& writer, const std::string& name,
                zip_flags_t encoding, zip_source_t* source) {
  zip_int64_t added = zip_file_add(writer.out, name.c_str(), source, encoding);
  if (added < 0 && encoding == ZIP_FL_ENC_UTF_8) {
    // Flagged UTF-8 but not valid UTF-8: as bytes, then.
    added = zip_file_add(writer.out, name.c_str(), source, ZIP_FL_ENC_GUESS);
  }
  if (added < 0) zip_source_free(source);
  return added;
}

bool CopyComment(const Writer& writer, zip_uint64_t from, zip_uint64_t to) {
  zip_uint32_t length = 0;
  const char* raw = zip_file_get_comment(writer.archive->archive, from, &length,
                                         ZIP_FL_ENC_RAW);
  if (raw == nullptr || length == 0) return true;
  const std::string comment(raw, length);
  const zip_flags_t encoding = EncodingOf(
      comment.c_str(), zip_file_get_comment(writer.archive->archive, from,
                                            nullptr, ZIP_FL_ENC_STRICT));
  return zip_file_set_comment(writer.out, to, comment.data(),
                              static_cast<zip_uint16_t>(comment.size()),
                              encoding) == 0 ||
         zip_file_set_comment(writer.out, to, comment.data(),
                              static_cast<zip_uint16_t>(comment.size()),
                              ZIP_FL_ENC_GUESS) == 0;
}

bool CopyAttributes(const Writer& writer, zip_uint64_t from, zip_uint64_t to) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  return zip_file_get_external_attributes(writer.archive->archive, from, 0,
                                          &opsys, &attributes) == 0 &&
         zip_file_set_external_attributes(writer.out, to, 0, opsys,
                                          attributes) == 0;
}

bool CopyExtraFields(const Writer& writer, zip_uint64_t from, zip_uint64_t to) {
  for (const zip_flags_t where : {ZIP_FL_LOCAL, ZIP_FL_CENTRAL}) {
    const zip_int16_t count =
        zip_file_extra_fields_count(writer.archive->archive, from, where);
    for (zip_int16_t i = 0; i < count; ++i) {
      zip_uint16_t id = 0;
      zip_uint16_t length = 0;
      const zip_uint8_t* data = zip_file_extra_field_get(
          writer.archive->archive, from, static_cast<zip_uint16_t>(i), &id,
          &length, where);
      if (data == nullptr ||
          zip_file_extra_field_set(writer.out, to, id, ZIP_EXTRA_FIELD_NEW,
                                   data, length, where) != 0) {
        return false;
      }
    }
  }
  return true;
}

Status CopyMember(const Writer& writer, const ArchiveMember& member) {
  zip_t* in = writer.archive->archive;
  // Start 0 and length -1: the whole member, its compressed bytes as they
  // are.
  zip_source_t* source = zip_source_zip(writer.out, in, member.index, 0, 0, -1);
  if (source == nullptr) {
    return CopyFailure(writer, member, zip_get_error(writer.out));
  }
  const zip_flags_t encoding = EncodingOf(
      member.name.c_str(), zip_get_name(in, member.index, ZIP_FL_ENC_STRICT));
  const zip_int64_t added = Add(writer, member.name, encoding, source);
  if (added < 0) return AddFailure(writer, member.name);
  const zip_uint64_t to = static_cast<zip_uint64_t>(added);
  // A new member is deflated unless told otherwise, and a stored one would
  // be; any other method is copied as it is. The time comes with the
  // source.
  const bool methodKept =
      member.method != ZIP_CM_STORE ||
      zip_set_file_compression(writer.out, to, ZIP_CM_STORE, 0) == 0;
  if (!methodKept || !CopyAttributes(writer, member.index, to) ||
      !CopyComment(writer, member.index, to) ||
      !CopyExtraFields(writer, member.index, to)) {
    return AddFailure(writer, member.name);
  }
  return Status();
}

// A work file as libzip reads it for a new member. libzip's own file
// source would give the member the work file's permission bits wherever
// the attributes asked for are libzip's defaults (setting those counts as
// no change); this one gives the attributes it is told.
struct WorkFileSource {
  std::string path;
  // Known before the member is written, so that libzip need not make room
  // for a size past 4 GiB: a Zip64 field would ask for version 4.5 to
  // unpack the member, which older unpackers refuse.
  uint64_t size = 0;
  FileHandle file;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  zip_error_t error;
};

zip_int64_t ReadWorkFile(void* state, void* data, zip_uint64_t length,
                         zip_source_cmd_t command) {
  auto* source = static_cast<WorkFileSource*>(state);
  switch (command) {
    case ZIP_SOURCE_OPEN:
      CloseFile(&source->file);
      if (!OpenForReading(source->path, &source->file)) {
        zip_error_set(&source->error, ZIP_ER_OPEN, LastError());
        return -1;
      }
      return 0;
    case ZIP_SOURCE_READ: {
      const int64_t got = ReadFull(source->file, data, length);
      if (got < 0) {
        zip_error_set(&source->error, ZIP_ER_READ, LastError());
        return -1;
      }
      return got;
    }
    case ZIP_SOURCE_CLOSE:
      CloseFile(&source->file);
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat =
          ZIP_SOURCE_GET_ARGS(zip_stat_t, data, length, &source->error);
      if (stat == nullptr) return -1;
      zip_stat_init(stat);
      stat->size = source->size;
      stat->valid |= ZIP_STAT_SIZE;
      return sizeof *stat;
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      auto* attributes = ZIP_SOURCE_GET_ARGS(zip_file_attributes_t, data,
                                             length, &source->error);
      if (attributes == nullptr) return -1;
      attributes->host_system = source->opsys;
      attributes->external_file_attributes = source->attributes;
      attributes->valid |= ZIP_FILE_ATTRIBUTES_HOST_SYSTEM |
                           ZIP_FILE_ATTRIBUTES_EXTERNAL_FILE_ATTRIBUTES;
      return 0;
    }
    case ZIP_SOURCE_ERROR:
      return zip_error_to_data(&source->error, data, length);
    case ZIP_SOURCE_FREE:
      CloseFile(&source->file);
      zip_error_fini(&source->error);
      delete source;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(
          ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
          ZIP_SOURCE_GET_FILE_ATTRIBUTES, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
          -1);
    default:
      zip_error_set(&source->error, ZIP_ER_OPNOTSUPP, 0);
      return -1;
  }
}

// A member of the name from a work file, with the attributes of the
// archive's member at like (its own for a replaced one, MESSAGES.DAT's for
// a new one).
Status AddWorkFile(const Writer& writer, const std::string& name,
                   zip_flags_t encoding, const std::string& workFile,
                   const ArchiveMember& like, bool keepComment, int64_t mtime) {
  FileHandle file;
  const int64_t size = OpenForReading(workFile, &file) ? FileLength(file) : -1;
  const int error = LastError();
  CloseFile(&file);
  if (size < 0) {
    return SystemFailure(ExitCode::kFileError, kCreateFailedLine,
                         "cannot read work file", workFile, error);
  }
  auto* state = new WorkFileSource;
  state->path = workFile;
  state->size = static_cast<uint64_t>(size);
  zip_error_init(&state->error);
  if (zip_file_get_external_attributes(writer.archive->archive, like.index, 0,
                                       &state->opsys,
                                       &state->attributes) != 0) {
    state->opsys = ZIP_OPSYS_DEFAULT;
    state->attributes = 0;
  }
  zip_source_t* source = zip_source_function(writer.out, ReadWorkFile, state);
  if (source == nullptr) {
    zip_error_fini(&state->error);
    delete state;
    return AddFailure(writer, name);
  }
  const zip_int64_t added = Add(writer, name, encoding, source);
  if (added < 0) return AddFailure(writer, name);
  const zip_uint64_t to = static_cast<zip_uint64_t>(added);
  if (zip_set_file_compression(writer.out, to, ZIP_CM_DEFLATE, kDeflateLevel) !=
          0 ||
      zip_file_set_mtime(writer.out, to, static_cast<time_t>(mtime), 0) != 0 ||
      (keepComment && !CopyComment(writer, like.index, to))) {
    return AddFailure(writer, name);
  }
  return Status();
}

// What a failed zip_close() says, as the run reports it.
Failure CloseFailure(const Writer& writer) {
  zip_error_t* error = zip_get_error(writer.out);
  const int code = zip_error_code_zip(error);
  const bool system = zip_error_system_type(error) == ZIP_ET_SYS;
  const std::string reason = zip_error_strerror(error);
  // A write that fell short without an error of the system's is no room.
  const bool full = !system || IsDiskFullError(zip_error_code_system(error));
  if (code == ZIP_ER_WRITE || code == ZIP_ER_CLOSE || (system && full)) {
    return ReasonFailure(full ? ExitCode::kDiskFull : ExitCode::kFileError,
                         full ? kDiskFullLine : kCreateFailedLine,
                         "cannot write new archive", writer.newPath, reason);
  }
  if (code == ZIP_ER_TMPOPEN || code == ZIP_ER_RENAME ||
      code == ZIP_ER_REMOVE) {
    return ReasonFailure(ExitCode::kFileError, kCreateFailedLine,
                         "cannot create new archive", writer.newPath, reason);
  }
  // Reading went wrong: a member of the archive, as a rule (a work file is
  // the run's own, read a moment after it was written).
  return ReasonFailure(ExitCode::kFileError, kArchiveReadFailedLine,
                       "cannot copy the members of QWK archive",
                       writer.archive->path, reason);
}

// Syncs the finished archive and its folder, with the archive's
// permission bits.
Status Settle(const QwkArchive& archive, const std::string& newPath) {
  unsigned mode = 0644;
  FileHandle old;
  if (OpenForReading(archive.path, &old)) {
    mode = FilePermissions(old);
    CloseFile(&old);
  }
  FileHandle file;
  if (!OpenToSettle(newPath, &file)) {
    return SystemFailure(ExitCode::kFileError, kCreateFailedLine,
                         "cannot open new archive", newPath, LastError());
  }
  SetFilePermissions(file, mode);
  if (!SyncFile(file)) {
    const int error = LastError();
    CloseFile(&file);
    return WriteFailure(newPath, error, kCreateFailedLine);
  }
  CloseFile(&file);
  const std::string folder = FolderPrefix(newPath);
  if (!SyncFolder(folder)) {
    return WriteFailure(folder.empty() ? "." : folder, LastError(),
                        kCreateFailedLine);
  }
  return Status();
}

Status WriteMembers(const Writer& writer, const ArchiveEdit& edit) {
  const QwkArchive& archive = *writer.archive;
  const size_t count = archive.members.size();
  std::vector<const std::string*> replacement(count, nullptr);
  std::vector<bool> removed(count, false);
  for (const ArchiveEdit::Replacement& r : edit.replaced) {
    if (r.member < count) replacement[r.member] = &r.workFile;
  }
  for (size_t member : edit.removed) {
    if (member < count) removed[member] = true;
  }
  for (size_t i = 0; i < count; ++i) {
    const ArchiveMember& member = archive.members[i];
    if (removed[i] || replacement[i] != nullptr || !member.encrypted) continue;
    return EncryptedCopyFailure(archive.path, member);
  }

  for (size_t i = 0; i < count; ++i) {
    const ArchiveMember& member = archive.members[i];
    if (removed[i]) continue;
    if (replacement[i] != nullptr) {
      const zip_flags_t encoding = EncodingOf(
          member.name.c_str(),
          zip_get_name(archive.archive, member.index, ZIP_FL_ENC_STRICT));
      TWINSWEEP_RETURN_IF_FAILED(AddWorkFile(writer, member.name, encoding,
                                             *replacement[i], member, true,
                                             edit.modificationTime));
    } else {
      TWINSWEEP_RETURN_IF_FAILED(CopyMember(writer, member));
    }
  }
  for (const ArchiveEdit::Addition& addition : edit.added) {
    TWINSWEEP_RETURN_IF_FAILED(AddWorkFile(
        writer, addition.name, ZIP_FL_ENC_GUESS, addition.workFile,
        archive.members[archive.messages], false, edit.modificationTime));
  }
  int length = 0;
  const char* comment =
      zip_get_archive_comment(archive.archive, &length, ZIP_FL_ENC_RAW);
  if (comment != nullptr && length > 0 &&
      zip_set_archive_comment(writer.out, comment,
                              static_cast<zip_uint16_t>(length)) != 0) {
    // libzip 1.7.3 writes an archive comment only as ASCII or UTF-8 text;
    // one in code page 437 or with control characters (an ANSI
    // advertisement) it refuses. It is not worth the run.
    Warn("the comment of '" + archive.path +
         "' is not plain or UTF-8 text and cannot be written back; the new "
         "archive has none");
  }
  return Status();
}

}  // namespace

std::string ArchiveNewName(const std::string& archivePath) {
  return archivePath + ".NEW";
}

std::string ArchiveBackupName(const std::string& archivePath) {
  return archivePath + ".BAK";
}

void RemoveArchiveLeftovers(const std::string& newPath) {
  const std::string folder = FolderPrefix(newPath);
  Leftovers leftovers;
  leftovers.base = newPath.substr(folder.size());
  // The names first: removing entries while the folder is read may skip
  // some.
  ForEachFolderEntry(folder, NoteLeftover, &leftovers);
  for (const std::string& name : leftovers.names) RemoveFile(folder + name);
}

void EditIndexMembers(const QwkArchive& archive, const std::string& folder,
                      const std::vector<std::string>& newIndexFiles,
                      ArchiveEdit* edit) {
  std::vector<bool> taken(newIndexFiles.size(), false);
  for (size_t position : archive.indexes) {
    const std::string& name = archive.members[position].name;
    bool replaced = false;
    for (size_t i = 0; i < newIndexFiles.size() && !replaced; ++i) {
      if (!taken[i] && EqualIgnoringAsciiCase(name, newIndexFiles[i])) {
        taken[i] = true;
        replaced = true;
        edit->replaced.push_back({position, folder + "/" + newIndexFiles[i]});
      }
    }
    if (!replaced) edit->removed.push_back(position);
  }
  for (size_t i = 0; i < newIndexFiles.size(); ++i) {
    if (!taken[i]) {
      edit->added.push_back(
          {newIndexFiles[i], folder + "/" + newIndexFiles[i]});
    }
  }
}

Failure EncryptedCopyFailure(const std::string& archivePath,
                             const ArchiveMember& member) {
  return ReasonFailure(
      ExitCode::kFileError, kArchiveEncryptedLine,
      "cannot copy member '" + PrintableName(member.name) + "' of QWK archive",
      archivePath, "it is encrypted, and could not be copied as it is");
}

Status WriteArchive(const QwkArchive& archive, const ArchiveEdit& edit,
                    const std::string& newPath, bool leftoversAreDead) {
  if (leftoversAreDead) RemoveArchiveLeftovers(newPath);
  Writer writer;
  writer.archive = &archive;
  writer.newPath = newPath;
  int error = 0;
  writer.out = zip_open(newPath.c_str(), ZIP_CREATE | ZIP_EXCL, &error);
  if (writer.out == nullptr) {
    zip_error_t zipError;
    zip_error_init_with_code(&zipError, error);
    Failure failure = ReasonFailure(ExitCode::kFileError, kCreateFailedLine,
                                    "cannot create new archive", newPath,
                                    zip_error_strerror(&zipError));
    zip_error_fini(&zipError);
    return failure;
  }
  Status status = WriteMembers(writer, edit);
  if (status.ok() && zip_close(writer.out) != 0) status = CloseFailure(writer);
  if (!status.ok()) {
    // Closed or not, libzip's archive is still to be freed after a failure;
    // its temporary file is gone with the rollback, and any left by an
    // earlier failure is cleared too where no live run can have made them.
    zip_discard(writer.out);
    if (leftoversAreDead) {
      RemoveArchiveLeftovers(newPath);
    } else {
      RemoveFile(newPath);
    }
    return status;
  }
  status = Settle(archive, newPath);
  if (!status.ok()) RemoveFile(newPath);
  return status;
}

}  // namespace twinsweep
