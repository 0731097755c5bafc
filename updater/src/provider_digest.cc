// Digests through the provider interface of a private OpenSSL library context.
//
// Any EVP digest initialisation looks up engines, and that lookup loads the process-wide
// configuration (OPENSSL_CONF or openssl.cnf, opened without close-on-exec) into the default
// context, where it can also disable algorithms altogether. Asking OpenSSL not to load it
// (OPENSSL_INIT_NO_LOAD_CONFIG) would take the configuration away from a host that uses OpenSSL
// itself, and would not help once the host has loaded one. So the library never touches the
// default context: it loads the built-in default provider into a context of its own, which
// reads no file, and calls that provider's digest functions directly.
#include "provider_digest.h"

#include <openssl/core_dispatch.h>
#include <openssl/crypto.h>
#include <openssl/provider.h>

namespace pellark {

namespace {

struct LibCtxFree {
  void operator()(OSSL_LIB_CTX* ctx) const { OSSL_LIB_CTX_free(ctx); }
};
struct ProviderUnload {
  void operator()(OSSL_PROVIDER* provider) const { (void)OSSL_PROVIDER_unload(provider); }
};

// The implementation whose first name is `name`.
const OSSL_DISPATCH* find_algorithm(const OSSL_ALGORITHM* algorithms, std::string_view name) {
  for (const OSSL_ALGORITHM* a = algorithms; a != nullptr && a->algorithm_names != nullptr; ++a) {
    std::string_view names(a->algorithm_names);
    if (names.starts_with(name) && (names.size() == name.size() || names[name.size()] == ':'))
      return a->implementation;
  }
  return nullptr;
}

}  // namespace

// The destructor hands back the digest context and the query; the members then unload the
// provider and free the library context, in that order.
struct ProviderDigest::State {
  std::unique_ptr<OSSL_LIB_CTX, LibCtxFree> libctx;
  std::unique_ptr<OSSL_PROVIDER, ProviderUnload> provider;
  const OSSL_ALGORITHM* algorithms = nullptr;
  OSSL_FUNC_digest_newctx_fn* newctx = nullptr;
  OSSL_FUNC_digest_init_fn* init = nullptr;
  OSSL_FUNC_digest_update_fn* update = nullptr;
  OSSL_FUNC_digest_final_fn* final = nullptr;
  OSSL_FUNC_digest_freectx_fn* freectx = nullptr;
  void* dctx = nullptr;
  size_t size = 0;

  ~State() {
    if (dctx != nullptr) freectx(dctx);
    if (algorithms != nullptr)
      OSSL_PROVIDER_unquery_operation(provider.get(), OSSL_OP_DIGEST, algorithms);
  }
};

ProviderDigest::ProviderDigest(std::unique_ptr<State> state) : state_(std::move(state)) {}
ProviderDigest::ProviderDigest(ProviderDigest&&) noexcept = default;
ProviderDigest& ProviderDigest::operator=(ProviderDigest&&) noexcept = default;
ProviderDigest::~ProviderDigest() = default;

Result<ProviderDigest> ProviderDigest::start(std::string_view name, size_t size) {
  auto state = std::make_unique<State>();
  state->size = size;
  state->libctx.reset(OSSL_LIB_CTX_new());
  if (!state->libctx) return Error::refused("no OpenSSL library context");
  state->provider.reset(OSSL_PROVIDER_load(state->libctx.get(), "default"));
  if (!state->provider) return Error::refused("no OpenSSL default provider");
  int no_cache = 0;
  state->algorithms =
      OSSL_PROVIDER_query_operation(state->provider.get(), OSSL_OP_DIGEST, &no_cache);
  for (const OSSL_DISPATCH* f = find_algorithm(state->algorithms, name);
       f != nullptr && f->function_id != 0; ++f) {
    switch (f->function_id) {
      case OSSL_FUNC_DIGEST_NEWCTX:
        state->newctx = OSSL_FUNC_digest_newctx(f);
        break;
      case OSSL_FUNC_DIGEST_INIT:
        state->init = OSSL_FUNC_digest_init(f);
        break;
      case OSSL_FUNC_DIGEST_UPDATE:
        state->update = OSSL_FUNC_digest_update(f);
        break;
      case OSSL_FUNC_DIGEST_FINAL:
        state->final = OSSL_FUNC_digest_final(f);
        break;
      case OSSL_FUNC_DIGEST_FREECTX:
        state->freectx = OSSL_FUNC_digest_freectx(f);
        break;
      default:
        break;
    }
  }
  if (!state->newctx || !state->init || !state->update || !state->final || !state->freectx)
    return Error::refused("digest not in the default provider");
  state->dctx = state->newctx(OSSL_PROVIDER_get0_provider_ctx(state->provider.get()));
  if (state->dctx == nullptr) return Error::refused("no digest context");
  if (state->init(state->dctx, nullptr) != 1) return Error::refused("digest init failed");
  return ProviderDigest(std::move(state));
}

Status ProviderDigest::update(const unsigned char* data, size_t size) {
  if (state_->update(state_->dctx, data, size) != 1) return Error::refused("digest update failed");
  return ok();
}

Status ProviderDigest::finish(std::span<unsigned char> out) {
  size_t length = 0;
  if (out.size() != state_->size ||
      state_->final(state_->dctx, out.data(), &length, out.size()) != 1 || length != out.size())
    return Error::refused("digest final failed");
  return ok();
}

}  // namespace pellark
