/*
 * Turns two PEM files into the identity the relay uses, and writes a new self-signed pair first
 * when neither file exists. A new pair goes from DER to PEM to disk and is then read back the same
 * way as an existing one, so both cases return what the files hold. OpenSSL converts in both
 * directions, and the first step that fails ends the load with its error.
 */
#include "tools/relay/identity_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace quillet::tools::relay {
namespace {

using base::fail;
using base::Result;

// Frees a BIO on every return path. The X509 and key objects below have no such owner and are
// freed by hand.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

Result<std::string> read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::unexpected(base::Error::last_os("open").context(fmt::format("can't read {}", p.string())));
  std::stringstream s;
  s << f.rdbuf();
  // The shift binds tighter than the comparison: a file of exactly 1048576 bytes still passes.
  if (s.str().size() > 1 << 20) return fail("{} is too large", p.string());
  return s.str();
}

Result<void> write_private(const std::filesystem::path& p, std::string_view text) {
  // O_EXCL makes this fail if the path already exists, so no file is overwritten. The mode is
  // given at creation, so the file is at no time open to others.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(base::Error::last_os("open").context(fmt::format("can't create {}", p.string())));
  // A short write counts as a failure too.
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  if (!ok) return fail("can't write {}", p.string());
  return {};
}

// The data belongs to the BIO, so it is copied out by length while the BIO still lives.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<link::quic::Identity> from_pem(const std::string& cert_pem, const std::string& key_pem) {
  // The BIO reads the caller's string in place, so the string has to outlive it.
  BioPtr cb(BIO_new_mem_buf(cert_pem.data(), static_cast<int>(cert_pem.size())));
  X509* x = PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr);
  if (x == nullptr) return fail("the certificate file holds no PEM certificate");
  // With a null output i2d only returns the length. The second call writes and moves its pointer
  // forward, hence the separate variable.
  Bytes cert(static_cast<std::size_t>(i2d_X509(x, nullptr)));
  auto* out = cert.data();
  i2d_X509(x, &out);
  X509_free(x);

  BioPtr kb(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())));
  EVP_PKEY* pkey = PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr);
  if (pkey == nullptr) return fail("the key file holds no PEM private key");
  // Whatever PEM form the key file uses, the identity holds the key as PKCS#8.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  EVP_PKEY_free(pkey);
  if (p8 == nullptr) return fail("the private key can't be converted");
  base::SecretBytes key(static_cast<std::size_t>(i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr)));
  auto* kout = key.data();
  i2d_PKCS8_PRIV_KEY_INFO(p8, &kout);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return link::quic::Identity{std::move(cert), std::move(key)};
}

Result<std::pair<std::string, std::string>> to_pem(const link::quic::SelfSignedCertificate& made) {
  const auto* c = made.certificate.data();
  X509* x = d2i_X509(nullptr, &c, static_cast<long>(made.certificate.size()));
  const auto* k = made.key.data();
  EVP_PKEY* pkey = d2i_AutoPrivateKey(nullptr, &k, static_cast<long>(made.key.size()));
  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  // The checks run in order, so a null object never reaches a writer. With no cipher given, the
  // key's PEM text is unencrypted.
  bool ok = x && pkey && PEM_write_bio_X509(cb.get(), x) == 1 &&
            PEM_write_bio_PrivateKey(kb.get(), pkey, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  X509_free(x);
  EVP_PKEY_free(pkey);
  if (!ok) return fail("can't write the certificate as PEM");
  return std::pair{bio_text(cb.get()), bio_text(kb.get())};
}

}  // namespace

Result<link::quic::Identity> load_or_create_identity(const std::filesystem::path& cert, const std::filesystem::path& key) {
  std::error_code ec;
  // An error while checking counts as absent instead of throwing; creating the file then still
  // refuses to replace one that exists.
  const bool have_cert = std::filesystem::exists(cert, ec), have_key = std::filesystem::exists(key, ec);
  if (have_cert != have_key) return fail("{} and {} must both exist or both be absent", cert.string(), key.string());
  if (!have_cert) {
    auto made = QUILLET_TRY(link::quic::make_self_signed_certificate("quillet-relay"), "can't make a certificate");
    auto pem = QUILLET_TRY(to_pem(made));
    // A failure here is not checked, as it shows up when the file can't be created.
    if (cert.has_parent_path()) std::filesystem::create_directories(cert.parent_path(), ec);
    if (key.has_parent_path()) std::filesystem::create_directories(key.parent_path(), ec);
    // The result is held back so that the key text is wiped before a failed write can return.
    auto written = write_private(key, pem.second);
    OPENSSL_cleanse(pem.second.data(), pem.second.size());
    QUILLET_TRY(std::move(written));
    QUILLET_TRY(write_private(cert, pem.first));
  }
  auto cert_pem = QUILLET_TRY(read_text(cert));
  auto key_pem = QUILLET_TRY(read_text(key));
  // Kept in a variable so that the key text is wiped whether or not parsing succeeded.
  auto identity = from_pem(cert_pem, key_pem);
  OPENSSL_cleanse(key_pem.data(), key_pem.size());
  return identity;
}

}  // namespace quillet::tools::relay
