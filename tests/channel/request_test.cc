// The request channel of the built library, driven through the test host in an installed layout.
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/delta_frames.h"
#include "support/installed_layout.h"
#include "support/release_package.h"
#include "support/sha256_vectors.h"

namespace {

using pellark::testing::describe_package;
using pellark::testing::HostOptions;
using pellark::testing::InstalledLayout;
using pellark::testing::kFailure;
using pellark::testing::kIdentity;
using pellark::testing::kPrepared;
using pellark::testing::kSha256Abc;
using pellark::testing::package_request;
using pellark::testing::path_exists;
using pellark::testing::read_file;
using pellark::testing::write_file;

// Runs the host once with the given requests and returns its output lines. A non-zero exit or any
// text on standard error fails the test, since those fall outside the answers.
std::vector<std::string> answers(const InstalledLayout& layout,
                                 const std::vector<std::string>& requests) {
  auto run = layout.call(requests);
  EXPECT_TRUE(run.exited_with(0)) << run.status << " " << run.err;
  EXPECT_EQ(run.err, "");
  return run.out_lines();
}

// Each test gets its own installed layout, and the package is placed at its root.
class Channel : public ::testing::Test {
 protected:
  InstalledLayout layout_;
  std::string pkg() const { return layout_.root() + "/pkg.nupkg"; }
};

TEST_F(Channel, AnswersAreExactBytes) {
  write_file(pkg(), "abc");
  // Four requests give four answers in order. The "--null" entry gets the "Missing request" error
  // text, which differs from the kFailure answer to "{}".
  auto got = answers(layout_, {"--null", R"({"method":"identity"})",
                               package_request("prepare", {pkg(), 3, kSha256Abc}), "{}"});
  EXPECT_EQ(got, (std::vector<std::string>{R"({"error":"Missing request"})", kIdentity, kPrepared,
                                           kFailure}));
}

TEST_F(Channel, RequestGrammar) {
  write_file(pkg(), "abc");
  const std::string empty = layout_.root() + "/empty.nupkg";
  write_file(empty, "");
  // good begins with {"method":"prepare" (19 characters), so the rows built from good.substr(19)
  // keep its other fields under another method. This depends on package_request writing the method
  // first.
  const std::string good = package_request("prepare", {pkg(), 3, kSha256Abc});
  // Among the rows: surrounding whitespace is taken but a byte order mark is not. For duplicate
  // keys the last "method" wins. Method names are case-sensitive. The object plus 126 nested
  // arrays (127 levels) is accepted, while 128 levels are refused. A prepare with -0 succeeds on
  // the empty package.
  struct Row {
    std::string request;
    const char* answer;
  } rows[] = {
      {"", kFailure},
      {"null", kFailure},
      {"[]", kFailure},
      {"{}", kFailure},
      {R"({"method":7})", kFailure},
      {R"({"method":null})", kFailure},
      {R"({"method":"identity"}x)", kFailure},
      {" \t{\"method\":\"identity\"}\r\n ", kIdentity},
      {"\xEF\xBB\xBF{\"method\":\"identity\"}", kFailure},
      {R"({"method":"identity","path":7,"release":[]})", kIdentity},
      {R"({"method":"prepare","method":"identity"})", kIdentity},
      {R"({"method":"identity","method":"prepare"})", kFailure},
      {"{\"method\":\"identity\",\"x\":\"\xC0\xAF\"}", kFailure},
      {R"({"method":"identity","x":)" + std::string(126, '[') + std::string(126, ']') + "}",
       kIdentity},
      {R"({"method":"identity","x":)" + std::string(127, '[') + std::string(127, ']') + "}",
       kFailure},
      {good, kPrepared},
      {R"({"method":"Prepare")" + good.substr(19), kFailure},
      {R"({"method":"IDENTITY"})", kFailure},
      {R"({"method":"install")" + good.substr(19), kFailure},  // no displayVersion
      {R"({"method":"prepare","release":{"artifact":{"path":")" + pkg() +
           R"(","byteLength":3,"sha256":")" + kSha256Abc + R"("}}})",
       kFailure},
      {package_request("prepare", {pkg(), 2, kSha256Abc}), kFailure},
      // -0 is the integer zero: the length of an empty package.
      {R"({"method":"prepare","path":")" + empty +
           R"(","release":{"artifact":{"byteLength":-0,"sha256":")" +
           pellark::testing::kSha256Empty + R"("}}})",
       kPrepared},
      {R"({"method":"prepare","path":")" + pkg() +
           R"(","release":{"artifact":{"byteLength":-3,"sha256":")" + kSha256Abc + R"("}}})",
       kFailure},
      {package_request("prepare", {pkg(), 4, kSha256Abc}), kFailure},
      {R"({"method":"prepare","path":")" + pkg() +
           R"(","release":{"artifact":{"byteLength":3.0,"sha256":")" + kSha256Abc + R"("}}})",
       kFailure},
      {R"({"method":"prepare","path":")" + pkg() + R"(\u0000x","release":{"artifact":)" +
           R"({"byteLength":3,"sha256":")" + kSha256Abc + R"("}}})",
       kFailure},
  };
  // All requests go through one host run, so a bad request is also shown not to disturb the
  // answers to later ones.
  std::vector<std::string> requests;
  for (const auto& row : rows) requests.push_back(row.request);
  auto got = answers(layout_, requests);
  // Exactly one answer line per request, even for the empty request.
  ASSERT_EQ(got.size(), std::size(rows));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(rows[i].request.substr(0, 80));
    EXPECT_EQ(got[i], rows[i].answer);
  }
}

