// Release packages through libzip. We decide which entries may be opened (stored and DEFLATE,
// unencrypted) ourselves, so what the installed libzip happens to decode does not matter, and we
// check what libzip 1.7 trusts: that a local header is one, and an entry's declared size.
#include "bundle.h"

#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "directory.h"
#include "paths.h"
#include "read_blocks.h"
#include "retry.h"
#include "utf8.h"

namespace pellark {

namespace {

constexpr size_t kCopyBufferSize = 64000;
// Writeback::kEarly hands the disk this much at a time.
constexpr off_t kWritebackChunk = 8 << 20;

struct FileCloser {
  void operator()(FILE* f) const { (void)std::fclose(f); }
};

struct ZipFileCloser {
  void operator()(zip_file_t* f) const { (void)zip_fclose(f); }
};
using ZipFile = std::unique_ptr<zip_file_t, ZipFileCloser>;

bool ends_with(std::string_view name, std::string_view suffix, size_t min_size) {
  return name.size() >= min_size && name.ends_with(suffix);
}

// The errno behind a failed read of an entry; a CRC mismatch or a decompression fault has none.
int read_errno(zip_error_t* err) {
  if (zip_error_system_type(err) == ZIP_ET_SYS && zip_error_code_system(err) != 0) {
    return zip_error_code_system(err);
  }
  return zip_error_code_zip(err) == ZIP_ER_CRC ? EBADMSG : EIO;
}

// Refuses, before reading a byte, every entry that is neither stored nor DEFLATE, or encrypted.
Result<zip_stat_t> check_entry(zip_t* archive, uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0) return Error::zip("entry header");
  if (!(st.valid & ZIP_STAT_COMP_METHOD) || !(st.valid & ZIP_STAT_ENCRYPTION_METHOD)) {
    return Error::zip("entry method unknown");
  }
  if (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE) {
    return Error::zip("compression method");
  }
  if (st.encryption_method != ZIP_EM_NONE) return Error::zip("encrypted entry");
  // Without both sizes and the CRC-32 nothing could tell a short or forged entry from a good one.
  constexpr zip_uint64_t needed = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC;
  if ((st.valid & needed) != needed) return Error::zip("entry sizes unknown");
  // Stored data is its own content: two sizes that differ would cut it short or read beyond it.
  if (st.comp_method == ZIP_CM_STORE && st.comp_size != st.size) {
    return Error::zip("stored entry sizes differ");
  }
  return st;
}

uint16_t le16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(le16(p)) | static_cast<uint32_t>(le16(p + 2)) << 16;
}
uint64_t le64(const unsigned char* p) {
  return static_cast<uint64_t>(le32(p)) | static_cast<uint64_t>(le32(p + 4)) << 32;
}

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr size_t kEndSize = 22;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;

