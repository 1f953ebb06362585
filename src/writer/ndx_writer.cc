#include "writer/ndx_writer.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "output/warning.h"
#include "platform/ascii.h"
#include "platform/bytes.h"
#include "writer/message_output.h"

namespace twinsweep {

namespace {

constexpr size_t kSlotCount = 64;
// One bit per conference word and one for PERSONAL.NDX.
constexpr uint32_t kWrittenBytes = 0x10000 / 8 + 1;

// The index file's name without its folder.
std::string IndexName(int32_t key) {
  if (key == kPersonalKey) return kPersonalIndexName;
  return ConferenceIndexName(static_cast<int16_t>(key));
}

std::string IndexPath(const NdxWriter& writer, int32_t key) {
  return writer.folderPrefix + IndexName(key);
}

// The file the run writes in the index file's place until it commits.
std::string TempPath(const NdxWriter& writer, int32_t key) {
  return IndexPath(writer, key) + kIndexTempSuffix;
}

std::string CreateLine(int32_t key) {
  return "System error occured trying to create " + IndexName(key);
}

// A write or sync of the index file's temporary file that failed.
Failure IndexWriteFailure(const NdxWriter& writer, int32_t key, int error) {
  return WriteFailure(TempPath(writer, key), error, CreateLine(key));
}

int32_t KeyOfBit(uint32_t bit) {
  return bit == 0x10000u ? kPersonalKey
                         : static_cast<int16_t>(static_cast<uint16_t>(bit));
}

Status FlushSlot(const NdxWriter& writer, NdxSlot* slot) {
  if (slot->used == 0) return Status();
  size_t put = WriteFull(slot->file, slot->buffer, slot->used);
  const bool ok = put == slot->used;
  slot->used = 0;
  if (!ok) return IndexWriteFailure(writer, slot->key, LastError());
  return Status();
}

// Writes out and closes the slot's file, leaving the slot free.
Status ReleaseSlot(const NdxWriter& writer, NdxSlot* slot) {
  Status flushed = FlushSlot(writer, slot);
  CloseFile(&slot->file);
  slot->key = kFreeSlot;
  return flushed;
}

// Bit of the written set for a file: its conference word, or 65536 for
// PERSONAL.NDX.
uint32_t WrittenBit(int32_t key) {
  return key == kPersonalKey ? 0x10000u : static_cast<uint16_t>(key);
}

bool BitSet(const NdxWriter& writer, uint32_t bit) {
  return ((writer.written[bit >> 3] >> (bit & 7)) & 1) != 0;
}

bool Written(const NdxWriter& writer, int32_t key) {
  return BitSet(writer, WrittenBit(key));
}

void MarkWritten(NdxWriter* writer, int32_t key) {
  const uint32_t bit = WrittenBit(key);
  writer->written[bit >> 3] = static_cast<uint8_t>(
      writer->written[bit >> 3] | static_cast<uint8_t>(1u << (bit & 7)));
}

// Every file the run writes is a regular file or nothing: an index file's
// name taken by anything else (a folder, a FIFO that would block a reader)
// stops the run before the new file could be renamed over it.
Status CheckIndexName(const NdxWriter& writer, int32_t key) {
  EntryKind kind;
  const std::string path = IndexPath(writer, key);
  if (KindOfPath(path, &kind) && kind != EntryKind::kRegular &&
      kind != EntryKind::kSymlink) {
    return ReasonFailure(ExitCode::kFileError, CreateLine(key),
                         "cannot create index file", path,
                         "not a regular file");
  }
  return Status();
}

Failure BusyFailure(const std::string& path) {
  return ReasonFailure(ExitCode::kFileError, kPacketBusyLine,
                       "cannot create index file", path,
                       "another run is writing it");
}

// Opens the slot's file: made anew the first time this run writes it (what
// stands under its name is replaced, never written through), then opened
// again to append.
Status OpenTemp(NdxWriter* writer, int32_t key, NdxSlot* slot) {
  const std::string path = TempPath(*writer, key);
  const bool first = !Written(*writer, key);
  if (first) TWINSWEEP_RETURN_IF_FAILED(CheckIndexName(*writer, key));
  const OwnedResult opened = first ? CreateOwnedFile(path, 0666, &slot->file)
                                   : ReopenOwnedFile(path, &slot->file);
  if (opened == OwnedResult::kHeld) return BusyFailure(path);
  if (opened != OwnedResult::kDone) {
    // Its temporary file refused (a folder under its name, a folder that
    // may not be written): a full disk only if the disk is full.
    const int error = LastError();
    if (IsDiskFullError(error)) return IndexWriteFailure(*writer, key, error);
    return SystemFailure(ExitCode::kFileError, CreateLine(key),
                         "cannot create index file", path, error);
  }
  if (first) MarkWritten(writer, key);
  return Status();
}

Status SlotFor(NdxWriter* writer, int32_t key, NdxSlot** found) {
  if (writer->lastSlot != nullptr && writer->lastSlot->key == key) {
    *found = writer->lastSlot;
    return Status();
  }
  NdxSlot* oldest = nullptr;
  for (size_t i = 0; i < kSlotCount; ++i) {
    NdxSlot* slot = &writer->slots[i];
    if (slot->key == key) {
      *found = writer->lastSlot = slot;
      return Status();
    }
    if (oldest == nullptr || slot->key == kFreeSlot ||
        (oldest->key != kFreeSlot && slot->lastUse < oldest->lastUse)) {
      oldest = slot;
    }
  }
  if (oldest->key != kFreeSlot) {
    TWINSWEEP_RETURN_IF_FAILED(ReleaseSlot(*writer, oldest));
  }
  TWINSWEEP_RETURN_IF_FAILED(OpenTemp(writer, key, oldest));
  oldest->key = key;
  *found = writer->lastSlot = oldest;
  return Status();
}

Status Add(NdxWriter* writer, int32_t key, const uint8_t entry[kNdxEntrySize]) {
  NdxSlot* slot = nullptr;
  TWINSWEEP_RETURN_IF_FAILED(SlotFor(writer, key, &slot));
  slot->lastUse = ++writer->uses;
  if (slot->used + kNdxEntrySize > sizeof slot->buffer) {
    TWINSWEEP_RETURN_IF_FAILED(FlushSlot(*writer, slot));
  }
  std::memcpy(slot->buffer + slot->used, entry, kNdxEntrySize);
  slot->used += kNdxEntrySize;
  return Status();
}

bool AddressedToUser(const NdxWriter& writer, const uint8_t* to) {
  if (!writer.hasUserName) return false;
  for (size_t i = 0; i < kToSize; ++i) {
    if (AsciiUpper(to[i]) != static_cast<uint8_t>(writer.userName[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace

void StartIndexes(NdxWriter* writer, const std::string& folderPrefix,
                  const char* userName, std::vector<std::string> oldIndexes) {
  writer->folderPrefix = folderPrefix;
  writer->hasUserName = userName != nullptr;
  if (userName != nullptr) {
    for (size_t i = 0; i < kToSize; ++i) {
      writer->userName[i] = AsciiUpper(userName[i]);
    }
  }
  writer->slots = std::make_unique<NdxSlot[]>(kSlotCount);
  writer->lastSlot = nullptr;
  writer->written = std::make_unique<uint8_t[]>(kWrittenBytes);
  writer->oldIndexes = std::move(oldIndexes);
}

Status AddIndexEntries(NdxWriter* writer, const MessageRecord& message) {
  uint8_t entry[kNdxEntrySize];
  const uint16_t conference = DecodeLe16(message.header + kConferenceOffset);
  EncodeNdxEntry(message.headerOffset, conference, entry);
  TWINSWEEP_RETURN_IF_FAILED(
      Add(writer, static_cast<int16_t>(conference), entry));
  if (AddressedToUser(*writer, message.header + kToOffset)) {
    return Add(writer, kPersonalKey, entry);
  }
  return Status();
}

Status FlushIndexes(NdxWriter* writer) {
  if (!writer->slots) return Status();
  // Every file written is synced once, whether it is still open or left
  // the set of open files earlier.
  for (uint32_t bit = 0; bit < kWrittenBytes * 8; ++bit) {
    if (!BitSet(*writer, bit)) continue;
    const int32_t key = KeyOfBit(bit);
    NdxSlot* slot = nullptr;
    for (size_t i = 0; i < kSlotCount && slot == nullptr; ++i) {
      if (writer->slots[i].key == key) slot = &writer->slots[i];
    }
    if (slot == nullptr) {
      slot = &writer->slots[0];
      TWINSWEEP_RETURN_IF_FAILED(ReleaseSlot(*writer, slot));
      TWINSWEEP_RETURN_IF_FAILED(OpenTemp(writer, key, slot));
      slot->key = key;
    }
    TWINSWEEP_RETURN_IF_FAILED(FlushSlot(*writer, slot));
    if (writer->syncFiles && !SyncFile(slot->file)) {
      return IndexWriteFailure(*writer, key, LastError());
    }
    TWINSWEEP_RETURN_IF_FAILED(ReleaseSlot(*writer, slot));
  }
  return Status();
}

namespace {

// True for the name (without its folder) of an index file this run wrote,
// as the system compares names: where they ignore the letter case
// (Windows), an old 001.ndx is the file the new 001.NDX took the place of,
// and must not be removed as an old one.
bool WrittenName(const NdxWriter& writer, const std::string& name) {
  if (SamePathName(name, kPersonalIndexName)) {
    return Written(writer, kPersonalKey);
  }
  char* end = nullptr;
  const long number = std::strtol(name.c_str(), &end, 10);
  if (end == name.c_str() || number < INT16_MIN || number > INT16_MAX) {
    return false;
  }
  const auto conference = static_cast<int16_t>(number);
  return SamePathName(ConferenceIndexName(conference), name) &&
         Written(writer, conference);
}

}  // namespace

void CommitIndexes(NdxWriter* writer) {
  if (!writer->slots || writer->committed) return;
  writer->committed = true;
  for (uint32_t bit = 0; bit < kWrittenBytes * 8; ++bit) {
    if (!BitSet(*writer, bit)) continue;
    const int32_t key = KeyOfBit(bit);
    const std::string path = IndexPath(*writer, key);
    if (!RenameFile(TempPath(*writer, key), path)) {
      const int error = LastError();
      RemoveFile(TempPath(*writer, key));
      Warn("cannot put new index file '" + path +
           "' in place: " + ErrorText(error) + "; run again with -NDX");
    }
  }
  for (const std::string& name : writer->oldIndexes) {
    if (WrittenName(*writer, name)) continue;
    const std::string path = writer->folderPrefix + name;
    if (!RemoveFile(path)) {
      Warn("cannot remove old index file '" + path +
           "': " + ErrorText(LastError()));
    }
  }
}

std::vector<std::string> WrittenIndexNames(const NdxWriter& writer) {
  std::vector<std::string> names;
  if (!writer.slots) return names;
  for (uint32_t bit = 0; bit < kWrittenBytes * 8; ++bit) {
    if (BitSet(writer, bit)) names.push_back(IndexName(KeyOfBit(bit)));
  }
  return names;
}

NdxWriter::~NdxWriter() {
  if (!slots || committed) return;
  // Each file goes while this run still holds it.
  for (uint32_t bit = 0; bit < kWrittenBytes * 8; ++bit) {
    if (!BitSet(*this, bit)) continue;
    const int32_t key = KeyOfBit(bit);
    RemoveFile(TempPath(*this, key));
    for (size_t i = 0; i < kSlotCount; ++i) {
      if (slots[i].key == key) {
        CloseFile(&slots[i].file);
        slots[i].key = kFreeSlot;
      }
    }
  }
}

}  // namespace twinsweep
