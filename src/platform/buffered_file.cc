#include "platform/buffered_file.h"

#include <cstring>
#include <new>

namespace twinsweep {

namespace {

constexpr size_t kPageSize = 4096;
constexpr std::align_val_t kPage{kPageSize};

static_assert(kReaderCarryRoom % kPageSize == 0,
              "each read of the file fills a buffer that starts on a page");

// Fills the buffer again: the bytes not yet taken go just before the part
// the file's reads fill, which is then read whole (or to the end of the
// file). A writer given bytes of the buffer writes them out first. False
// when the read brought nothing (the end of the file, or an error).
bool Refill(BufferedReader* reader) {
  if (reader->writesFromBuffer != nullptr) {
    // A failure stays with the writer, whose user sees it.
    FlushWriter(reader->writesFromBuffer);
  }
  uint8_t* const buffer = reader->buffer.get();
  const size_t carried = reader->end - reader->pos;
  std::memmove(buffer + kReaderCarryRoom - carried, buffer + reader->pos,
               carried);
  reader->pos = kReaderCarryRoom - carried;
  reader->end = kReaderCarryRoom;
  if (reader->failed) return false;
  const int64_t got =
      ReadFull(reader->file, buffer + kReaderCarryRoom, reader->capacity);
  if (got < 0) {
    reader->failed = true;
    reader->error = LastError();
  }
  if (got <= 0) return false;
  reader->end += static_cast<size_t>(got);
  reader->fileOffset += static_cast<uint64_t>(got);
  return true;
}

}  // namespace

void PageAlignedDelete::operator()(uint8_t* p) const {
  ::operator delete[](p, kPage);
}

FileBuffer AllocateFileBuffer(size_t capacity) {
  return FileBuffer(static_cast<uint8_t*>(::operator new[](capacity, kPage)));
}

void AttachReader(BufferedReader* reader, FileHandle file, size_t capacity) {
  reader->file = file;
  if (reader->capacity != capacity) {
    reader->buffer =
        AllocateFileBuffer(kReaderCarryRoom + capacity + kReaderSlack);
    reader->capacity = capacity;
  }
  reader->pos = reader->end = kReaderCarryRoom;
  reader->fileOffset = 0;
  reader->failed = false;
  reader->error = 0;
  reader->writesFromBuffer = nullptr;
}

size_t ReadBytes(BufferedReader* reader, void* out, size_t n) {
  auto* dst = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    if (reader->pos == reader->end && !Refill(reader)) break;
    size_t take = reader->end - reader->pos;
    if (take > n - done) take = n - done;
    std::memcpy(dst + done, reader->buffer.get() + reader->pos, take);
    reader->pos += take;
    done += take;
  }
  return done;
}

size_t EnsureBytes(BufferedReader* reader, size_t n) {
  while (reader->end - reader->pos < n) {
    if (!Refill(reader)) break;
  }
  const size_t held = reader->end - reader->pos;
  return held < n ? held : n;
}

uint64_t ReaderPosition(const BufferedReader& reader) {
  return reader.fileOffset - (reader.end - reader.pos);
}

bool SeekReader(BufferedReader* reader, uint64_t offset) {
  reader->pos = reader->end = kReaderCarryRoom;
  if (!SeekTo(reader->file, offset)) return false;
  reader->fileOffset = offset;
  return true;
}

void AttachWriter(BufferedWriter* writer, FileHandle file, size_t capacity) {
  writer->file = file;
  if (writer->capacity != capacity) {
    writer->buffer = AllocateFileBuffer(capacity);
    writer->capacity = capacity;
  }
  if (writer->spans == nullptr) {
    writer->spans = std::make_unique<ByteSpan[]>(kMaxWriteSpans);
  }
  writer->used = 0;
  writer->spanCount = 0;
  writer->length = 0;
  writer->writtenBehind = 0;
  // A sync of the file attached before has nothing to say about this one.
  FinishSyncs(writer);
  writer->syncedBeside = 0;
  writer->failed = false;
  writer->error = 0;
}

bool FlushWriter(BufferedWriter* writer) {
  if (writer->failed) return false;
  if (writer->spanCount == 0) return true;
  size_t total = 0;
  for (size_t i = 0; i < writer->spanCount; ++i) total += writer->spans[i].size;
  const size_t put =
      WriteFullGathered(writer->file, writer->spans.get(), writer->spanCount);
  writer->used = 0;
  writer->spanCount = 0;
  if (put != total) {
    writer->failed = true;
    writer->error = LastError();
    return false;
  }
  if (writer->writeBehind &&
      writer->length - writer->writtenBehind >= kWriteBehindStep) {
    // Larger ranges cost less to start than one per buffer, and the
    // device's work is the same.
    uint64_t upTo = writer->length / kPageSize * kPageSize;
    StartWriteback(writer->file, writer->writtenBehind,
                   upTo - writer->writtenBehind);
    writer->writtenBehind = upTo;
    // While one runs, the next starts at a later flush.
    if (writer->length - writer->syncedBeside >= kSyncBesideStep &&
        writer->syncBeside.Start(writer->file)) {
      writer->syncedBeside = writer->length;
    }
  }
  return true;
}

namespace {

// Adds n bytes at data to what the next flush writes, as part of the last
// piece when they follow it in memory.
void AddSpan(BufferedWriter* writer, const uint8_t* data, size_t n) {
  if (writer->spanCount > 0) {
    ByteSpan& last = writer->spans[writer->spanCount - 1];
    if (static_cast<const uint8_t*>(last.data) + last.size == data) {
      last.size += n;
      return;
    }
  }
  writer->spans[writer->spanCount++] = {data, n};
}

}  // namespace

bool WriteBytes(BufferedWriter* writer, const void* data, size_t n) {
  if (writer->failed) return false;
  // The buffer is filled to the brim before it is written, so that a file
  // written only through it is written in whole, aligned buffer-sized
  // pieces but the last: the kernel keeps such pieces in large pages, which
  // costs it a third less than pieces that start anywhere.
  const auto* src = static_cast<const uint8_t*>(data);
  while (n > 0) {
    size_t take = writer->capacity - writer->used;
    if (take > n) take = n;
    uint8_t* to = writer->buffer.get() + writer->used;
    std::memcpy(to, src, take);
    AddSpan(writer, to, take);
    writer->used += take;
    writer->length += take;
    src += take;
    n -= take;
    if ((writer->used == writer->capacity ||
         writer->spanCount == kMaxWriteSpans) &&
        !FlushWriter(writer)) {
      return false;
    }
  }
  return true;
}

bool WriteBytesInPlace(BufferedWriter* writer, const void* data, size_t n) {
  if (writer->failed) return false;
  if (n == 0) return true;
  AddSpan(writer, static_cast<const uint8_t*>(data), n);
  writer->length += n;
  if (writer->spanCount == kMaxWriteSpans) return FlushWriter(writer);
  return true;
}

bool OverwriteAt(BufferedWriter* writer, uint64_t offset, const void* data,
                 size_t n) {
  if (!FlushWriter(writer)) return false;
  if (!SeekTo(writer->file, offset) || WriteFull(writer->file, data, n) != n ||
      !SeekTo(writer->file, writer->length)) {
    writer->failed = true;
    writer->error = LastError();
    return false;
  }
  return true;
}

}  // namespace twinsweep