// The local header offsets of the central directory that ends at the end record `end` (at file
// offset `end_at`), if it has as many records as libzip read. A record that does not agree with
// libzip's entry of its index (name, sizes, CRC-32, method) gets kNoHeader: its header cannot be
// confirmed.
std::optional<std::vector<uint64_t>> offsets_of_directory(zip_t* archive, int fd,
                                                          uint64_t file_size,
                                                          const unsigned char* end,
                                                          uint64_t end_at) {
  uint64_t count = le16(end + 10);
  uint64_t cd_size = le32(end + 12);
  uint64_t cd_offset = le32(end + 16);
  if (count == 0xffff || cd_size == 0xffffffffu || cd_offset == 0xffffffffu) {
    unsigned char locator[20], record[56];
    if (end_at < sizeof locator ||
        !read_exactly_at(fd, locator, sizeof locator, end_at - sizeof locator) ||
        le32(locator) != kZip64LocatorSignature ||
        !read_exactly_at(fd, record, sizeof record, le64(locator + 8)) ||
        le32(record) != kZip64EndSignature) {
      return std::nullopt;
    }
    count = le64(record + 32);
    cd_size = le64(record + 40);
    cd_offset = le64(record + 48);
  }
  zip_int64_t entries = zip_get_num_entries(archive, 0);
  if (entries < 0 || count != static_cast<uint64_t>(entries) || cd_size > file_size ||
      cd_offset > file_size - cd_size) {
    return std::nullopt;
  }
  std::vector<unsigned char> cd(static_cast<size_t>(cd_size));
  if (!read_exactly_at(fd, cd.data(), cd.size(), cd_offset)) return std::nullopt;

  std::vector<uint64_t> offsets;
  offsets.reserve(static_cast<size_t>(count));
  size_t at = 0;
  for (uint64_t i = 0; i < count; ++i) {
    if (cd.size() - at < kCentralHeaderSize) return std::nullopt;
    const unsigned char* r = cd.data() + at;
    const size_t name_len = le16(r + 28), extra_len = le16(r + 30), comment_len = le16(r + 32);
    if (le32(r) != kCentralHeaderSignature ||
        cd.size() - at - kCentralHeaderSize < name_len + extra_len + comment_len) {
      return std::nullopt;
    }
    uint64_t size = le32(r + 24), comp_size = le32(r + 20), offset = le32(r + 42);
    // ZIP64 values follow in this order, each only where its 32-bit field is all ones.
    const unsigned char* extra = r + kCentralHeaderSize + name_len;
    for (size_t e = 0; e + 4 <= extra_len;) {
      const size_t len = le16(extra + e + 2);
      if (e + 4 + len > extra_len) break;
      if (le16(extra + e) == 0x0001) {
        const unsigned char* v = extra + e + 4;
        const unsigned char* v_end = v + len;
        for (uint64_t* field : {&size, &comp_size, &offset}) {
          if (*field != 0xffffffffu) continue;
          if (v_end - v < 8) return std::nullopt;
          *field = le64(v);
          v += 8;
        }
        break;
      }
      e += 4 + len;
    }
    zip_stat_t st;
    zip_stat_init(&st);
    const char* raw = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
    const bool agrees = raw != nullptr && std::strlen(raw) == name_len &&
                        std::memcmp(raw, r + kCentralHeaderSize, name_len) == 0 &&
                        zip_stat_index(archive, i, 0, &st) == 0 && st.size == size &&
                        st.comp_size == comp_size && st.crc == le32(r + 16) &&
                        st.comp_method == le16(r + 10);
    offsets.push_back(agrees ? offset : Bundle::kNoHeader);
    at += kCentralHeaderSize + name_len + extra_len + comment_len;
  }
  return offsets;
}

// libzip keeps where each local header starts to itself, so the central directory is read once
// more here, on the first search. Every end record in the last 64 KiB is tried, from the end,
// until one leads to a directory of libzip's size.
std::vector<uint64_t> read_header_offsets(zip_t* archive, int fd) {
  zip_int64_t entries = zip_get_num_entries(archive, 0);
  std::vector<uint64_t> none(entries > 0 ? static_cast<size_t>(entries) : 0, Bundle::kNoHeader);
  struct stat st;
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kEndSize)) return none;
  const auto file_size = static_cast<uint64_t>(st.st_size);
  const size_t tail_size = static_cast<size_t>(std::min<uint64_t>(file_size, kEndSize + 0xffff));
  std::vector<unsigned char> tail(tail_size);
  const uint64_t tail_at = file_size - tail_size;
  if (!read_exactly_at(fd, tail.data(), tail.size(), tail_at)) return none;
  for (size_t at = tail_size - kEndSize + 1; at-- > 0;) {
    if (le32(tail.data() + at) != kEndSignature) continue;
    if (auto offsets = offsets_of_directory(archive, fd, file_size, tail.data() + at, tail_at + at))
      return std::move(*offsets);
  }
  return none;
}

