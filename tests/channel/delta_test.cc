// Packages rebuilt from delta frames: the request member, the frames refused before and while
// decoding, and what a rebuild leaves on disk when it succeeds or fails at any step.
#include "src/delta.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "framework/reasons.h"
#include "src/sha256.h"
#include "src/sys_ops.h"
#include "support/delta_frames.h"
#include "support/error_matchers.h"
#include "support/fail_nth.h"
#include "support/file_checks.h"
#include "support/files.h"
#include "support/rows.h"
#include "support/sha256_vectors.h"
#include "support/temp_dir.h"

namespace pellark {
namespace {

using nlohmann::json;
using testing::FrameHeader;
using testing::HasError;
using testing::IsOk;
using testing::kSha256Abc;
using testing::make_delta;
using testing::names_in;
using testing::noise;
using testing::path_exists;
using testing::read_file;
using testing::reframe;
using testing::write_file;

TEST(CheckDeltaDescriptor, Table) {
  const std::string d = kSha256Abc;
  const std::string good = R"({"path":"/d","byteLength":5,"sha256":")" + d +
                           R"(","baseByteLength":7,"baseSha256":")" + d + "\"}";
  auto with = [](const std::string& delta) {
    return R"({"path":"/p","release":{"artifact":{},"delta":)" + delta + "}}";
  };
  auto without = [&](const char* name) {
    json delta = json::parse(good);
    delta.erase(name);
    return with(delta.dump());
  };
  auto replaced = [&](const char* name, json value) {
    json delta = json::parse(good);
    delta[name] = std::move(value);
    return with(delta.dump());
  };
  struct Row {
    std::string request;
    bool present;
    const char* failure;  // nullptr: accepted
  } rows[] = {
      {R"({"path":"/p","release":{"artifact":{}}})", false, nullptr},
      {with("null"), false, nullptr},
      {R"({"path":"/p","release":"x"})", false, nullptr},
      {with(good), true, nullptr},
      {with("[]"), false, reason::kMalformedDelta},
      {with("\"/d\""), false, reason::kMalformedDelta},
      {without("path"), false, reason::kMalformedDelta},
      {replaced("path", 5), false, reason::kMalformedDelta},
      {without("byteLength"), false, reason::kInvalidSize},
      {replaced("byteLength", -1), false, reason::kInvalidSize},
      {replaced("byteLength", 1.5), false, reason::kInvalidSize},
      {without("sha256"), false, reason::kMissingDigest},
      {replaced("sha256", d.substr(1)), false, reason::kMalformedDigest},
      {without("baseByteLength"), false, reason::kInvalidSize},
      {replaced("baseByteLength", "7"), false, reason::kInvalidSize},
      {without("baseSha256"), false, reason::kMissingDigest},
      {replaced("baseSha256", "g" + d.substr(1)), false, reason::kMalformedDigest},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    auto descriptor = check_delta_descriptor(json::parse(row.request));
    if (row.failure != nullptr) {
      EXPECT_THAT(descriptor, HasError(ErrorKind::Refused, row.failure));
      continue;
    }
    ASSERT_TRUE(descriptor);
    ASSERT_EQ(descriptor->has_value(), row.present);
    if (!row.present) continue;
    EXPECT_EQ((*descriptor)->path, "/d");
    EXPECT_EQ((*descriptor)->byte_length, 5u);
    EXPECT_EQ((*descriptor)->sha256, d);
    EXPECT_EQ((*descriptor)->base_byte_length, 7u);
    EXPECT_EQ((*descriptor)->base_sha256, d);
  }
}

// A base, and a target that shares most of it: a rewritten stretch and an appended one.
struct Pair {
  std::string base = noise(300000, 1);
  std::string target =
      base.substr(0, 100000) + noise(5000, 2) + base.substr(105000) + noise(20000, 3);
  std::string frame = make_delta(base, target);
};

const Pair& pair() {
  static const Pair kPair;
  return kPair;
}

// What a frame case feeds the decoder, the output size it gives it, and the base.
struct FrameCase {
  const char* name;
  std::string (*frame)(const Pair&);
  int size_change;      // the output is target size + this
  bool other_base;      // decoded against another base of the same size
  const char* failure;  // nullptr: decodes to the target
};

std::string declaring(const Pair& p, std::optional<uint64_t> size, unsigned window_log = 0,
                      uint32_t dict_id = 0) {
  return reframe(p.frame, FrameHeader{size, window_log, dict_id});
}

const FrameCase kFrames[] = {
    {"as made", [](const Pair& p) { return p.frame; }, 0, false, nullptr},
    {"window within base and output",
     // 2^19 = 524288 <= 300000 + 325000.
     [](const Pair& p) { return declaring(p, p.target.size(), 19); }, 0, false, nullptr},
    {"window larger than base and output",
     [](const Pair& p) { return declaring(p, p.target.size(), 20); }, 0, false,
     reason::kDeltaFrameRefused},
    {"declares more than announced", [](const Pair& p) { return p.frame; }, -1, false,
     reason::kDeltaFrameRefused},
    {"declares no size", [](const Pair& p) { return declaring(p, std::nullopt, 19); }, 0, false,
     reason::kDeltaFrameRefused},
    {"produces more than it declares",
     [](const Pair& p) { return declaring(p, p.target.size() - 1); }, -1, false,
     reason::kDeltaCorrupt},
    {"produces less than it declares",
     [](const Pair& p) { return declaring(p, p.target.size() + 1); }, 1, false,
     reason::kDeltaCorrupt},
    {"dictionary id", [](const Pair& p) { return declaring(p, p.target.size(), 0, 7); }, 0, false,
     reason::kDeltaFrameRefused},
    {"truncated", [](const Pair& p) { return p.frame.substr(0, p.frame.size() - 9); }, 0, false,
     reason::kDeltaCorrupt},
    {"cut inside its header", [](const Pair& p) { return p.frame.substr(0, 5); }, 0, false,
     reason::kDeltaFrameRefused},
    {"empty", [](const Pair&) { return std::string(); }, 0, false, reason::kDeltaFrameRefused},
    {"another frame after it", [](const Pair& p) { return p.frame + p.frame; }, 0, false,
     reason::kDeltaCorrupt},
    {"a byte after it", [](const Pair& p) { return p.frame + '\0'; }, 0, false,
     reason::kDeltaCorrupt},
    {"skippable frame",
     [](const Pair&) { return std::string("\x50\x2a\x4d\x18\x04\0\0\0abcd", 12); }, 0, false,
     reason::kDeltaFrameRefused},
    {"not a frame", [](const Pair&) { return std::string(64, 'x'); }, 0, false,
     reason::kDeltaFrameRefused},
    {"wrong base", [](const Pair& p) { return p.frame; }, 0, true, reason::kDeltaCorrupt},
    {"damaged block",
     [](const Pair& p) {
       std::string frame = p.frame;
       frame[frame.size() / 2] ^= 0x40;
       return frame;
     },
     0, false, reason::kDeltaCorrupt},
};

using testing::PrintTo;

class DeltaFrames : public ::testing::TestWithParam<FrameCase> {};

TEST_P(DeltaFrames, DecodeFedInAnyPieces) {
  const FrameCase& row = GetParam();
  const Pair& p = pair();
  std::string frame = row.frame(p);
  std::string base = row.other_base ? noise(p.base.size(), 9) : p.base;
  for (size_t piece : {size_t{1}, size_t{7}, size_t{65536}, frame.size() + 1}) {
    SCOPED_TRACE(piece);
    if (piece == 1 && frame.size() > 1000 && row.failure == nullptr) continue;  // slow, no news
    std::vector<unsigned char> out(p.target.size() + row.size_change, 0xAA);
    auto decoder = DeltaDecoder::start(
        {reinterpret_cast<const unsigned char*>(base.data()), base.size()}, out);
    ASSERT_THAT(decoder, IsOk());
    Status status = ok();
    for (size_t at = 0; status && at < frame.size(); at += piece) {
      size_t n = std::min(piece, frame.size() - at);
      status = decoder->feed({reinterpret_cast<const unsigned char*>(frame.data()) + at, n});
    }
    if (status) status = decoder->finish();
    if (row.failure != nullptr) {
      EXPECT_THAT(status, HasError(ErrorKind::Refused, row.failure));
    } else {
      ASSERT_THAT(status, IsOk());
      EXPECT_TRUE(std::string(out.begin(), out.end()) == p.target);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Table, DeltaFrames, ::testing::ValuesIn(kFrames),
                         testing::row_name<FrameCase>);

std::string sha256_hex(const std::string& bytes) {
  auto hash = Sha256::start();
  EXPECT_THAT(hash, IsOk());
  EXPECT_THAT(hash->update(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
              IsOk());
  auto digest = hash->finish();
  return digest ? digest_hex(*digest) : std::string();
}

// A download folder with the delta and, elsewhere, the installed AppImage.
class Rebuild : public testing::TempDirTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(path("downloads").c_str(), 0755), 0);
    write_file(appimage(), pair().base, 0755);
  }
  std::string appimage() const { return path("Pellark.AppImage"); }
  std::string package_path() const { return path("downloads/Pellark-1.1.0-full.nupkg"); }
  std::string delta_path() const { return path("downloads/Pellark-1.1.0-from-1.0.0.delta"); }

  // Writes `frame` as the delta and describes it and the target as a request would.
  std::pair<DeltaDescriptor, PackageDescriptor> announce(const std::string& frame) {
    write_file(delta_path(), frame);
    const Pair& p = pair();
    return {DeltaDescriptor{delta_path(), frame.size(), sha256_hex(frame), p.base.size(),
                            sha256_hex(p.base)},
            PackageDescriptor{package_path(), p.target.size(), sha256_hex(p.target)}};
  }
  void TearDown() override { sys_ops() = real_sys_ops(); }
};

TEST_F(Rebuild, WritesThePackageAndNothingElse) {
  auto [delta, package] = announce(pair().frame);
  ASSERT_THAT(rebuild_package(delta, package, appimage()), IsOk());
  EXPECT_EQ(read_file(package_path()), pair().target);
  struct stat st {};
  ASSERT_EQ(::stat(package_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(names_in(path("downloads")),
            (std::set<std::string>{"Pellark-1.1.0-full.nupkg", "Pellark-1.1.0-from-1.0.0.delta"}));
}

TEST_F(Rebuild, PackageAlreadyInPlaceIsLeftAlone) {
  auto [delta, package] = announce("not even a frame");
  write_file(package_path(), pair().target);
  struct stat before {};
  ASSERT_EQ(::stat(package_path().c_str(), &before), 0);
  ASSERT_THAT(rebuild_package(delta, package, appimage()), IsOk());
  struct stat after {};
  ASSERT_EQ(::stat(package_path().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
}

// Each refusal leaves the package path as it was (absent, or an unfinished download) and no
// temporary file.
struct RefusalCase {
  const char* name;
  void (*spoil)(DeltaDescriptor&, PackageDescriptor&, const std::string& appimage);
  const char* failure;
};

const RefusalCase kRefusals[] = {
    {"delta shorter than announced",
     [](DeltaDescriptor& d, PackageDescriptor&, const std::string&) { d.byte_length += 1; },
     reason::kDeltaMismatch},
    {"delta digest differs",
     [](DeltaDescriptor& d, PackageDescriptor&, const std::string&) { d.sha256 = kSha256Abc; },
     reason::kDeltaMismatch},
    {"delta missing",
     [](DeltaDescriptor& d, PackageDescriptor&, const std::string&) { d.path += ".gone"; },
     nullptr},
    {"installed AppImage is another release",
     [](DeltaDescriptor&, PackageDescriptor&, const std::string& appimage) {
       write_file(appimage, noise(pair().base.size(), 5), 0755);
     },
     reason::kBaseMismatch},
    {"base length differs",
     [](DeltaDescriptor& d, PackageDescriptor&, const std::string&) { d.base_byte_length -= 1; },
     reason::kBaseMismatch},
    {"package declared one byte longer",
     [](DeltaDescriptor&, PackageDescriptor& p, const std::string&) { p.byte_length += 1; },
     reason::kDeltaFrameRefused},
};

class RebuildRefusals : public Rebuild, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(RebuildRefusals, LeaveThePackagePathAsItWas) {
  for (bool partial : {false, true}) {
    SCOPED_TRACE(partial ? "an unfinished download at the package path" : "no package yet");
    write_file(appimage(), pair().base, 0755);
    auto [delta, package] = announce(pair().frame);
    if (partial) write_file(package_path(), "unfinished");
    GetParam().spoil(delta, package, appimage());
    auto before = names_in(path("downloads"));
    Status status = rebuild_package(delta, package, appimage());
    if (GetParam().failure != nullptr) {
      EXPECT_THAT(status, HasError(ErrorKind::Refused, GetParam().failure));
    } else {
      EXPECT_THAT(status, HasError(ErrorKind::Io, ENOENT));
    }
    EXPECT_EQ(names_in(path("downloads")), before);
    if (partial) {
      EXPECT_EQ(read_file(package_path()), "unfinished");
    }
    (void)::unlink(package_path().c_str());
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RebuildRefusals, ::testing::ValuesIn(kRefusals),
                         testing::row_name<RefusalCase>);

class HostileDeltas : public Rebuild, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(HostileDeltas, RefusedWithNothingWritten) {
  const FrameCase& row = GetParam();
  if (row.other_base) write_file(appimage(), noise(pair().base.size(), 9), 0755);
  auto [delta, package] = announce(row.frame(pair()));
  if (row.other_base) delta.base_sha256 = sha256_hex(read_file(appimage()));
  EXPECT_THAT(rebuild_package(delta, package, appimage()),
              HasError(ErrorKind::Refused, row.failure));
  EXPECT_EQ(names_in(path("downloads")), (std::set<std::string>{"Pellark-1.1.0-from-1.0.0.delta"}));
}

// The frames refused with the package announced at its true size.
std::vector<FrameCase> refused_frames() {
  std::vector<FrameCase> rows;
  for (const FrameCase& row : kFrames) {
    if (row.failure != nullptr && row.size_change == 0) rows.push_back(row);
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileDeltas, ::testing::ValuesIn(refused_frames()),
                         testing::row_name<FrameCase>);

// Every step that changes the disk failing once: the error is the step's, the folder as before.
struct StepCase {
  const char* name;
  void (*fail)();
  int error;
};

int refuse_creating(int dirfd, const char* path, int flags, mode_t mode) {
  if (flags & O_CREAT) return errno = EACCES, -1;
  return real_sys_ops().openat(dirfd, path, flags, mode);
}

const StepCase kSteps[] = {
    {"create", [] { sys_ops().openat = refuse_creating; }, EACCES},
    {"fsync", [] { sys_ops().fsync = testing::fail_nth<&SysOps::fsync>(1, EIO); }, EIO},
    {"rename", [] { sys_ops().renameat = testing::fail_nth<&SysOps::renameat>(1, EXDEV); }, EXDEV},
};

class RebuildSteps : public Rebuild, public ::testing::WithParamInterface<StepCase> {};

TEST_P(RebuildSteps, FailureLeavesNothing) {
  auto [delta, package] = announce(pair().frame);
  GetParam().fail();
  EXPECT_THAT(rebuild_package(delta, package, appimage()),
              HasError(ErrorKind::Io, GetParam().error));
  sys_ops() = real_sys_ops();
  EXPECT_EQ(names_in(path("downloads")), (std::set<std::string>{"Pellark-1.1.0-from-1.0.0.delta"}));
}

INSTANTIATE_TEST_SUITE_P(Table, RebuildSteps, ::testing::ValuesIn(kSteps),
                         testing::row_name<StepCase>);

TEST(RebuildFileName, HiddenAndNamedAfterThePackage) {
  EXPECT_EQ(rebuild_file_name("Pellark-1.1.0-full.nupkg", "abc"),
            ".Pellark-1.1.0-full.nupkg.rebuild-abc");
}

}  // namespace
}  // namespace pellark
