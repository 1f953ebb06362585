#include "writer/ndx_writer.h"

#include <cstring>

#include "platform/bytes.h"
#include "writer/message_output.h"

namespace twinsweep {

namespace {

constexpr size_t kSlotCount = 64;
// One bit per conference word and one for PERSONAL.NDX.
constexpr uint32_t kWrittenBytes = 0x10000 / 8 + 1;

std::string IndexPath(const NdxWriter& writer, int32_t key) {
  if (key == kPersonalKey) return writer.folderPrefix + kPersonalIndexName;
  return writer.folderPrefix + ConferenceIndexName(static_cast<int16_t>(key));
}

Status FlushSlot(const NdxWriter& writer, NdxSlot* slot) {
  if (slot->used == 0) return Status();
  size_t put = WriteFull(slot->file, slot->buffer, slot->used);
  const bool ok = put == slot->used;
  slot->used = 0;
  if (!ok) return DiskFullFailure(IndexPath(writer, slot->key), LastError());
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

// Marks the file as written by this run; true when it already was.
bool MarkWritten(NdxWriter* writer, int32_t key) {
  uint32_t bit = WrittenBit(key);
  uint8_t mask = static_cast<uint8_t>(1u << (bit & 7));
  bool was = (writer->written[bit >> 3] & mask) != 0;
  writer->written[bit >> 3] =
      static_cast<uint8_t>(writer->written[bit >> 3] | mask);
  return was;
}

Status SlotFor(NdxWriter* writer, int32_t key, NdxSlot** found) {
  NdxSlot* oldest = nullptr;
  for (size_t i = 0; i < kSlotCount; ++i) {
    NdxSlot* slot = &writer->slots[i];
    if (slot->key == key) {
      *found = slot;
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
  // The first time this run opens a file it starts it afresh: an old index
  // file that could not be deleted (a folder that cannot be listed) must not
  // keep entries pointing at another packet's records.
  bool first = !MarkWritten(writer, key);
  const std::string path = IndexPath(*writer, key);
  if (!OpenForAppending(path, &oldest->file, first)) {
    return DiskFullFailure(path, LastError());
  }
  oldest->key = key;
  *found = oldest;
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

uint8_t Upper(uint8_t c) {
  return c >= 'a' && c <= 'z' ? static_cast<uint8_t>(c - 32) : c;
}

bool AddressedToUser(const NdxWriter& writer, const uint8_t* to) {
  if (!writer.hasUserName) return false;
  for (size_t i = 0; i < kToSize; ++i) {
    if (Upper(to[i]) != Upper(static_cast<uint8_t>(writer.userName[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

void StartIndexes(NdxWriter* writer, const std::string& folderPrefix,
                  const char* userName) {
  writer->folderPrefix = folderPrefix;
  writer->hasUserName = userName != nullptr;
  if (userName != nullptr) std::memcpy(writer->userName, userName, kToSize);
  writer->slots = std::make_unique<NdxSlot[]>(kSlotCount);
  writer->written = std::make_unique<uint8_t[]>(kWrittenBytes);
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
  Status first;
  for (size_t i = 0; i < kSlotCount; ++i) {
    NdxSlot* slot = &writer->slots[i];
    if (slot->key == kFreeSlot) continue;
    Status released = ReleaseSlot(*writer, slot);
    if (first.ok() && !released.ok()) first = released;
  }
  return first;
}

void KeepIndexes(NdxWriter* writer) { writer->keep = true; }

NdxWriter::~NdxWriter() {
  if (keep) {
    // Whatever failed, what was written stays written out.
    Status ignored = FlushIndexes(this);
    (void)ignored;
    return;
  }
  RemoveWrittenIndexes(this);
}

void RemoveWrittenIndexes(NdxWriter* writer) {
  if (!writer->slots || writer->keep) return;
  for (size_t i = 0; i < kSlotCount; ++i) {
    NdxSlot* slot = &writer->slots[i];
    slot->used = 0;
    if (slot->key != kFreeSlot) {
      CloseFile(&slot->file);
      slot->key = kFreeSlot;
    }
  }
  for (uint32_t bit = 0; bit < kWrittenBytes * 8; ++bit) {
    if ((writer->written[bit >> 3] >> (bit & 7)) & 1) {
      RemoveFile(IndexPath(
          *writer, bit == 0x10000u ? kPersonalKey : static_cast<int16_t>(bit)));
    }
  }
}

}  // namespace twinsweep
