// pellark-release-check as a release engineer runs it: against AppImages made by
// packaging/make-appimage and packages made by packaging/pack-release, with the lines it prints
// and the exit status it ends with.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/delta_frames.h"
#include "support/installed_layout.h"
#include "support/release_package.h"

namespace pellark::testing {
namespace {

// Runs pellark-release-check and the packaging scripts as child processes and judges them only by
// their standard output, standard error, exit status and the files they leave behind. The
// ReleaseCheck fixture builds one shared tree per suite: a bundle whose app is a copy of
// /bin/true, AppImages of 1.0.0 and 1.1.0, a 1.0.0 manifest file and one good 1.1.0 package whose
// descriptor later tests reuse. Tests run the checker through check(), which gives it a TMPDIR of
// its own and splits its output into check lines, FAIL lines and the closing summary, usually with
// arguments built by against(). KeyedRelease adds minisign keys and keyed AppImages, made on its
// first test that runs, and skips when minisign is absent. Across the tests, status 0 means every
// check passed, 1 that at least one failed, and 2 a usage error.
const std::string kPackaging = std::string(PELLARK_SOURCE_DIR) + "/packaging";
// Every manifest and AppImage here carries this id, except the "id" row of
// EachIdentityRuleFailsWithItsTwoValues, which uses another id to make the id check fail.
const std::string kId = "com.pellark.App";

// The three values the checker takes as --package, --length and --sha256. pack() fills them from
// the JSON that pack-release prints, and the keyed tests fill them from that JSON by hand.
struct Descriptor {
  std::string path;
  uint64_t length = 0;
  std::string sha256;
};

// Every child process in these tests is started here. The env pairs go to set_env, which is how
// TMPDIR, PATH and the stop script's variables reach the checker.
HostRun start(const std::string& program, std::vector<std::string> args,
              std::vector<std::pair<std::string, std::string>> env = {}) {
  HostOptions options;
  options.program = program;
  options.args = std::move(args);
  options.set_env = std::move(env);
  return run_process(options);
}

// readelf's reading of where the runtime ends: e_shoff + e_shnum * e_shentsize.
uint64_t elf_end_by_readelf(const std::string& path) {
  // -W keeps each header field on one line of the form "Label:   value", which is the shape the
  // regex below reads.
  HostRun run = start("/usr/bin/readelf", {"-h", "-W", path});
  auto number = [&](const char* label) -> uint64_t {
    std::smatch m;
    // A label that does not appear counts as 0. The one caller asserts that the result is above 0
    // before it uses it.
    if (!std::regex_search(run.out, m, std::regex(std::string(label) + R"(:\s+(\d+))"))) return 0;
    return std::stoull(m[1]);
  };
  // Example: a header with e_shoff 4096, e_shnum 5 and e_shentsize 64 gives 4096 + 5 * 64 = 4416.
  return number("Start of section headers") +
         number("Number of section headers") * number("Size of section headers");
}

class ReleaseCheck : public ::testing::Test {
 protected:
  // Order matters here: the bundle must exist before make-appimage packs it, and the 1.1.0
  // AppImage must exist before pack() turns it into the package that good_ describes. KeyedRelease
  // inherits this, so its suite gets a fresh root of its own.
  static void SetUpTestSuite() {
    root_ = new testing::TempDir("pellark-release-check-test");
    std::filesystem::create_directories(dir("bundle"));
    // make-appimage is given "--exec app", so the bundle needs an executable file of that name.
    // Any small program works, because no test runs it.
    write_file(dir("bundle/app"), read_file("/bin/true"), 0755);
    make_appimage("1.0.0", dir("Pellark-1.0.0.AppImage"));
    make_appimage("1.1.0", dir("Pellark-1.1.0.AppImage"));
    // The installed side for tests that check against a manifest file rather than an installed
    // AppImage. It holds version 1.0.0, so the 1.1.0 package counts as newer.
    write_file(dir("sq.version"), write_manifest_xml(kId, "1.0.0"));
    // Only --appimage is given here. Each test that needs an ordinary valid package uses good_,
    // which lives in dir("good").
    good_ = new Descriptor(pack({"--appimage", dir("Pellark-1.1.0.AppImage")}, "good"));
  }
  static void TearDownTestSuite() {
    delete good_;
    delete root_;
  }

  // Gives a path under the suite's temporary root. It is valid only between SetUpTestSuite and
  // TearDownTestSuite, while root_ points at a live TempDir.
  static std::string dir(const std::string& name) { return *root_ / name; }

  // With `keys`, a release that carries those release keys.
  static void make_appimage(const std::string& version, const std::string& output,
                            const std::string& keys = {}) {
    std::vector<std::string> args = {
        "--bundle",  dir("bundle"), "--runtime", PELLARK_APPIMAGE_RUNTIME,
        "--exec",    "app",         "--id",      kId,
        "--version", version,       "--output",  output};
    // When keys is empty, no --release-keys is passed and the AppImage carries no release keys.
    // The keyed tests depend on that distinction.
    if (!keys.empty()) args.insert(args.end(), {"--release-keys", keys});
    HostRun run = start(kPackaging + "/make-appimage", args);
    // An ASSERT inside a void helper returns only from the helper. The calling test goes on, with
    // the output path perhaps missing.
    ASSERT_TRUE(run.exited_with(0)) << run.err;
  }

  // pack-release into its own directory; returns the descriptor it prints.
  static Descriptor pack(std::vector<std::string> args, const std::string& out) {
    // Each call writes to its own output directory named by out, so packages from different calls
    // never collide. --release-check makes pack-release run the binary under test.
    args.insert(args.end(), {"--output-dir", dir(out), "--release-check", PELLARK_RELEASE_CHECK});
    HostRun run = start(kPackaging + "/pack-release", args);
    // This is EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in
    // functions that return void.
    EXPECT_TRUE(run.exited_with(0)) << run.err;
    auto json = nlohmann::json::parse(run.out, nullptr, false);
    // parse() with allow_exceptions false marks text that is not JSON as discarded instead of
    // throwing. An empty Descriptor then makes the caller's check fail visibly.
    if (json.is_discarded()) return {};
    return {json["path"], json["release"]["artifact"]["byteLength"],
            json["release"]["artifact"]["sha256"]};
  }

  struct Checked {
    HostRun run;
    // Each check prints one line of the form "ok NAME: detail" or "FAIL NAME: detail".
    std::vector<std::string> lines;  // one per check
    // Only lines that begin "FAIL " with a space. The summary begins "FAIL: " and has already been
    // taken out of lines by then.
    std::vector<std::string> failures;
    std::string summary;  // the closing line
  };

  // Runs the check with a TMPDIR of its own, which must be empty again afterwards.
  static Checked check(std::vector<std::string> args) {
    const std::string tmp = dir("tmp");
    // The directory is created on every call, so it exists whichever test runs first.
    // AStoppedCheckLeavesNothingBehind shares it.
    std::filesystem::create_directories(tmp);
    Checked c;
    c.run = start(PELLARK_RELEASE_CHECK, std::move(args), {{"TMPDIR", tmp}});
    c.lines = c.run.out_lines();
    // The last line counts as the summary only if it starts with "ok: " or "FAIL: ". Otherwise
    // summary stays empty and every line stays in lines. A usage error, for example, prints
    // nothing on standard output, so lines is empty too.
    if (!c.lines.empty() &&
        (c.lines.back().starts_with("ok: ") || c.lines.back().starts_with("FAIL: "))) {
      c.summary = c.lines.back();
      c.lines.pop_back();
    }
    for (const auto& line : c.lines)
      if (line.starts_with("FAIL ")) c.failures.push_back(line);
    // This is an EXPECT, so the caller still gets the result to inspect. It covers every mode the
    // tests run through check(): package, delta and usage errors alike.
    EXPECT_TRUE(std::filesystem::is_empty(tmp)) << "temporary files left behind";
    return c;
  }

