// The package descriptor rules, the file validation and the swapped-file check.
#include "src/package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "framework/reasons.h"
#include "support/error_matchers.h"
#include "support/files.h"
#include "support/sha256_vectors.h"
#include "support/temp_dir.h"

namespace pellark {
namespace {

using nlohmann::json;
using testing::HasError;
using testing::kSha256Abc;
using testing::write_file;

// The third row has no method, a relative path and an upper-case digest, yet it is accepted, so
// this check rejects none of these.
TEST(CheckPackageDescriptor, Table) {
  const std::string d = kSha256Abc;
  // with() puts the given artifact object into a request whose method is "prepare" and whose path
  // is "/p", so those rows differ only in the artifact.
  auto with = [&](const std::string& artifact) {
    return R"({"method":"prepare","path":"/p","release":{"artifact":)" + artifact + "}}";
  };
  // The rows also fix the order of the checks. A numeric path with a valid release still gives
  // kMissingPath, and a path given only inside the artifact does not count. A release that is
  // missing or not an object gives kInvalidSize before any digest is read.
  struct Row {
    std::string request;
    const char* failure;  // nullptr: accepted
  } rows[] = {
      {with(R"({"byteLength":0,"sha256":")" + d + "\"}"), nullptr},
      {with(R"({"byteLength":18446744073709551615,"sha256":")" + d + "\"}"), nullptr},
      {R"({"path":"p","release":{"artifact":{"byteLength":1,"sha256":"ABCDEF)" +
           std::string(58, '0') + "\"}}}",
       nullptr},
      {"{}", reason::kMissingPath},
      {R"({"path":null})", reason::kMissingPath},
      {R"({"path":5,"release":{"artifact":{"byteLength":1,"sha256":")" + d + "\"}}}",
       reason::kMissingPath},
      {R"({"release":{"artifact":{"path":"/p","byteLength":1,"sha256":")" + d + "\"}}}",
       reason::kMissingPath},
      {R"({"path":"/p"})", reason::kInvalidSize},
      {R"({"path":"/p","release":[]})", reason::kInvalidSize},
      {R"({"path":"/p","release":{"artifact":"x"}})", reason::kInvalidSize},
      {with(R"({"byteLength":-0,"sha256":")" + d + "\"}"), nullptr},  // the integer zero
      {with(R"({"byteLength":-1,"sha256":")" + d + "\"}"), reason::kInvalidSize},
      {with(R"({"byteLength":-0.0,"sha256":")" + d + "\"}"), reason::kInvalidSize},
      {with(R"({"byteLength":0e0,"sha256":")" + d + "\"}"), reason::kInvalidSize},
      {with(R"({"byteLength":1.5,"sha256":")" + d + "\"}"), reason::kInvalidSize},
      {with(R"({"byteLength":1e2,"sha256":")" + d + "\"}"), reason::kInvalidSize},
      {with(R"({"byteLength":4096.0,"sha256":")" + d + "\"}"), reason::kInvalidSize},
      {with(R"({"byteLength":"1024","sha256":")" + d + "\"}"), reason::kInvalidSize},
      {with(R"({"byteLength":18446744073709551616,"sha256":")" + d + "\"}"), reason::kInvalidSize},
      {with(R"({"byteLength":1})"), reason::kMissingDigest},
      {with(R"({"byteLength":1,"sha256":7})"), reason::kMissingDigest},
      {with(R"({"byteLength":1,"sha256":")" + d.substr(1) + "\"}"), reason::kMalformedDigest},
      {with(R"({"byteLength":1,"sha256":")" + d + "0\"}"), reason::kMalformedDigest},
      {with(R"({"byteLength":1,"sha256":"g)" + d.substr(1) + "\"}"), reason::kMalformedDigest},
      {with(R"({"byteLength":1,"sha256":" )" + d.substr(1) + "\"}"), reason::kMalformedDigest},
      // 62 digits and one two-byte character: 64 bytes, not 64 digits.
      {with(R"({"byteLength":1,"sha256":")" + d.substr(2) + "\xC3\xA9\"}"),
       reason::kMalformedDigest},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request);
    // json::parse keeps -0 as an integer and -0.0, 0e0 and 4096.0 as floating numbers. The length
    // rows show that only an integer JSON value from 0 through 18446744073709551615 is taken, so
    // 2^64 is refused.
    auto descriptor = check_package_descriptor(json::parse(row.request));
    if (row.failure == nullptr) {
      EXPECT_TRUE(descriptor);
    } else {
      EXPECT_THAT(descriptor, HasError(ErrorKind::Refused, row.failure));
    }
  }
}

