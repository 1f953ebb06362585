// What the fuzz targets share: a private scratch folder per process and
// whole-file helpers. Failures here are failures of the machine, not of the
// code under test: they end the process with a message.
#ifndef TWINSWEEP_FUZZ_FUZZ_SUPPORT_H_
#define TWINSWEEP_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace twinsweep::fuzz {

// A fresh folder made once per process, removed with everything in it when
// the process exits normally. Made under $TWINSWEEP_FUZZ_TMPDIR, else
// /dev/shm (the tracking file and the new packet are synced on every run,
// and memory makes that cheap), else $TMPDIR, else /tmp.
const std::string& ScratchFolder(std::string_view tag);

// Removes everything in the folder, folders and all.
void EmptyFolder(const std::string& folder);

// Writes the bytes to the file, creating or truncating it.
void WriteWholeFile(const std::string& path, std::string_view bytes);
// The whole file; false when it cannot be read.
bool ReadWholeFileBytes(const std::string& path, std::string* bytes);
void RemovePath(const std::string& path);

// Sends console output and error lines of the code under test nowhere.
void DiscardConsole();

// Reports a broken invariant and aborts, so that libFuzzer keeps the input.
[[noreturn]] void Broken(const char* what);

}  // namespace twinsweep::fuzz

#endif  // TWINSWEEP_FUZZ_FUZZ_SUPPORT_H_