  // Builds the full package-mode argument list. The display version defaults to "1.1.0", the
  // version the good package was made from, and the length is given in decimal.
  static std::vector<std::string> against(const std::string& installed, const Descriptor& d,
                                          const std::string& display = "1.1.0") {
    return {"--installed", installed,  "--package", d.path,     "--display-version",
            display,       "--sha256", d.sha256,    "--length", std::to_string(d.length)};
  }

  // root_ is owned by the suite: it is created in SetUpTestSuite and deleted in TearDownTestSuite.
  static testing::TempDir* root_;
  static Descriptor* good_;
};

testing::TempDir* ReleaseCheck::root_ = nullptr;
Descriptor* ReleaseCheck::good_ = nullptr;

TEST_F(ReleaseCheck, AGoodPackagePassesEveryCheckInOrder) {
  // The package checks in the order the checker prints them. There are 17 of them, and they follow
  // the checks of the installed side.
  const std::vector<std::string> package_checks = {"package file",
                                                   "length",
                                                   "sha256",
                                                   "ZIP archive",
                                                   "package manifest",
                                                   "id",
                                                   "newer",
                                                   "display version",
                                                   "os",
                                                   "architecture",
                                                   "AppImage entry",
                                                   "AppImage method",
                                                   "AppImage CRC",
                                                   "AppImage type",
                                                   "AppImage machine",
                                                   "AppImage contents",
                                                   "AppImage manifest"};
  // first holds the checks that depend on what is installed; they print before the package checks.
  // An installed AppImage adds a line for the image itself ahead of the manifest read from it.
  struct Row {
    const char* name;
    std::string installed;
    std::vector<std::string> first;
  };
  const Row rows[] = {
      {"installed AppImage",
       dir("Pellark-1.0.0.AppImage"),
       {"installed AppImage", "installed manifest"}},
      {"installed manifest file", dir("sq.version"), {"installed manifest"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Both rows check the same good 1.1.0 package; only the installed side differs.
    Checked c = check(against(row.installed, *good_));
    EXPECT_TRUE(c.run.exited_with(0)) << c.run.out << c.run.err;
    std::vector<std::string> names;
    for (const auto& line : c.lines) {
      // This ASSERT ends the test at the first line that is not an "ok" check, so the name
      // extraction below never runs on a FAIL line.
      ASSERT_TRUE(line.starts_with("ok ")) << line;
      // Example: "ok installed AppImage: type 2, squashfs image at offset 123" gives substr(3, 21
      // - 3), which is "installed AppImage".
      names.push_back(line.substr(3, line.find(':') - 3));
    }
    std::vector<std::string> expected = row.first;
    expected.insert(expected.end(), package_checks.begin(), package_checks.end());
    EXPECT_EQ(names, expected);
    // Example: with the installed AppImage, 2 + 17 = 19 names are expected and the summary must be
    // "ok: 19 checks". With the manifest file it is 1 + 17 = 18.
    EXPECT_EQ(c.summary, "ok: " + std::to_string(expected.size()) + " checks");
    // The installed manifest, read either from the AppImage or from the file, must name version
    // 1.0.0. The AppImage inside the package must name 1.1.0.
    EXPECT_NE(c.run.out.find(R"(ok installed manifest: id "com.pellark.App", version 1.0.0)"),
              std::string::npos);
    EXPECT_NE(c.run.out.find(R"(ok AppImage manifest: id "com.pellark.App", version 1.1.0)"),
              std::string::npos);
  }
}

TEST_F(ReleaseCheck, FindsTheImageWhereReadelfSaysTheRuntimeEnds) {
  const std::string appimage = dir("Pellark-1.0.0.AppImage");
  // readelf is an independent reading of the same header, so the test does not compare the checker
  // with its own arithmetic.
  const uint64_t offset = elf_end_by_readelf(appimage);
  ASSERT_GT(offset, 0u);
  Checked c = check(against(appimage, *good_));
  // at(0) throws if the checker printed no check lines, which gtest reports as an error in this
  // test.
  EXPECT_EQ(c.lines.at(0),
            "ok installed AppImage: type 2, squashfs image at offset " + std::to_string(offset));
}

// An ELF header of either class and byte order with its section header table at `shoff`:
// e_shoff, e_shentsize and e_shnum only, the rest zero, then `rest` from byte 64 on.
std::string elf_header(bool wide, bool big, uint64_t shoff, uint16_t entsize, uint16_t count,
                       const std::string& rest = "") {
  // Sixty-four bytes is the size of a 64-bit ELF header. The 32-bit fields written below also lie
  // within it.
  std::string h(64, '\0');
  h.replace(0, 4,
            "\x7f"
            "ELF");
  // EI_CLASS at byte 4: 1 means 32-bit and 2 means 64-bit. EI_DATA at byte 5: 1 means
  // little-endian and 2 means big-endian.
  h[4] = wide ? 2 : 1;
  h[5] = big ? 2 : 1;
  // Writes the low size bytes of value at offset at, in the header's byte order. Example: shoff
  // 4096 (0x1000) with size 4 becomes 00 10 00 00 in little-endian and 00 00 10 00 in big-endian.
  auto put = [&](size_t at, uint64_t value, size_t size) {
    for (size_t i = 0; i < size; ++i)
      h[at + (big ? size - 1 - i : i)] = static_cast<char>((value >> (8 * i)) & 0xff);
  };
  // These are the offsets of e_shoff, e_shentsize and e_shnum in each class. e_shoff is 8 bytes
  // wide in 64-bit headers and 4 bytes in 32-bit ones.
  put(wide ? 0x28 : 0x20, shoff, wide ? 8 : 4);
  put(wide ? 0x3A : 0x2E, entsize, 2);
  put(wide ? 0x3C : 0x30, count, 2);
  return h + rest;
}

// What the release tools ask instead of carrying a copy of the rule: the runtime's image offset
// (of any machine's ELF header), the updater's version reader and its keys-file parser. Each
// answer is one line, with status 0, or the reason there is none, with status 1.
TEST_F(ReleaseCheck, AnswersTheReleaseToolsQuestionsByTheUpdatersRules) {
  // The section header table ends at 64 + 1 * 64 = 128. The rest holds 64 zero bytes starting at
  // byte 64, so the four bytes "hsqs" begin exactly at 128, the offset the "type-2 image offset"
  // row expects.
  std::string type2 = elf_header(true, false, 64, 64, 1, std::string(64, '\0') + "hsqs");
  // Bytes 8-10 are set to the three bytes that the "no type-2 magic" row names as the type-2
  // AppImage magic; the other header has zeros there.
  type2.replace(8, 3, "AI\x02");
  const std::string key = "RWTNIaJ59+oFKHXx2eZeWVoPjWzUOjxGg0IDxWcNs0tlwVwJRrSC3oxG\n";
  const std::string other = "RWS9eOTGXLd6RGsKqPlHgRqCbQh+TV1vsfSEXWXIC9ArlUXnh7GUbZc6\n";
  struct Row {
    const char* name;
    const char* option;
    std::string file;  // written to a file, whose path is the value; empty: `value` itself
    std::string value;
    int status;
    std::string line;
  };
  // Worked values: 4096 + 5 * 64 = 4416 for the 64-bit little-endian row, and 8192 + 3 * 40 = 8312
  // for the 32-bit big-endian row. The row with e_shoff 0 and the header cut to 40 bytes give the
  // same reason.
  const Row rows[] = {
      {"64-bit little-endian ELF end", "--elf-end", elf_header(true, false, 4096, 64, 5), "", 0,
       "4416"},
      {"32-bit big-endian ELF end", "--elf-end", elf_header(false, true, 8192, 40, 3), "", 0,
       "8312"},
      {"no section header table", "--elf-end", elf_header(true, false, 0, 64, 5), "", 1,
       "not an ELF header that names a section header table (or cut short, or of an unknown "
       "class or byte order)"},
      {"ELF header cut short", "--elf-end", elf_header(true, false, 4096, 64, 5).substr(0, 40), "",
       1,
       "not an ELF header that names a section header table (or cut short, or of an unknown "
       "class or byte order)"},
      {"type-2 image offset", "--image-offset", type2, "", 0, "128"},
      {"no type-2 magic", "--image-offset", elf_header(true, false, 64, 64, 1), "", 1,
       "bytes 8-10 are 00 00 00, not 41 49 02 (the type-2 AppImage magic)"},
      {"version", "--semver", "", "1.2.3-beta.1+build.05", 0, "1.2.3-beta.1+build.05"},
      {"version with a leading v", "--semver", "", "v1.2.3", 1,
       "a number of MAJOR.MINOR.PATCH is not a number"},
      {"version of two numbers", "--semver", "", "1.2", 1, "the core is not MAJOR.MINOR.PATCH"},
      {"version with space around it", "--semver", "", " 1.2.3", 1,
       "it has whitespace around it (the updater does not trim)"},
      {"version 0.0.0", "--semver", "", "0.0.0", 1, "0.0.0 reads as a missing version"},
      {"version beyond 64 bits", "--semver", "", "1.18446744073709551616.0", 1,
       "a number does not fit in 64 bits"},
      {"two keys, a comment before the first", "--keys-file",
       "untrusted comment: minisign public key 2805EAF779A221CD\n" + key + other, "", 0,
       "2805EAF779A221CD 447AB75CC6E478BD"},
      {"a key and a stray line", "--keys-file", key + "not a key\n", "", 1,
       "key line not a public key"},
      {"the same key twice", "--keys-file", key + key, "", 1, "key id listed twice"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::string value = row.value;
    if (!row.file.empty()) {
      // Rows that carry file content all write to this one path, overwriting it each time, and
      // pass the path as the option's value.
      value = dir("question");
      write_file(value, row.file);
    }
    // These question modes take only the option and its value: no --installed and no --package.
    HostRun run = start(PELLARK_RELEASE_CHECK, {row.option, value});
    EXPECT_TRUE(run.exited_with(row.status)) << run.err;
    // Each answer must be exactly one line on standard output, whether the status is 0 or 1.
    EXPECT_EQ(run.out, row.line + "\n");
  }
}

TEST_F(ReleaseCheck, EachIdentityRuleFailsWithItsTwoValues) {
  struct Row {
    const char* name;
    std::string installed;  // manifest of the installed release
    std::string display;
    std::string failure;
  };
  // Each row changes one field of the installed manifest, or of the display version, against the
  // same good 1.1.0 package. The "older" row shows that 1.1.0+1 already counts as not below 1.1.0.
  const Row rows[] = {
      {"id", write_manifest_xml("com.pellark.Other", "1.0.0"), "1.1.0",
       R"(FAIL id: "com.pellark.App" is not "com.pellark.Other")"},
      {"same version", write_manifest_xml(kId, "1.1.0"), "1.1.0",
       "FAIL newer: 1.1.0 is not greater than 1.1.0"},
      {"older", write_manifest_xml(kId, "1.1.0+1"), "1.1.0",
       "FAIL newer: 1.1.0 is not greater than 1.1.0+1"},
      {"display version", write_manifest_xml(kId, "1.0.0"), "v1.1.0",
       R"(FAIL display version: "v1.1.0" is not "1.1.0")"},
      {"os", write_manifest_xml(kId, "1.0.0", "windows"), "1.1.0",
       R"(FAIL os: "linux" is not "windows")"},
      {"architecture", write_manifest_xml(kId, "1.0.0", "linux", "arm64"), "1.1.0",
       R"(FAIL architecture: "x64" is not "arm64")"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row overwrites the same file, which is passed as --installed.
    write_file(dir("installed.sq.version"), row.installed);
    Checked c = check(against(dir("installed.sq.version"), *good_, row.display));
    EXPECT_TRUE(c.run.exited_with(1)) << c.run.out << c.run.err;
    EXPECT_EQ(c.failures, std::vector<std::string>{row.failure}) << c.run.out;
    // Example: with 18 check lines and one of them failing, the summary must read "FAIL: 1 of 18
    // checks". The count includes every check line, ok and FAIL alike.
    EXPECT_EQ(c.summary, "FAIL: 1 of " + std::to_string(c.lines.size()) + " checks");
  }
}

TEST_F(ReleaseCheck, AnnouncedLengthAndDigestFollowPrepare) {
  std::string upper = good_->sha256;
  // Hex digits a-f become A-F. If the digest has none, upper equals the real digest.
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  std::string other = good_->sha256;
  // Changing only the first character makes the digest differ from the real one in every case: a
  // '0' becomes '1' and anything else becomes '0'.
  other[0] = other[0] == '0' ? '1' : '0';
  const std::string size = std::to_string(good_->length);
  struct Row {
    const char* name;
    std::string sha256;
    std::string length;
    std::vector<std::string> failures;
  };
  const Row rows[] = {
      {"one byte more",
       good_->sha256,
       std::to_string(good_->length + 1),
       {"FAIL length: the file has " + size + " bytes, not " + std::to_string(good_->length + 1)}},
      {"another digest",
       other,
       size,
       {"FAIL sha256: the file's digest is " + good_->sha256 + ", not " + other}},
      {"upper case",
       upper,
       size,
       {"FAIL sha256: \"" + upper +
        "\" is the file's digest in upper case; digests are compared in lower case"}},
      {"both wrong",
       other,
       "0",
       {"FAIL length: the file has " + size + " bytes, not 0",
        "FAIL sha256: the file's digest is " + good_->sha256 + ", not " + other}},
      {"63 digits",
       good_->sha256.substr(1),
       size,
       {"FAIL descriptor: malformed digest (--length \"" + size + "\", --sha256 \"" +
        good_->sha256.substr(1) + "\")"}},
      {"length with exponent",
       good_->sha256,
       "1e3",
       {"FAIL descriptor: invalid size (--length \"1e3\", --sha256 \"" + good_->sha256 + "\")"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Checked c =
        check({"--installed", dir("sq.version"), "--package", good_->path, "--display-version",
               "1.1.0", "--sha256", row.sha256, "--length", row.length});
    EXPECT_TRUE(c.run.exited_with(1)) << c.run.out << c.run.err;
    // The whole list of failures is compared, so in the "both wrong" row the length failure must
    // come before the sha256 failure.
    EXPECT_EQ(c.failures, row.failures) << c.run.out;
  }
}

TEST_F(ReleaseCheck, TheAppImageInsideMustBeThisRelease) {
  // The 1.0.0 AppImage packed as 1.1.0: it installs, then offers 1.1.0 again at every start.
  Descriptor stale = pack(
      {"--appimage", dir("Pellark-1.0.0.AppImage"), "--id", kId, "--version", "1.1.0"}, "stale");
  Checked c = check(against(dir("sq.version"), stale));
  EXPECT_TRUE(c.run.exited_with(1)) << c.run.out << c.run.err;
  // Only the inner-manifest check fails. The outer checks pass because the outer manifest says
  // 1.1.0.
  EXPECT_EQ(
      c.failures,
      std::vector<std::string>{"FAIL AppImage manifest: its sq.version says 1.0.0, the package "
                               "1.1.0 (installed, it would offer the same update again)"})
      << c.run.out;
}

TEST_F(ReleaseCheck, TheAppImageMustBeBuiltForTheManifestsMachine) {
  // The 1.1.0 AppImage with its ELF header claiming AArch64 (e_machine 183): the check reads the
  // header, not the code, so this is what a runtime of the arm64 tree looks like to it.
  std::string arm64 = read_file(dir("Pellark-1.1.0.AppImage"));
  // e_machine is the 16-bit field at bytes 18-19. Writing 183 then 0 stores 183 in little-endian
  // order, the byte order this test takes the built runtime's header to use.
  arm64[18] = static_cast<char>(183);
  arm64[19] = 0;
  write_file(dir("Pellark-1.1.0-arm64.AppImage"), arm64, 0755);
  struct Row {
    const char* name;
    std::string appimage;
    std::string arch;  // of the package's and the installed manifest
    std::string failure;
  };
  const Row rows[] = {
      {"x86-64 AppImage as arm64", dir("Pellark-1.1.0.AppImage"), "arm64",
       R"(FAIL AppImage machine: the runtime is built for x86-64, the manifest says "arm64" (AArch64))"},
      {"arm64 AppImage as x64", dir("Pellark-1.1.0-arm64.AppImage"), "x64",
       R"(FAIL AppImage machine: the runtime is built for AArch64, the manifest says "x64" (x86-64))"},
      {"unknown architecture", dir("Pellark-1.1.0.AppImage"), "z80",
       R"(FAIL AppImage machine: the manifest's machineArchitecture "z80" names no known ELF machine)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each architecture packs into its own directory, named for example "machine-arm64", so the
    // packages of different rows never collide.
    Descriptor d =
        pack({"--appimage", row.appimage, "--id", kId, "--version", "1.1.0", "--arch", row.arch},
             std::string("machine-") + row.arch);
    // The installed manifest names the same architecture as the package, so the architecture check
    // passes and only the AppImage machine check fails.
    write_file(dir("installed.sq.version"), write_manifest_xml(kId, "1.0.0", "linux", row.arch));
    Checked c = check(against(dir("installed.sq.version"), d));
    EXPECT_TRUE(c.run.exited_with(1)) << c.run.out << c.run.err;
    EXPECT_EQ(c.failures, std::vector<std::string>{row.failure}) << c.run.out;
  }
  // The same arm64 AppImage under an arm64 manifest passes.
  Descriptor matching = pack({"--appimage", dir("Pellark-1.1.0-arm64.AppImage"), "--id", kId,
                              "--version", "1.1.0", "--arch", "arm64"},
                             "machine-match");
  write_file(dir("installed.sq.version"), write_manifest_xml(kId, "1.0.0", "linux", "arm64"));
  Checked c = check(against(dir("installed.sq.version"), matching));
  EXPECT_TRUE(c.run.exited_with(0)) << c.run.out << c.run.err;
  EXPECT_NE(c.run.out.find(R"(ok AppImage machine: AArch64, as the manifest's "arm64")"),
            std::string::npos)
      << c.run.out;
}

TEST_F(ReleaseCheck, ThePayloadEntryMustBeAnOpenableType2AppImage) {
  // A payload the updater would install but that is no type-2 AppImage: a plain ELF program.
  const std::string manifest = write_manifest_xml(kId, "1.1.0");
  // The entry name ends in ".appimage" in lower case, so the entry search finds no name that ends
  // with ".AppImage".
  write_package(
      dir("no-entry.nupkg"),
      {{"app.nuspec", manifest}, {"Pellark.appimage", read_file(dir("Pellark-1.1.0.AppImage"))}});
  // /bin/true goes in under the right entry name, so the checker gets past finding the entry and
  // fails only on bytes 8-10.
  write_package(dir("plain-elf.nupkg"),
                {{"app.nuspec", manifest}, {"Pellark.AppImage", read_file("/bin/true")}});
  struct Row {
    const char* name;
    std::string package;
    std::string failure;
  };
  const Row rows[] = {
      {"no entry", dir("no-entry.nupkg"),
       "FAIL AppImage entry: no entry name ends with \".AppImage\" (names are compared "
       "case-sensitively: found \"Pellark.appimage\")"},
      {"not type 2", dir("plain-elf.nupkg"),
       "FAIL AppImage type: bytes 8-10 are 00 00 00, not 41 49 02 (the type-2 AppImage magic)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PackageFile file = describe_package(row.package);
    // The package was written by hand, not by pack-release. Its path, sha256 and size come from
    // describe_package and feed the three flags directly.
    Checked c =
        check({"--installed", dir("sq.version"), "--package", file.path, "--display-version",
               "1.1.0", "--sha256", file.sha256, "--length", std::to_string(file.size)});
    EXPECT_TRUE(c.run.exited_with(1)) << c.run.out << c.run.err;
    EXPECT_EQ(c.failures, std::vector<std::string>{row.failure}) << c.run.out;
  }
}

TEST_F(ReleaseCheck, ArchiveFaultsAreTheLibrarysOwn) {
  // The bundle reader's fixtures; their manifest says com.pellark.App 2.0.0 with no os or arch.
  const std::string zips = dir("zips");
  // python3 runs the fixture script at PELLARK_MAKE_ZIPS with zips as its output directory. The
  // test stops if the script exits with anything but 0.
  HostRun made = start("/usr/bin/python3", {PELLARK_MAKE_ZIPS, zips});
  ASSERT_TRUE(made.exited_with(0)) << made.err;
  // Empty os and architecture match the fixtures' manifest, so the os and architecture checks do
  // not add failures of their own.
  write_file(dir("bare.sq.version"), write_manifest_xml(kId, "1.0.0", "", ""));
  struct Row {
    const char* zip;
    std::string failure;  // the start of the first FAIL line
  };
  const Row rows[] = {
      {"not_a_zip.zip", "FAIL ZIP archive: ZIP error"},
      // With where the library made the error.
      {"not_a_zip.zip", "FAIL ZIP archive: ZIP error (not a readable archive) [at bundle.cc:"},
      {"py_no_manifest.zip", R"(FAIL package manifest: no entry name ends with ".nuspec")"},
      {"py_bzip2.zip", R"(FAIL AppImage method: "Pellark.AppImage" is bzip2; the updater opens)"},
      {"py_badcrc_stored.zip", "FAIL AppImage CRC: the data does not match the stored CRC-32 "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.zip);
    // Neither --sha256 nor --length is given here, and the checker runs its package checks without
    // them.
    Checked c = check({"--installed", dir("bare.sq.version"), "--package", zips + "/" + row.zip,
                       "--display-version", "2.0.0"});
    EXPECT_TRUE(c.run.exited_with(1)) << c.run.out << c.run.err;
    ASSERT_FALSE(c.failures.empty()) << c.run.out;
    // Only the first FAIL line is compared, and only by its start, because later checks may also
    // fail on these archives.
    EXPECT_TRUE(c.failures[0].starts_with(row.failure)) << c.run.out;
  }
}

TEST_F(ReleaseCheck, AStoppedCheckLeavesNothingBehind) {
  // An unsquashfs that stops the check while it lists the extracted AppImage, the point where
  // the work directory holds the most.
  const std::string bin = dir("stopping-bin");
  std::filesystem::create_directories(bin);
  write_file(bin + "/unsquashfs",
             "#!/bin/sh\n"
             "case \" $* \" in *\" -lln \"*) ls \"$TMPDIR\"/*/ >\"$STOP_REPORT\"; kill "
             "-$STOP_SIGNAL $PPID; "
             "sleep 1 ;; esac\n"
             "exec /usr/bin/unsquashfs \"$@\"\n",
             0755);
  const std::string tmp = dir("tmp");
  // Each signal gets a fresh run. tmp is created again in case the previous iteration removed it.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    std::filesystem::create_directories(tmp);
    const std::string report = dir("stop-report");
    HostRun run = start(PELLARK_RELEASE_CHECK, against(dir("sq.version"), *good_),
                        {{"TMPDIR", tmp},
                         {"PATH", bin + ":/usr/bin:/bin"},
                         {"STOP_REPORT", report},
                         {"STOP_SIGNAL", std::to_string(sig)}});
    // run.exited is false and status holds the signal number, which means the checker was ended by
    // the signal rather than exiting on its own.
    EXPECT_FALSE(run.exited) << run.out << run.err;
    EXPECT_EQ(run.status, sig);
    EXPECT_EQ(read_file(report), "next.AppImage\n");  // it was stopped with work on disk
    // This checks tmp directly, not through check(), because the run is started by hand in order
    // to set PATH and the stop variables.
    EXPECT_TRUE(std::filesystem::is_empty(tmp));
  }
}

// The delta check rebuilds the package by the updater's own code from the files themselves:
// a delta for this package passes, one for another package or from another base does not.
TEST_F(ReleaseCheck, ADeltaRebuildsItsPackageOrFails) {
  const std::string base = dir("base.AppImage");
  const std::string other = dir("other.AppImage");
  // A base that shares most of the package, so the frame refers to it throughout.
  const std::string package = read_file(good_->path);
  // The base is the package with 1000 bytes of noise inserted in the middle, so most of the
  // package can be found in it on either side.
  write_file(base, package.substr(0, package.size() / 2) + noise(1000, 1) +
                       package.substr(package.size() / 2));
  // other has no bytes in common with the package by construction and is 1000 bytes longer, so the
  // delta cannot rebuild the package from it.
  write_file(other, noise(package.size() + 1000, 2));
  const std::string delta = dir("package.delta");
  const std::string damaged = dir("damaged.delta");
  write_file(delta, make_delta(read_file(base), package));
  // make_delta is called a second time and one bit of the middle byte is flipped, so damaged.delta
  // differs from the good delta in exactly one bit.
  std::string frame = make_delta(read_file(base), package);
  frame[frame.size() / 2] ^= 0x10;
  write_file(damaged, frame);
  struct Row {
    const char* name;
    std::string delta, base;
    std::string failure;  // "": passes
  } rows[] = {
      {"good", delta, base, ""},
      {"another base", delta, other, "FAIL rebuilt package: "},
      {"damaged", damaged, base, "FAIL rebuilt package: "},
      {"missing", dir("none.delta"), base, "FAIL delta: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Delta mode takes no installed side and no descriptor values, only --delta, --base and
    // --package.
    Checked c = check({"--delta", row.delta, "--base", row.base, "--package", good_->path});
    if (row.failure.empty()) {
      EXPECT_TRUE(c.run.exited_with(0)) << c.run.out << c.run.err;
      // A delta that passes gives exactly two check lines: the delta itself, then the rebuilt
      // package compared with --package.
      ASSERT_EQ(c.lines.size(), 2u) << c.run.out;
      EXPECT_EQ(c.summary, "ok: 2 checks");
      EXPECT_TRUE(c.lines[0].starts_with("ok delta: ")) << c.lines[0];
      EXPECT_TRUE(c.lines[1].starts_with("ok rebuilt package: the same bytes as ")) << c.lines[1];
    } else {
      EXPECT_TRUE(c.run.exited_with(1)) << c.run.out << c.run.err;
      ASSERT_EQ(c.failures.size(), 1u) << c.run.out;
      EXPECT_TRUE(c.failures[0].starts_with(row.failure)) << c.failures[0];
    }
  }
  // The delta mode takes its three files and nothing else.
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"--delta", delta, "--base", base},
                                             {"--delta", delta, "--package", good_->path},
                                             {"--delta", delta, "--base", base, "--package",
                                              good_->path, "--display-version", "1"}}) {
    Checked c = check(args);
    EXPECT_TRUE(c.run.exited_with(2)) << c.run.status;
  }
}

TEST_F(ReleaseCheck, UsageErrorsExitWithTwo) {
  const std::string p = good_->path;
  const std::string i = dir("sq.version");
  // An empty argument list, package mode without --display-version, --sha256 or --length given
  // alone, a repeated --installed, an unknown flag, a flag without its value, and --descriptor
  // combined with flags it stands for or pointing at a missing or incomplete file.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"--installed", i, "--package", p},
      {"--installed", i, "--package", p, "--display-version", "1.1.0", "--sha256", "ab"},
      {"--installed", i, "--package", p, "--display-version", "1.1.0", "--length", "3"},
      {"--installed", i, "--installed", i, "--package", p, "--display-version", "1.1.0"},
      {"--installed", i, "--package", p, "--display-version", "1.1.0", "--verbose"},
      {"--installed", i, "--package", p, "--display-version"},
      {"--installed", i, "--descriptor", dir("descriptor.json"), "--display-version", "1.1.0"},
      {"--installed", i, "--descriptor", dir("descriptor.json"), "--signature", p},
      {"--installed", i, "--descriptor", dir("no-such-descriptor.json")},
      {"--installed", i, "--descriptor", dir("not-a-descriptor.json")},
  };
  // This descriptor has its display version and both artifact values, so combining it with
  // --display-version or --signature is what makes those two rows usage errors.
  write_file(dir("descriptor.json"), R"({"path":")" + p +
                                         R"(","release":{"displayVersion":"1.1.0",)" +
                                         R"("artifact":{"byteLength":1,"sha256":"00"}}})");
  // This descriptor has a path but a release without an artifact, which makes it a usage error
  // rather than a failed check.
  write_file(dir("not-a-descriptor.json"), R"({"path":")" + p + R"(","release":{}})");
  for (const auto& args : rows) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Checked c = check(args);
    EXPECT_TRUE(c.run.exited_with(2)) << c.run.status;
    EXPECT_EQ(c.run.out, "");
    // The usage text goes to standard error; standard output stays empty, as the line before
    // requires.
    EXPECT_NE(c.run.err.find("usage: pellark-release-check"), std::string::npos) << c.run.err;
  }
}

// --descriptor FILE: the descriptor as pack-release printed it stands for its four flags, its
// "path" for --package unless that is given.
TEST_F(ReleaseCheck, TheDescriptorStandsForItsFlags) {
  // pack-release is run directly here because the test keeps its full stdout, the descriptor, and
  // writes it to good.json.
  HostRun packed =
      start(kPackaging + "/pack-release",
            {"--appimage", dir("Pellark-1.1.0.AppImage"), "--output-dir", dir("descriptor"),
             "--version", "1.1.0", "--id", kId, "--release-check", PELLARK_RELEASE_CHECK});
  ASSERT_TRUE(packed.exited_with(0)) << packed.err;
  write_file(dir("good.json"), packed.out);
  nlohmann::json descriptor = nlohmann::json::parse(packed.out);
  const std::string path = descriptor["path"];
  // A display version of "v1.1.0" and a byteLength given as the string "12" each spoil one thing.
  // Both are set before either file is written, so bad.json and no-path.json both carry them.
  descriptor["release"]["displayVersion"] = "v1.1.0";
  descriptor["release"]["artifact"]["byteLength"] = "12";
  write_file(dir("bad.json"), descriptor.dump());
  // no-path.json differs from bad.json only by having no "path", which the loop below makes up for
  // with --package.
  descriptor.erase("path");
  write_file(dir("no-path.json"), descriptor.dump());

  // flags is the same check run with explicit flags; a good descriptor must give identical check
  // lines and summary.
  Checked flags = check(against(dir("sq.version"), *good_));
  Checked given = check({"--installed", dir("sq.version"), "--descriptor", dir("good.json")});
  EXPECT_TRUE(given.run.exited_with(0)) << given.run.out << given.run.err;
  EXPECT_EQ(given.lines, flags.lines);
  EXPECT_EQ(given.summary, flags.summary);

  for (const char* file : {"bad.json", "no-path.json"}) {
    SCOPED_TRACE(file);
    Checked bad =
        check({"--installed", dir("sq.version"), "--descriptor", dir(file), "--package", path});
    EXPECT_TRUE(bad.run.exited_with(1)) << bad.run.out << bad.run.err;
    EXPECT_EQ(bad.failures, (std::vector<std::string>{
                                R"(FAIL descriptor: invalid size (byteLength "12", sha256 ")" +
                                    good_->sha256 + "\")",
                                R"(FAIL display version: "v1.1.0" is not "1.1.0")"}))
        << bad.run.out;
  }
}

TEST_F(ReleaseCheck, PackReleaseWritesOnlyAPackageThatWouldInstall) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    bool written;
  };
  const Row rows[] = {
      {"next release", {"--appimage", dir("Pellark-1.1.0.AppImage")}, true},
      {"same release", {"--appimage", dir("Pellark-1.0.0.AppImage")}, false},
      {"stale AppImage",
       {"--appimage", dir("Pellark-1.0.0.AppImage"), "--id", kId, "--version", "1.1.0"},
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row writes to its own directory, so an earlier row's package cannot show up in a later
    // row's listing.
    const std::string out = dir(std::string("previous-") + row.name);
    std::vector<std::string> args = row.args;
    // --previous is always the 1.0.0 AppImage, so only the 1.1.0 AppImage made from the same
    // release is accepted.
    args.insert(args.end(), {"--previous", dir("Pellark-1.0.0.AppImage"), "--release-check",
                             PELLARK_RELEASE_CHECK, "--output-dir", out});
    HostRun run = start(kPackaging + "/pack-release", args);
    EXPECT_EQ(run.exited_with(0), row.written) << run.err;
    // FAIL lines from the check reach pack-release's standard error, and they must appear exactly
    // when nothing is written.
    EXPECT_EQ(run.err.find("FAIL ") == std::string::npos, row.written) << run.err;
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(out))
      files.push_back(entry.path().filename());
    std::sort(files.begin(), files.end());
    // The package and the folder's feed, or nothing at all.
    std::vector<std::string> expected;
    // A written release consists of exactly these two files, the full package named after the id
    // and version and releases.json.
    if (row.written) expected = {kId + "-1.1.0-full.nupkg", "releases.json"};
    EXPECT_EQ(files, expected);
    // pack-release prints its descriptor on standard output only when it writes the package.
    EXPECT_EQ(run.out.empty(), !row.written) << run.out;
  }
}

// Release keys made once for the tests that need them: "old", "new" and "stranger", and the
// AppImages that carry them. Skips without minisign.
class KeyedRelease : public ReleaseCheck {
 protected:
  static constexpr const char* kMinisign = "/usr/bin/minisign";

