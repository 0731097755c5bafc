// Release packages: a ZIP archive with a ".nuspec" manifest entry and the ".AppImage" payload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "error.h"
#include "manifest.h"
#include "unique_fd.h"

struct zip;

namespace pellark {

// Entries are checked here, not by libzip: local headers, declared sizes for every method, the
// CRC-32 of entries without data. libzip decompresses DEFLATE entries only: a stored entry is
// read with pread from the data offset its confirmed local header gives, and checked with our
// CRC-32.

// A manifest is a few kilobytes; a manifest entry that declares more than this is refused unread.
inline constexpr uint64_t kMaxManifestEntryBytes = 16u << 20;

using EntryPredicate = std::function<bool(std::string_view name)>;

bool is_manifest_entry(std::string_view name);  // at least 7 bytes, ends with ".nuspec"
bool is_appimage_entry(std::string_view name);  // at least 9 bytes, ends with ".AppImage"

class Bundle {
 public:
  struct ZipCloser {
    void operator()(zip* archive) const;
  };

  // `fd` is the package descriptor the archive reads through; the archive owns it.
  Bundle(std::unique_ptr<zip, ZipCloser> archive, int fd) : archive_(std::move(archive)), fd_(fd) {}
  zip* archive() const { return archive_.get(); }
  int fd() const { return fd_; }
  std::optional<Manifest>& cached_manifest() { return manifest_; }
  // Where each entry's local header starts, by index, as the central directory says; filled on
  // the first search. kNoHeader for an entry whose record could not be matched.
  static constexpr uint64_t kNoHeader = UINT64_MAX;
  std::optional<std::vector<uint64_t>>& header_offsets() { return header_offsets_; }

 private:
  std::unique_ptr<zip, ZipCloser> archive_;
  int fd_;
  std::optional<Manifest> manifest_;
  std::optional<std::vector<uint64_t>> header_offsets_;
};

// Opens the package file read-only (close-on-exec) under the retry rule: Io, then Zip.
Result<Bundle> open_bundle(const std::string& path);
// Opens the archive over an already open descriptor (taking it), without any retry: the caller
// has validated exactly this file.
Result<Bundle> open_bundle_fd(UniqueFd fd);

// Index of the first entry whose name satisfies `pred`. An entry is skipped when its local header
// cannot be read, is not a local header, or names another entry.
std::optional<uint64_t> find_entry(Bundle& bundle, const EntryPredicate& pred);

// The first ".nuspec" entry's manifest, cached after the first success.
Result<Manifest> bundle_manifest(Bundle& bundle);

// How a target is created: openat's shape, so a caller can route it through its own seam.
using OpenAt = int (*)(int dirfd, const char* path, int flags, mode_t mode);

// What becomes of the extracted data once the target is written.
enum class Writeback {
  kLazy,   // left to the kernel's writeback
  kEarly,  // the caller syncs the target: writing to the disk starts as the data comes, so the
           // sync waits for the last few MiB instead of the whole file
};

// Streams the first entry satisfying `pred` into `name` inside the directory open as `dir_fd`,
// created or truncated with mode 0666 less the umask through `open_at` (never through a symbolic
// link), through one 64000-byte buffer. Exactly the declared uncompressed size is written, or the
// extraction fails with Io; it fails with Io ENOSPC before the target exists when the directory's
// file system has less room than that. Returns the written target still open, above descriptor
// 2, so the caller can set its mode and sync it without reaching it by name again. A partly
// written target is left for the caller.
Result<UniqueFd> extract_entry_at(Bundle& bundle, const EntryPredicate& pred, int dir_fd,
                                  const std::string& name, OpenAt open_at, Writeback writeback);

// The same by path: the target's missing parent directories are created first (mode 0700).
Status extract_entry(Bundle& bundle, const EntryPredicate& pred, const std::string& target);

}  // namespace pellark