TEST(CheckPackageDescriptor, KeepsValuesUnchanged) {
  // Six letters plus 58 zeros make 64 upper-case hex digits, the form the table above also
  // accepts.
  std::string digest = "ABCDEF" + std::string(58, '0');
  auto descriptor = check_package_descriptor(json::parse(
      R"({"path":"./a//b/../c","release":{"artifact":{"byteLength":18446744073709551615,"sha256":")" +
      digest + "\"}}}"));
  ASSERT_TRUE(descriptor);
  // The path is kept as given, with no collapsing of "//", "." or "..".
  EXPECT_EQ(descriptor->path, "./a//b/../c");
  EXPECT_EQ(descriptor->byte_length, UINT64_MAX);
  // The digest keeps its upper case, and UINT64_MAX survives as the length.
  EXPECT_EQ(descriptor->sha256, digest);
}

// "-0" is an integer without fraction or exponent, and equal to zero: a valid length of 0.
TEST(CheckPackageDescriptor, NegativeZeroIsTheLengthZero) {
  auto descriptor = check_package_descriptor(
      json::parse(R"({"path":"/p","release":{"artifact":{"byteLength":-0,"sha256":")" +
                  std::string(kSha256Abc) + "\"}}}"));
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->byte_length, 0u);
}

using ValidatePackage = testing::TempDirTest;