  void SetUp() override {
    // The skip is checked in every test before anything else, so a missing minisign skips each
    // keyed test rather than only the first.
    if (!path_exists(kMinisign)) GTEST_SKIP() << "minisign is not installed (Debian: minisign)";
    // made_ keeps key generation and the keyed AppImages to one time per suite, even though SetUp
    // runs before every test.
    if (made_) return;
    made_ = true;
    std::filesystem::create_directories(keys_dir());
    for (const char* name : {"old", "new", "stranger"}) {
      // -W makes a key without a password, so signing later needs no input; -p and -s name the
      // public and secret key files.
      HostRun run = start(kMinisign, {"-G", "-W", "-p", pub(name), "-s", secret(name)});
      ASSERT_TRUE(run.exited_with(0)) << run.err;
    }
    // both.pub is the old key's file followed by the new key's file. The AppImages built from it
    // carry two release keys.
    write_file(keys_dir() + "/both.pub", read_file(pub("old")) + read_file(pub("new")));
    // Keyed, OldKey and NewKey name which keys each AppImage carries: both, only old, or only new.
    // The version distinguishes the installed side, 1.0.0, from the release, 1.1.0.
    make_appimage("1.0.0", dir("Keyed-1.0.0.AppImage"), keys_dir() + "/both.pub");
    make_appimage("1.0.0", dir("OldKey-1.0.0.AppImage"), pub("old"));
    make_appimage("1.1.0", dir("Keyed-1.1.0.AppImage"), keys_dir() + "/both.pub");
    make_appimage("1.1.0", dir("OldKey-1.1.0.AppImage"), pub("old"));
    make_appimage("1.1.0", dir("NewKey-1.1.0.AppImage"), pub("new"));
  }

