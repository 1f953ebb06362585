// A QWK packet as it travels: a ZIP archive holding MESSAGES.DAT and the
// files that go with it, read (never written) through libzip.
//
// The packet's files are members at the archive's root (a name with no '/'
// and no '\'), found without regard to the case of A to Z:
//
//   MESSAGES.DAT   the message file, required
//   CONTROL.DAT    the control file
//   HEADERS.DAT    the extended headers
//   VOTING.DAT     the votes
//   *.NDX          the index files, PERSONAL.NDX among them (a name ending
//                  in ".NDX" that does not begin with '.')
//
// A member in a sub-folder is never one of them, whatever its last name;
// like every member that is none of them, it is only carried along. Two
// members of one name, or two root members whose names differ only in
// case, make the archive damaged: which would be the packet's file is not
// to be guessed, and the archive could not be written back with both.
//
// Member names are never made into paths: a member is unpacked to a file
// the caller names. What is read is checked: a member's bytes must come to
// its stated size and CRC.
//
// Memory: libzip holds the central directory (some 100 bytes and the name
// per member); a member is unpacked through one fixed buffer, never held
// whole.
#ifndef TWINSWEEP_ARCHIVE_QWK_ARCHIVE_H_
#define TWINSWEEP_ARCHIVE_QWK_ARCHIVE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "output/failure.h"

struct zip;  // libzip's archive (zip_t)

namespace twinsweep {

// The lines of the refusals (exit code 4).
inline constexpr char kArchiveReadFailedLine[] =
    "System error occured trying to read the QWK archive";
inline constexpr char kNoMessagesInArchiveLine[] =
    "No MESSAGES.DAT in the QWK archive";
inline constexpr char kArchiveEncryptedLine[] = "The QWK archive is encrypted";

enum class MemberRole {
  kOther,
  kMessages,
  kControl,
  kHeaders,
  kVoting,
  kIndex
};

struct ArchiveMember {
  uint64_t index = 0;  // libzip's index of the member
  std::string name;    // as stored, byte for byte
  MemberRole role = MemberRole::kOther;
  uint64_t size = 0;    // uncompressed, as the archive states it
  uint16_t method = 0;  // compression method (0 stored, 8 deflated, ...)
  bool encrypted = false;
};

inline constexpr size_t kNoMember = static_cast<size_t>(-1);

struct QwkArchive {
  QwkArchive() = default;
  QwkArchive(const QwkArchive&) = delete;
  QwkArchive& operator=(const QwkArchive&) = delete;
  ~QwkArchive();

  std::string path;
  zip* archive = nullptr;
  // Every member, in the archive's order.
  std::vector<ArchiveMember> members;
  // Positions in members of the packet's files, kNoMember where absent.
  size_t messages = kNoMember;
  size_t control = kNoMember;
  size_t headers = kNoMember;
  size_t voting = kNoMember;
  std::vector<size_t> indexes;  // in the archive's order
};

// Lets go of the archive's file, keeping what was learnt of its members:
// Windows gives no other name to a file while it is open.
void CloseQwkArchive(QwkArchive* archive);

// Opens the archive read-only and finds its members. Fails (exit code 4)
// with kArchiveReadFailedLine when it cannot be read as an archive or its
// names clash, with kNoMessagesInArchiveLine when MESSAGES.DAT is not at
// its root. The diagnostic holds libzip's reason.
Status OpenQwkArchive(const std::string& path, QwkArchive* archive);

// Unpacks members[member] into a new file at path (made with permission
// 0600, never over anything that stands there), streamed and checked. An
// encrypted member fails with kArchiveEncryptedLine; one that cannot be
// read, or whose bytes do not come to its stated size and CRC, with
// kArchiveReadFailedLine (exit code 4); a short write with "Error, disk
// full" (exit code 5). The file is removed again on failure.
// REQUIRES: member < archive.members.size().
Status ExtractMember(const QwkArchive& archive, size_t member,
                     const std::string& path);

// The member's name as a diagnostic shows it: bytes below 0x20 and 0x7F as
// '?'.
std::string PrintableName(const std::string& name);

}  // namespace twinsweep

#endif  // TWINSWEEP_ARCHIVE_QWK_ARCHIVE_H_
