/*
 * Produces the package files and request texts for package tests. write_package writes DEFLATE
 * entries through write_zip, and describe_package hashes the written file into a PackageFile.
 * package_request turns a PackageFile into a JSON request, and with_delta adds a delta to such a
 * request. identity_key_forgery builds a minisign-style keys file and signature file from fixed
 * key material.
 */
#include "support/release_package.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <iostream>
#include <memory>

#include <nlohmann/json.hpp>

#include "support/installed_layout.h"
#include "support/zip_writer.h"

namespace pellark::testing {

namespace {

// Aborts instead of throwing, so a broken helper ends the whole test run with its reason on
// stderr.
[[noreturn]] void die(const std::string& what) {
  std::cerr << "release_package: " << what << "\n";
  std::abort();
}

}  // namespace

void write_package(const std::string& path,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<ZipEntry> zipped;
  for (const auto& [name, content] : entries) zipped.push_back({name, content, ZipMethod::Deflate});
  write_zip(path, zipped);
}

PackageFile describe_package(const std::string& path) {
  std::string bytes = read_file(path);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // On success EVP_Digest sets `length` to 32 for SHA-256, so the loop below yields 64 hex
  // characters.
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    die("sha256");
  static const char hex[] = "0123456789abcdef";
  PackageFile out{path, bytes.size(), ""};
  // High nibble first: a byte 0xa7 becomes "a" then "7".
  for (unsigned int i = 0; i < length; ++i) {
    out.sha256 += hex[digest[i] >> 4];
    out.sha256 += hex[digest[i] & 15];
  }
  return out;
}

std::string package_request(const std::string& method, const PackageFile& package,
                            const std::string& display_version) {
  nlohmann::json request = {
      {"method", method},
      {"path", package.path},
      {"release", {{"artifact", {{"byteLength", package.size}, {"sha256", package.sha256}}}}}};
  // An empty version omits the key instead of writing an empty string.
  if (!display_version.empty()) request["release"]["displayVersion"] = display_version;
  return request.dump();
}

std::string with_delta(const std::string& request, const PackageFile& delta,
                       const PackageFile& base) {
  // operator[] creates the release object if the parsed request lacks one.
  nlohmann::json parsed = nlohmann::json::parse(request);
  parsed["release"]["delta"] = {{"path", delta.path},
                                {"byteLength", delta.size},
                                {"sha256", delta.sha256},
                                {"baseByteLength", base.size},
                                {"baseSha256", base.sha256}};
  return parsed.dump();
}

IdentityKeyForgery identity_key_forgery(const std::string& trusted_comment) {
  auto base64 = [](const std::string& bytes) {
    // EVP_EncodeBlock writes four characters per started 3-byte group plus a NUL: 10 bytes need 16
    // characters and 17 bytes of room, and the resize drops the NUL.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
  };
  const std::string id = "\xef\xcd\xab\x89\x67\x45\x23\x01";
  const std::string identity = "\x01" + std::string(31, '\0');
  const std::string forged = identity + std::string(32, '\0');  // R = identity, S = 0
  // Both texts end with a newline; the signature text's last line is the forged bytes alone, after
  // the trusted comment.
  return {"untrusted comment: minisign public key " + std::string(kForgedKeyId) + "\n" +
              base64("Ed" + id + identity) + "\n",
          "untrusted comment: forged\n" + base64("ED" + id + forged) +
              "\ntrusted comment: " + trusted_comment + "\n" + base64(forged) + "\n"};
}

}  // namespace pellark::testing