TEST_F(Channel, PrepareKnownAnswerVectors) {
  // The last row changes the first character of the million-'a' digest, so both of its prepares
  // fail.
  struct Row {
    std::string content;
    std::string digest;
    const char* answer;
  } rows[] = {
      {"", pellark::testing::kSha256Empty, kPrepared},
      {"abc", kSha256Abc, kPrepared},
      {std::string(1000000, 'a'), pellark::testing::kSha256MillionA, kPrepared},
      {std::string(1000000, 'a'), std::string(pellark::testing::kSha256MillionA).replace(0, 1, "d"),
       kFailure},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.digest);
    write_file(pkg(), row.content);
    std::string upper = row.digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto got =
        answers(layout_, {package_request("prepare", {pkg(), row.content.size(), row.digest}),
                          package_request("prepare", {pkg(), row.content.size(), upper})});
    // The upper-case copy of each digest always fails, even when the lower-case digest is correct.
    EXPECT_EQ(got, (std::vector<std::string>{row.answer, kFailure}));
    // A prepare leaves the package's content unchanged.
    EXPECT_EQ(read_file(pkg()), row.content);
  }
}

// OpenSSL's configuration is not the library's: one that leaves only the "null" provider (no
// digests at all) changes no answer, and the file is never even opened.
TEST_F(Channel, OpensslConfigurationIsNeverRead) {
  write_file(pkg(), "abc");
  const std::string conf = layout_.root() + "/openssl.cnf";
  // The configuration activates the "null" provider as its only provider, so anything that read it
  // would find no digest to use.
  write_file(conf,
             "openssl_conf = init\n[init]\nproviders = providers\n"
             "[providers]\nnull = null_provider\n[null_provider]\nactivate = 1\n");
  // Non-blocking, so a read with no queued event returns -1 at once instead of waiting.
  int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, conf.c_str(), IN_OPEN), 0);

  HostOptions options;
  options.set_env = {{"OPENSSL_CONF", conf}};
  auto run =
      layout_.call({package_request("prepare", {pkg(), 3, kSha256Abc}),
                    package_request("prepare", {pkg(), 3, pellark::testing::kSha256MillionA})},
                   options);
  EXPECT_TRUE(run.exited_with(0)) << run.err;
  // Both answers are as usual: the right digest prepares, and the wrong one fails as a mismatch.
  EXPECT_EQ(run.out_lines(), (std::vector<std::string>{kPrepared, kFailure}));
  char events[4096];
  // No open event was queued while the host ran.
  EXPECT_EQ(::read(watch, events, sizeof events), -1) << "the library opened " << conf;

  // The watch does see an open.
  (void)read_file(conf);
  // The test's own read of the file queues an event, so the silence above was not a broken watch.
  EXPECT_GT(::read(watch, events, sizeof events), 0);
  ::close(watch);
}