// libzip's raw open reads only a local header's length fields. A header is the entry's own when
// it starts with the signature, fits in the file and carries the central directory's name; then
// the entry's data starts right after it, at the offset returned.
std::optional<uint64_t> entry_data_offset(Bundle& bundle, uint64_t index) {
  auto& offsets = bundle.header_offsets();
  if (!offsets) offsets = read_header_offsets(bundle.archive(), bundle.fd());
  if (index >= offsets->size() || (*offsets)[index] == Bundle::kNoHeader) return std::nullopt;
  const uint64_t at = (*offsets)[index];
  const char* name = zip_get_name(bundle.archive(), index, ZIP_FL_ENC_RAW);
  if (name == nullptr) return std::nullopt;
  const size_t name_len = std::strlen(name);
  unsigned char header[kLocalHeaderSize];
  if (!read_exactly_at(bundle.fd(), header, sizeof header, at) ||
      le32(header) != kLocalHeaderSignature || le16(header + 26) != name_len) {
    return std::nullopt;
  }
  // The name must be there, and the extra field too, up to the entry's first data byte.
  std::string local_name(name_len, '\0');
  char last;
  const uint64_t data_at = at + kLocalHeaderSize + name_len + le16(header + 28);
  if (!read_exactly_at(bundle.fd(), local_name.data(), name_len, at + kLocalHeaderSize) ||
      std::memcmp(local_name.data(), name, name_len) != 0 ||
      !read_exactly_at(bundle.fd(), &last, 1, data_at - 1)) {
    return std::nullopt;
  }
  return data_at;
}

// openat is variadic; OpenAt has a fixed signature.
int open_target(int dir_fd, const char* name, int flags, mode_t mode) {
  return ::openat(dir_fd, name, flags, mode);
}

}  // namespace

void Bundle::ZipCloser::operator()(zip* archive) const {
  zip_discard(archive);
}

bool is_manifest_entry(std::string_view name) {
  return ends_with(name, ".nuspec", 7);
}
bool is_appimage_entry(std::string_view name) {
  return ends_with(name, ".AppImage", 9);
}

Result<Bundle> open_bundle(const std::string& path) {
  if (has_nul(path)) return Error::io(EINVAL, "package path");
  // What is not a regular file does not become one by waiting: only a failed open is retried.
  auto opened = open_regular_file(AT_FDCWD, path);
  if (!opened && opened.error().kind == ErrorKind::Io)
    opened = retry_after_first_failure([&] { return open_regular_file(AT_FDCWD, path); });
  if (!opened) return Error(opened.error()).while_doing("opening the package");
  return open_bundle_fd(std::move(opened->fd));
}

Result<Bundle> open_bundle_fd(UniqueFd fd) {
  if (!fd) return Error::io(EBADF, "package descriptor");
  // Not zip_fdopen: it reads through a dup() that loses close-on-exec. A stream over our own
  // descriptor keeps it.
  std::unique_ptr<FILE, FileCloser> stream(::fdopen(fd.get(), "rb"));
  if (!stream) return Error::io(errno, "package stream");
  const int raw_fd = fd.release();
  // libzip asks for whole 64000-byte chunks; stdio's small buffer would split each into two
  // reads, so the stream reads straight into libzip's buffers.
  (void)std::setvbuf(stream.get(), nullptr, _IONBF, 0);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_filep_create(stream.get(), 0, -1, &error);
  zip_error_fini(&error);
  if (source == nullptr) return Error::zip("package source");
  (void)stream.release();  // the source owns the stream now
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  zip_error_fini(&error);
  if (archive == nullptr) {
    zip_source_free(source);
    return Error::zip("not a readable archive");
  }
  // Local headers are read with pread, which leaves the stream's position alone.
  return Bundle(std::unique_ptr<zip, Bundle::ZipCloser>(archive), raw_fd);
}

