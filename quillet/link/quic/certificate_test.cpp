/*
 * Checks the certificate code from outside: generated certificates are parsed again with OpenSSL,
 * a different library from the GnuTLS that made them, so an encoding mistake can't cancel itself
 * out. The pinning verifier is run over a table of pins and chains, with what it recorded compared
 * as well as its answer. The rest fixes the verifier's text form and the store's one-entry
 * behaviour.
 */
#include "quillet/link/quic/certificate.hpp"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gtest/gtest.h>

namespace quillet::link::quic {
namespace {

TEST(SelfSignedCertificate, P256WithTheOneDnsNameAndItsFingerprint) {
  auto a = make_self_signed_certificate("quillet");
  auto b = make_self_signed_certificate("quillet");
  // Shows the error of whichever call failed; b is asked only when a succeeded.
  ASSERT_TRUE(a && b) << (a ? b.error() : a.error()).chain_text();
  EXPECT_EQ(a->fingerprint, sha256(a->certificate));
  EXPECT_NE(a->fingerprint, b->fingerprint) << "a fresh key each time";
  EXPECT_FALSE(a->key.empty());

  // d2i_X509 moves the pointer it is given past what it parsed, so it gets a copy.
  const unsigned char* p = a->certificate.data();
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(a->certificate.size()));
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(X509_get_version(x), 2);  // v3
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* key = X509_get0_pubkey(x);
  char group[64] = {};
  size_t glen = 0;
  ASSERT_TRUE(EVP_PKEY_get_utf8_string_param(key, "group", group, sizeof group, &glen));
  EXPECT_STREQ(group, "prime256v1");
  // This call returns a new object that must be freed below, whereas the key from X509_get0_pubkey
  // still belongs to x.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, 0);
  ASSERT_EQ(n->type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                        ASN1_STRING_length(n->d.dNSName)),
            "quillet");
  GENERAL_NAMES_free(names);
  X509_free(x);
}

TEST(PinnedVerifier, AcceptsExactlyThePinnedLeafAndRecordsWhatItSaw) {
  const Bytes leaf{1, 2, 3};
  const Bytes other{4, 5, 6};
  const Fingerprint fp = sha256(leaf);
  Fingerprint wrong = fp;
  // Flips the lowest bit of the last byte, so that a comparison stopping short of all 32 bytes
  // would wrongly accept it.
  wrong[31] ^= 1;
  struct Case {
    const char* name;
    std::optional<Fingerprint> pin;
    std::vector<Bytes> chain;
    bool accepted;
  };
  const Case cases[] = {
      {"no pin accepts anything", std::nullopt, {leaf}, true},
      {"matching pin", fp, {leaf}, true},
      {"only the first of a chain counts", fp, {leaf, other}, true},
      {"pinned to an intermediate", sha256(other), {leaf, other}, false},
      {"one bit off", wrong, {leaf}, false},
  };
  for (const Case& c : cases) {
    auto seen = std::make_shared<SeenCertificate>();
    PinnedVerifier v(seen, c.pin);
    auto r = v(c.chain);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    // Each chain starts with the same leaf, so its fingerprint must be recorded in the refused
    // cases too.
    EXPECT_EQ(seen->fingerprint(), fp) << c.name;
    EXPECT_EQ(seen->mismatch(), !c.accepted) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), kPinMismatch) << c.name;
    }
  }
}

TEST(PinnedVerifier, TextShowsThePin) {
  Fingerprint fp{};
  fp[0] = 0xab;
  // One byte 0xab and 31 zero bytes print as "ab" and 62 zeros, 64 digits in all.
  EXPECT_EQ(PinnedVerifier(std::make_shared<SeenCertificate>(), fp).describe(),
            "PinnedVerifier { pin: Some(ab" + std::string(62, '0') + "), .. }");
  EXPECT_EQ(PinnedVerifier(std::make_shared<SeenCertificate>(), std::nullopt).describe(),
            "PinnedVerifier { pin: None, .. }");
}

TEST(PinStore, HoldsOneServerComparedByteForByte) {
  PinStore store;
  Fingerprint a{}, b{};
  a[0] = 1;
  b[0] = 2;
  EXPECT_EQ(store.trusted("relay:443"), std::nullopt);
  store.remember("relay:443", a);
  EXPECT_EQ(store.trusted("relay:443"), a);
  EXPECT_EQ(store.trusted("Relay:443"), std::nullopt);
  // Has the stored name as a prefix, so a prefix comparison would wrongly match.
  EXPECT_EQ(store.trusted("relay:4430"), std::nullopt);
  store.remember("other:443", b);  // replaces
  EXPECT_EQ(store.trusted("relay:443"), std::nullopt);
  EXPECT_EQ(store.trusted("other:443"), b);
}

}  // namespace
}  // namespace quillet::link::quic