TEST_F(Channel, UnrecognisedMethodTakesTheLockButIdentityDoesNot) {
  write_file(pkg(), "abc");
  EXPECT_EQ(answers(layout_, {R"({"method":"identity"})"}), std::vector<std::string>{kIdentity});
  // The identity request makes the staging directory but no lock file.
  EXPECT_TRUE(path_exists(layout_.staging_dir()));
  EXPECT_FALSE(path_exists(layout_.lock_path()));
  EXPECT_EQ(answers(layout_, {package_request("PREPARE", {pkg(), 3, kSha256Abc})}),
            std::vector<std::string>{kFailure});
  // The unrecognised method created the lock file before it failed.
  EXPECT_TRUE(path_exists(layout_.lock_path()));
}

TEST_F(Channel, HeldLockFailsPrepareAtOnceWhileIdentityWorks) {
  write_file(pkg(), "abc");
  ASSERT_EQ(answers(layout_, {R"({"method":"identity"})"}), std::vector<std::string>{kIdentity});
  write_file(layout_.lock_path(), "");
  int held = ::open(layout_.lock_path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // The test takes an exclusive lock on its own descriptor, and LOCK_NB makes this fail if someone
  // else already holds it.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  auto good = package_request("prepare", {pkg(), 3, kSha256Abc});
  // The prepare fails at once instead of waiting, while identity, which takes no lock, still
  // answers.
  EXPECT_EQ(answers(layout_, {good, R"({"method":"identity"})"}),
            (std::vector<std::string>{kFailure, kIdentity}));
  ::close(held);
  // Each finished request released its lock: the same process can take it twice in a row.
  EXPECT_EQ(answers(layout_, {good, good}), (std::vector<std::string>{kPrepared, kPrepared}));
  int after = ::open(layout_.lock_path().c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(after, 0);
  // After the two prepares the test can lock the file again, so the library holds no lock once it
  // has answered.
  EXPECT_EQ(::flock(after, LOCK_EX | LOCK_NB), 0);
  ::close(after);
}

TEST_F(Channel, ConcurrentPreparesExcludeEachOther) {
  // Two threads hashing a 16 MiB package overlap often enough that one meets the other's lock;
  // every answer is one of the two texts, and at least one prepare succeeds.
  std::string content(16 << 20, 'a');
  // 16 << 20 is 16,777,216 bytes.
  write_file(pkg(), content);
  HostOptions sha256sum;
  sha256sum.program = "/usr/bin/sha256sum";
  sha256sum.args = {pkg()};
  auto digest_run = pellark::testing::run_process(sha256sum);
  ASSERT_TRUE(digest_run.exited_with(0));
  // sha256sum output begins with the 64 hex digits of the digest.
  std::string digest = digest_run.out.substr(0, 64);
  HostOptions options;
  options.set_env = {{"PELLARK_HOST_MODE", "call-threads"}};
  options.args = {"4", "1.5", package_request("prepare", {pkg(), content.size(), digest})};
  auto run = layout_.run_host(options);
  ASSERT_TRUE(run.exited_with(0)) << run.err;
  long prepared = 0, failed = 0;
  for (const auto& line : run.out_lines()) {
    // Lines read "count:N:answer". Searching from index 6 skips "count:", so for "count:12:..."
    // the colon is at 8 and n is 12.
    size_t colon = line.find(':', 6);
    ASSERT_TRUE(line.starts_with("count:") && colon != std::string::npos) << line;
    std::string answer = line.substr(colon + 1);
    long n = std::stol(line.substr(6, colon - 6));
    if (answer == kPrepared) {
      // A second line with the same answer would overwrite the earlier count.
      prepared = n;
    } else if (answer == kFailure) {
      failed = n;
    } else {
      ADD_FAILURE() << line;
    }
  }
  EXPECT_GT(prepared, 0);
  // Both kinds of answer must appear: at least one prepare met the other's lock and at least one
  // got through.
  EXPECT_GT(failed, 0);
}

TEST_F(Channel, LockAndStagingSafety) {
  write_file(pkg(), "abc");
  auto good = package_request("prepare", {pkg(), 3, kSha256Abc});
  // A lock file with content is locked and left as it was.
  ASSERT_EQ(answers(layout_, {R"({"method":"identity"})"}), std::vector<std::string>{kIdentity});
  // The lock file lives in the staging directory, which the identity run above made.
  write_file(layout_.lock_path(), "content\n", 0600);
  EXPECT_EQ(answers(layout_, {good}), std::vector<std::string>{kPrepared});
  // Prepare locked the file with content and left that content as it was.
  EXPECT_EQ(read_file(layout_.lock_path()), "content\n");

  // A dangling link in its place is refused and nothing is created through it.
  ASSERT_EQ(::unlink(layout_.lock_path().c_str()), 0);
  std::string target = layout_.root() + "/through-link";
  ASSERT_EQ(::symlink(target.c_str(), layout_.lock_path().c_str()), 0);
  // The prepare is refused, and identity, which needs no lock, still answers.
  EXPECT_EQ(answers(layout_, {good, R"({"method":"identity"})"}),
            (std::vector<std::string>{kFailure, kIdentity}));
  // Nothing was created through the link.
  EXPECT_FALSE(path_exists(target));

  // A staging directory left open to others is made private again.
  ASSERT_EQ(::chmod(layout_.staging_dir().c_str(), 0755), 0);
  // Identity alone puts the staging directory back to 0700.
  EXPECT_EQ(answers(layout_, {R"({"method":"identity"})"}), std::vector<std::string>{kIdentity});
  struct stat st {};
  ASSERT_EQ(::lstat(layout_.staging_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(Channel, UnsafeStagingDirectoryFailsEveryRequest) {
  write_file(pkg(), "abc");
  std::string real = layout_.root() + "/real";
  ASSERT_EQ(::mkdir(real.c_str(), 0755), 0);
  for (bool as_link : {false, true}) {
    SCOPED_TRACE(as_link ? "link" : "file");
    (void)::unlink(layout_.staging_dir().c_str());
    // The staging name becomes either a link to a real directory or a plain file.
    if (as_link) {
      ASSERT_EQ(::symlink(real.c_str(), layout_.staging_dir().c_str()), 0);
    } else {
      write_file(layout_.staging_dir(), "");
    }
    // Even identity fails when the staging directory is unsafe.
    EXPECT_EQ(answers(layout_, {R"({"method":"identity"})",
                                package_request("prepare", {pkg(), 3, kSha256Abc})}),
              (std::vector<std::string>{kFailure, kFailure}));
  }
  // The link's target received no lock file.
  EXPECT_FALSE(path_exists(real + "/pellark-install.lock"));
}

// A delta rebuilds the package before the usual checks; a damaged one fails like any other
// refusal, leaves no file behind, and the full package still installs the same way.
TEST_F(Channel, PrepareRebuildsFromADeltaOrFails) {
  std::string base = read_file(layout_.appimage_path());
  // The target is the first half of the installed file, a new line, then the whole installed file,
  // so most of it can be copied from the base.
  std::string target = base.substr(0, base.size() / 2) + "one changed line" + base;
  std::string frame = pellark::testing::make_delta(base, target);
  std::string delta = layout_.root() + "/pkg.delta";
  std::string damaged = layout_.root() + "/damaged.delta";
  write_file(delta, frame);
  // One bit of the frame's middle byte is flipped for the damaged copy, after the good copy has
  // been written.
  frame[frame.size() / 2] ^= 1;
  write_file(damaged, frame);
  write_file(pkg(), target);
  auto described = describe_package(pkg());
  // The target was written only to describe its length and digest. It is removed so that the
  // prepare has to rebuild it.
  ASSERT_EQ(::unlink(pkg().c_str()), 0);
  auto installed = describe_package(layout_.appimage_path());
  auto prepare = package_request("prepare", described);

  EXPECT_EQ(answers(layout_,
                    {pellark::testing::with_delta(prepare, describe_package(damaged), installed)}),
            std::vector<std::string>{kFailure});
  EXPECT_FALSE(path_exists(pkg()));
  std::vector<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(layout_.root()))
    left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  // After the failure, the root holds only these names: no partial package and no temporary file.
  EXPECT_EQ(left, (std::vector<std::string>{"apps", "damaged.delta", "mnt", "pkg.delta"}));

  EXPECT_EQ(
      answers(layout_,
              {pellark::testing::with_delta(prepare, describe_package(delta), installed), prepare}),
      (std::vector<std::string>{kPrepared, kPrepared}));
  // The rebuilt package matches the target byte for byte.
  EXPECT_EQ(read_file(pkg()), target);
}

}  // namespace