TEST_F(ValidatePackage, ReturnsTheHashedFileAtItsStart) {
  write_file(path("pkg"), "abc");
  auto fd = validate_package(path("pkg"), 3, kSha256Abc);
  ASSERT_TRUE(fd);
  // The buffer is zeroed and larger than the file, so the 3 bytes read are followed by a NUL for
  // EXPECT_STREQ.
  char buffer[8] = {};
  // Reading all 3 bytes shows that the descriptor was put back at offset 0 after hashing and was
  // not left at the end of the file.
  EXPECT_EQ(::read(fd->get(), buffer, sizeof buffer), 3);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
  // The returned descriptor is close-on-exec and blocking, whatever flags were used while
  // checking.
  EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(ValidatePackage, RefusesBeforeOrAfterHashing) {
  write_file(path("pkg"), "abc");
  ASSERT_EQ(::symlink(path("pkg").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(::mkdir(path("dir").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0644), 0);
  std::string upper = kSha256Abc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The link has the right length and digest and is still refused as a kind mismatch, as are the
  // directory and the fifo. Opening a fifo for reading waits for a writer, so the fifo row would
  // hang if validate_package waited in such an open.
  struct Row {
    std::string path;
    uint64_t length;
    std::string digest;
    const char* failure;  // nullptr: an Io error with `code`
    int code;
  } rows[] = {
      {path("link"), 3, kSha256Abc, reason::kLengthOrKindMismatch, 0},
      {path("pkg"), 2, kSha256Abc, reason::kLengthOrKindMismatch, 0},
      {path("pkg"), 4, kSha256Abc, reason::kLengthOrKindMismatch, 0},
      {path("dir"), 4096, kSha256Abc, reason::kLengthOrKindMismatch, 0},
      {path("fifo"), 0, kSha256Abc, reason::kLengthOrKindMismatch, 0},
      {path("pkg"), 3, upper, reason::kDigestMismatch, 0},
      {path("pkg"), 3, std::string(64, '0'), reason::kDigestMismatch, 0},
      {path("missing"), 3, kSha256Abc, nullptr, ENOENT},
      {path("pkg") + std::string(1, '\0') + "x", 3, kSha256Abc, nullptr, EINVAL},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path + " " + std::to_string(row.length) + " " + row.digest);
    // The upper-case copy of the correct digest gives kDigestMismatch, so the comparison here is
    // case-sensitive even though the descriptor check accepts upper case. The path with a NUL byte
    // gives an Io EINVAL and is not cut short to reach "pkg".
    auto fd = validate_package(row.path, row.length, row.digest);
    if (row.failure != nullptr) {
      EXPECT_THAT(fd, HasError(ErrorKind::Refused, row.failure));
    } else {
      EXPECT_THAT(fd, HasError(ErrorKind::Io, row.code));
    }
  }
}

// A host that uses OpenSSL itself may leave its threads' default context without any digest;
// the package check does not depend on that context.
TEST_F(ValidatePackage, HostsOpensslContextHasNoSay) {
  write_file(path("pkg"), "abc");
  // A fresh library context is loaded with only the "null" provider, which offers no digests.
  OSSL_LIB_CTX* host = OSSL_LIB_CTX_new();
  ASSERT_NE(host, nullptr);
  OSSL_PROVIDER* null_only = OSSL_PROVIDER_load(host, "null");
  ASSERT_NE(null_only, nullptr);
  // OSSL_LIB_CTX_set0_default makes host the default context and returns the one it replaces,
  // which is put back at the end.
  OSSL_LIB_CTX* previous = OSSL_LIB_CTX_set0_default(host);
  // A null context means the default one, so a null result confirms that SHA-256 cannot be fetched
  // from the default context.
  EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_EQ(fetched, nullptr) << "the host's context should offer no SHA-256";
  EVP_MD_free(fetched);

  auto fd = validate_package(path("pkg"), 3, kSha256Abc);
  // The check still passes, so its hashing does not go through the replaced default context.
  EXPECT_TRUE(fd);

  (void)OSSL_LIB_CTX_set0_default(previous);
  (void)OSSL_PROVIDER_unload(null_only);
  // The context is freed only after it has stopped being the default and its provider has been
  // unloaded.
  OSSL_LIB_CTX_free(host);
}

// The entry looked at and the file opened must be one and the same.
using OpenedEntry = testing::TempDirTest;

TEST_F(OpenedEntry, SwappedPathIsRefused) {
  write_file(path("pkg"), "abc");
  write_file(path("other"), "xyz");
  struct stat examined {};
  // The look is taken with lstat, which does not follow links, the way a check of the path before
  // opening would be.
  ASSERT_EQ(::lstat(path("pkg").c_str(), &examined), 0);
  // Keeps the examined inode allocated, so no later file can be given its number.
  ASSERT_EQ(::link(path("pkg").c_str(), path("keep").c_str()), 0);

  {
    int fd = ::open(path("pkg").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The same file passes with its true size of 3 and fails when 4 bytes are expected, so the
    // expected length is checked as well as the file's identity.
    EXPECT_TRUE(check_opened_entry(examined, fd, 3));
    EXPECT_FALSE(check_opened_entry(examined, fd, 4));
    ::close(fd);
  }
  // Another file of the same size renamed over the path after the look.
  ASSERT_EQ(::rename(path("other").c_str(), path("pkg").c_str()), 0);
  // The path now names the former "other". It has the same size of 3 bytes but is a different
  // inode, and "keep" stops the examined inode number from being reused.
  int swapped = ::open(path("pkg").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(swapped, 0);
  // The sizes are equal, so only the file's identity can tell the two apart.
  EXPECT_FALSE(check_opened_entry(examined, swapped, 3));
  ::close(swapped);

  // A symbolic link to a third file put in its place.
  write_file(path("third"), "abc");
  ASSERT_EQ(::unlink(path("pkg").c_str()), 0);
  ASSERT_EQ(::symlink(path("third").c_str(), path("pkg").c_str()), 0);
  // open follows the new link to "third", which has the right size and content but is not the
  // examined file.
  int linked = ::open(path("pkg").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(linked, 0);
  EXPECT_FALSE(check_opened_entry(examined, linked, 3));
  ::close(linked);
}

TEST_F(OpenedEntry, FileGrownAfterTheLookIsRefused) {
  write_file(path("pkg"), "abc");
  struct stat examined {};
  ASSERT_EQ(::lstat(path("pkg").c_str(), &examined), 0);
  int fd = ::open(path("pkg").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Writing one byte at offset 3 grows the same inode to 4 bytes after the look.
  ASSERT_EQ(::pwrite(fd, "d", 1, 3), 1);
  // Identity still matches and the examined size was 3, so the refusal comes from the descriptor's
  // current size of 4.
  EXPECT_FALSE(check_opened_entry(examined, fd, 3));
  ::close(fd);
}

}  // namespace
}  // namespace pellark
