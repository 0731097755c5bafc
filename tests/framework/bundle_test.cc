#include "framework/bundle.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <memory>

#include "framework/reasons.h"
#include "support/error_matchers.h"
#include "support/files.h"
#include "support/recorded_waits.h"
#include "support/rows.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace pellark {
namespace {

using testing::HasError;

using testing::path_exists;
using testing::PrintTo;
using testing::read_file;
using testing::RecordedWaits;
using testing::TempDir;
using testing::write_file;
using testing::ZipEntry;
using testing::ZipMethod;

// A manifest with nothing but id and version.
std::string short_manifest(const std::string& id, const std::string& version) {
  return "<?xml version=\"1.0\"?><package><metadata><id>" + id + "</id><version>" + version +
         "</version></metadata></package>";
}

class BundleTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    fixtures_ = new TempDir;
    std::string cmd =
        std::string("python3 '") + PELLARK_MAKE_ZIPS + "' '" + fixtures_->path() + "'";
    generated_ = std::system(cmd.c_str()) == 0;
    if (generated_) payload_ = new std::string(read_file(*fixtures_ / "payload.bin"));
  }
  static void TearDownTestSuite() {
    delete fixtures_;
    delete payload_;
  }
  void SetUp() override { ASSERT_TRUE(generated_) << "fixture generation failed"; }

  static std::string fixture(const std::string& name) { return *fixtures_ / name; }
  static const std::string& payload() { return *payload_; }

  static Bundle open(const std::string& name) {
    auto bundle = open_bundle(fixture(name));
    if (!bundle) {
      ADD_FAILURE() << name << " does not open";
      internal_fault("fixture");
    }
    return std::move(*bundle);
  }

  // A package written by the byte-level writer into `out`, opened.
  Bundle open_written(const std::string& name, const std::vector<ZipEntry>& entries) {
    testing::write_zip(out / name, entries);
    auto bundle = open_bundle(out / name);
    if (!bundle) {
      ADD_FAILURE() << name << " does not open";
      internal_fault("written package");
    }
    return std::move(*bundle);
  }

  // Short on purpose: the stored-size cases pad it to 160 bytes.
  static std::string manifest_text() { return short_manifest("com.pellark.App", "2.0.0"); }

  static off_t size_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_size : -1;
  }

  TempDir out;

 private:
  static inline TempDir* fixtures_ = nullptr;
  static inline std::string* payload_ = nullptr;
  static inline bool generated_ = false;
};

TEST_F(BundleTest, ReadsAndExtractsFromBothWriters) {
  const char* archives[] = {"py_stored.zip", "py_deflate.zip", "py_streamed.zip", "py_zip64.zip",
                            "iz_stored.zip", "iz_deflate.zip", "iz_streamed.zip", "iz_zip64.zip"};
  for (const char* name : archives) {
    SCOPED_TRACE(name);
    Bundle bundle = open(name);
    auto manifest = bundle_manifest(bundle);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->id, "com.pellark.App");
    EXPECT_EQ(version_text(manifest->version), "2.0.0");
    // The target's directory does not exist yet: it is created with its parents.
    std::string target = out / (std::string(name) + "/a/b/Pellark.AppImage");
    ASSERT_TRUE(extract_entry(bundle, is_appimage_entry, target));
    EXPECT_TRUE(read_file(target) == payload());
  }
}

TEST_F(BundleTest, TargetIsCreated0666BeforeUmaskAndTruncated) {
  Bundle bundle = open("py_entries.zip");
  std::string target = out / "first";
  write_file(target, "a much longer previous content");
  ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
  ASSERT_TRUE(extract_entry(bundle, is_appimage_entry, target));
  EXPECT_EQ(read_file(target), "first");

  // Umasks that tell 0666 less the umask from any fixed mode.
  for (mode_t umask : {0022, 0000, 0077}) {
    SCOPED_TRACE(umask);
    const std::string fresh = out / ("fresh" + std::to_string(umask));
    mode_t mask = ::umask(umask);
    auto status = extract_entry(bundle, is_appimage_entry, fresh);
    ::umask(mask);
    ASSERT_TRUE(status);
    struct stat st;
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666u & ~umask);
  }
}

