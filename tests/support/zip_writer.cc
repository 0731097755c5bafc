/*
 * Assembles ZIP archives byte by byte in memory. Each entry's local header, optional data
 * descriptor and data go into the output, while its central record accumulates separately and is
 * appended with the end records afterwards. Every header field takes the entry's override if set
 * and the true value otherwise, so headers can disagree with the data. Compression runs through
 * zlib's raw deflater, which deflate_bomb feeds in 1 MiB chunks of zeros. Failures abort the test
 * binary.
 */
#include "support/zip_writer.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

namespace pellark::testing {

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "zip_writer: %s\n", what.c_str());
  std::abort();
}

// Little-endian, low byte first; bits above the field's width are dropped, so put16 of 0x12345
// writes 0x2345.
void put16(std::string& out, uint64_t v) {
  for (int i = 0; i < 2; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put32(std::string& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void put64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

constexpr uint64_t kMax32 = 0xffffffffu;
constexpr uint16_t kFlagDescriptor = 1u << 3;
constexpr uint16_t kFlagUtf8 = 1u << 11;
constexpr uint16_t kDosDate = 0x0021;  // 1980-01-01

// Streams `in` through a raw deflater, `feed` supplying each input chunk until it returns false.
template <typename Feed>
std::string deflate_stream(int level, Feed feed) {
  z_stream z{};
  // Window bits of -15 select raw DEFLATE with a 32 KiB window and no zlib header or trailer.
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) die("deflateInit2");
  std::string out;
  char buf[1 << 16];
  std::string chunk;
  bool more = true;
  while (true) {
    // A new chunk is fetched only once the previous one is consumed. The chunk delivered with a
    // false return is still compressed, and every later pass uses Z_FINISH until the stream ends.
    if (z.avail_in == 0 && more) {
      more = feed(chunk);
      z.next_in = reinterpret_cast<Bytef*>(chunk.data());
      z.avail_in = static_cast<uInt>(chunk.size());
    }
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    int rc = deflate(&z, more ? Z_NO_FLUSH : Z_FINISH);
    if (rc == Z_STREAM_ERROR) die("deflate");
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) break;
  }
  deflateEnd(&z);
  return out;
}

}  // namespace

uint32_t crc32_of(const std::string& data) {
  return static_cast<uint32_t>(
      crc32_z(0, reinterpret_cast<const Bytef*>(data.data()), data.size()));
}

std::string deflate_raw(const std::string& data, int level) {
  bool given = false;
  return deflate_stream(level, [&](std::string& chunk) {
    // The whole input is one chunk, so deflate runs with Z_FINISH from the first call.
    chunk = given ? std::string() : data;
    given = true;
    return false;
  });
}

ZipEntry deflate_bomb(const std::string& name, uint64_t inflated, uint64_t declared) {
  ZipEntry e;
  e.name = name;
  e.method = ZipMethod::Deflate;
  const std::string zeros(1 << 20, '\0');
  uint64_t left = inflated;
  uLong crc = crc32_z(0, nullptr, 0);
  e.stored_bytes = deflate_stream(9, [&](std::string& chunk) {
    // Chunks are at most 1 MiB: for inflated = 2.5 MiB the feed gives 1 MiB, 1 MiB, then 0.5 MiB
    // and returns false. For inflated = 0 it gives one empty chunk and a CRC-32 of 0.
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, zeros.size()));
    chunk.assign(zeros, 0, n);
    crc = crc32_z(crc, reinterpret_cast<const Bytef*>(zeros.data()), n);
    left -= n;
    return left > 0;
  });
  e.crc = static_cast<uint32_t>(crc);
  // Only the declared size lies. `data` stays empty, so the compressed size defaults to the real
  // stream length.
  e.size = declared;
  return e;
}

