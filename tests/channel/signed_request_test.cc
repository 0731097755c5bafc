// Signed releases through the built library: an installation with "release-keys.pub" takes only
// packages that one of its keys signed, with real minisign keys and signatures, and only releases
// whose signed comment says they carry keys; one without that file answers exactly as before,
// whatever the request says about signatures.
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/file_checks.h"
#include "support/installed_layout.h"
#include "support/release_package.h"
#include "support/rows.h"

namespace pellark::testing {
namespace {

// The tool is run from this fixed path only. SetUp skips each test of both fixtures when the file
// is absent, so no key or signature is ever made some other way.
constexpr const char kMinisign[] = "/usr/bin/minisign";
// This is the package's AppImage. Its last line differs from the installed "#!/bin/sh\nexit 0\n",
// so reading the installed file tells whether an install went through.
const std::string kPayload = "#!/bin/sh\nexit 0\n# signed 2.0.0\n";

// Holds the paths of one minisign key pair, both under the release directory. key_id and
// install_keys read the public file; sign passes the secret one to the tool.
struct KeyPair {
  std::string public_path;
  std::string secret_path;
};

// A request with `signature` put at release.artifact.signature (a null json leaves it out).
std::string with_signature(const std::string& request, const nlohmann::json& signature) {
  // Parsing throws on text that is not JSON, so every request handed here must already be valid
  // JSON.
  nlohmann::json value = nlohmann::json::parse(request);
  // Chained operator[] on a non-const json creates "release" and "artifact" as objects when the
  // request lacks them.
  if (!signature.is_null()) value["release"]["artifact"]["signature"] = signature;
  return value.dump();
}

// The key id minisign wrote into the public key file's comment.
std::string key_id(const KeyPair& key) {
  // The public key file's first line is the untrusted comment minisign writes, and that line ends
  // in the key id.
  const std::string text = read_file(key.public_path);
  const std::string label = "minisign public key ";
  // The id starts right after the label and runs to the first newline. A file beginning "untrusted
  // comment: minisign public key <id>\n" yields "<id>".
  const size_t at = text.find(label) + label.size();
  return text.substr(at, text.find('\n') - at);
}

// The trusted comment pack-release writes for a release of these keys.
std::string release_comment(const std::vector<KeyPair>& keys, bool drop_keys = false) {
  std::string ids;
  // Ids are joined with commas and no leading comma. Keys a and b give "a,b"; no keys give an
  // empty list, so the comment ends in "keys:".
  for (const KeyPair& key : keys) ids += (ids.empty() ? "" : ",") + key_id(key);
  // Fields are tab-separated. drop_keys appends a further field, "drop-keys:yes", after the key
  // list.
  return "id:com.pellark.App\tversion:2.0.0\tkeys:" + ids + (drop_keys ? "\tdrop-keys:yes" : "");
}

// One request in a table run by expect_rows. Its answer is compared with the first line the
// process printed.
struct Row {
  const char* name;
  std::string request;
  std::string answer;
  bool opened;  // the package file was opened
};

class SignedRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!path_exists(kMinisign)) GTEST_SKIP() << "minisign is not installed (Debian: minisign)";
    // The release directory holds the packages, the keys and the signature files minisign writes,
    // so it must exist before package or make_key runs.
    std::filesystem::create_directories(dir());
    // Both packages carry the same manifest and differ only in the AppImage's last line. A valid
    // signature of other_ is therefore well formed but covers other bytes.
    package_ = package("next-full.nupkg", kPayload);
    other_ = package("other-full.nupkg", kPayload + "# other\n");
  }

  std::string dir() const { return layout_.root() + "/release"; }
  // The keys file lives in the layout's bin directory. Tests that never write it exercise the
  // installation without keys.
  std::string keys_path() const { return layout_.bin_dir() + "/release-keys.pub"; }

  PackageFile package(const std::string& name, const std::string& payload) const {
    std::string path = dir() + "/" + name;
    // A package holds two entries: the manifest for version 2.0.0 and the AppImage with the given
    // payload.
    write_package(path, {{"com.pellark.App.nuspec", write_manifest_xml("com.pellark.App", "2.0.0")},
                         {"Pellark.AppImage", payload}});
    // The written file is read back, giving its path and the sha256 that expect_nothing_written
    // compares later.
    return describe_package(path);
  }

  std::string minisign(std::vector<std::string> args) const {
    HostOptions options;
    options.program = kMinisign;
    options.args = std::move(args);
    options.cwd = dir();
    HostRun run = run_process(options);
    // A non-zero exit fails the test but does not stop it. The output is returned either way, and
    // stdout and stderr appear in the failure message.
    EXPECT_TRUE(run.exited_with(0)) << run.out << run.err;
    return run.out;
  }

  KeyPair make_key(const std::string& name) const {
    KeyPair key{dir() + "/" + name + ".pub", dir() + "/" + name + ".key"};
    // -G generates a pair. -W leaves the secret key unencrypted, so signing later needs no
    // password.
    minisign({"-G", "-W", "-p", key.public_path, "-s", key.secret_path});
    return key;
  }

  // The text of `key`'s signature file for `file`; by default with the comment of a release that
  // keeps the installation's keys.
  std::string sign(const KeyPair& key, const PackageFile& file, bool legacy = false,
                   const std::string& comment = {}) const {
    // Every signature goes to this one file, overwritten by each call. Callers keep only the
    // returned text.
    const std::string out = dir() + "/last.minisig";
    std::vector<std::string> args = {
        "-S", "-s",      key.secret_path,
        "-m", file.path, "-x",
        out,  "-t",      comment.empty() ? release_comment(installed_keys_) : comment};
    // -l asks minisign for its legacy signature format instead of the default one.
    if (legacy) args.push_back("-l");
    minisign(args);
    return read_file(out);
  }

  void install_keys(const std::vector<KeyPair>& keys) {
    std::string text;
    // The keys file is the public key files concatenated in order: one comment line and one key
    // line per key.
    for (const KeyPair& key : keys) text += read_file(key.public_path);
    write_file(keys_path(), text);
    // Remembered so that sign's default comment lists exactly these keys.
    installed_keys_ = keys;
  }

  struct Outcome {
    std::string answer;  // empty: the process ended without answering (an install)
    bool opened = false;
    bool exited = false;
  };

  // One request in a process of its own, watching whether the package file was opened.
  Outcome call(const std::string& request, const PackageFile& file) const {
    // The watch is non-blocking, so the read at the end returns -1 at once when no event is queued
    // instead of waiting for one.
    int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    EXPECT_GE(watch, 0);
    // Only opens of the package file are watched. The watch is set before the process starts, so
    // any open it makes is queued.
    EXPECT_GE(::inotify_add_watch(watch, file.path.c_str(), IN_OPEN), 0);
    // The request runs in a process of its own and completes before the queue is read.
    HostRun run = layout_.call({request});
    char events[4096];
    Outcome outcome;
    // Any queued event means the file was opened at least once; the events themselves are not
    // inspected.
    outcome.opened = ::read(watch, events, sizeof events) > 0;
    ::close(watch);
    // A zero exit is expected even when the answer is a failure.
    outcome.exited = run.exited_with(0);
    // Every request made through call must leave stderr empty.
    EXPECT_EQ(run.err, "");
    auto lines = run.out_lines();
    if (!lines.empty()) outcome.answer = lines[0];
    return outcome;
  }

  // What any locked request may leave: the staging directory with the lock file, the AppImage
  // as it was, the package as it was.
  // Each row answers as it says, and none changes anything on disk.
  void expect_rows(const std::vector<Row>& rows) const {
    for (const Row& row : rows) {
      SCOPED_TRACE(row.name);
      Outcome got = call(row.request, package_);
      EXPECT_TRUE(got.exited);
      EXPECT_EQ(got.answer, row.answer);
      EXPECT_EQ(got.opened, row.opened);
      expect_nothing_written(package_);
    }
  }

  void expect_nothing_written(const PackageFile& file) const {
    // After a locked request the staging directory holds only the lock file, so any leftover work
    // or staged file shows up here.
    EXPECT_EQ(names_in(layout_.staging_dir()), std::set<std::string>{"pellark-install.lock"});
    EXPECT_EQ(read_file(layout_.appimage_path()), "#!/bin/sh\nexit 0\n");
    // The package's hash is recomputed, so a change to any of its bytes is caught, not only a
    // change of size.
    EXPECT_EQ(describe_package(file.path).sha256, file.sha256);
  }

  InstalledLayout layout_;
  PackageFile package_;
  PackageFile other_;
  // Set by install_keys and read by sign for its default comment. It is empty until install_keys
  // runs.
  std::vector<KeyPair> installed_keys_;
};