std::optional<uint64_t> find_entry(Bundle& bundle, const EntryPredicate& pred) {
  zip_int64_t count = zip_get_num_entries(bundle.archive(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* name = zip_get_name(bundle.archive(), index, 0);
    // The header is examined only for a name that matches: the first match is the same, and the
    // entries before it cost no reads.
    if (name == nullptr || !pred(name) || !entry_data_offset(bundle, index)) {
      continue;
    }
    return static_cast<uint64_t>(i);
  }
  return std::nullopt;
}

namespace {

// An entry's decompressed data, checked as it is read: never more bytes than the central
// directory declares, and the end is reported only after exactly that many came and their
// CRC-32 matched. An entry that check_entry has passed.
class EntryStream {
 public:
  static Result<EntryStream> open(Bundle& bundle, uint64_t index, const zip_stat_t& st) {
    EntryStream s(st);
    // libzip hands back an empty stream for an entry without compressed data and checks
    // nothing; its size and CRC-32 are checked here, at the end.
    if (st.comp_size == 0) return s;
    // Stored data is read straight from the package, from where our own reading of the central
    // directory and the local header puts it, and checked with libdeflate's CRC-32: libzip's
    // would be zlib's, four to seven times slower.
    if (st.comp_method == ZIP_CM_STORE) {
      std::optional<uint64_t> at = entry_data_offset(bundle, index);
      if (!at) return Error::zip("open entry");
      s.stored_fd_ = bundle.fd();
      s.stored_at_ = *at;
      return s;
    }
    s.file_.reset(zip_fopen_index(bundle.archive(), index, 0));
    if (!s.file_) return Error::zip("open entry");
    return s;
  }

  // Up to `cap` bytes into `buf`; 0 at the checked end.
  Result<size_t> read(char* buf, size_t cap) {
    if (ended_) return size_t{0};
    if (stored_fd_ >= 0) return read_stored(buf, cap);
    if (!file_) {
      if (st_.size != 0 || st_.crc != 0) return Error::io(EBADMSG, "entry without data");
      ended_ = true;
      return size_t{0};
    }
    // One byte beyond the declared size is asked for: data that goes on is found there, and is
    // not written.
    const size_t want = left_ < cap ? static_cast<size_t>(left_) + 1 : cap;
    zip_int64_t n = zip_fread(file_.get(), buf, want);
    if (n < 0) return Error::io(read_errno(zip_file_get_error(file_.get())), "read entry");
    if (static_cast<uint64_t>(n) > left_) return Error::io(EBADMSG, "entry longer than declared");
    if (n == 0 && left_ != 0) return Error::io(EBADMSG, "entry shorter than declared");
    ended_ = n == 0;
    left_ -= static_cast<uint64_t>(n);
    return static_cast<size_t>(n);
  }

 private:
  explicit EntryStream(const zip_stat_t& st) : st_(st), left_(st.size) {}

  // pread leaves the descriptor's offset, which libzip reads through, alone.
  Result<size_t> read_stored(char* buf, size_t cap) {
    if (left_ == 0) {
      if (crc_ != st_.crc) return Error::io(EBADMSG, "entry CRC-32");
      ended_ = true;
      return size_t{0};
    }
    const size_t want = left_ < cap ? static_cast<size_t>(left_) : cap;
    if (stored_at_ > static_cast<uint64_t>(INT64_MAX) - want)
      return Error::io(EBADMSG, "entry beyond any file");
    ssize_t n;
    do {
      n = ::pread(stored_fd_, buf, want, static_cast<off_t>(stored_at_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Error::io(errno, "read entry");
    if (n == 0) return Error::io(EBADMSG, "entry shorter than declared");
    stored_at_ += static_cast<uint64_t>(n);
    left_ -= static_cast<uint64_t>(n);
    crc_ = static_cast<uint32_t>(libdeflate_crc32(crc_, buf, static_cast<size_t>(n)));
    return static_cast<size_t>(n);
  }

  zip_stat_t st_;
  uint64_t left_;
  ZipFile file_;
  int stored_fd_ = -1;  // the package's, for a stored entry with data
  uint64_t stored_at_ = 0;
  uint32_t crc_ = 0;
  bool ended_ = false;
};

}  // namespace

Result<Manifest> bundle_manifest(Bundle& bundle) {
  if (bundle.cached_manifest()) return *bundle.cached_manifest();
  auto index = find_entry(bundle, is_manifest_entry);
  if (!index) return Error::invalid_package("no manifest entry");
  PELLARK_TRY_ASSIGN(zip_stat_t entry, check_entry(bundle.archive(), *index));
  // Refused unread: the declared size is all the entry may hold.
  if (entry.size > kMaxManifestEntryBytes) return Error::io(EFBIG, "manifest entry too large");
  PELLARK_TRY_ASSIGN(EntryStream stream, EntryStream::open(bundle, *index, entry));

  std::string text;
  char buf[16384];
  while (true) {
    PELLARK_TRY_ASSIGN(size_t n, stream.read(buf, sizeof buf));
    if (n == 0) break;
    text.append(buf, n);
  }
  if (!is_valid_utf8(text)) return Error::io(EILSEQ, "manifest entry not UTF-8");

  PELLARK_TRY_ASSIGN(Manifest manifest, parse_manifest(text));
  bundle.cached_manifest() = manifest;
  return manifest;
}

Result<UniqueFd> extract_entry_at(Bundle& bundle, const EntryPredicate& pred, int dir_fd,
                                  const std::string& name, OpenAt open_at, Writeback writeback) {
  auto index = find_entry(bundle, pred);
  if (!index) return Error::invalid_package("no such entry");
  if (has_nul(name)) return Error::io(EINVAL, "target path");

  PELLARK_TRY_ASSIGN(zip_stat_t entry, check_entry(bundle.archive(), *index));
  // Writing until the disk is full would take the last free byte from every other program
  // first. A file system that cannot say how much room it has is written to as before.
  struct statvfs fs;
  if (::fstatvfs(dir_fd, &fs) == 0 && fs.f_frsize > 0 &&
      fs.f_bavail < entry.size / fs.f_frsize + (entry.size % fs.f_frsize != 0)) {
    return Error::io(ENOSPC, "entry larger than the free space");
  }
  PELLARK_TRY_ASSIGN(EntryStream stream, EntryStream::open(bundle, *index, entry));

  // The updater creates this file, so a symbolic link in its place is refused.
  auto out = with_retries([&]() -> Result<UniqueFd> {
    int raw =
        open_at(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    UniqueFd f(keep_above_stdio(raw));
    if (!f) return Error::io(errno, "create target");
    // Just truncated, so anything before our first byte was written by the host while the file
    // was, for an instant, one of its standard descriptors (`open_at` may have moved it above 2
    // itself): dropped.
    if (::lseek(f.get(), 0, SEEK_CUR) != 0 &&
        (::ftruncate(f.get(), 0) != 0 || ::lseek(f.get(), 0, SEEK_SET) != 0))
      return Error::io(errno, "truncate target");
    return f;
  });
  if (!out) return out.error();

  // One fixed buffer: memory does not grow with the payload. The CRC-32, ours or libzip's, is
  // checked after the last byte is written, so a mismatch leaves the whole file behind.
  auto buffer = std::make_unique<char[]>(kCopyBufferSize);
  off_t written = 0;
  off_t handed_over = 0;
  while (true) {
    PELLARK_TRY_ASSIGN(size_t n, stream.read(buffer.get(), kCopyBufferSize));
    if (n == 0) break;
    PELLARK_TRY(write_all(out->get(), std::string_view(buffer.get(), n), "write target"));
    written += static_cast<off_t>(n);
    if (writeback == Writeback::kEarly && written - handed_over >= kWritebackChunk) {
      // Only a start: the caller's sync is what makes the data durable, so a file system that
      // cannot do this loses nothing.
      (void)::sync_file_range(out->get(), handed_over, written - handed_over,
                              SYNC_FILE_RANGE_WRITE);
      handed_over = written;
    }
  }
  return std::move(*out);
}

Status extract_entry(Bundle& bundle, const EntryPredicate& pred, const std::string& target) {
  if (has_nul(target)) return Error::io(EINVAL, "target path");
  std::string parent = parent_or_dot(target);
  struct stat st;
  if (::stat(parent.c_str(), &st) != 0) {
    PELLARK_TRY(with_retries([&] { return make_directories(parent, 0700); }));
  }
  size_t slash = target.rfind('/');
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  UniqueFd dir(keep_above_stdio(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)));
  if (!dir) return Error::io(errno, "target directory");
  PELLARK_TRY_ASSIGN(
      UniqueFd out, extract_entry_at(bundle, pred, dir.get(), name, open_target, Writeback::kLazy));
  int fd = out.release();
  if (::close(fd) != 0 && errno != EINTR) return Error::io(errno, "close target");
  return ok();
}

}  // namespace pellark