  static std::string keys_dir() { return dir("keys"); }
  static std::string pub(const std::string& name) { return keys_dir() + "/" + name + ".pub"; }
  static std::string secret(const std::string& name) { return keys_dir() + "/" + name + ".key"; }

  // The key id minisign printed into the public key's comment.
  static std::string id(const std::string& name) {
    const std::string text = read_file(pub(name));
    const std::string label = "minisign public key ";
    // The id is what follows the label up to the end of the first line. This relies on the label
    // sitting on the public key file's first line.
    const size_t at = text.find(label) + label.size();
    return text.substr(at, text.find('\n') - at);
  }

  // {old} and {new} in `text` replaced by those keys' ids.
  static std::string with_ids(std::string text) {
    for (const char* name : {"old", "new"}) {
      const std::string mark = std::string("{") + name + "}";
      // Replaces every occurrence, since a text such as "carries key {old}, not key {old}, key
      // {new}" names the same key more than once.
      for (size_t at; (at = text.find(mark)) != std::string::npos;)
        text.replace(at, mark.size(), id(name));
    }
    return text;
  }

  // minisign's own signature of `file` with the key `key`, written to keys/<out>.
  static std::string sign(const std::string& key, const std::string& file, const std::string& out,
                          std::vector<std::string> extra = {}) {
    // -S signs, -s names the secret key, -m the file and -x where the signature goes. extra adds
    // flags such as -t for the trusted comment or -l for a legacy signature.
    std::vector<std::string> args = {"-S", "-s", secret(key),           "-m",
                                     file, "-x", keys_dir() + "/" + out};
    args.insert(args.end(), extra.begin(), extra.end());
    EXPECT_TRUE(start(kMinisign, args).exited_with(0));
    return keys_dir() + "/" + out;
  }