TEST_F(SignedRelease, KeyedInstallationTakesOnlyWhatItsKeySigned) {
  KeyPair key = make_key("publisher");
  KeyPair stranger = make_key("stranger");
  install_keys({key});
  // Signed with the default comment, which lists key, so this is a signature the installation
  // should take.
  const std::string good = sign(key, package_);
  const std::string tampered = [&] {
    std::string text = good;
    // find lands in the trusted comment line, and the 13 characters replaced are exactly
    // "version:2.0.0". The signature lines stay as they were while the comment they cover changes.
    size_t at = text.find("version:2.0.0");
    return text.replace(at, 13, "version:9.0.0");
  }();
  const std::string prepare = package_request("prepare", package_);
  const std::string install = package_request("install", package_, "2.0.0");
  // The first eight rows expect the package never opened; the rest expect it opened before the
  // failure answer. For "no global signature", rfind starts before the final newline and finds the
  // newline ending the second-to-last line. Keeping the text through that newline drops the
  // signature file's last line.
  const std::vector<Row> rows = {
      {"no signature", prepare, kFailure, false},
      {"null signature", with_signature(prepare, nullptr), kFailure, false},
      {"a number", with_signature(prepare, 7), kFailure, false},
      {"an object", with_signature(prepare, {{"text", good}}), kFailure, false},
      {"garbage text", with_signature(prepare, "garbage"), kFailure, false},
      {"another key's signature", with_signature(prepare, sign(stranger, package_)), kFailure,
       false},
      {"legacy signature", with_signature(prepare, sign(key, package_, true)), kFailure, false},
      {"no global signature",
       with_signature(prepare, good.substr(0, good.rfind('\n', good.size() - 2) + 1)), kFailure,
       false},
      {"signature of another file", with_signature(prepare, sign(key, other_)), kFailure, true},
      {"altered trusted comment", with_signature(prepare, tampered), kFailure, true},
      {"unknown method, good signature", with_signature(package_request("Prepare", package_), good),
       kFailure, true},
      {"install, signature of another file", with_signature(install, sign(key, other_)), kFailure,
       true},
      {"install, altered trusted comment", with_signature(install, tampered), kFailure, true},
      {"prepare, good signature", with_signature(prepare, good), kPrepared, true},
  };
  // An identity request in a keyed installation answers as usual, checked before any row runs.
  EXPECT_EQ(call(R"({"method":"identity"})", package_).answer, kIdentity);
  expect_rows(rows);

  // The good install runs only after every refusing row has left the AppImage alone. It ends the
  // process without an answer, and the installed file then holds kPayload.
  Outcome installed = call(with_signature(install, good), package_);
  EXPECT_TRUE(installed.exited);
  EXPECT_EQ(installed.answer, "");
  EXPECT_EQ(read_file(layout_.appimage_path()), kPayload);
}

