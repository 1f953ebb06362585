/*
 * Carries HEADERS.DAT and VOTING.DAT through a remove-mode run in step with the packet's own
 * rewrite. RollCompanionsForward first settles what an earlier run left; OpenCompanions then fills
 * a PacketCompanions, on which WriteCompanions, SyncCompanions and CommitCompanions work in that
 * order. The offset map in it has to be fed between opening and writing, because the rewrites look
 * up their offsets there. A companion's temp tells how far it got: owned from the making of its
 * new file until the commit releases it, and removed by the destructor if still owned.
 */
#include "scanner/companion_files.h"

#include <cstring>

#include "output/warning.h"
#include "platform/ascii.h"
#include "writer/companion_rewrite.h"
#include "writer/message_output.h"

namespace twinsweep {

namespace {

// Serves both for cutting ".DAT" off a companion's name and for measuring ".NEW" in MatchLeft, so
// the two extensions must stay equally long.
constexpr size_t kNewExtensionLength = 4;  // ".NEW", ".DAT"

// The companion's name without its ".DAT".
std::string StemOf(const char* name) {
  // "HEADERS.DAT" has 11 characters, so the first 7, "HEADERS", are kept. A name shorter than the
  // extension would make the unsigned difference wrap.
  return std::string(name, std::strlen(name) - kNewExtensionLength);
}

// Gives the file's name without its folder; the full path goes into the failure's separate detail.
// Failed removals and syncs of a new file use this line too.
std::string CreateLine(const std::string& path) {
  return "System error occured trying to create " + FileNameOf(path);
}

Failure BusyFailure(const char* action, const std::string& path) {
  return ReasonFailure(ExitCode::kFileError, kPacketBusyLine, action, path,
                       "another run is writing it");
}

// Passed through ForEachFolderEntry's untyped context to MatchLeft: stem is what to look for, and
// found stays empty until an entry matches.
struct LeftSearch {
  std::string stem;
  std::string found;
};

// Keeps the first match and ignores later entries. The stem may differ in letter case but the
// extension may not: for the stem "HEADERS", "headers.NEW" matches and "headers.new" does not.
void MatchLeft(void* context, const char* name, EntryKind kind) {
  auto* search = static_cast<LeftSearch*>(context);
  const size_t stemLength = search->stem.size();
  // The length test has to come before the two comparisons: only a name of exactly stem plus four
  // characters can be read at name + stemLength.
  if (!search->found.empty() || kind != EntryKind::kRegular ||
      std::strlen(name) != stemLength + kNewExtensionLength ||
      std::strcmp(name + stemLength, ".NEW") != 0 ||
      !EqualIgnoringAsciiCase(std::string_view(name, stemLength),
                              search->stem)) {
    return;
  }
  search->found = name;
}

// Puts a new file that a run cut off after its commit left in its old
// file's place, holding it meanwhile so that no other run takes it too.
Status RollForward(const std::string& folderPrefix, const char* name,
                   const std::string& newPath) {
  FileHandle held;
  switch (TakeOverLeftFile(newPath, &held)) {
    case OwnedResult::kHeld:
      return BusyFailure("cannot put in place", newPath);
    case OwnedResult::kFailed:
      return SystemFailure(ExitCode::kFileError, kBackupFailedLine,
                           "cannot put in place", newPath, LastError());
    case OwnedResult::kDone:
      break;
  }
  Status status;
  std::string oldPath;
  // With an old file present, the new one replaces it and the old one becomes the backup. Without
  // one there is nothing to back up, so a plain rename does: "headers.NEW" becomes "headers.DAT",
  // keeping the letter case of the new file's stem.
  if (FindFileIgnoringCase(folderPrefix, name, &oldPath)) {
    status =
        ReplaceKeepingBackup(oldPath, SiblingName(oldPath, ".BAK"), newPath);
  } else if (!RenameFile(newPath, SiblingName(newPath, ".DAT"))) {
    status = SystemFailure(ExitCode::kFileError, kBackupFailedLine,
                           "cannot rename '" + newPath + "' to",
                           SiblingName(newPath, ".DAT"), LastError());
  }
  // Let go only after the rename, and after LastError has been read into the status, so closing
  // cannot disturb the reported reason.
  CloseFile(&held);
  return status;
}

}  // namespace

bool IsMessagesFileName(const std::string& name) {
  static constexpr char kMessages[] = "MESSAGES.DAT";
  return EqualIgnoringAsciiCase(name, kMessages);
}

bool FindLeftCompanion(const std::string& folderPrefix, const char* name,
                       std::string* path) {
  LeftSearch search;
  search.stem = StemOf(name);
  EntryKind kind;
  // The exact upper-case name is tried first, so HEADERS.NEW wins over a headers.NEW beside it
  // whatever order the folder is listed in.
  const std::string exact = folderPrefix + search.stem + ".NEW";
  if (KindOfPath(exact, &kind) && kind == EntryKind::kRegular) {
    *path = exact;
    return true;
  }
  ForEachFolderEntry(folderPrefix, MatchLeft, &search);
  if (search.found.empty()) return false;
  *path = folderPrefix + search.found;
  return true;
}

PacketCompanions::~PacketCompanions() {
  // Each new file goes while this run still holds it.
  for (Companion& companion : files) {
    companion.temp.Abandon();
    CloseFile(&companion.output);
    CloseFile(&companion.input);
  }
}

// Whether the packet's own new file still stands decides what happens to the companions' new
// files: if it is gone, the earlier run had committed and they are put in place; if it is there,
// that run never committed and they are removed.
Status RollCompanionsForward(const std::string& typedPacketPath) {
  std::string packetPath;
  // None of these is a failure here: the run goes on without a roll-forward. Links are followed
  // first, so that the folder searched is the one the packet really stands in.
  if (!FollowLinks(typedPacketPath, &packetPath) ||
      !IsRegularFile(packetPath) ||
      !IsMessagesFileName(FileNameOf(packetPath))) {
    return Status();
  }
  const std::string folderPrefix = FolderPrefix(packetPath);
  const std::string mapPath = SiblingName(packetPath, ".MAP.NEW");
  if (RemoveUnlessHeld(mapPath) == OwnedResult::kHeld) {
    return BusyFailure("cannot remove offset map", mapPath);
  }
  const std::string packetNew = SiblingName(packetPath, ".NEW");
  // Where the system cannot tell whether the packet's new file is there,
  // nothing is taken for the rest of a commit.
  const bool committed = PathMissing(packetNew);
  // PathMissing and PathExists can both be false when the system gives no clear answer. Past this
  // line, not committed means that the packet's new file was seen.
  if (!committed && !PathExists(packetNew)) return Status();
  bool rolled = false;
  for (const char* name : kCompanionNames) {
    std::string newPath;
    if (!FindLeftCompanion(folderPrefix, name, &newPath)) continue;
    if (committed) {
      TWINSWEEP_RETURN_IF_FAILED(RollForward(folderPrefix, name, newPath));
      rolled = true;
      continue;
    }
    // Left standing, it would be taken for the rest of a commit once the
    // packet's new file is gone.
    switch (RemoveUnlessHeld(newPath)) {
      case OwnedResult::kHeld:
        return BusyFailure("cannot remove companion file", newPath);
      case OwnedResult::kFailed:
        return SystemFailure(ExitCode::kFileError, CreateLine(newPath),
                             "cannot remove companion file", newPath,
                             LastError());
      case OwnedResult::kDone:
        break;
    }
  }
  // One sync after the loop covers the renames of both companions. They have already happened, so
  // a failed sync only warns. An empty prefix is shown as "." because it stands for the current
  // folder.
  if (rolled && !SyncFolder(folderPrefix)) {
    Warn("cannot sync folder '" +
         (folderPrefix.empty() ? std::string(".") : folderPrefix) +
         "': " + ErrorText(LastError()) +
         "; the companion files put in place may not survive a crash");
  }
  return Status();
}

// Sorts each companion found into one of two lists: files for those to rewrite, leftAlone for
// those to be mentioned later.
Status OpenCompanions(const PacketFiles& packet, PacketCompanions* out) {
  const bool ours = IsMessagesFileName(FileNameOf(packet.packetPath)) &&
                    !packet.inputIsBackup;
  out->workFiles = packet.workFile;
  for (const char* name : kCompanionNames) {
    std::string path;
    if (!FindFileIgnoringCase(packet.folderPrefix, name, &path)) continue;
    std::string why;
    EntryKind kind = EntryKind::kOther;
    // The order of the tests picks the reason given. A packet PKT.DAT read from its backup fails
    // on both counts, but gets the text about the backup, since this first branch excludes it.
    if (!ours && !packet.inputIsBackup) {
      why = "it belongs to MESSAGES.DAT, not to the packet '" +
            packet.packetPath + "'";
    } else if (!ours) {
      why = "the packet was missing and its backup '" + packet.inputPath +
            "' was read, so its sections may point at the wrong messages";
    } else if (!KindOfPath(path, &kind) || kind != EntryKind::kRegular) {
      // What a link names may stand outside the packet's folder: it is
      // never read into a file of the packet's.
      why =
          "it is a symbolic link, which is not followed, so its sections "
          "may point at the wrong messages";
    }
    if (!why.empty()) {
      out->leftAlone.push_back(FileNameOf(path) + " left as it was: " + why);
      continue;
    }
    // Slots are filled without gaps: if only VOTING.DAT is found it sits in files[0], so an index
    // here is not an index into kCompanionNames. The slot is counted before its file is opened, so
    // a failed open leaves it counted while active stays false.
    Companion& companion = out->files[out->count++];
    companion.path = path;
    companion.newPath = SiblingName(path, ".NEW");
    companion.backupPath = SiblingName(path, ".BAK");
    if (!OpenForReading(path, &companion.input)) {
      return SystemFailure(
          ExitCode::kFileError,
          "System error occured trying to read " + FileNameOf(path),
          "cannot open companion file", path, LastError());
    }
  }
  if (out->count > 0) {
    out->active = true;
    StartOffsetMap(&out->map, SiblingName(packet.packetPath, ".MAP.NEW"));
  }
  return Status();
}

Status WriteCompanions(PacketCompanions* companions) {
  if (!companions->active) return Status();
  // The map is finished once, before either companion looks anything up in it.
  TWINSWEEP_RETURN_IF_FAILED(FinishOffsetMap(&companions->map));
  for (size_t i = 0; i < companions->count; ++i) {
    Companion& companion = companions->files[i];
    switch (CreateOwnedFile(companion.newPath, FilePermissions(companion.input),
                            &companion.output)) {
      case OwnedResult::kHeld:
        return BusyFailure("cannot create companion file", companion.newPath);
      case OwnedResult::kFailed:
        return SystemFailure(
            ExitCode::kFileError, CreateLine(companion.newPath),
            "cannot create companion file", companion.newPath, LastError());
      case OwnedResult::kDone:
        break;
    }
    // Owned only once the file has been made by this run. Had another run held the name, the
    // return above would leave temp unowned, and the destructor would not remove that run's file.
    companion.temp.Own(companion.newPath);
    CompanionFiles files;
    files.input = companion.input;
    files.inputPath = companion.path;
    files.output = companion.output;
    files.outputPath = companion.newPath;
    // The companions share one map, so the look-ups for the second must begin afresh after those
    // of the first.
    RestartLookUps(&companions->map);
    TWINSWEEP_RETURN_IF_FAILED(RewriteCompanion(files, &companions->map));
    const int64_t length = FileLength(companion.output);
    // The length is signed: a negative one would become a huge count in the cast below, and an
    // empty file has nothing to write back.
    if (length > 0 && !companions->workFiles) {
      StartWriteback(companion.output, 0, static_cast<uint64_t>(length));
    }
  }
  return Status();
}

Status SyncCompanions(PacketCompanions* companions) {
  if (companions->workFiles) return Status();
  for (size_t i = 0; i < companions->count; ++i) {
    Companion& companion = companions->files[i];
    // No new file was made for this slot, so its output has nothing to sync.
    if (!companion.temp.owned()) continue;
    // Synced, but kept open (and so held) until it has taken its place.
    if (!SyncFile(companion.output)) {
      return WriteFailure(companion.newPath, LastError(),
                          CreateLine(companion.newPath));
    }
  }
  return Status();
}

// Returns nothing because the packet has already been committed and the run can no longer be
// undone; a failed replacement becomes a warning, and the loop goes on to the next companion.
// Unlike SyncCompanions, it does not look at workFiles.
void CommitCompanions(PacketCompanions* companions) {
  for (size_t i = 0; i < companions->count; ++i) {
    Companion& companion = companions->files[i];
    if (!companion.temp.owned()) continue;
    // Read to its end; closed before the renames, as the packet's input
    // is: Windows refuses to give a name to a file while that name's file
    // is open.
    CloseFile(&companion.input);
    const Status replaced = ReplaceKeepingBackup(
        companion.path, companion.backupPath, companion.newPath);
    // Whether in place or not, the new file stays: the packet it points
    // into has taken its name.
    companion.temp.Release();
    if (!replaced.ok()) {
      const Failure& failure = replaced.failure();
      Warn("cannot put '" + companion.newPath + "' in place of '" +
           companion.path + "' (" + DiagnosticText(failure) +
           "); the next remove-mode run on the packet puts it there");
    }
    CloseFile(&companion.output);
  }
}

void WarnCompanionsLeftAlone(const PacketCompanions& companions) {
  for (const std::string& text : companions.leftAlone) Warn(text);
}

}  // namespace twinsweep
