/*
 * Makes self-signed certificates, tests whether a certificate and key fit together, and decides on
 * a peer by the SHA-256 of its leaf certificate. Generation goes from key to signed certificate to
 * DER export, and the fingerprint is taken over those DER bytes, the same form the pinned verifier
 * hashes when a peer presents them. GnuTLS does the certificate work and OpenSSL only the hashing.
 * The GnuTLS objects sit in small owners, so that the early returns release them.
 */
#include "quillet/link/quic/certificate.hpp"

#include <array>
#include <chrono>
#include <ctime>

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <openssl/sha.h>

#include "quillet/base/secret.hpp"

namespace quillet::link::quic {

Fingerprint sha256(std::span<const std::uint8_t> data) {
  Fingerprint out{};
  SHA256(data.data(), data.size(), out.data());
  return out;
}

std::string fingerprint_hex(const Fingerprint& fp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (std::uint8_t b : fp) {
    // The high half comes first: 0xab gives 'a', then 'b', and 32 bytes give the 64 characters
    // reserved.
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

namespace {

// Owns a buffer that GnuTLS allocated. It is wiped before it is freed, because one of the two made
// below holds the private key unencrypted.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() {
    if (d.data) {
      base::wipe(d.data, d.size);
      gnutls_free(d.data);
    }
  }
};

struct PrivKey {
  gnutls_x509_privkey_t k = nullptr;
  ~PrivKey() {
    if (k) gnutls_x509_privkey_deinit(k);
  }
};

struct Crt {
  gnutls_x509_crt_t c = nullptr;
  ~Crt() {
    if (c) gnutls_x509_crt_deinit(c);
  }
};

std::unexpected<base::Error> gnutls_fail(const char* what, int rv) {
  return fail("{}: {}", what, gnutls_strerror(rv));
}

}  // namespace

Result<SelfSignedCertificate> make_self_signed_certificate(std::string_view dns_name) {
  PrivKey key;
  Crt crt;
  int rv = gnutls_x509_privkey_init(&key.k);
  // Runs only if the init succeeded, so that the one check below covers both calls and reports the
  // first failure.
  if (rv == 0)
    rv = gnutls_x509_privkey_generate(key.k, GNUTLS_PK_ECDSA,
                                      GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return gnutls_fail("key generation failed", rv);

  if ((rv = gnutls_x509_crt_init(&crt.c)) < 0) return gnutls_fail("certificate init failed", rv);
  std::array<std::uint8_t, 16> serial{};
  if ((rv = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size())) < 0)
    return gnutls_fail("no random serial", rv);
  serial[0] &= 0x7f;  // a positive integer
  serial[0] |= 0x01;  // without a leading zero byte
  const std::string name(dns_name);
  const std::time_t now = std::time(nullptr);
  // Keeps the first negative code: after -50, a later 0 or -60 leaves rv at -50. The calls after a
  // failure still run, but the certificate is given up at the end.
  const auto check = [&](int r) { rv = rv < 0 ? rv : r; };
  rv = 0;
  check(gnutls_x509_crt_set_version(crt.c, 3));
  check(gnutls_x509_crt_set_serial(crt.c, serial.data(), serial.size()));
  // Dated a day back, so that a peer whose clock runs up to a day behind doesn't find it not yet
  // valid.
  check(gnutls_x509_crt_set_activation_time(crt.c, now - 24 * 3600));
  check(gnutls_x509_crt_set_expiration_time(crt.c, now + 10L * 365 * 24 * 3600));
  check(gnutls_x509_crt_set_key(crt.c, key.k));
  check(gnutls_x509_crt_set_dn_by_oid(crt.c, GNUTLS_OID_X520_COMMON_NAME, 0, name.data(),
                                      static_cast<unsigned>(name.size())));
  check(gnutls_x509_crt_set_subject_alt_name(crt.c, GNUTLS_SAN_DNSNAME, name.data(),
                                             static_cast<unsigned>(name.size()),
                                             GNUTLS_FSAN_SET));
  // Issuer and subject are the same certificate, which makes it self-signed. Signing comes last,
  // since the signature covers the fields set above.
  check(gnutls_x509_crt_sign2(crt.c, crt.c, key.k, GNUTLS_DIG_SHA256, 0));
  if (rv < 0) return gnutls_fail("certificate generation failed", rv);

  Datum der, pkcs8;
  if ((rv = gnutls_x509_crt_export2(crt.c, GNUTLS_X509_FMT_DER, &der.d)) < 0)
    return gnutls_fail("certificate export failed", rv);
  if ((rv = gnutls_x509_privkey_export2_pkcs8(key.k, GNUTLS_X509_FMT_DER, nullptr,
                                              GNUTLS_PKCS_PLAIN, &pkcs8.d)) < 0)
    return gnutls_fail("key export failed", rv);

  SelfSignedCertificate out;
  out.certificate.assign(der.d.data, der.d.data + der.d.size);
  out.key = base::SecretBytes(std::span<const std::uint8_t>(pkcs8.d.data, pkcs8.d.size));
  out.fingerprint = sha256(out.certificate);
  return out;
}

Result<void> check_identity(const Identity& identity) {
  gnutls_certificate_credentials_t cred = nullptr;
  if (int rv = gnutls_certificate_allocate_credentials(&cred); rv < 0)
    return gnutls_fail("can't allocate TLS credentials", rv);
  // The datum type has no const form, hence the casts; the call only reads the bytes.
  gnutls_datum_t cert{const_cast<std::uint8_t*>(identity.certificate.data()),
                      static_cast<unsigned>(identity.certificate.size())};
  gnutls_datum_t key{const_cast<std::uint8_t*>(identity.key.data()),
                     static_cast<unsigned>(identity.key.size())};
  const int rv = gnutls_certificate_set_x509_key_mem2(cred, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                                      GNUTLS_PKCS_PLAIN);
  // Freed before rv is looked at, so that both outcomes release the credentials.
  gnutls_certificate_free_credentials(cred);
  if (rv < 0) return fail("bad certificate: {}", gnutls_strerror(rv));
  return {};
}

Result<void> PinnedVerifier::operator()(std::span<const Bytes> chain) const {
  if (chain.empty()) return fail("no server certificate");
  const Fingerprint fp = sha256(chain.front());
  // Recorded before the decision, so that the caller can learn the fingerprint of a refused server
  // too.
  seen_->record(fp);
  if (!pin_ || base::constant_time_equal(fp, *pin_)) return {};
  seen_->set_mismatch();
  return fail("{}", kPinMismatch);
}

std::string PinnedVerifier::describe() const {
  return pin_ ? fmt::format("PinnedVerifier {{ pin: Some({}), .. }}", fingerprint_hex(*pin_))
              : std::string("PinnedVerifier { pin: None, .. }");
}

}  // namespace quillet::link::quic