// A keys file holding the identity point (a corrupted file, a broken tool) makes R = identity,
// S = 0 satisfy a verifier's equation for every file; neither "prepare" nor "install" takes it.
TEST_F(SignedRelease, IdentityKeyTakesNoForgedSignature) {
  // identity_key_forgery returns a keys file and a signature text for the given trusted comment,
  // whose key id is kForgedKeyId.
  const IdentityKeyForgery forgery =
      identity_key_forgery("id:com.pellark.App\tversion:2.0.0\tkeys:" + std::string(kForgedKeyId));
  // Written directly rather than through install_keys, so installed_keys_ stays empty.
  write_file(keys_path(), forgery.keys);
  // Both rows expect failure with the package file opened, and expect_rows still checks that
  // nothing was written.
  const std::vector<Row> rows = {
      {"prepare", with_signature(package_request("prepare", package_), forgery.signature), kFailure,
       true},
      {"install", with_signature(package_request("install", package_, "2.0.0"), forgery.signature),
       kFailure, true},
  };
  expect_rows(rows);
}

// OpenSSL's own Ed25519 would load OpenSSL's configuration (without close-on-exec) on its first
// use; a keyed request, verifying both signatures, never even opens it.
TEST_F(SignedRelease, VerifyingNeverReadsOpensslConfiguration) {
  KeyPair key = make_key("publisher");
  install_keys({key});
  // The configuration sits outside the release directory and is watched for opens before the
  // process starts.
  const std::string conf = layout_.root() + "/openssl.cnf";
  // The configuration names an init section, so the file reads as a real configuration if it is
  // loaded.
  write_file(conf, "openssl_conf = init\n[init]\n");
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, conf.c_str(), IN_OPEN), 0);
  HostOptions options;
  // OPENSSL_CONF names the file OpenSSL loads its configuration from, so any load in the child
  // would open exactly this watched file.
  options.set_env = {{"OPENSSL_CONF", conf}};
  const std::string prepare = package_request("prepare", package_);
  // Both requests run in one process. The first, signing package_, is prepared; the second carries
  // a signature of other_ and fails. Both therefore reach verification.
  HostRun run = layout_.call(
      {with_signature(prepare, sign(key, package_)), with_signature(prepare, sign(key, other_))},
      options);
  EXPECT_TRUE(run.exited_with(0)) << run.err;
  EXPECT_EQ(run.out_lines(), (std::vector<std::string>{kPrepared, kFailure}));
  char events[4096];
  // With a non-blocking watch, -1 means no open event was queued while the process ran.
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the library opened " << conf;
  ::close(watch);
}