  // made_ is reset so that a later run of this suite, such as under --gtest_repeat, makes its keys
  // again inside the new root.
  static void TearDownTestSuite() {
    made_ = false;
    ReleaseCheck::TearDownTestSuite();
  }

  static bool made_;
};

bool KeyedRelease::made_ = false;

// A keyed installation against packages signed by pack-release --sign and by minisign itself:
// the check names the key that signed, or says why the signature fails.
TEST_F(KeyedRelease, SignaturesAgainstTheInstalledKeys) {
  const std::string old_id = id("old"), new_id = id("new"), stranger_id = id("stranger");
  const std::string installed = dir("Keyed-1.0.0.AppImage");
  // A keys file the updater would refuse never gets into an image.
  write_file(keys_dir() + "/broken.pub", read_file(pub("old")) + "not a key\n");
  HostRun broken = start(kPackaging + "/make-appimage",
                         {"--bundle", dir("bundle"), "--runtime", PELLARK_APPIMAGE_RUNTIME,
                          "--exec", "app", "--id", kId, "--version", "1.0.0", "--release-keys",
                          keys_dir() + "/broken.pub", "--output", dir("Broken.AppImage")});
  EXPECT_TRUE(broken.exited_with(2)) << broken.err;
  EXPECT_FALSE(path_exists(dir("Broken.AppImage")));

  // pack-release signs with the old key and checks the package against the keyed release.
  HostRun packed =
      start(kPackaging + "/pack-release",
            {"--appimage", dir("Keyed-1.1.0.AppImage"), "--sign", secret("old"), "--previous",
             installed, "--release-check", PELLARK_RELEASE_CHECK, "--output-dir", dir("signed")});
  ASSERT_TRUE(packed.exited_with(0)) << packed.err;
  // The first line has no trailing newline, so it may continue; the others must end where they are
  // quoted.
  for (const std::string& line :
       {"ok signed by: key " + old_id,
        "ok release keys: 2 in usr/bin/release-keys.pub: key " + old_id + ", key " + new_id + "\n",
        "ok signed keys: the release carries key " + old_id + ", key " + new_id +
            ", every key of the installation\n",
        "ok AppImage keys: usr/bin/release-keys.pub: key " + old_id + ", key " + new_id +
            ", as the signature says\n"})
    EXPECT_NE(packed.err.find(line), std::string::npos) << line << "\n" << packed.err;
  auto descriptor = nlohmann::json::parse(packed.out);
  Descriptor d{descriptor["path"], descriptor["release"]["artifact"]["byteLength"],
               descriptor["release"]["artifact"]["sha256"]};
  // pack-release --sign writes the signature beside the package, and the descriptor's signature
  // member must hold that same text.
  const std::string good = d.path + ".minisig";
  EXPECT_EQ(descriptor["release"]["artifact"]["signature"], read_file(good));
  // The trusted comment joins id, version and the carried key ids with tabs, keys in the order of
  // both.pub.
  const std::string comment = "id:com.pellark.App\tversion:1.1.0\tkeys:" + old_id + "," + new_id;
  EXPECT_NE(read_file(good).find("trusted comment: " + comment + "\n"), std::string::npos);
  // minisign itself accepts it.
  EXPECT_TRUE(start(kMinisign, {"-V", "-p", pub("old"), "-m", d.path, "-x", good}).exited_with(0));

  std::string changed = read_file(good);
  // "version:1.1.0" is 13 characters, so only that member changes, to 1.2.0. The file's own
  // signature still verifies, but the global signature over the trusted comment does not.
  changed.replace(changed.find("version:1.1.0"), 13, "version:1.2.0");
  write_file(keys_dir() + "/changed.minisig", changed);

  struct Row {
    const char* name;
    std::string signature;  // empty: no --signature
    std::string line;       // the signature's verdict line starts so
  };
  // Every re-signed row passes the same trusted comment with -t, so the comment never causes a
  // failure except in the changed-comment row. The "another file" row signs the installed AppImage
  // instead of the package.
  const Row rows[] = {
      {"signed by pack-release with the old key", good,
       "ok signed by: key " + old_id + ": the signature of this file and of its trusted comment"},
      {"signed with the new key", sign("new", d.path, "new.minisig", {"-t", comment}),
       "ok signed by: key " + new_id},
      {"signed with a key the installation does not list",
       sign("stranger", d.path, "stranger.minisig", {"-t", comment}),
       "FAIL signature: made with key " + stranger_id + ", which the installation does not list"},
      {"legacy signature", sign("old", d.path, "legacy.minisig", {"-l", "-t", comment}),
       "FAIL signature: " + keys_dir() + "/legacy.minisig: legacy signature, not prehashed"},
      {"signature of another file", sign("old", installed, "other.minisig", {"-t", comment}),
       "FAIL signed by: key " + old_id + ": not a signature of this file"},
      {"changed trusted comment", keys_dir() + "/changed.minisig",
       "FAIL signed by: key " + old_id + ": the file's signature verifies, but the trusted"},
      {"no signature", "",
       "FAIL signature: the installation carries release keys, so the descriptor needs a "
       "signature (give it with --signature FILE, or a --descriptor FILE that carries it)"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> args = against(installed, d);
    // An empty signature means no --signature at all, which a keyed installation does not accept.
    if (!row.signature.empty()) args.insert(args.end(), {"--signature", row.signature});
    Checked c = check(args);
    // Whether a row passes follows from its expected line: a line starting "ok " means status 0
    // and no FAIL line, anything else status 1 and exactly one FAIL line.
    const bool passes = row.line.starts_with("ok ");
    EXPECT_TRUE(c.run.exited_with(passes ? 0 : 1)) << c.run.out;
    EXPECT_EQ(c.failures.size(), passes ? 0u : 1u) << c.run.out;
    // The verdict line may sit anywhere among the check lines, so any line starting with row.line
    // will do.
    EXPECT_TRUE(std::any_of(c.lines.begin(), c.lines.end(), [&](const std::string& l) {
      return l.starts_with(row.line);
    })) << c.run.out;
  }

  // A descriptor without a signature: the hint names no flag that cannot go beside --descriptor.
  descriptor["release"]["artifact"].erase("signature");
  write_file(dir("unsigned.json"), descriptor.dump());
  Checked unsigned_descriptor =
      check({"--installed", installed, "--descriptor", dir("unsigned.json")});
  EXPECT_TRUE(unsigned_descriptor.run.exited_with(1)) << unsigned_descriptor.run.out;
  EXPECT_EQ(unsigned_descriptor.failures,
            std::vector<std::string>{
                "FAIL signature: the installation carries release keys, so the descriptor needs "
                "a signature (release.artifact.signature, which pack-release --sign writes)"})
      << unsigned_descriptor.run.out;

  // A package signed with a key the release does not list is not written.
  HostRun refused =
      start(kPackaging + "/pack-release",
            {"--appimage", dir("Keyed-1.1.0.AppImage"), "--sign", secret("stranger"), "--previous",
             installed, "--release-check", PELLARK_RELEASE_CHECK, "--output-dir", dir("refused")});
  // The stranger's key is not carried by the release, so pack-release exits with 1 and leaves its
  // output directory empty.
  EXPECT_TRUE(refused.exited_with(1)) << refused.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir("refused")));
}