std::string zip_archive(const std::vector<ZipEntry>& entries, bool zip64_end) {
  std::string out, central;
  for (const ZipEntry& e : entries) {
    // Explicit stored bytes win over compressing `data`; the CRC-32 and sizes still default to
    // those of `data`.
    const std::string stored = e.stored_bytes                   ? *e.stored_bytes
                               : e.method == ZipMethod::Deflate ? deflate_raw(e.data)
                                                                : e.data;
    const uint32_t crc = e.crc.value_or(crc32_of(e.data));
    const uint64_t size = e.size.value_or(e.data.size());
    const uint64_t csize = e.compressed_size.value_or(stored.size());
    const uint64_t local_size = e.local_size.value_or(size);
    const uint64_t local_csize = e.local_compressed_size.value_or(csize);
    const uint16_t flags = kFlagUtf8 | (e.data_descriptor ? kFlagDescriptor : 0);
    const uint16_t needed = e.zip64 ? 45 : 20;
    const uint16_t method = static_cast<uint16_t>(e.method);
    const uint64_t offset = out.size();
    zip64_end = zip64_end || e.zip64;

    const std::string& local_name = e.local_name ? *e.local_name : e.name;
    std::string local_extra;
    // The local ZIP64 extra has header id 1 and 16 bytes: the uncompressed then the compressed
    // size, zeroed when a data descriptor carries them.
    if (e.zip64) {
      put16(local_extra, 1);
      put16(local_extra, 16);
      put64(local_extra, e.data_descriptor ? 0 : local_size);
      put64(local_extra, e.data_descriptor ? 0 : local_csize);
    }
    put32(out, e.local_signature);
    put16(out, needed);
    put16(out, flags);
    put16(out, method);
    put16(out, 0);
    put16(out, kDosDate);
    put32(out, e.data_descriptor ? 0 : crc);
    put32(out, e.zip64 ? kMax32 : e.data_descriptor ? 0 : local_csize);
    put32(out, e.zip64 ? kMax32 : e.data_descriptor ? 0 : local_size);
    put16(out, local_name.size());
    put16(out, local_extra.size());
    out += local_name;
    out += local_extra;
    out += stored;
    // The descriptor carries its own signature, with 8-byte sizes for ZIP64 entries and 4-byte
    // sizes otherwise.
    if (e.data_descriptor) {
      put32(out, 0x08074b50);
      put32(out, crc);
      if (e.zip64) {
        put64(out, local_csize);
        put64(out, local_size);
      } else {
        put32(out, local_csize);
        put32(out, local_size);
      }
    }

    std::string extra;
    // The central ZIP64 extra holds 24 bytes: size, compressed size, and this entry's local header
    // offset.
    if (e.zip64) {
      put16(extra, 1);
      put16(extra, 24);
      put64(extra, size);
      put64(extra, csize);
      put64(extra, offset);
    }
    put32(central, 0x02014b50);
    put16(central, 0x0300 | 45);  // made on Unix
    put16(central, needed);
    put16(central, flags);
    put16(central, method);
    put16(central, 0);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, e.zip64 ? kMax32 : csize);
    put32(central, e.zip64 ? kMax32 : size);
    put16(central, e.name.size());
    put16(central, extra.size());
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    // Unix mode 0100644, a regular rw-r--r-- file, in the high half.
    put32(central, 0100644u << 16);
    // Patched below once the archive's length is known.
    put32(central, e.zip64 ? kMax32 : offset);
    central += e.name;
    central += extra;
  }

  const uint64_t cd_offset = out.size();
  out += central;
  // Relative offsets need the final length: the end records' sizes are fixed.
  const uint64_t total = out.size() + (zip64_end ? 56 + 20 : 0) + 22;
  size_t at = cd_offset;
  for (const ZipEntry& e : entries) {
    auto get16 = [&](size_t p) {
      return static_cast<size_t>(static_cast<unsigned char>(out[p])) |
             static_cast<size_t>(static_cast<unsigned char>(out[p + 1])) << 8;
    };
    // Each central record's name and extra lengths at bytes 28 and 30 locate both the next record
    // and the ZIP64 offset.
    const size_t name_len = get16(at + 28), extra_len = get16(at + 30);
    if (e.offset_from_end) {
      const auto moved = static_cast<uint64_t>(static_cast<int64_t>(total) + *e.offset_from_end);
      std::string value;
      if (e.zip64) {
        put64(value, moved);
        // The ZIP64 offset follows the extra's 4-byte header and its two 8-byte sizes.
        out.replace(at + 46 + name_len + 4 + 16, 8, value);
      } else {
        put32(value, moved);
        out.replace(at + 42, 4, value);
      }
    }
    at += 46 + name_len + extra_len;
  }

  const uint64_t count = entries.size();
  if (zip64_end) {
    const uint64_t record = out.size();
    put32(out, 0x06064b50);
    put64(out, 44);
    put16(out, 0x0300 | 45);
    put16(out, 45);
    put32(out, 0);
    put32(out, 0);
    put64(out, count);
    put64(out, count);
    put64(out, central.size());
    put64(out, cd_offset);
    // The locator holds disk 0, the ZIP64 record's offset, and one disk in all.
    put32(out, 0x07064b50);
    put32(out, 0);
    put64(out, record);
    put32(out, 1);
  }
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  // With ZIP64 end records, the classic count, size and offset fields are all ones.
  put16(out, zip64_end ? 0xffff : count);
  put16(out, zip64_end ? 0xffff : count);
  put32(out, zip64_end ? kMax32 : central.size());
  put32(out, zip64_end ? kMax32 : cd_offset);
  put16(out, 0);
  return out;
}

void write_zip(const std::string& path, const std::vector<ZipEntry>& entries, bool zip64_end) {
  const std::string bytes = zip_archive(entries, zip64_end);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  // Checked after close, so a failed open, write or flush each aborts.
  if (!f) die("cannot write " + path);
}

}  // namespace pellark::testing
