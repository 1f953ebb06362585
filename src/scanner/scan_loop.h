// The message loop: frames each record by its block count (the rule:
// qwk/header_record.h), passes special records on, and judges and disposes
// of every message. Messages addressed to a mail door are passed on as they
// were read.
#ifndef TWINSWEEP_SCANNER_SCAN_LOOP_H_
#define TWINSWEEP_SCANNER_SCAN_LOOP_H_

#include <cstdint>
#include <string_view>

#include "output/failure.h"
#include "platform/buffered_file.h"
#include "qwk/control_dat.h"
#include "qwk/message_record.h"
#include "scanner/duplicate_decision.h"
#include "writer/message_output.h"

namespace twinsweep {

struct ScanCounters {
  uint32_t messagesChecked = 0;
  uint32_t duplicatesFound = 0;
};

struct ScanSettings {
  bool keepMode = false;
  std::string_view doorName;             // DN; empty: built-in names only
  int16_t nc = 3;                        // NC
  int16_t dc = -1;                       // DC; -1: duplicates are dropped
  const ControlFile* control = nullptr;  // conference list, may be null
};

// The file scanned: read in order through reader, from its position.
struct ScanInput {
  BufferedReader* reader = nullptr;
  FileHandle file;  // the same file, read at offsets (a netstatus remainder)
  uint64_t length = 0;
  std::string_view path;  // its name, for a diagnostic
};

struct Scan {
  ScanSettings settings;
  BufferedReader* input = nullptr;
  uint64_t inputLength = 0;
  FileHandle inputFile;
  std::string_view inputPath;
  MessageOutput* output = nullptr;
  MessageRecord* message = nullptr;
  DuplicateJudge judge;
  ScanCounters counters;
  int64_t lastProgressTime = 0;
};

// A scan of input, judged against store, written to output. message is
// the buffer of the message scanned.
Scan MakeScan(const ScanSettings& settings, const ScanInput& input,
              CrcStore* store, MessageOutput* output, MessageRecord* message);

// Runs from the input's position to the end of the input or a netstatus
// record. A write that failed ends the loop with its failure.
Status ScanMessages(Scan* scan);

}  // namespace twinsweep

#endif  // TWINSWEEP_SCANNER_SCAN_LOOP_H_
