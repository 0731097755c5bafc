// ELF arithmetic for the image offset, and unsquashfs at that offset for what the image holds.
#include "appimage_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "child_process.h"
#include "framework/read_blocks.h"
#include "framework/unique_fd.h"
#include "image_offset.h"

namespace pellark::release_check {

namespace {

// The literal is split after "\x7f" because a hex escape takes every hex digit that follows, so
// "\x7fELF" would swallow the "E" into the escape.
constexpr std::string_view kElfMagic =
    "\x7f"
    "ELF";
// Compared against the four bytes at the image offset in type2_image_offset, after elf_end has
// found where the ELF part stops.
constexpr std::string_view kSquashfsMagic = "hsqs";

// Lower-case two-digit hex, one space between bytes, for failure messages; e.g. "\x7fELF" gives
// "7f 45 4c 46". buf holds a space, two digits and the NUL.
std::string hex_bytes(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%s%02x", out.empty() ? "" : " ", c);
    out += buf;
  }
  return out;
}

// Reads an unsigned integer of `size` bytes at `at`; for little-endian, k runs from the last byte
// down so the most significant byte is shifted in first. E.g. bytes 3e 00, little-endian: k=1
// gives 0x00, then k=0 gives 0x3e, so 62. The caller keeps `size` bytes readable and no more than
// eight.
uint64_t field(const unsigned char* at, size_t size, bool big_endian) {
  uint64_t value = 0;
  for (size_t i = 0; i < size; ++i) {
    size_t k = big_endian ? i : size - 1 - i;
    value = (value << 8) | at[k];
  }
  return value;
}

// The error's errno becomes text; the string returned is not checked for length here, so each
// caller checks the sizes it relies on.
Checked<std::string> read_at(int fd, uint64_t offset, size_t size) {
  auto bytes = read_up_to_at(fd, offset, size, "read");
  if (!bytes) return std::unexpected(std::string("read: ") + strerror(bytes.error().code));
  return std::move(*bytes);
}

// The last line unsquashfs wrote on standard error: its reason for failing.
std::string helper_failure(const ProgramRun& run) {
  // Trailing newlines and spaces are cut first so rfind finds the last line with text; e.g.
  // "warning\nFailed to read\n" gives "Failed to read".
  std::string text = run.err;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  size_t line = text.rfind('\n');
  if (line != std::string::npos) text.erase(0, line + 1);
  if (text.empty()) text = "no message";
  return "unsquashfs exited with status " + std::to_string(run.status) + ": " + text;
}

}  // namespace

bool starts_like_elf(std::string_view head) {
  return head.starts_with(kElfMagic);
}

namespace {

// One row ties the manifest's architecture, the ELF e_machine number and the name `file` prints;
// the three lookups below each scan kMachines, so a new machine needs only a new row.
struct Machine {
  std::string_view architecture;  // the manifest's value, as the installer framework names it
  uint16_t number;                // e_machine
  std::string_view name;          // as `file` says it
};
constexpr Machine kMachines[] = {
    {"x64", 62, "x86-64"},
    {"arm64", 183, "AArch64"},
    {"x86", 3, "Intel 80386"},
    {"arm", 40, "ARM"},
};

}  // namespace

// e_machine is two bytes at offset 18, so 20 bytes are needed. Byte 5 (EI_DATA) is 1 for
// little-endian and 2 for big-endian; any other value gives nullopt. E.g. an x86-64 header has 3e
// 00 there, read little-endian as 62.
std::optional<uint16_t> elf_machine(std::string_view head) {
  if (!starts_like_elf(head) || head.size() < 20) return std::nullopt;
  const unsigned char elf_data = static_cast<unsigned char>(head[5]);
  if (elf_data != 1 && elf_data != 2) return std::nullopt;
  return static_cast<uint16_t>(
      field(reinterpret_cast<const unsigned char*>(head.data()) + 18, 2, elf_data == 2));
}

// A number missing from kMachines comes back as "ELF machine " and the number, so a message never
// goes without a value.
std::string machine_name(uint16_t machine) {
  for (const Machine& m : kMachines)
    if (m.number == machine) return std::string(m.name);
  return "ELF machine " + std::to_string(machine);
}

// The match is exact and case-sensitive: "X64" gives nullopt.
std::optional<uint16_t> machine_of_architecture(std::string_view architecture) {
  for (const Machine& m : kMachines)
    if (m.architecture == architecture) return m.number;
  return std::nullopt;
}

// image_offset reports failure with a nonzero return and errno. EINVAL is taken as a header it
// cannot use, and any other errno as a failed read.
Checked<uint64_t> elf_end(int fd) {
  uint64_t end = 0;
  if (image_offset(fd, &end) != 0)
    return std::unexpected(errno == EINVAL
                               ? std::string("not an ELF header that names a section header "
                                             "table (or cut short, or of an unknown class or "
                                             "byte order)")
                               : std::string("read: ") + strerror(errno));
  return end;
}

Checked<uint64_t> elf_end(const std::string& path) {
  // UniqueFd closes the descriptor on every return, including after elf_end fails.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(std::string("cannot open: ") + strerror(errno));
  return elf_end(fd.get());
}