TEST_F(SignedRelease, InstallationWithoutKeysIgnoresTheMember) {
  // install_keys is never called here, so no keys file exists and sign's default comment ends in
  // "keys:".
  KeyPair stranger = make_key("stranger");
  const std::string prepare = package_request("prepare", package_);
  // The values cover an absent member, text that is no signature, a number, and well-formed
  // signatures by an unlisted key over this package and over the other one. Each of them still
  // prepares.
  for (const nlohmann::json& signature :
       {nlohmann::json(), nlohmann::json("garbage"), nlohmann::json(7),
        nlohmann::json(sign(stranger, package_)), nlohmann::json(sign(stranger, other_))}) {
    // The dumped json names each iteration in a failure message.
    SCOPED_TRACE(signature.dump());
    Outcome got = call(with_signature(prepare, signature), package_);
    EXPECT_EQ(got.answer, kPrepared);
  }
}

TEST_F(SignedRelease, EitherOfTwoListedKeysIsAccepted) {
  KeyPair old_key = make_key("old");
  KeyPair new_key = make_key("new");
  KeyPair stranger = make_key("stranger");
  // Both public keys go into one file, and sign's default comment then lists both ids, so either
  // signer's comment keeps the installation's keys.
  install_keys({old_key, new_key});
  const std::string prepare = package_request("prepare", package_);
  EXPECT_EQ(call(with_signature(prepare, sign(old_key, package_)), package_).answer, kPrepared);
  EXPECT_EQ(call(with_signature(prepare, sign(new_key, package_)), package_).answer, kPrepared);
  // A well-formed signature by a key missing from the file is refused.
  EXPECT_EQ(call(with_signature(prepare, sign(stranger, package_)), package_).answer, kFailure);
}

