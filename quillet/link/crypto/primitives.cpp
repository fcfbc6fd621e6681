/*
 * Derives keys and draws random bytes through OpenSSL, with no error return: a library failure
 * prints the failed step to stderr and aborts the process. The fixed-size derivation lends its own
 * output buffer to the variable-length one, so there is a single derivation path. That path reuses
 * one algorithm handle, fetched on first use, and makes a fresh context per call.
 */
#include "quillet/link/crypto/primitives.hpp"

#include <cstdio>
#include <cstdlib>

#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

namespace quillet::link::crypto {
namespace {

[[noreturn]] void primitive_failure(const char* what) {
  std::fprintf(stderr, "quillet: %s failed inside libcrypto\n", what);
  std::abort();
}

EVP_KDF* hkdf_algorithm() {
  // Fetching looks the algorithm up by name, so it is done once; the static's initialiser is
  // thread-safe, and the handle stays for the life of the process.
  static EVP_KDF* const kdf = [] {
    EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
    if (k == nullptr) primitive_failure("fetching HKDF");
    return k;
  }();
  return kdf;
}

}  // namespace

Key32 hkdf_sha256(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                  std::span<const std::uint8_t> info) {
  Key32 out;
  hkdf_sha256_into(salt, ikm, info, out.span());
  return out;
}

void hkdf_sha256_into(std::span<const std::uint8_t> salt, std::span<const std::uint8_t> ikm,
                      std::span<const std::uint8_t> info, std::span<std::uint8_t> out) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(hkdf_algorithm());
  if (ctx == nullptr) primitive_failure("HKDF");
  // OpenSSL wants non-const pointers in its parameter records (it only reads
  // them) and refuses null ones, which empty spans may carry.
  static std::uint8_t empty = 0;
  auto ptr = [](std::span<const std::uint8_t> s) { return s.empty() ? &empty : const_cast<std::uint8_t*>(s.data()); };
  auto* salt_p = ptr(salt);
  auto* ikm_p = ptr(ikm);
  auto* info_p = ptr(info);
  // The record constructor takes a non-const pointer, hence the writable array; a length of 0
  // makes OpenSSL measure the string itself.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, salt_p, salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm_p, ikm.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, info_p, info.size()),
      OSSL_PARAM_construct_end(),
  };
  // More than 255 * 32 = 8160 bytes of output makes this fail, which ends the process.
  const int ok = EVP_KDF_derive(ctx, out.data(), out.size(), params);
  EVP_KDF_CTX_free(ctx);
  if (ok != 1) primitive_failure("HKDF");
}

void secure_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_priv_bytes(out.data(), static_cast<int>(out.size())) != 1) primitive_failure("the random generator");
}

}  // namespace quillet::link::crypto
