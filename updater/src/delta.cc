// Rebuilding a release package from a delta frame. libzstd is linked in statically with hidden
// symbols: the frame-header reader and the in-place output are its experimental interface, which
// a shared libzstd of another version need not keep.
#include "delta.h"

#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/paths.h"
#include "framework/read_blocks.h"
#include "framework/reasons.h"
#include "fs.h"
#include "json_text.h"
#include "sha256.h"
#include "sys_ops.h"

namespace pellark {

using nlohmann::json;

Result<std::optional<DeltaDescriptor>> check_delta_descriptor(const json& request) {
  const json& delta = json_at(request, "/release/delta"_json_pointer);
  if (delta.is_null()) return std::optional<DeltaDescriptor>();
  if (!delta.is_object()) return Error::refused(reason::kMalformedDelta);
  DeltaDescriptor descriptor;
  const json& path = json_at(delta, "/path"_json_pointer);
  if (!path.is_string()) return Error::refused(reason::kMalformedDelta);
  descriptor.path = path.get_ref<const std::string&>();
  PELLARK_TRY_ASSIGN(descriptor.byte_length,
                     byte_length_value(json_at(delta, "/byteLength"_json_pointer)));
  PELLARK_TRY_ASSIGN(descriptor.sha256, digest_value(json_at(delta, "/sha256"_json_pointer)));
  PELLARK_TRY_ASSIGN(descriptor.base_byte_length,
                     byte_length_value(json_at(delta, "/baseByteLength"_json_pointer)));
  PELLARK_TRY_ASSIGN(descriptor.base_sha256,
                     digest_value(json_at(delta, "/baseSha256"_json_pointer)));
  return std::optional<DeltaDescriptor>(std::move(descriptor));
}

DeltaDecoder::DeltaDecoder(ZSTD_DCtx* context, std::span<const unsigned char> base,
                           std::span<unsigned char> out)
    : context_(context), base_(base), out_(out) {}

DeltaDecoder::DeltaDecoder(DeltaDecoder&& other) noexcept
    : context_(std::exchange(other.context_, nullptr)),
      base_(other.base_),
      out_(other.out_),
      produced_(other.produced_),
      header_size_(other.header_size_),
      header_checked_(other.header_checked_),
      done_(other.done_) {
  std::memcpy(header_, other.header_, sizeof header_);
}

DeltaDecoder::~DeltaDecoder() {
  ZSTD_freeDCtx(context_);  // accepts null
}

Result<DeltaDecoder> DeltaDecoder::start(std::span<const unsigned char> base,
                                         std::span<unsigned char> out) {
  ZSTD_DCtx* context = ZSTD_createDCtx();
  if (context == nullptr) return Error::io(ENOMEM, "zstd context");
  DeltaDecoder decoder(context, base, out);
  // The window is checked against the frame's own sizes before anything is decoded, so the
  // library's cap may be its largest. Writing into `out` in place means no window buffer.
  size_t rc = ZSTD_DCtx_setParameter(context, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX);
  if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_setParameter(context, ZSTD_d_stableOutBuffer, 1);
  if (!ZSTD_isError(rc)) rc = ZSTD_DCtx_refPrefix(context, base.data(), base.size());
  if (ZSTD_isError(rc)) return Error::io(ENOMEM, "zstd parameters");
  return decoder;
}

Status DeltaDecoder::check_header() {
  static_assert(sizeof header_ == ZSTD_FRAMEHEADERSIZE_MAX);
  ZSTD_frameHeader header{};
  size_t rc = ZSTD_getFrameHeader(&header, header_, header_size_);
  if (ZSTD_isError(rc)) return Error::refused(reason::kDeltaFrameRefused);
  if (rc != 0) return ok();  // not all of it yet
  header_checked_ = true;
  if (header.frameType != ZSTD_frame || header.dictID != 0 ||
      header.frameContentSize != out_.size() || header.windowSize > out_.size() + base_.size())
    return Error::refused(reason::kDeltaFrameRefused);
  return ok();
}

Status DeltaDecoder::feed(std::span<const unsigned char> bytes) {
  if (!header_checked_) {
    size_t take = std::min(bytes.size(), sizeof header_ - header_size_);
    std::memcpy(header_ + header_size_, bytes.data(), take);
    header_size_ += take;
    bytes = bytes.subspan(take);
    PELLARK_TRY(check_header());
    if (!header_checked_) return ok();
    PELLARK_TRY(decode({header_, header_size_}));
  }
  return decode(bytes);
}

Status DeltaDecoder::decode(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return ok();
  if (done_) return Error::refused(reason::kDeltaCorrupt);  // something after the frame
  ZSTD_outBuffer output{out_.data(), out_.size(), produced_};
  ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
  while (input.pos < input.size) {
    size_t consumed = input.pos;
    size_t produced = output.pos;
    size_t rc = ZSTD_decompressStream(context_, &output, &input);
    produced_ = output.pos;
    if (ZSTD_isError(rc)) return Error::refused(reason::kDeltaCorrupt);
    if (rc == 0) {
      done_ = true;
      if (input.pos < input.size) return Error::refused(reason::kDeltaCorrupt);
      break;
    }
    // No progress with input left: the frame wants to write past the declared size.
    if (input.pos == consumed && output.pos == produced)
      return Error::refused(reason::kDeltaCorrupt);
  }
  return ok();
}

Status DeltaDecoder::finish() {
  if (!header_checked_) return Error::refused(reason::kDeltaFrameRefused);
  if (!done_) {
    // Whatever the decoder holds back is flushed by a call without input.
    ZSTD_outBuffer output{out_.data(), out_.size(), produced_};
    ZSTD_inBuffer input{nullptr, 0, 0};
    size_t rc = ZSTD_decompressStream(context_, &output, &input);
    produced_ = output.pos;
    if (ZSTD_isError(rc) || rc != 0) return Error::refused(reason::kDeltaCorrupt);
    done_ = true;
  }
  if (produced_ != out_.size()) return Error::refused(reason::kDeltaCorrupt);
  return ok();
}

std::string rebuild_file_name(const std::string& package_name, const std::string& suffix) {
  return "." + package_name + ".rebuild-" + suffix;
}

namespace {

// A read-only or read-write view of a whole file, unmapped when it goes.
class Mapping {
 public:
  Mapping() = default;
  Mapping(Mapping&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  Mapping& operator=(Mapping&&) = delete;
  ~Mapping() { reset(); }

  static Result<Mapping> map(int fd, size_t size, bool writable) {
    void* data = ::mmap(nullptr, size, writable ? PROT_READ | PROT_WRITE : PROT_READ,
                        writable ? MAP_SHARED : MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) return Error::io(errno, "mmap");
    Mapping mapping;
    mapping.data_ = static_cast<unsigned char*>(data);
    mapping.size_ = size;
    return mapping;
  }
  void reset() {
    if (data_ != nullptr) (void)::munmap(data_, size_);
    data_ = nullptr;
  }
  std::span<unsigned char> bytes() const { return {data_, size_}; }

 private:
  unsigned char* data_ = nullptr;
  size_t size_ = 0;
};

// A temporary file in a directory, removed on destruction unless it was renamed into place.
class TemporaryFile {
 public:
  TemporaryFile(int dir, std::string name, UniqueFd fd)
      : dir_(dir), name_(std::move(name)), fd_(std::move(fd)) {}
  TemporaryFile(TemporaryFile&& o) noexcept
      : dir_(o.dir_), name_(std::exchange(o.name_, {})), fd_(std::move(o.fd_)) {}
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  ~TemporaryFile() {
    fd_.reset();
    if (!name_.empty()) (void)sys_ops().unlinkat(dir_, name_.c_str(), 0);
  }
  int fd() const { return fd_.get(); }
  const std::string& name() const { return name_; }
  void renamed() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
  UniqueFd fd_;
};

constexpr char kSuffixAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";

Result<TemporaryFile> create_temporary(int dir, const std::string& package_name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    unsigned char random[12];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return Error::io(errno == 0 ? EIO : errno, "getrandom");
    std::string suffix;
    for (unsigned char byte : random)
      suffix += kSuffixAlphabet[byte % (sizeof kSuffixAlphabet - 1)];
    std::string name = rebuild_file_name(package_name, suffix);
    UniqueFd fd =
        open_retrying(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd) return TemporaryFile(dir, std::move(name), std::move(fd));
    if (errno != EEXIST) return Error::io(errno, "create rebuilt package");
  }
  return Error::io(EEXIST, "create rebuilt package");
}

// Opens a regular file of `byte_length` bytes whose SHA-256 is `sha256`, never through a link,
// and leaves it at its start. `mismatch` is the refusal for any other file.
Result<UniqueFd> open_announced(const std::string& path, uint64_t byte_length,
                                const std::string& sha256, const char* mismatch) {
  if (has_nul(path)) return Error::io(EINVAL, "NUL in path");
  // A FIFO in its place must not hang the open with the lock held.
  auto opened = open_regular_file(AT_FDCWD, path, O_NOFOLLOW, sys_ops().openat);
  if (!opened) {
    const Error& error = opened.error();
    // A link (ELOOP) or what is not a regular file is another file than the announced one.
    if (error.kind != ErrorKind::Io || error.code == ELOOP) return Error::refused(mismatch);
    return error;
  }
  UniqueFd fd = std::move(opened->fd);
  if (static_cast<uint64_t>(opened->st.st_size) != byte_length) return Error::refused(mismatch);
  PELLARK_TRY_ASSIGN(Sha256::Digest digest, sha256_of(fd.get()));
  if (digest_hex(digest) != sha256) return Error::refused(mismatch);
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Error::io(errno, "lseek");
  return fd;
}

bool package_in_place(const PackageDescriptor& package) {
  struct stat st {};
  if (has_nul(package.path) || ::lstat(package.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != package.byte_length)
    return false;
  return open_announced(package.path, package.byte_length, package.sha256, "").has_value();
}

}  // namespace

Status rebuild_package(const DeltaDescriptor& delta, const PackageDescriptor& package,
                       const std::string& appimage_path) {
  if (package_in_place(package)) return ok();

  // Nothing is written before both inputs are the announced ones.
  PELLARK_TRY_ASSIGN(UniqueFd delta_fd, open_announced(delta.path, delta.byte_length, delta.sha256,
                                                       reason::kDeltaMismatch));
  PELLARK_TRY_ASSIGN(UniqueFd base_fd, open_announced(appimage_path, delta.base_byte_length,
                                                      delta.base_sha256, reason::kBaseMismatch));
  // Neither an empty package nor an empty reference can be mapped, and neither is a release.
  if (package.byte_length == 0 || delta.base_byte_length == 0 || package.byte_length > SIZE_MAX ||
      delta.base_byte_length > SIZE_MAX)
    return Error::refused(reason::kDeltaFrameRefused);

  if (has_nul(package.path)) return Error::io(EINVAL, "NUL in package path");
  std::string name = package.path.substr(package.path.rfind('/') + 1);
  if (name.empty() || name == "." || name == "..") return Error::refused(reason::kMissingPath);
  UniqueFd dir =
      open_retrying(AT_FDCWD, parent_or_dot(package.path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (!dir) return Error::io(errno, "open package directory");
  struct statvfs space {};
  if (::fstatvfs(dir.get(), &space) != 0) return Error::io(errno, "fstatvfs");
  if (static_cast<unsigned __int128>(space.f_bavail) * space.f_frsize < package.byte_length)
    return Error::io(ENOSPC, "free space");

  PELLARK_TRY_ASSIGN(TemporaryFile rebuilt, create_temporary(dir.get(), name));
  // Reserved before it is mapped: a full disk is an error here, not a SIGBUS while writing.
  if (int rc = ::posix_fallocate(rebuilt.fd(), 0, static_cast<off_t>(package.byte_length)); rc != 0)
    return Error::io(rc, "reserve rebuilt package");
  {
    PELLARK_TRY_ASSIGN(Mapping base, Mapping::map(base_fd.get(), delta.base_byte_length, false));
    PELLARK_TRY_ASSIGN(Mapping out, Mapping::map(rebuilt.fd(), package.byte_length, true));
    PELLARK_TRY_ASSIGN(DeltaDecoder decoder, DeltaDecoder::start(base.bytes(), out.bytes()));
    PELLARK_TRY(
        read_blocks(delta_fd.get(), "read delta",
                    [&](std::span<const unsigned char> block) { return decoder.feed(block); }));
    PELLARK_TRY(decoder.finish());
  }
  PELLARK_TRY(retrying("fsync rebuilt package", [&] { return sys_ops().fsync(rebuilt.fd()); }));
  if (sys_ops().renameat(dir.get(), rebuilt.name().c_str(), dir.get(), name.c_str()) != 0)
    return Error::io(errno, "rename rebuilt package");
  rebuilt.renamed();
  // The package is complete on disk whatever happens to its name in a power cut; a lost name
  // costs only a rebuild on the next try.
  (void)retrying("sync package directory", [&] { return sys_ops().fsync(dir.get()); });
  return ok();
}

}  // namespace pellark