TEST_F(BundleTest, WrongCrcFailsWithIoAfterWritingAllData) {
  for (const char* name : {"py_badcrc_stored.zip", "py_badcrc_deflate.zip"}) {
    SCOPED_TRACE(name);
    Bundle bundle = open(name);
    std::string target = out / (std::string(name) + ".AppImage");
    auto status = extract_entry(bundle, is_appimage_entry, target);
    ASSERT_THAT(status, HasError(ErrorKind::Io));
    ASSERT_TRUE(path_exists(target));  // left for the caller
    EXPECT_TRUE(read_file(target) == payload());
  }
  Bundle bundle = open("py_badcrc_manifest.zip");
  auto manifest = bundle_manifest(bundle);
  ASSERT_THAT(manifest, HasError(ErrorKind::Io));

  // Entries with no compressed data at all: their (empty) data is all there is to write, and
  // their declared size and CRC-32 are checked like any other's.
  struct Case {
    const char* name;
    ZipMethod method;
    uint64_t size;
    uint32_t crc;
  } cases[] = {
      {"DEFLATE, declares the payload", ZipMethod::Deflate, payload().size(), 0},
      {"DEFLATE, empty with a CRC-32", ZipMethod::Deflate, 0, 0x12345678},
      {"stored, empty with a CRC-32", ZipMethod::Stored, 0, 0x12345678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZipEntry e{"Pellark.AppImage", payload(), c.method};
    e.stored_bytes = "";
    e.size = c.size;
    e.crc = c.crc != 0 ? c.crc : testing::crc32_of(payload());
    ZipEntry m{"app.nuspec", manifest_text(), c.method};
    m.stored_bytes = "";
    m.size = c.size;
    m.crc = e.crc;
    Bundle empty = open_written("empty_entry.zip", {m, e});
    std::string target = out / "empty_entry.AppImage";
    auto status = extract_entry(empty, is_appimage_entry, target);
    ASSERT_THAT(status, HasError(ErrorKind::Io));
    ASSERT_TRUE(path_exists(target));
    EXPECT_EQ(read_file(target), "");
    auto m_read = bundle_manifest(empty);
    ASSERT_THAT(m_read, HasError(ErrorKind::Io));
  }
}

TEST_F(BundleTest, OtherMethodsAndEncryptionRefusedBeforeAnyByte) {
  for (const char* name : {"py_bzip2.zip", "iz_bzip2.zip", "iz_encrypted.zip"}) {
    SCOPED_TRACE(name);
    Bundle bundle = open(name);
    std::string target = out / (std::string(name) + ".AppImage");
    auto status = extract_entry(bundle, is_appimage_entry, target);
    ASSERT_THAT(status, HasError(ErrorKind::Zip));
    EXPECT_FALSE(path_exists(target));
  }
  for (const char* name : {"py_bzip2_manifest.zip", "iz_encrypted.zip"}) {
    SCOPED_TRACE(name);
    Bundle bundle = open(name);
    auto manifest = bundle_manifest(bundle);
    ASSERT_THAT(manifest, HasError(ErrorKind::Zip));
  }
}

TEST_F(BundleTest, EntryChoice) {
  Bundle bundle = open("py_entries.zip");
  // APP.NUSPEC, app.AppImage.zsync, nuspec, sub/app.nuspec, later.nuspec, first, second.
  EXPECT_EQ(find_entry(bundle, is_manifest_entry), 3u);
  EXPECT_EQ(find_entry(bundle, is_appimage_entry), 5u);
  EXPECT_EQ(find_entry(bundle, [](std::string_view) { return false; }), std::nullopt);
  auto manifest = bundle_manifest(bundle);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->id, "com.pellark.App");

  Bundle exact = open("py_exact_names.zip");
  EXPECT_EQ(find_entry(exact, is_manifest_entry), 0u);
  EXPECT_EQ(find_entry(exact, is_appimage_entry), 1u);

  struct Case {
    const char* name;
    bool manifest, appimage;
  } cases[] = {
      {".nuspec", true, false},        {"nuspec", false, false},
      {"a.nuspec", true, false},       {"a.NUSPEC", false, false},
      {"a.nuspec/", false, false},     {".AppImage", false, true},
      {"AppImage", false, false},      {"x.appimage", false, false},
      {"dir/x.AppImage", false, true}, {"x.AppImage.zsync", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_manifest_entry(c.name), c.manifest);
    EXPECT_EQ(is_appimage_entry(c.name), c.appimage);
  }
}