// pack-release --previous writes no package that would cost installations their keys: not one
// that carries none (no flag allows it), not one that drops any without --drop-keys.
TEST_F(KeyedRelease, PackReleaseNeverDropsKeysByOmission) {
  struct Row {
    const char* name;
    const char* previous;
    const char* appimage;
    std::vector<std::string> flags;  // with {old}/{new} for the secret keys
    int status;
    std::vector<std::string> said;  // on standard error, with {old}/{new} for the ids
  };
  // Rows with status 1 or 2 must write nothing. Status 2 is given only for --drop-keys without
  // --sign. In the three passing rows the signed keys and the AppImage's keys agree, or the
  // signature says drop-keys:yes.
  const Row rows[] = {
      {"a key-less release over a keyed one",
       "Keyed-1.0.0.AppImage",
       "Pellark-1.1.0.AppImage",
       {"--sign", "old"},
       1,
       {"Pellark-1.1.0.AppImage carries no release keys, but ", "carries key {old}, key {new}",
        "make-appimage --release-keys FILE; nothing written"}},
      {"a key-less release, dropping keys on purpose",
       "Keyed-1.0.0.AppImage",
       "Pellark-1.1.0.AppImage",
       {"--sign", "old", "--drop-keys"},
       1,
       {"carries no release keys"}},
      {"drops one of two keys",
       "Keyed-1.0.0.AppImage",
       "OldKey-1.1.0.AppImage",
       {"--sign", "old"},
       1,
       {"carries key {old}, not key {old}, key {new} of", "(it drops key {new})",
        "give --drop-keys if dropping them is your decision"}},
      {"lists none of the previous keys",
       "OldKey-1.0.0.AppImage",
       "NewKey-1.1.0.AppImage",
       {"--sign", "old"},
       1,
       {"carries key {new}, none of key {old} of", "--drop-keys"}},
      {"a keyed previous release and no --sign",
       "Keyed-1.0.0.AppImage",
       "Keyed-1.1.0.AppImage",
       {},
       1,
       {"carries key {old}, key {new} and installs only packages one of them signed; give --sign "
        "SECRET_KEY"}},
      {"--drop-keys without --sign",
       "Keyed-1.0.0.AppImage",
       "OldKey-1.1.0.AppImage",
       {"--drop-keys"},
       2,
       {"--drop-keys is said in the signature; give --sign SECRET_KEY too"}},
      {"drops a key on purpose",
       "Keyed-1.0.0.AppImage",
       "OldKey-1.1.0.AppImage",
       {"--sign", "old", "--drop-keys"},
       0,
       {"ok signed keys: the release carries key {old}; it drops key {new} on purpose "
        "(drop-keys:yes)",
        "ok AppImage keys: usr/bin/release-keys.pub: key {old}, as the signature says",
        "\\tkeys:{old}\\tdrop-keys:yes\"\n"}},
      {"rotation: replaces every key on purpose",
       "OldKey-1.0.0.AppImage",
       "NewKey-1.1.0.AppImage",
       {"--sign", "old", "--drop-keys"},
       0,
       {"ok signed keys: the release carries key {new}; it drops key {old} on purpose"}},
      {"keeps both keys",
       "Keyed-1.0.0.AppImage",
       "Keyed-1.1.0.AppImage",
       {"--sign", "new"},
       0,
       {"ok signed keys: the release carries key {old}, key {new}, every key of the installation"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string out = dir(std::string("drop-") + row.name);
    std::vector<std::string> args = {
        "--appimage",      dir(row.appimage),     "--previous",   dir(row.previous),
        "--release-check", PELLARK_RELEASE_CHECK, "--output-dir", out};
    for (const std::string& flag : row.flags)
      args.push_back(flag == "old" || flag == "new" ? secret(flag) : flag);
    HostRun run = start(kPackaging + "/pack-release", args);
    EXPECT_TRUE(run.exited_with(row.status)) << run.status << run.err;
    for (const std::string& said : row.said)
      EXPECT_NE(run.err.find(with_ids(said)), std::string::npos) << with_ids(said) << "\n"
                                                                 << run.err;
    const bool written = row.status == 0;
    // When nothing is written, the output directory either does not exist or is empty; when the
    // package is written it must hold something.
    EXPECT_EQ(std::filesystem::exists(out) && !std::filesystem::is_empty(out), written);
    if (written) {
      size_t passed = 0;
      // Counts check lines that start after a newline. A first check line at the very start of
      // standard error is not counted, so the summary is expected to report one more than this
      // count. "\nok: " is not counted, since it lacks the space.
      for (size_t at = 0; (at = run.err.find("\nok ", at)) != std::string::npos; ++at) ++passed;
      EXPECT_NE(run.err.find("\nok: " + std::to_string(passed + 1) + " checks\n"),
                std::string::npos)
          << run.err;
    }
    // The descriptor appears on standard output only when the package was written.
    EXPECT_EQ(run.out.empty(), !written) << run.out;
  }
}

// Packages signed without pack-release's own checks: the release check finds what the updater
// refuses in the signed comment, and a comment that does not match the AppImage's keys.
TEST_F(KeyedRelease, TheReleaseCheckReadsTheSignedKeys) {
  // Both packages are built without --sign: keyless from an AppImage with no release keys,
  // old_only from one that carries only the old key.
  Descriptor keyless = pack({"--appimage", dir("Pellark-1.1.0.AppImage")}, "keyless");
  Descriptor old_only = pack({"--appimage", dir("OldKey-1.1.0.AppImage")}, "old-only");
  const std::string release = "id:com.pellark.App\tversion:1.1.0";
  struct Row {
    const char* name;
    const Descriptor* package;
    std::vector<std::string> minisign;  // with {old}/{new} for the key ids
    std::vector<std::string> failures;  // with {old}/{new} for the key ids
  };
  // Every row signs with the old key, which the installation lists. The failures therefore come
  // from the trusted comment or from the keys inside the AppImage, never from the signer.
  const Row rows[] = {
      {"a key-less release",
       &keyless,
       {"-t", release + "\tkeys:"},
       {"FAIL signed keys: the release carries no release keys, but the installation carries "
        "key {old}, key {new}: installed, it would take unsigned packages from then on; make its "
        "AppImage with make-appimage --release-keys FILE"}},
      {"a key-less release that says it keeps the keys",
       &keyless,
       {"-t", release + "\tkeys:{old},{new}"},
       {"FAIL AppImage keys: no usr/bin/release-keys.pub, but the signature says key {old}, key "
        "{new}; sign the package of this AppImage with pack-release --sign"}},
      {"minisign's own trusted comment",
       &old_only,
       {},
       {"FAIL signed keys: the trusted comment names no release keys (no \"keys:\" member, as "
        "older tools signed): the installation cannot tell that the release still carries keys "
        "and refuses it; sign with pack-release --sign, which writes it"}},
      {"the comment of older tools",
       &old_only,
       {"-t", release},
       {"FAIL signed keys: the trusted comment names no release keys"}},
      {"drops a key",
       &old_only,
       {"-t", release + "\tkeys:{old}"},
       {"FAIL signed keys: the release carries key {old}, not all of key {old}, key {new} of the "
        "installation (it drops key {new}); list them in make-appimage --release-keys FILE, or "
        "drop them on purpose with pack-release --drop-keys"}},
      {"keys member malformed",
       &old_only,
       {"-t", release + "\tkeys:{old}\tdrop-keys:no"},
       {"FAIL signed keys: the trusted comment's \"keys:\" or \"drop-keys:\" member is malformed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> extra;
    for (const std::string& arg : row.minisign) extra.push_back(with_ids(arg));
    // Every row writes to the same claim.minisig, overwritten before its check runs.
    const std::string signature = sign("old", row.package->path, "claim.minisig", extra);
    // The installation is always Keyed-1.0.0, which carries both the old and the new key.
    std::vector<std::string> args = against(dir("Keyed-1.0.0.AppImage"), *row.package);
    args.insert(args.end(), {"--signature", signature});
    Checked c = check(args);
    EXPECT_TRUE(c.run.exited_with(1)) << c.run.out;
    // The count is asserted before the loop below, so failures[i] is never read past its end.
    ASSERT_EQ(c.failures.size(), row.failures.size()) << c.run.out;
    for (size_t i = 0; i < row.failures.size(); ++i)
      EXPECT_TRUE(c.failures[i].starts_with(with_ids(row.failures[i]))) << c.run.out;
    // Example: a row with one failure among 20 check lines must end with "FAIL: 1 of 20 checks".
    EXPECT_EQ(c.summary, "FAIL: " + std::to_string(row.failures.size()) + " of " +
                             std::to_string(c.lines.size()) + " checks");
  }
}

// A keys file holding the identity point, in the installation and in the release that keeps it:
// the forged R = identity, S = 0 is no signature of the package, whatever the verifier's equation
// says, and the signature is the check's only failure.
TEST_F(ReleaseCheck, IdentityKeyForgeryFails) {
  std::filesystem::create_directories(dir("forged"));
  const IdentityKeyForgery forgery =
      identity_key_forgery("id:com.pellark.App\tversion:1.1.0\tkeys:" + std::string(kForgedKeyId));
  write_file(dir("forged/release-keys.pub"), forgery.keys);
  write_file(dir("forged/package.minisig"), forgery.signature);
  // Both the installed AppImage and the release carry the same forged keys file, so the
  // signed-keys and AppImage-keys checks agree. The signature check is left as the only one to
  // fail.
  make_appimage("1.0.0", dir("forged/Installed-1.0.0.AppImage"), dir("forged/release-keys.pub"));
  make_appimage("1.1.0", dir("forged/Pellark-1.1.0.AppImage"), dir("forged/release-keys.pub"));
  // The package is made without --sign; the forged signature is given to the check separately with
  // --signature.
  Descriptor d = pack({"--appimage", dir("forged/Pellark-1.1.0.AppImage")}, "forged/out");
  std::vector<std::string> args = against(dir("forged/Installed-1.0.0.AppImage"), d);
  args.insert(args.end(), {"--signature", dir("forged/package.minisig")});
  Checked c = check(args);
  EXPECT_TRUE(c.run.exited_with(1)) << c.run.out;
  ASSERT_EQ(c.failures.size(), 1u) << c.run.out;
  EXPECT_TRUE(c.failures[0].starts_with("FAIL signed by: key " + std::string(kForgedKeyId) +
                                        ": not a signature of this file"))
      << c.run.out;
}

}  // namespace
}  // namespace pellark::testing