TEST_F(SignedRelease, UnusableKeysFileFailsClosed) {
  KeyPair key = make_key("publisher");
  // install_keys is never called in this test, so the comment listing key is passed explicitly.
  // With the default, its key list would be empty.
  const std::string request = with_signature(package_request("prepare", package_),
                                             sign(key, package_, false, release_comment({key})));
  const std::string valid = read_file(key.public_path);
  // This copy of the valid keys sits outside the bin directory and is the target of the link row,
  // so a link to good content must still fail.
  const std::string elsewhere = dir() + "/keys-elsewhere.pub";
  write_file(elsewhere, valid);
  struct KeysRow {
    const char* name;
    // Each row builds its own unusable keys_path. An ASSERT inside one of these lambdas returns
    // only from the lambda, but it still fails the test.
    void (*make)(const std::string& path, const std::string& valid, const std::string& elsewhere);
  } rows[] = {
      {"empty file", [](auto& p, auto&, auto&) { write_file(p, ""); }},
      {"only a comment", [](auto& p, auto&, auto&) { write_file(p, "untrusted comment: x\n"); }},
      {"a good key and a stray line", [](auto& p, auto& v, auto&) { write_file(p, v + "x\n"); }},
      {"a secret key",
       [](auto& p, auto&, auto&) {
         write_file(
             p,
             "untrusted comment: minisign encrypted secret key\nRWQAAEIyAAAAAAAAAAAAAAAAAAAAAA"
             "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA\n");
       }},
      {"a link to a good keys file",
       [](auto& p, auto&, auto& e) { ASSERT_EQ(::symlink(e.c_str(), p.c_str()), 0); }},
      {"a dangling link",
       [](auto& p, auto&, auto& e) { ASSERT_EQ(::symlink((e + "-gone").c_str(), p.c_str()), 0); }},
      {"a directory", [](auto& p, auto&, auto&) { ASSERT_EQ(::mkdir(p.c_str(), 0755), 0); }},
      {"a FIFO", [](auto& p, auto&, auto&) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  // The valid file is checked first, so each later failure comes from the keys file alone and not
  // from the request.
  write_file(keys_path(), valid);
  ASSERT_EQ(call(request, package_).answer, kPrepared);
  for (const KeysRow& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ignored;
    // remove_all clears whatever the previous row left, whether file, link, directory or FIFO,
    // without following a link to the copy elsewhere. The error code keeps an absent path from
    // throwing.
    std::filesystem::remove_all(keys_path(), ignored);
    row.make(keys_path(), valid, elsewhere);
    Outcome got = call(request, package_);
    // Each unusable file gives a failure without the package being opened, and identity still
    // answers afterwards.
    EXPECT_EQ(got.answer, kFailure);
    EXPECT_FALSE(got.opened);
    EXPECT_EQ(call(R"({"method":"identity"})", package_).answer, kIdentity);
  }
}

}  // namespace
}  // namespace pellark::testing

