// Gathered reads and writes over an open file: the message loop asks for
// 128-byte records and bodies of up to 23,936 bytes, and each would be a
// system call of its own without these buffers. The buffers are reserved
// once, when the file is attached, and never grown.
//
// A copy from one file to another can go without a copy in memory: the
// reader lends out the bytes in its buffer (EnsureBytes, ReaderData), the
// writer takes them where they stand (WriteBytesInPlace) and writes them
// from there at its next flush, and the reader flushes that writer before
// it fills its buffer again.
#ifndef TWINSWEEP_PLATFORM_BUFFERED_FILE_H_
#define TWINSWEEP_PLATFORM_BUFFERED_FILE_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/files.h"

namespace twinsweep {

inline constexpr size_t kFileBufferSize = 256 * 1024;

// File buffers start on a page: the kernel's copies into and out of a
// buffer that is not 32-byte aligned run at a third of the speed on some
// CPUs.
struct PageAlignedDelete {
  void operator()(uint8_t* p) const;
};
using FileBuffer = std::unique_ptr<uint8_t[], PageAlignedDelete>;
FileBuffer AllocateFileBuffer(size_t capacity);

struct BufferedWriter;

// The reader's buffer: room for the bytes carried over from one fill to
// the next, then the capacity that each read of the file fills, then a few
// bytes more, so that the byte after any bytes lent out can be read.
inline constexpr size_t kReaderCarryRoom = 32 * 1024;
inline constexpr size_t kReaderSlack = 64;

struct BufferedReader {
  FileHandle file;
  FileBuffer buffer;
  size_t capacity = 0;      // bytes each read of the file asks for
  size_t pos = 0;           // next unread byte in buffer
  size_t end = 0;           // end of the valid bytes in buffer
  uint64_t fileOffset = 0;  // file offset of buffer[end]
  // A read of the file failed (not its end): what was read stands, nothing
  // more is, and error holds the system's error.
  bool failed = false;
  int error = 0;
  // A writer that may have been given bytes of this buffer in place: it is
  // flushed before the buffer is filled again.
  BufferedWriter* writesFromBuffer = nullptr;
};

void AttachReader(BufferedReader* reader, FileHandle file, size_t capacity);
// Copies up to n bytes; fewer only at the end of the file or on an error
// (failed then tells which).
size_t ReadBytes(BufferedReader* reader, void* out, size_t n);
// Makes the next n bytes stand together in the buffer, from
// ReaderData(*reader) on, filling it again when it holds fewer (the bytes
// not yet taken are carried to the front). Returns how many stand there: n,
// or fewer at the end of the file or on an error. They stay there, and may
// be changed in place, until the buffer is filled again; the byte after
// them can be read and written (it may be the next byte of the file).
// REQUIRES: n <= kReaderCarryRoom.
size_t EnsureBytes(BufferedReader* reader, size_t n);
inline uint8_t* ReaderData(const BufferedReader& reader) {
  return reader.buffer.get() + reader.pos;
}
// How many bytes stand in the buffer from ReaderData(reader) on.
inline size_t HeldBytes(const BufferedReader& reader) {
  return reader.end - reader.pos;
}
// Takes n bytes that EnsureBytes made stand there.
inline void SkipBytes(BufferedReader* reader, size_t n) { reader->pos += n; }
// Offset of the next byte ReadBytes returns.
uint64_t ReaderPosition(const BufferedReader& reader);
// Moves the next read to offset (beyond the end of the file is allowed: the
// next read then returns nothing).
bool SeekReader(BufferedReader* reader, uint64_t offset);

// Pieces a writer gathers before it writes them out.
inline constexpr size_t kMaxWriteSpans = 1024;

struct BufferedWriter {
  FileHandle file;
  FileBuffer buffer;  // the bytes given by WriteBytes
  size_t capacity = 0;
  size_t used = 0;
  // What the next flush writes, in order: pieces of buffer and the pieces
  // given in place.
  std::unique_ptr<ByteSpan[]> spans;
  size_t spanCount = 0;
  uint64_t length = 0;  // bytes written so far, buffered ones included
  bool failed = false;  // a write fell short; nothing more is written
  int error = 0;        // the errno of that write
  // Start writing flushed data to the device every kWriteBehindStep bytes
  // (for a file that is synced at the end), so the device works while the
  // run goes on. Whole pages only, so that no page under write-out is
  // written to again.
  bool writeBehind = false;
  uint64_t writtenBehind = 0;  // the file's bytes below this were started
  // With writeBehind, a sync of what was flushed also runs beside the run
  // every kSyncBesideStep bytes (platform/files.h: SyncBeside), so that the
  // final sync has only the last part left to wait for. FinishSyncs waits
  // for it and reports its error; it comes before the final sync.
  SyncBeside syncBeside;
  uint64_t syncedBeside = 0;  // a sync beside was started at this length
};

inline constexpr uint64_t kWriteBehindStep = 4 * 1024 * 1024;
inline constexpr uint64_t kSyncBesideStep = 16 * 1024 * 1024;

void AttachWriter(BufferedWriter* writer, FileHandle file, size_t capacity);
// Appends n bytes. False when a write to the file fell short (a full disk);
// the writer then stays failed.
bool WriteBytes(BufferedWriter* writer, const void* data, size_t n);
// Appends n bytes that the writer takes from where they stand when it next
// flushes: they must stay there, unchanged, until then (bytes a reader lent
// out do, when the reader names this writer in writesFromBuffer). False as
// WriteBytes.
bool WriteBytesInPlace(BufferedWriter* writer, const void* data, size_t n);
// Writes out the buffered bytes. False on a short write.
bool FlushWriter(BufferedWriter* writer);
// Waits for the sync running beside the writer; the error of any such sync
// since the last call (0 if none failed).
inline int FinishSyncs(BufferedWriter* writer) {
  return writer->syncBeside.Finish();
}
// Writes n bytes at an offset already written (the first record), leaving
// the append position at the end. False on a short write.
bool OverwriteAt(BufferedWriter* writer, uint64_t offset, const void* data,
                 size_t n);

}  // namespace twinsweep

#endif  // TWINSWEEP_PLATFORM_BUFFERED_FILE_H_
