/*
 * Computes a 64-bit hash with the SipHash MAC of OpenSSL's EVP_MAC interface. The constructor
 * readies a context with the output size and round counts, update() feeds it bytes in order and
 * finish() draws the value, so finish() comes last. An OpenSSL failure aborts the process, so
 * callers have no error to handle.
 */
#include "quillet/base/siphash.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace quillet::base {
namespace {

[[noreturn]] void hash_failed(const char* step) {
  // The default provider always has SipHash: this is a broken installation.
  std::fprintf(stderr, "SipHash: %s failed\n", step);
  std::abort();
}

EVP_MAC* siphash() {
  // Fetched once, on first use, and never freed: later hashers share it, and a static's
  // initialisation is thread-safe.
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (m == nullptr) hash_failed("EVP_MAC_fetch");
    return m;
  }();
  return mac;
}

}  // namespace

struct SipHasher::Context {
  EVP_MAC_CTX* ctx = nullptr;
  ~Context() { EVP_MAC_CTX_free(ctx); }
};

SipHasher::SipHasher(unsigned c_rounds, unsigned d_rounds) : ctx_(std::make_unique<Context>()) {
  ctx_->ctx = EVP_MAC_CTX_new(siphash());
  if (ctx_->ctx == nullptr) hash_failed("EVP_MAC_CTX_new");
  std::size_t size = 8;
  // The params only point at `size` and the round counts, so those must live until EVP_MAC_init
  // has read them.
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
                               OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds), OSSL_PARAM_construct_end()};
  const std::uint8_t key[16] = {};
  if (EVP_MAC_init(ctx_->ctx, key, sizeof key, params) != 1) hash_failed("EVP_MAC_init");
}

SipHasher::~SipHasher() = default;

void SipHasher::update(ByteView bytes) {
  // Empty input, whose pointer may be null, leaves the hash as it was.
  if (!bytes.empty() && EVP_MAC_update(ctx_->ctx, bytes.data(), bytes.size()) != 1) hash_failed("EVP_MAC_update");
}

void SipHasher::update(std::string_view bytes) {
  update(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::uint64_t SipHasher::finish() {
  std::uint8_t out[8];
  std::size_t length = 0;
  if (EVP_MAC_final(ctx_->ctx, out, &length, sizeof out) != 1 || length != 8) hash_failed("EVP_MAC_final");
  return base::load_le<std::uint64_t>(out);
}

}  // namespace quillet::base