// The checks run in order: ELF identification, type-2 magic in bytes 8–10, the offset from
// elf_end, then squashfs magic at that offset. Each refusal names the bytes or numbers it found.
Checked<uint64_t> type2_image_offset(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (!fd) return std::unexpected(std::string("cannot open: ") + strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(std::string("fstat: ") + strerror(errno));
  const uint64_t size = static_cast<uint64_t>(st.st_size);

  // Up to 64 bytes: enough for the identification and the type-2 magic.
  auto head = read_at(fd.get(), 0, 64);
  if (!head) return std::unexpected(head.error());
  if (!starts_like_elf(*head))
    return std::unexpected("not an ELF file (it starts with " + hex_bytes(head->substr(0, 4)) +
                           ")");
  if (head->size() < 11 || head->substr(8, 3) != std::string_view("AI\x02", 3))
    return std::unexpected("bytes 8-10 are " + hex_bytes(head->substr(8, 3)) +
                           ", not 41 49 02 (the type-2 AppImage magic)");
  auto offset = elf_end(fd.get());
  if (!offset) return std::unexpected(offset.error());
  // *offset > size is tested first so that size - *offset cannot wrap. E.g. size 100 and offset 98
  // leave 2 bytes, fewer than the 4 of the magic, so the offset is refused.
  if (*offset > size || size - *offset < kSquashfsMagic.size())
    return std::unexpected("the image offset " + std::to_string(*offset) +
                           " (e_shoff + e_shnum * e_shentsize) is at or beyond the end of the "
                           "file (" +
                           std::to_string(size) + " bytes)");
  auto magic = read_at(fd.get(), *offset, kSquashfsMagic.size());
  if (!magic) return std::unexpected(magic.error());
  if (*magic != kSquashfsMagic)
    return std::unexpected("no squashfs image at offset " + std::to_string(*offset) + " (found " +
                           hex_bytes(*magic) + ")");
  return offset;
}

// -d R makes every listed path start with "R/", which the parser strips. -no-wildcards takes
// "AppRun" and "usr/bin" literally, and -o skips the ELF part.
Checked<std::map<std::string, ImageEntry>> list_image_top(const std::string& path,
                                                          uint64_t offset) {
  // Depth 3 from the root "R": R/usr/bin/<name>, so the libraries below usr/bin/lib are not
  // listed one by one.
  auto run = run_program({"unsquashfs", "-lln", "-d", "R", "-max-depth", "3", "-no-wildcards", "-o",
                          std::to_string(offset), path, "AppRun", "usr/bin"});
  if (!run) return std::unexpected(run.error());
  // A nonzero status gives the last stderr line; the listing is then not parsed.
  if (run->status != 0) return std::unexpected(helper_failure(*run));

  // Each line: mode, uid/gid, size, date, time, then the path (which may hold spaces), and for
  // a link " -> " and its target.
  std::map<std::string, ImageEntry> entries;
  // Output is split at '\n'; a last line without a newline is still parsed.
  size_t start = 0;
  while (start < run->out.size()) {
    size_t end = run->out.find('\n', start);
    if (end == std::string::npos) end = run->out.size();
    std::string_view line(run->out.data() + start, end - start);
    start = end + 1;
    size_t pos = 0;
    std::string_view fields[5];
    bool complete = true;
    // Five fields are each ended by a space, with runs of spaces skipped, so whatever follows the
    // fifth field is the path, spaces included. A line with fewer fields, such as a blank one, is
    // skipped.
    for (auto& f : fields) {
      while (pos < line.size() && line[pos] == ' ') ++pos;
      size_t stop = line.find(' ', pos);
      if (stop == std::string_view::npos) {
        complete = false;
        break;
      }
      f = line.substr(pos, stop - pos);
      pos = stop + 1;
    }
    if (!complete || fields[0].empty()) continue;
    std::string_view name = line.substr(pos);
    // Lines outside "R/", such as the root "R" itself, are dropped.
    if (!name.starts_with("R/")) continue;
    name.remove_prefix(2);
    ImageEntry entry;
    entry.type = fields[0][0];
    entry.mode = std::string(fields[0]);
    // A link's name is cut at the first " -> ", and the rest is its target.
    if (entry.type == 'l') {
      size_t arrow = name.find(" -> ");
      if (arrow != std::string_view::npos) {
        entry.target = std::string(name.substr(arrow + 4));
        name = name.substr(0, arrow);
      }
    }
    // emplace keeps the first entry when a path appears twice.
    entries.emplace(std::string(name), std::move(entry));
  }
  return entries;
}

Checked<std::string> read_image_file(const std::string& path, uint64_t offset,
                                     const std::string& member) {
  // -cat writes the member's bytes to standard output, which is returned unchanged as the content.
  auto run = run_program(
      {"unsquashfs", "-cat", "-no-wildcards", "-o", std::to_string(offset), path, member});
  if (!run) return std::unexpected(run.error());
  if (run->status != 0) return std::unexpected(helper_failure(*run));
  return std::move(run->out);
}

}  // namespace pellark::release_check
