// A release package rebuilt from a delta: one zstd frame whose reference is the installed
// AppImage and whose content is the package file itself. The rebuilt file then goes through every
// check a downloaded package goes through, so a delta adds no path of trust of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "framework/error.h"
#include "package.h"

struct ZSTD_DCtx_s;

namespace pellark {

struct DeltaDescriptor {
  std::string path;
  uint64_t byte_length = 0;
  std::string sha256;
  uint64_t base_byte_length = 0;  // the installed AppImage the delta was made against
  std::string base_sha256;
};

// `release.delta` of a request; nullopt when it is absent or null. A member of any other shape
// is a refusal: the caller falls back to the full package.
Result<std::optional<DeltaDescriptor>> check_delta_descriptor(const nlohmann::json& request);

// Decodes one frame fed in pieces into `out`, with `base` as its reference. The frame must be a
// plain zstd frame without dictionary, declare exactly out.size() bytes, use a window no larger
// than base and output together, produce exactly what it declares and end where the input ends.
// Keeps no buffer of the output's size: the output is written in place.
class DeltaDecoder {
 public:
  static Result<DeltaDecoder> start(std::span<const unsigned char> base,
                                    std::span<unsigned char> out);
  DeltaDecoder(DeltaDecoder&&) noexcept;
  DeltaDecoder& operator=(DeltaDecoder&&) = delete;
  DeltaDecoder(const DeltaDecoder&) = delete;
  ~DeltaDecoder();

  Status feed(std::span<const unsigned char> bytes);
  // The input has ended: the frame must be complete and the output full.
  Status finish();

 private:
  DeltaDecoder(ZSTD_DCtx_s* context, std::span<const unsigned char> base,
               std::span<unsigned char> out);
  Status check_header();
  Status decode(std::span<const unsigned char> bytes);

  ZSTD_DCtx_s* context_;
  std::span<const unsigned char> base_;
  std::span<unsigned char> out_;
  size_t produced_ = 0;
  unsigned char header_[18] = {};  // the longest frame header the format allows
  size_t header_size_ = 0;
  bool header_checked_ = false;
  bool done_ = false;
};

// Under the install lock, before the package is validated: unless `package.path` already holds
// a file of the announced length and SHA-256, checks the delta file and the installed AppImage
// at `appimage_path` against the descriptor and the free space, rebuilds the package into a
// private temporary file beside `package.path`, syncs it and renames it there. On failure the
// package path is as it was and the temporary file is gone.
Status rebuild_package(const DeltaDescriptor& delta, const PackageDescriptor& package,
                       const std::string& appimage_path);

// The temporary file's name for a package named `package_name`: hidden, and telling what it is
// for; `suffix` keeps two rebuilds apart.
std::string rebuild_file_name(const std::string& package_name, const std::string& suffix);

}  // namespace pellark