namespace pellark::testing {
namespace {

// A keyed installation and a release, signed by a key it lists, whose signed comment says which
// keys the release carries. Keys are named "old" and "new"; the installation lists `installed`.
struct ClaimRow {
  const char* name;
  // Names from the test's map, "old" and/or "new", written to the keys file in this order.
  std::vector<const char*> installed;
  const char* signer;
  // The trusted comment, with {old} and {new} standing for those keys' ids.
  std::string comment;
  // Whether both prepare and install are expected to succeed. When false, both must fail and leave
  // the disk untouched.
  bool installs;
};
using pellark::testing::PrintTo;

// Inheriting SignedRelease gives the rows its SetUp, including the skip when the tool is missing,
// and its helpers.
class SignedReleaseKeys : public SignedRelease, public ::testing::WithParamInterface<ClaimRow> {};

TEST_P(SignedReleaseKeys, AKeyedInstallationNeverLosesItsKeysByOmission) {
  const ClaimRow& row = GetParam();
  // Fresh keys for every parameter, since each test gets its own fixture and layout.
  std::map<std::string, KeyPair> keys = {{"old", make_key("old")}, {"new", make_key("new")}};
  std::vector<KeyPair> installed;
  for (const char* name : row.installed) installed.push_back(keys.at(name));
  install_keys(installed);
  std::string comment = row.comment;
  // Every mark is replaced, not only the first. "keys:{new},{old}" becomes the new id, a comma,
  // then the old id.
  for (const auto& [name, key] : keys) {
    const std::string mark = "{" + name + "}";
    for (size_t at; (at = comment.find(mark)) != std::string::npos;)
      comment.replace(at, mark.size(), key_id(key));
  }
  // Two signature files carry the same comment by the same signer. sign overwrites last.minisig,
  // so each text is kept as a string before the next call.
  const std::string install = with_signature(package_request("install", package_, "2.0.0"),
                                             sign(keys.at(row.signer), package_, false, comment));
  const std::string prepare = with_signature(package_request("prepare", package_),
                                             sign(keys.at(row.signer), package_, false, comment));
  // Prepare runs first and must write nothing, whatever the row expects; only then does install
  // run.
  Outcome prepared = call(prepare, package_);
  EXPECT_EQ(prepared.answer, row.installs ? kPrepared : kFailure);
  expect_nothing_written(package_);

  Outcome got = call(install, package_);
  EXPECT_TRUE(got.exited);
  // A taken install ends without an answer and puts kPayload in place. A refused one answers
  // failure without opening the package.
  if (row.installs) {
    EXPECT_EQ(got.answer, "");
    EXPECT_EQ(read_file(layout_.appimage_path()), kPayload);
  } else {
    EXPECT_EQ(got.answer, kFailure);
    EXPECT_FALSE(got.opened);
    expect_nothing_written(package_);
  }
}

// The id and version fields alone, with no keys field at all.
const std::string kRelease = "id:com.pellark.App\tversion:2.0.0";

// In these rows a release is taken only when its keys list is non-empty and either keeps every
// installed key or carries drop-keys:yes. An empty list is refused even with drop-keys:yes.
INSTANTIATE_TEST_SUITE_P(
    Rows, SignedReleaseKeys,
    ::testing::Values(
        ClaimRow{"key-less release, comment of older tools", {"old"}, "old", kRelease, false},
        ClaimRow{"key-less release", {"old"}, "old", kRelease + "\tkeys:", false},
        ClaimRow{"key-less release, dropping keys on purpose",
                 {"old"},
                 "old",
                 kRelease + "\tkeys:\tdrop-keys:yes",
                 false},
        ClaimRow{"drops one of two keys", {"old", "new"}, "old", kRelease + "\tkeys:{old}", false},
        ClaimRow{"lists only a key the installation lacks",
                 {"old"},
                 "old",
                 kRelease + "\tkeys:{new}",
                 false},
        ClaimRow{"keeps the key", {"old"}, "old", kRelease + "\tkeys:{old}", true},
        ClaimRow{
            "keeps the key and adds one", {"old"}, "old", kRelease + "\tkeys:{new},{old}", true},
        ClaimRow{"rotation: drops the old key on purpose",
                 {"old", "new"},
                 "new",
                 kRelease + "\tkeys:{new}\tdrop-keys:yes",
                 true},
        ClaimRow{"replaces its only key on purpose",
                 {"old"},
                 "old",
                 kRelease + "\tkeys:{new}\tdrop-keys:yes",
                 true}),
    row_name<ClaimRow>);

}  // namespace
}  // namespace pellark::testing
