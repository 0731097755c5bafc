// The record an install keeps in its work directory: what it knew when it made the directory,
// written and synced before the swap, so the reclaim decides from facts and never from file times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/error.h"
#include "framework/unique_fd.h"

namespace pellark {

inline constexpr char kWorkRecordName[] = "install.record";

enum class WorkOutcome {
  Pending,         // written before the swap: the install may have swapped, started, or died
  RollbackFailed,  // the new release did not start and the old one could not be put back
};

struct WorkRecord {
  // Which installation made the directory: its AppImage's name, the staging directory being
  // shared by every AppImage beside it.
  std::string appimage_name;
  // One more than every record in VelopackTemp when the directory was made, under the lock:
  // of two records the later install has the greater number, whatever the clock said.
  uint64_t sequence = 0;
  // previous.AppImage is the file this process was started from: a release known to have run.
  bool previous_ran = false;
  std::string previous_version;  // its version when known (previous_ran), else empty
  std::string next_version;      // the release the install swaps in
  WorkOutcome outcome = WorkOutcome::Pending;

  bool operator==(const WorkRecord&) const = default;
};

// "key=value" lines; names and versions escaped so that any byte string fits on one line.
std::string format_work_record(const WorkRecord& record);
// Nothing for a text that is not exactly a record: a key missing, unknown or repeated.
std::optional<WorkRecord> parse_work_record(std::string_view text);

// The record in the directory open as `dir`: nothing when there is none, or it is not a regular
// file, is too large or does not parse.
std::optional<WorkRecord> read_work_record(int dir);

// Creates the record in `dir` (never over an existing entry), writes and syncs it; the descriptor
// stays open for rewrite_work_record.
Result<UniqueFd> write_work_record(int dir, const WorkRecord& record);

// Writes the record open as `fd` again with its new outcome (nothing else may differ) and syncs
// it.
Status rewrite_work_record(int fd, const WorkRecord& record);

}  // namespace pellark