// broken.nuspec, app.nuspec, broken.AppImage, Pellark.AppImage: the broken entries come first
// but their local headers cannot be read or are not theirs, so the search passes over them.
TEST_F(BundleTest, EntriesWithUnreadableHeadersAreSkipped) {
  auto check = [&](Bundle& bundle, const std::string& name) {
    EXPECT_EQ(find_entry(bundle, is_manifest_entry), 1u);
    EXPECT_EQ(find_entry(bundle, is_appimage_entry), 3u);
    EXPECT_EQ(find_entry(bundle, [](std::string_view n) { return n.starts_with("broken"); }),
              std::nullopt);
    auto manifest = bundle_manifest(bundle);
    ASSERT_TRUE(manifest);
    EXPECT_EQ(manifest->id, "com.pellark.App");
    std::string target = out / (name + ".AppImage");
    ASSERT_TRUE(extract_entry(bundle, is_appimage_entry, target));
    EXPECT_TRUE(read_file(target) == payload());
  };
  for (const char* name : {"py_header_past_end.zip", "py_header_cut_off.zip"}) {
    SCOPED_TRACE(name);
    Bundle bundle = open(name);
    check(bundle, name);
  }

  struct Case {
    const char* name;
    void (*breaks)(ZipEntry&);
  } cases[] = {
      {"past the end", [](ZipEntry& e) { e.offset_from_end = 4096; }},
      {"cut off", [](ZipEntry& e) { e.offset_from_end = -10; }},
      {"signature broken", [](ZipEntry& e) { e.local_signature = 0x04034b51; }},
      {"central directory signature instead", [](ZipEntry& e) { e.local_signature = 0x02014b50; }},
      {"another name", [](ZipEntry& e) { e.local_name = "Pellark.AppImage"; }},
      {"name one byte longer", [](ZipEntry& e) { e.local_name = e.name + "x"; }},
      {"at the end of central directory record", [](ZipEntry& e) { e.offset_from_end = -22; }},
      {"ZIP64, signature broken",
       [](ZipEntry& e) {
         e.zip64 = true;
         e.local_signature = 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Another id and another payload: installing or reading them would show.
    ZipEntry broken_manifest{"broken.nuspec", short_manifest("com.pellark.Other", "9.0.0")};
    ZipEntry broken_payload{"broken.AppImage", "broken payload"};
    c.breaks(broken_manifest);
    c.breaks(broken_payload);
    Bundle bundle = open_written(std::string(c.name) + ".zip",
                                 {broken_manifest,
                                  {"app.nuspec", manifest_text(), ZipMethod::Deflate},
                                  broken_payload,
                                  {"Pellark.AppImage", payload()}});
    check(bundle, c.name);
  }

  // The only entry of each kind is broken: neither is found.
  ZipEntry only_manifest{"app.nuspec", manifest_text()};
  ZipEntry only_payload{"Pellark.AppImage", payload()};
  only_manifest.local_signature = only_payload.local_signature = 0x04034b51;
  Bundle bundle = open_written("only_broken.zip", {only_manifest, only_payload});
  auto manifest = bundle_manifest(bundle);
  ASSERT_THAT(manifest, HasError(ErrorKind::InvalidPackage));
  auto status = extract_entry(bundle, is_appimage_entry, out / "only_broken.AppImage");
  ASSERT_THAT(status, HasError(ErrorKind::InvalidPackage));
  EXPECT_FALSE(path_exists(out / "only_broken.AppImage"));
}

// What is written is exactly the central directory's uncompressed size, whatever the method and
// however the data lies about it: more data fails with Io once the declared size is reached, and
// so does less.
TEST_F(BundleTest, DeclaredSizeIsEnforcedForEveryMethod) {
  const std::string data = payload();
  auto deflated = [&](uint64_t declared) {
    ZipEntry e{"Pellark.AppImage", data, ZipMethod::Deflate};
    e.size = declared;
    return e;
  };
  auto stored = [&](uint64_t declared) {
    ZipEntry e{"Pellark.AppImage", data};
    e.size = e.compressed_size = declared;
    e.stored_bytes = data.substr(0, declared);
    return e;
  };
  auto descriptor_zip64 = [](ZipEntry e) {
    e.data_descriptor = e.zip64 = true;
    return e;
  };
  struct Case {
    const char* name;
    ZipEntry entry;
    uint64_t declared;
  } cases[] = {
      {"DEFLATE bomb", testing::deflate_bomb("Pellark.AppImage", 16 << 20, 1 << 20), 1 << 20},
      {"DEFLATE bomb, tiny declared size", testing::deflate_bomb("Pellark.AppImage", 16 << 20, 141),
       141},
      {"DEFLATE bomb in a data descriptor and ZIP64",
       descriptor_zip64(testing::deflate_bomb("Pellark.AppImage", 16 << 20, 1 << 20)), 1 << 20},
      {"DEFLATE, declared 10 bytes short", deflated(data.size() - 10), data.size() - 10},
      {"DEFLATE, declared 10 bytes long", deflated(data.size() + 10), data.size() + 10},
      {"DEFLATE, declared empty", deflated(0), 0},
      {"stored, declared 10 bytes short", stored(data.size() - 10), data.size() - 10},
      {"stored, declared 10 bytes long", stored(data.size() + 10), data.size() + 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle bundle = open_written("sizes.zip", {{"app.nuspec", manifest_text()}, c.entry});
    std::string target = out / "sizes.AppImage";
    auto status = extract_entry(bundle, is_appimage_entry, target);
    EXPECT_FALSE(status);
    if (!status) {
      EXPECT_EQ(status.error().kind, ErrorKind::Io);
    }
    EXPECT_LE(size_of(target), static_cast<off_t>(c.declared));
  }

  // The manifest entry too: a small declared size that inflates to megabytes.
  Bundle bundle =
      open_written("manifest_bomb.zip", {testing::deflate_bomb("app.nuspec", 8 << 20, 200)});
  auto manifest = bundle_manifest(bundle);
  ASSERT_THAT(manifest, HasError(ErrorKind::Io));
}

// A stored entry's two sizes must agree; the entry is refused before a byte is written.
TEST_F(BundleTest, StoredEntryWithTwoSizesIsRefused) {
  const std::string text = manifest_text() + std::string(160 - manifest_text().size(), ' ');
  // What a reader that trusts the uncompressed size reads beyond the data: the next local header.
  const std::string beyond = testing::zip_archive({{"after", ""}}).substr(0, 10);
  struct Case {
    const char* name;
    uint64_t compressed, size;
  } cases[] = {{"compressed larger", 141, 131},
               {"compressed smaller", 131, 141},
               {"one byte, compressed empty", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto lying = [&](const std::string& name, const std::string& content) {
      ZipEntry e{name, content.substr(0, c.size)};
      e.stored_bytes = content.substr(0, c.compressed);
      // The CRC-32 of what that reader would read, so only the sizes tell.
      if (c.compressed < c.size)
        e.crc = testing::crc32_of(content.substr(0, c.compressed) +
                                  beyond.substr(0, c.size - c.compressed));
      return e;
    };
    Bundle bundle = open_written(
        "two_sizes.zip",
        {lying("app.nuspec", text), lying("Pellark.AppImage", payload()), {"after", ""}});
    std::string target = out / "two_sizes.AppImage";
    auto status = extract_entry(bundle, is_appimage_entry, target);
    EXPECT_FALSE(status);
    if (!status) {
      EXPECT_EQ(status.error().kind, ErrorKind::Zip);
    }
    EXPECT_FALSE(path_exists(target));
    auto manifest = bundle_manifest(bundle);
    EXPECT_FALSE(manifest);
    if (!manifest) {
      EXPECT_EQ(manifest.error().kind, ErrorKind::Zip);
    }
  }
}

// Extraction never starts on a file system with less free space than the entry declares.
TEST_F(BundleTest, EntryLargerThanTheFreeSpaceIsRefusedBeforeTheTargetExists) {
  struct statvfs fs;
  ASSERT_EQ(::statvfs(out.path().c_str(), &fs), 0);
  const uint64_t free_bytes = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  // Declared far beyond the free space; the data itself is small and never read.
  ZipEntry e = testing::deflate_bomb("Pellark.AppImage", 1 << 20, free_bytes + (1ull << 30));
  e.zip64 = true;
  Bundle bundle = open_written("huge.zip", {e});
  std::string target = out / "huge/next.AppImage";
  auto status = extract_entry(bundle, is_appimage_entry, target);
  ASSERT_THAT(status, HasError(ErrorKind::Io, ENOSPC));
  EXPECT_FALSE(path_exists(target));
}

// The cap on a manifest entry: 16 MiB is read, one byte more is refused without reading it.
TEST_F(BundleTest, ManifestEntryIsCappedAt16MiB) {
  for (uint64_t size : {kMaxManifestEntryBytes, kMaxManifestEntryBytes + 1}) {
    SCOPED_TRACE(size);
    std::string text = manifest_text();
    text.insert(text.find("</package>"), size - text.size(), ' ');
    Bundle bundle = open_written("large_manifest.zip", {{"app.nuspec", text, ZipMethod::Deflate}});
    auto manifest = bundle_manifest(bundle);
    if (size == kMaxManifestEntryBytes) {
      ASSERT_TRUE(manifest);
      EXPECT_EQ(manifest->id, "com.pellark.App");
    } else {
      ASSERT_THAT(manifest, HasError(ErrorKind::Io, EFBIG));
    }
  }
}

// A stored entry is read straight from the package and checked with our CRC-32: at every length
// around the copy buffer's (64000 bytes), the true CRC-32 passes and one changed bit fails after
// the whole entry was written. The manifest entry before it moves the data off any alignment.
TEST_F(BundleTest, StoredEntryIsCheckedAtEveryLength) {
  std::string data(3 * 64000 + 7, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7919) >> 3);
  for (size_t length : {size_t{1}, size_t{2}, size_t{63999}, size_t{64000}, size_t{64001},
                        size_t{128000}, data.size()}) {
    for (const bool true_crc : {true, false}) {
      SCOPED_TRACE(std::to_string(length) + (true_crc ? ", true CRC-32" : ", wrong CRC-32"));
      const std::string content = data.substr(0, length);
      ZipEntry entry{"Pellark.AppImage", content};
      if (!true_crc) entry.crc = testing::crc32_of(content) ^ 0x80;
      Bundle bundle = open_written("lengths.zip", {{"a.nuspec", "x"}, entry});
      std::string target = out / "lengths.AppImage";
      auto status = extract_entry(bundle, is_appimage_entry, target);
      if (true_crc) {
        EXPECT_TRUE(status);
      } else {
        EXPECT_THAT(status, HasError(ErrorKind::Io, EBADMSG));
      }
      EXPECT_TRUE(read_file(target) == content);
    }
  }
}

TEST_F(BundleTest, ManifestIsCachedOnlyOnSuccess) {
  Bundle bundle = open("py_stored.zip");
  auto first = bundle_manifest(bundle);
  ASSERT_TRUE(first);
  auto second = bundle_manifest(bundle);
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);
  // The second answer comes from the cache, not from the archive.
  bundle.cached_manifest()->id = "from.cache";
  EXPECT_EQ(bundle_manifest(bundle)->id, "from.cache");

  Bundle bad = open("py_manifest_no_id.zip");
  ASSERT_FALSE(bundle_manifest(bad));
  EXPECT_FALSE(bad.cached_manifest().has_value());
}

TEST_F(BundleTest, Failures) {
  for (const char* name : {"not_a_zip.zip", "empty.zip"}) {
    SCOPED_TRACE(name);
    auto bundle = open_bundle(fixture(name));
    ASSERT_THAT(bundle, HasError(ErrorKind::Zip));
  }
  struct Case {
    const char* name;
    ErrorKind kind;
  } cases[] = {
      {"py_no_manifest.zip", ErrorKind::InvalidPackage},
      {"py_manifest_not_utf8.zip", ErrorKind::Io},
      {"py_manifest_no_id.zip", ErrorKind::InvalidPackage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bundle bundle = open(c.name);
    auto manifest = bundle_manifest(bundle);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().kind, c.kind);
  }
  Bundle bundle = open("py_no_manifest.zip");
  auto status = extract_entry(bundle, is_manifest_entry, out / "x.nuspec");
  ASSERT_THAT(status, HasError(ErrorKind::InvalidPackage));
  EXPECT_FALSE(path_exists(out / "x.nuspec"));
}

// What stands where the package should be but is not a regular file is refused before a byte of
// it is read: a FIFO's writer could hold the read for good, a device could feed it for ever.
struct NotAFileCase {
  const char* name;
  void (*make)(const std::string& path);
};

const NotAFileCase kNotAFile[] = {
    {"directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0700), 0); }},
    {"FIFO with a writer",
     [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
    {"link to /dev/zero",
     [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); }},
};

class NotAFile : public ::testing::TestWithParam<NotAFileCase> {};

TEST_P(NotAFile, IsRefusedBeforeReading) {
  TempDir dir;
  const std::string path = dir / "p-full.nupkg";
  GetParam().make(path);
  // Held open for the whole test: a read of the FIFO would wait for this writer.
  struct stat st {};
  UniqueFd writer;
  if (::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
    writer.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  RecordedWaits clock;
  EXPECT_THAT(open_bundle(path), HasError(ErrorKind::Refused, reason::kNotARegularFile));
  // Waiting would not make it one.
  EXPECT_TRUE(clock.waits().empty());
}

INSTANTIATE_TEST_SUITE_P(Table, NotAFile, ::testing::ValuesIn(kNotAFile),
                         testing::row_name<NotAFileCase>);

// Descriptors that name `path`, with their close-on-exec flag.
std::vector<bool> open_descriptors_of(const std::string& path) {
  std::vector<bool> flags;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir("/proc/self/fd"), ::closedir);
  while (dirent* e = ::readdir(dir.get())) {
    char target[4096];
    std::string link = std::string("/proc/self/fd/") + e->d_name;
    ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<size_t>(n)) == path) {
      flags.push_back((::fcntl(std::atoi(e->d_name), F_GETFD) & FD_CLOEXEC) != 0);
    }
  }
  return flags;
}

TEST_F(BundleTest, PackageDescriptorIsCloseOnExecAndOwned) {
  std::string path = fixture("py_stored.zip");
  {
    Bundle bundle = open("py_stored.zip");
    EXPECT_EQ(open_descriptors_of(path), std::vector<bool>{true});
  }
  EXPECT_TRUE(open_descriptors_of(path).empty());

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  {
    auto bundle = open_bundle_fd(UniqueFd(fd));
    ASSERT_TRUE(bundle);
    EXPECT_TRUE(bundle_manifest(*bundle));
  }
  EXPECT_TRUE(open_descriptors_of(path).empty());

  std::string junk = fixture("not_a_zip.zip");
  auto refused = open_bundle_fd(UniqueFd(::open(junk.c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_THAT(refused, HasError(ErrorKind::Zip));
  EXPECT_TRUE(open_descriptors_of(junk).empty());
}

}  // namespace
}  // namespace pellark
