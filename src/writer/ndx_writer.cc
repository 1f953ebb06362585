#include "writer/ndx_writer.h"

#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "writer/message_output.h"

namespace twinsweep {

namespace {

constexpr size_t kSlotCount = 64;
// One bit per conference word and one for PERSONAL.NDX.
constexpr uint32_t kWrittenBytes = 0x10000 / 8 + 1;

std::string IndexPath(const NdxWriter& writer, int32_t key) {
  if (key == kPersonalKey) return writer.folderPrefix + "PERSONAL.NDX";
  return writer.folderPrefix + ConferenceIndexName(static_cast<int16_t>(key));
}

bool FlushSlot(NdxSlot* slot) {
  if (slot->used == 0) return true;
  size_t put = WriteFull(slot->file, slot->buffer, slot->used);
  bool ok = put == slot->used;
  slot->used = 0;
  return ok;
}

// Writes out and closes the slot's file, leaving the slot free.
bool ReleaseSlot(NdxSlot* slot) {
  bool ok = FlushSlot(slot);
  CloseFile(&slot->file);
  slot->key = kFreeSlot;
  return ok;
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

NdxSlot* SlotFor(NdxWriter* writer, int32_t key) {
  NdxSlot* oldest = nullptr;
  for (size_t i = 0; i < kSlotCount; ++i) {
    NdxSlot* slot = &writer->slots[i];
    if (slot->key == key) return slot;
    if (oldest == nullptr || slot->key == kFreeSlot ||
        (oldest->key != kFreeSlot && slot->lastUse < oldest->lastUse)) {
      oldest = slot;
    }
  }
  if (oldest->key != kFreeSlot && !ReleaseSlot(oldest)) FailDiskFull();
  // The first time this run opens a file it starts it afresh: an old index
  // file that could not be deleted (a folder that cannot be listed) must not
  // keep entries pointing at another packet's records.
  bool first = !MarkWritten(writer, key);
  if (!OpenForAppending(IndexPath(*writer, key), &oldest->file, first)) {
    FailDiskFull();
  }
  oldest->key = key;
  return oldest;
}

void Add(NdxWriter* writer, int32_t key, const uint8_t entry[kNdxEntrySize]) {
  NdxSlot* slot = SlotFor(writer, key);
  slot->lastUse = ++writer->uses;
  if (slot->used + kNdxEntrySize > sizeof slot->buffer && !FlushSlot(slot)) {
    FailDiskFull();
  }
  std::memcpy(slot->buffer + slot->used, entry, kNdxEntrySize);
  slot->used += kNdxEntrySize;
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

void LongToMbf(uint32_t value, uint8_t out[4]) {
  uint32_t e = 160;
  uint32_t v = value;
  do {
    v <<= 1;
    --e;
  } while (e != 129 && (v & 0x80000000u) == 0);
  out[3] = static_cast<uint8_t>(e);
  out[2] = static_cast<uint8_t>((v >> 24) & 0x7F);
  out[1] = static_cast<uint8_t>(v >> 16);
  out[0] = static_cast<uint8_t>(v >> 8);
}

std::string ConferenceIndexName(int16_t conference) {
  char name[16];
  std::snprintf(name, sizeof name, "%03d.NDX", static_cast<int>(conference));
  return name;
}

void StartIndexes(NdxWriter* writer, const std::string& folderPrefix,
                  const char* userName) {
  writer->folderPrefix = folderPrefix;
  writer->hasUserName = userName != nullptr;
  if (userName != nullptr) std::memcpy(writer->userName, userName, kToSize);
  writer->slots = std::make_unique<NdxSlot[]>(kSlotCount);
  writer->written = std::make_unique<uint8_t[]>(kWrittenBytes);
}

void AddIndexEntries(NdxWriter* writer, const MessageRecord& message) {
  uint8_t entry[kNdxEntrySize];
  uint32_t offset = static_cast<uint32_t>(message.headerOffset);
  LongToMbf(offset / static_cast<uint32_t>(kRecordSize) + 1, entry);
  uint16_t conference = DecodeLe16(message.header + kConferenceOffset);
  entry[4] = static_cast<uint8_t>(conference);
  Add(writer, static_cast<int16_t>(conference), entry);
  if (AddressedToUser(*writer, message.header + kToOffset)) {
    Add(writer, kPersonalKey, entry);
  }
}

bool FlushIndexes(NdxWriter* writer) {
  if (!writer->slots) return true;
  bool ok = true;
  for (size_t i = 0; i < kSlotCount; ++i) {
    NdxSlot* slot = &writer->slots[i];
    if (slot->key != kFreeSlot && !ReleaseSlot(slot)) ok = false;
  }
  return ok;
}

void RemoveWrittenIndexes(NdxWriter* writer) {
  if (!writer->slots) return;
  for (size_t i = 0; i < kSlotCount; ++i) {
    NdxSlot* slot = &writer->slots[i];
    slot->used = 0;
    if (slot->key != kFreeSlot) ReleaseSlot(slot);
  }
  for (uint32_t bit = 0; bit < kWrittenBytes * 8; ++bit) {
    if ((writer->written[bit >> 3] >> (bit & 7)) & 1) {
      RemoveFile(IndexPath(
          *writer, bit == 0x10000u ? kPersonalKey : static_cast<int16_t>(bit)));
    }
  }
}

}  // namespace twinsweep
