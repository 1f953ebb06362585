#include "platform/buffered_file.h"

#include <cstring>
#include <new>

namespace twinsweep {

namespace {

constexpr size_t kPageSize = 4096;
constexpr std::align_val_t kPage{kPageSize};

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
    reader->buffer = AllocateFileBuffer(capacity);
    reader->capacity = capacity;
  }
  reader->pos = reader->end = 0;
  reader->fileOffset = 0;
}

size_t ReadBytes(BufferedReader* reader, void* out, size_t n) {
  auto* dst = static_cast<uint8_t*>(out);
  size_t done = 0;
  while (done < n) {
    if (reader->pos == reader->end) {
      size_t want = n - done;
      if (want >= reader->capacity) {
        // A request larger than the buffer goes straight to the caller's.
        int64_t got = ReadFull(reader->file, dst + done, want);
        if (got <= 0) break;
        reader->fileOffset += static_cast<uint64_t>(got);
        done += static_cast<size_t>(got);
        continue;
      }
      int64_t got =
          ReadFull(reader->file, reader->buffer.get(), reader->capacity);
      if (got <= 0) break;
      reader->pos = 0;
      reader->end = static_cast<size_t>(got);
      reader->fileOffset += static_cast<uint64_t>(got);
    }
    size_t take = reader->end - reader->pos;
    if (take > n - done) take = n - done;
    std::memcpy(dst + done, reader->buffer.get() + reader->pos, take);
    reader->pos += take;
    done += take;
  }
  return done;
}

uint64_t ReaderPosition(const BufferedReader& reader) {
  return reader.fileOffset - (reader.end - reader.pos);
}

bool SeekReader(BufferedReader* reader, uint64_t offset) {
  reader->pos = reader->end = 0;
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
  writer->used = 0;
  writer->length = 0;
  writer->writtenBehind = 0;
  writer->failed = false;
  writer->error = 0;
}

bool FlushWriter(BufferedWriter* writer) {
  if (writer->failed) return false;
  if (writer->used == 0) return true;
  size_t put = WriteFull(writer->file, writer->buffer.get(), writer->used);
  if (put != writer->used) {
    writer->failed = true;
    writer->error = LastError();
    return false;
  }
  writer->used = 0;
  if (writer->writeBehind &&
      writer->length - writer->writtenBehind >= kWriteBehindStep) {
    // Larger ranges cost less to start than one per buffer, and the
    // device's work is the same.
    uint64_t upTo = writer->length / kPageSize * kPageSize;
    StartWriteback(writer->file, writer->writtenBehind,
                   upTo - writer->writtenBehind);
    writer->writtenBehind = upTo;
  }
  return true;
}

bool WriteBytes(BufferedWriter* writer, const void* data, size_t n) {
  if (writer->failed) return false;
  // The buffer is filled to the brim before it is written, so that every
  // write but the last covers one whole, aligned buffer-sized piece of the
  // file: the kernel keeps such pieces in large pages, which costs it a
  // third less than pieces that start anywhere.
  const auto* src = static_cast<const uint8_t*>(data);
  while (n > 0) {
    size_t take = writer->capacity - writer->used;
    if (take > n) take = n;
    std::memcpy(writer->buffer.get() + writer->used, src, take);
    writer->used += take;
    writer->length += take;
    src += take;
    n -= take;
    if (writer->used == writer->capacity && !FlushWriter(writer)) return false;
  }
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
