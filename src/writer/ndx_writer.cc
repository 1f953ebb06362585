#include "writer/ndx_writer.h"

#include <cstdio>
#include <cstring>

#include "platform/bytes.h"
#include "writer/message_output.h"

namespace twinsweep {

namespace {

constexpr int kSlotCount = 64;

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

NdxSlot* SlotFor(NdxWriter* writer, int32_t key) {
  NdxSlot* oldest = nullptr;
  for (int i = 0; i < kSlotCount; ++i) {
    NdxSlot* slot = &writer->slots[i];
    if (slot->key == key) return slot;
    if (oldest == nullptr || slot->key == kFreeSlot ||
        (oldest->key != kFreeSlot && slot->lastUse < oldest->lastUse)) {
      oldest = slot;
    }
  }
  if (oldest->key != kFreeSlot && !ReleaseSlot(oldest)) FailDiskFull();
  if (!OpenForAppending(IndexPath(*writer, key), &oldest->file)) {
    FailDiskFull();
  }
  oldest->key = key;
  if (key == kPersonalKey) {
    writer->personalWritten = true;
  } else {
    uint16_t word = static_cast<uint16_t>(key);
    writer->written[word >> 3] =
        static_cast<uint8_t>(writer->written[word >> 3] | (1u << (word & 7)));
  }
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
  writer->written = std::make_unique<uint8_t[]>(8192);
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
  for (int i = 0; i < kSlotCount; ++i) {
    NdxSlot* slot = &writer->slots[i];
    if (slot->key != kFreeSlot && !ReleaseSlot(slot)) ok = false;
  }
  return ok;
}

void RemoveWrittenIndexes(NdxWriter* writer) {
  if (!writer->slots) return;
  for (int i = 0; i < kSlotCount; ++i) {
    NdxSlot* slot = &writer->slots[i];
    slot->used = 0;
    if (slot->key != kFreeSlot) ReleaseSlot(slot);
  }
  for (uint32_t word = 0; word < 0x10000; ++word) {
    if ((writer->written[word >> 3] >> (word & 7)) & 1) {
      RemoveFile(IndexPath(*writer, static_cast<int16_t>(word)));
    }
  }
  if (writer->personalWritten) RemoveFile(IndexPath(*writer, kPersonalKey));
}

}  // namespace twinsweep
