// Fuzz target: the packet archive's reader and writer over arbitrary bytes
// taken as ID.QWK.
//
// Whatever the bytes:
// - recognition reads nothing past them, agrees with itself on the file,
//   and takes a file beginning with a local header for a ZIP archive;
// - opening fails with one of the archive's refusal lines and exit code 4,
//   or finds MESSAGES.DAT and the other packet files at the root, each
//   name once;
// - a packet file unpacks into the work folder to exactly its stated size,
//   or fails with a refusal line, leaving no work file behind;
// - when MESSAGES.DAT unpacks, the archive written anew with it replaced
//   holds the same names in the same order, every other member's
//   compressed bytes as they were and MESSAGES.DAT's bytes as unpacked; or
//   the rewrite fails with a refusal line and leaves nothing under
//   ID.QWK.NEW.
// Members stated larger than kLargest are not unpacked, to keep each input
// quick.
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "archive/archive_writer.h"
#include "archive/packet_kind.h"
#include "archive/qwk_archive.h"
#include "archive/work_folder.h"
#include "fuzz_support.h"
#include "platform/files.h"
#include "platform/owned_folder.h"

namespace twinsweep::fuzz {
namespace {

constexpr uint64_t kLargest = 1 << 20;

bool IsRefusal(const Failure& failure) {
  return failure.code == ExitCode::kFileError &&
         (failure.line == kArchiveReadFailedLine ||
          failure.line == kNoMessagesInArchiveLine ||
          failure.line == kArchiveEncryptedLine);
}

// Aborts for a failure that is none of the refusals, saying what it was.
void CheckRefusal(const Status& status, const char* what) {
  if (IsRefusal(status.failure())) return;
  std::fprintf(stderr, "%s: %s\n", status.failure().line.c_str(),
               DiagnosticLine(status.failure()).c_str());
  Broken(what);
}

void CheckRecognition(const std::string& path, const uint8_t* data,
                      size_t size) {
  const size_t head = size < kPacketHeadSize ? size : kPacketHeadSize;
  const size_t tail = size < kPacketTailSize ? size : kPacketTailSize;
  const PacketContent content =
      RecognizePacket(data, head, data + size - tail, tail);
  if (size >= 4 && std::memcmp(data, "PK\3\4", 4) == 0 &&
      content.kind != PacketKind::kZipArchive) {
    Broken("a local header at the start is not taken for a ZIP archive");
  }
  FileHandle file;
  if (!OpenForReading(path, &file)) Broken("the packet cannot be opened");
  PacketContent onFile;
  if (!RecognizeOpenPacket(file, size, &onFile)) {
    Broken("the packet cannot be read for recognition");
  }
  CloseFile(&file);
  if (onFile.kind != content.kind || onFile.packer != content.packer) {
    Broken("the file is recognised otherwise than its bytes");
  }
}

void CheckMembers(const QwkArchive& archive) {
  if (archive.messages == kNoMember) Broken("opened without MESSAGES.DAT");
  for (size_t i = 0; i < archive.members.size(); ++i) {
    const ArchiveMember& member = archive.members[i];
    if (member.role != MemberRole::kOther &&
        member.name.find_first_of("/\\") != std::string::npos) {
      Broken("a packet file in a sub-folder");
    }
    for (size_t j = 0; j < i; ++j) {
      if (archive.members[j].name == member.name) Broken("a name twice");
    }
  }
}

// The member's data as stored, or false when libzip cannot read it.
bool RawData(zip_t* zip, uint64_t index, std::string* bytes) {
  zip_file_t* file = zip_fopen_index(zip, index, ZIP_FL_COMPRESSED);
  if (file == nullptr) return false;
  bytes->clear();
  char chunk[8192];
  zip_int64_t got;
  while ((got = zip_fread(file, chunk, sizeof chunk)) > 0) {
    bytes->append(chunk, static_cast<size_t>(got));
  }
  const bool ok = zip_fclose(file) == 0 && got == 0;
  return ok;
}

void CheckRewrite(const QwkArchive& archive, const std::string& workFile,
                  const std::string& newPath) {
  ArchiveEdit edit;
  edit.replaced.push_back({archive.messages, workFile});
  edit.modificationTime = 1798200000;
  Status status = WriteArchive(archive, edit, newPath);
  if (!status.ok()) {
    CheckRefusal(status, "the rewrite failed otherwise");
    if (PathExists(newPath)) Broken("a failed rewrite left ID.QWK.NEW");
    return;
  }
  int error = 0;
  zip_t* written = zip_open(newPath.c_str(), ZIP_RDONLY, &error);
  if (written == nullptr) Broken("the new archive cannot be opened");
  if (zip_get_num_entries(written, 0) !=
      static_cast<zip_int64_t>(archive.members.size())) {
    Broken("the new archive has another number of members");
  }
  std::string expected;
  if (!ReadWholeFileBytes(workFile, &expected)) Broken("work file is gone");
  for (size_t i = 0; i < archive.members.size(); ++i) {
    const ArchiveMember& member = archive.members[i];
    const char* name = zip_get_name(written, i, ZIP_FL_ENC_RAW);
    if (name == nullptr || member.name != name) {
      Broken("a member's name or place changed");
    }
    if (i == archive.messages) {
      zip_file_t* file = zip_fopen_index(written, i, 0);
      if (file == nullptr) Broken("the new MESSAGES.DAT cannot be opened");
      std::string bytes;
      char chunk[8192];
      zip_int64_t got;
      while ((got = zip_fread(file, chunk, sizeof chunk)) > 0) {
        bytes.append(chunk, static_cast<size_t>(got));
      }
      if (zip_fclose(file) != 0 || got != 0 || bytes != expected) {
        Broken("the new MESSAGES.DAT is not the work file");
      }
      continue;
    }
    std::string before, after;
    if (!RawData(written, i, &after)) Broken("a copied member is unreadable");
    if (RawData(archive.archive, member.index, &before) && before != after) {
      Broken("a copied member's compressed bytes changed");
    }
  }
  zip_discard(written);
}

}  // namespace
}  // namespace twinsweep::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace twinsweep;
  using namespace twinsweep::fuzz;
  const std::string& scratch = ScratchFolder("archive");
  const std::string path = scratch + "/ID.QWK";
  const std::string newPath = ArchiveNewName(path);
  WriteWholeFile(path,
                 std::string_view(reinterpret_cast<const char*>(data), size));
  CheckRecognition(path, data, size);

  QwkArchive archive;
  Status status = OpenQwkArchive(path, &archive);
  if (!status.ok()) {
    CheckRefusal(status, "opening failed otherwise");
    return 0;
  }
  CheckMembers(archive);

  WorkFolder work;
  if (!MakeWorkFolder(path, WorkPlace::kBesideArchive, &work).ok()) {
    Broken("no work folder");
  }
  bool messagesUnpacked = false;
  for (size_t position :
       {archive.messages, archive.control, archive.headers, archive.voting}) {
    if (position == kNoMember) continue;
    const ArchiveMember& member = archive.members[position];
    if (member.size > kLargest) continue;
    const std::string workFile = WorkFilePath(work.path(), member.role);
    status = ExtractMember(archive, position, workFile);
    if (!status.ok()) {
      CheckRefusal(status, "unpacking failed otherwise");
      if (PathExists(workFile)) Broken("a failed unpacking left its file");
      continue;
    }
    std::string bytes;
    if (!ReadWholeFileBytes(workFile, &bytes) || bytes.size() != member.size) {
      Broken("an unpacked member is not its stated size");
    }
    if (position == archive.messages) messagesUnpacked = true;
  }
  if (messagesUnpacked) {
    CheckRewrite(archive, WorkFilePath(work.path(), MemberRole::kMessages),
                 newPath);
  }
  RemoveArchiveLeftovers(newPath);
  return 0;
}
