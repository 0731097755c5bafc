// Writing, reading and parsing the work directory's record.
#include "work_record.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <map>

#include "framework/read_blocks.h"
#include "fs.h"
#include "sys_ops.h"

namespace pellark {

namespace {

// Every record starts with this line and a newline; parse_work_record refuses any text that does
// not.
constexpr std::string_view kMagic = "pellark-work-record=1";
// A record is a few hundred bytes; anything larger was not written by an install.
constexpr size_t kMaxRecordSize = 4096;

// Printable ASCII other than space, '%' and '=' is stored as it is. Spaces, control bytes and
// newlines are escaped, so a value stays on one line. '%' is escaped so that decoding has only one
// reading.
bool is_plain(unsigned char c) {
  return c > ' ' && c < 0x7f && c != '%' && c != '=';
}

std::string escape(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (is_plain(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      // Any other byte becomes '%' and two upper-case hex digits, so a space (0x20) is written as
      // "%20" and a newline as "%0A".
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

// Undoes escape. It refuses a raw byte that escape would have encoded, and a '%' that is not
// followed by two hex digits.
std::optional<std::string> unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      if (!is_plain(static_cast<unsigned char>(text[i]))) return std::nullopt;
      out.push_back(text[i]);
      continue;
    }
    unsigned value = 0;
    // At least '%' and two more characters must remain: with "a%4" the '%' has only one character
    // after it, so the text is refused.
    if (text.size() - i < 3) return std::nullopt;
    auto [end, ec] = std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16);
    if (ec != std::errc() || end != text.data() + i + 3) return std::nullopt;
    out.push_back(static_cast<char>(value));
    // Skips the two digits just decoded; the loop's ++i then moves past them.
    i += 2;
  }
  return out;
}

// Of one length, so that a later outcome overwrites the earlier in place, within one sector.
const char* outcome_text(WorkOutcome outcome) {
  // Both texts are 11 characters long. Every outcome other than RollbackFailed is written as
  // "in-progress".
  return outcome == WorkOutcome::RollbackFailed ? "no-rollback" : "in-progress";
}

}  // namespace

// The keys always come in the same order, one per line, ending with a newline. The same record
// therefore always gives the same bytes, which rewrite_work_record depends on.
std::string format_work_record(const WorkRecord& record) {
  std::string text(kMagic);
  text += "\nappimage=" + escape(record.appimage_name);
  text += "\nsequence=" + std::to_string(record.sequence);
  text += std::string("\nprevious-ran=") + (record.previous_ran ? "yes" : "no");
  text += "\nprevious=" + escape(record.previous_version);
  text += "\nnext=" + escape(record.next_version);
  text += std::string("\noutcome=") + outcome_text(record.outcome) + "\n";
  return text;
}

std::optional<WorkRecord> parse_work_record(std::string_view text) {
  if (!text.starts_with(kMagic) || !text.ends_with('\n')) return std::nullopt;
  text.remove_prefix(kMagic.size());
  if (text.empty() || text.front() != '\n') return std::nullopt;
  text.remove_prefix(1);
  std::map<std::string_view, std::string_view> fields;
  while (!text.empty()) {
    // The text ends with '\n' (checked above), so every search finds a newline and `end` is never
    // npos.
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    // A key that appears twice makes the whole text invalid.
    if (!fields.emplace(line.substr(0, eq), line.substr(eq + 1)).second) return std::nullopt;
  }
  static constexpr std::string_view kKeys[] = {"appimage", "sequence", "previous-ran",
                                               "previous", "next",     "outcome"};
  // The count must be exactly six, and each of the six names must be present, so an unknown key
  // cannot replace a known one.
  if (fields.size() != std::size(kKeys)) return std::nullopt;
  for (std::string_view key : kKeys) {
    if (!fields.contains(key)) return std::nullopt;
  }

  WorkRecord record;
  auto name = unescape(fields["appimage"]);
  auto previous = unescape(fields["previous"]);
  auto next = unescape(fields["next"]);
  // Only the AppImage name has to be non-empty; either version may be empty.
  if (!name || name->empty() || !previous || !next) return std::nullopt;
  record.appimage_name = std::move(*name);
  record.previous_version = std::move(*previous);
  record.next_version = std::move(*next);

  std::string_view sequence = fields["sequence"];
  auto [end, ec] =
      std::from_chars(sequence.data(), sequence.data() + sequence.size(), record.sequence);
  // Only plain decimal digits with no leading zero are accepted: "0" passes, but "07", "+7" and
  // values above UINT64_MAX are refused.
  if (sequence.empty() || ec != std::errc() || end != sequence.data() + sequence.size() ||
      (sequence.size() > 1 && sequence.front() == '0'))
    return std::nullopt;

  std::string_view ran = fields["previous-ran"];
  if (ran != "yes" && ran != "no") return std::nullopt;
  record.previous_ran = ran == "yes";

  std::string_view outcome = fields["outcome"];
  if (outcome == outcome_text(WorkOutcome::Pending)) {
    record.outcome = WorkOutcome::Pending;
  } else if (outcome == outcome_text(WorkOutcome::RollbackFailed)) {
    record.outcome = WorkOutcome::RollbackFailed;
  } else {
    return std::nullopt;
  }
  return record;
}

std::optional<WorkRecord> read_work_record(int dir) {
  // A FIFO put there must not hold the reclaim up.
  auto opened = open_regular_file(dir, kWorkRecordName, O_NOFOLLOW, sys_ops().openat);
  if (!opened) return std::nullopt;
  auto text = read_to_end(opened->fd.get(), "read record", kMaxRecordSize);
  if (!text) return std::nullopt;
  return parse_work_record(*text);
}

Result<UniqueFd> write_work_record(int dir, const WorkRecord& record) {
  // O_EXCL makes the open fail if the entry already exists, whatever it is. O_NOFOLLOW makes it
  // fail on a symbolic link.
  UniqueFd fd = open_retrying(dir, kWorkRecordName,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return Error::io(errno, "create record");
  PELLARK_TRY(write_all(fd.get(), format_work_record(record), "write record"));
  // The record reaches the disk before the caller goes on to the swap.
  PELLARK_TRY(retrying("fsync record", [&] { return sys_ops().fsync(fd.get()); }));
  return fd;
}

Status rewrite_work_record(int fd, const WorkRecord& record) {
  const std::string text = format_work_record(record);
  // Only the outcome changes, and its texts are of one length: the bytes around it are written
  // again as they were, so a cut in the middle can only tear the outcome itself.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Error::io(errno, "examine record");
  // The new text must have the file's current length. A change of outcome keeps the length the
  // same; a different name or version of another length is refused.
  if (static_cast<size_t>(st.st_size) != text.size()) return Error::io(EINVAL, "record changed");
  // After write_work_record, the descriptor's offset is at the end of the file, so it must be
  // moved back to the start.
  if (::lseek(fd, 0, SEEK_SET) != 0) return Error::io(errno, "seek record");
  PELLARK_TRY(write_all(fd, text, "write record"));
  return retrying("fsync record", [&] { return sys_ops().fsync(fd); });
}

}  // namespace pellark
