// The request channel: parse, configure, (lock, check, validate), act; every failure becomes the
// one generic answer.
#include "request.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "config.h"
#include "delta.h"
#include "identity.h"
#include "install.h"
#include "install_lock.h"
#include "json_text.h"
#include "package.h"
#include "private_dir.h"
#include "signature.h"
#include "started_from.h"
#include "work_dirs.h"

namespace pellark {

namespace {

using nlohmann::json;

// The result member of a successful answer. The install lock lives only inside this function,
// so it is released before the answer is serialised.
Result<json> answer(const json& request) {
  if (!request.is_object()) return Error::refused("request not an object");
  auto method_it = request.find("method");
  if (method_it == request.end() || !method_it->is_string())
    return Error::refused("missing method");
  const auto& method = method_it->get_ref<const std::string&>();

  PELLARK_TRY_ASSIGN(InstallationConfig config, current_installation_config());

  if (method == "identity") {
    PELLARK_TRY_ASSIGN(Identity identity, installation_identity(config));
    json result = json::object();
    result["install"] = identity.install;
    result["packageId"] = std::move(identity.package_id);
    result["version"] = std::move(identity.version);
    return result;
  }

  // Every other method, an unknown one too, takes the lock and validates the package before it is
  // told apart: the protocol wants it so; do not refuse unknown methods earlier.
  PELLARK_TRY_ASSIGN(UniqueFd lock, acquire_install_lock(config.staging_dir));
  // Holding the lock means no install is running: what is in VelopackTemp is dead.
  reclaim_work_directories(config);
  PELLARK_TRY_ASSIGN(PackageDescriptor package, check_package_descriptor(request));
  PELLARK_TRY_ASSIGN(std::optional<DeltaDescriptor> delta, check_delta_descriptor(request));
  // An installation that carries release keys takes only what one of them signed.
  PELLARK_TRY_ASSIGN(std::optional<SignatureCheck> signature,
                     expect_package_signature(config.binary_dir, request));
  // The package rebuilt from a delta is then checked exactly like a downloaded one.
  if (delta) PELLARK_TRY(rebuild_package(*delta, package, config.appimage_path));
  PELLARK_TRY_ASSIGN(UniqueFd validated,
                     validate_package(package.path, package.byte_length, package.sha256,
                                      signature ? &signature->file_digest : nullptr));
  if (signature) PELLARK_TRY(finish_package_signature(*signature));

  if (method == "prepare") return json::object();
  if (method == "install") {
    const json& display = json_at(request, "/release/displayVersion"_json_pointer);
    if (!display.is_string()) return Error::refused("missing display version");
    PELLARK_TRY(install_release(config, std::move(validated), display.get_ref<const std::string&>(),
                                started_from()));
    // The new AppImage runs; this process ends here, the lock with it.
    (void)std::fflush(stdout);
    std::exit(0);
  }
  return Error::refused("unrecognised method");
}

}  // namespace

std::string handle_request(std::string_view request) {
  std::optional<json> parsed = parse_request_json(request);
  if (!parsed) return kGenericFailure;
  Result<json> result = answer(*parsed);
  if (!result) return kGenericFailure;
  json envelope = json::object();
  envelope["result"] = std::move(*result);
  return serialise_json(envelope);
}

}  // namespace pellark
