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
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
    die("sha256");
  static const char hex[] = "0123456789abcdef";
  PackageFile out{path, bytes.size(), ""};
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
  if (!display_version.empty()) request["release"]["displayVersion"] = display_version;
  return request.dump();
}

std::string with_delta(const std::string& request, const PackageFile& delta,
                       const PackageFile& base) {
  nlohmann::json parsed = nlohmann::json::parse(request);
  parsed["release"]["delta"] = {{"path", delta.path},
                                {"byteLength", delta.size},
                                {"sha256", delta.sha256},
                                {"baseByteLength", base.size},
                                {"baseSha256", base.sha256}};
  return parsed.dump();
}

}  // namespace pellark::testing
