// A byte-level ZIP writer for test packages: well-formed archives by default, and every field a
// hostile archive can lie in (sizes, CRC-32, signatures, names, offsets) settable on its own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pellark::testing {

enum class ZipMethod : uint16_t { Stored = 0, Deflate = 8, Bzip2 = 12 };

struct ZipEntry {
  ZipEntry() = default;
  ZipEntry(std::string entry_name, std::string content, ZipMethod entry_method = ZipMethod::Stored)
      : name(std::move(entry_name)), data(std::move(content)), method(entry_method) {}

  std::string name;
  std::string data;  // the content; compressed here when `method` is Deflate
  ZipMethod method = ZipMethod::Stored;

  // The entry's bytes as stored, in place of `data` compressed by `method` (e.g. a DEFLATE bomb).
  std::optional<std::string> stored_bytes;

  // Written in place of the true values; unset means the true value.
  std::optional<uint32_t> crc;                    // both headers and the data descriptor
  std::optional<uint64_t> size, compressed_size;  // both headers
  std::optional<uint64_t> local_size, local_compressed_size;  // the local header only
  std::optional<std::string> local_name;
  uint32_t local_signature = 0x04034b50;
  // The central record's local header offset, relative to the end of the finished archive
  // (negative: inside it; positive: past its end).
  std::optional<int64_t> offset_from_end;

  bool data_descriptor = false;  // sizes and CRC-32 after the data, zeros in the local header
  bool zip64 = false;            // 0xFFFFFFFF fields with a ZIP64 extra in both headers
};

// The archive's bytes. A ZIP64 end record and locator are written when an entry is ZIP64 or
// `zip64_end` is set.
std::string zip_archive(const std::vector<ZipEntry>& entries, bool zip64_end = false);
// Writes zip_archive(entries) to `path`; aborts the test binary if that fails.
void write_zip(const std::string& path, const std::vector<ZipEntry>& entries,
               bool zip64_end = false);

uint32_t crc32_of(const std::string& data);

// Raw DEFLATE (no zlib or gzip wrapper) of `data`.
std::string deflate_raw(const std::string& data, int level = 6);

// A DEFLATE entry whose data inflates to `inflated` zero bytes (CRC-32 of all of them) while its
// headers declare `declared` bytes.
ZipEntry deflate_bomb(const std::string& name, uint64_t inflated, uint64_t declared);

}  // namespace pellark::testing
