/*
 * Turns a file of raw private key bytes into an identity, creating the key from secure random
 * bytes on first use. The public half is never stored: it is derived again from the private key on
 * each call. Only a missing file leads to creation; other open errors and a wrong size are
 * returned as errors, leaving the file as it was.
 */
#include "tools/connect/identity_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "quillet/base/random.hpp"
#include "quillet/base/secret.hpp"
#include "quillet/link/crypto/noise.hpp"

namespace quillet::tools::connect {
namespace {

constexpr std::size_t kKeyFileSize = 32;

// Owns the descriptor, with -1 meaning none; a copy would close the same descriptor twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

base::Result<void> write_all(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, data, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return base::fail(base::Error::last_os("write"));
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

// Exactly the key's bytes: a longer or shorter file is not a key file.
base::Result<link::crypto::Key32> read_key(int fd) {
  link::crypto::Key32 key;
  // One byte more tells a longer file; a secret type, so the copy is wiped.
  base::SecretArray<kKeyFileSize + 1> buf;
  std::size_t got = 0;
  // Reads until end of file or 33 bytes: a 40-byte file stops with `got` at 33, a 20-byte one at
  // 20, and both are refused.
  while (got < buf.size()) {
    const ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::fail(base::Error::last_os("read"));
    if (r == 0) break;
    got += static_cast<std::size_t>(r);
  }
  if (got != kKeyFileSize) return base::fail("not a key file of 32 bytes");
  std::copy_n(buf.data(), kKeyFileSize, key.data());
  return key;
}

base::Result<link::crypto::Key32> load_or_create_key(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd >= 0) return read_key(file.fd);
  if (errno != ENOENT) return base::fail(base::Error::last_os("open"));
  link::crypto::Key32 key;
  base::secure_random().fill(std::span(key.data(), kKeyFileSize));
  // O_EXCL makes this fail if another process created the file since the first open, rather than
  // overwrite its key.
  file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (file.fd < 0) return base::fail(base::Error::last_os("create"));
  QUILLET_TRY(write_all(file.fd, key.data(), kKeyFileSize));
  if (::fsync(file.fd) != 0) return base::fail(base::Error::last_os("fsync"));
  return key;
}

}  // namespace

base::Result<link::controller::Identity> load_or_create_identity(const std::string& path) {
  auto key = QUILLET_TRY(load_or_create_key(path), "identity file {}", path);
  auto public_key = QUILLET_TRY(link::crypto::x25519_public_key(key));
  link::controller::Identity identity;
  std::copy_n(key.data(), kKeyFileSize, identity.data());
  // The public key starts at offset 32, right after the private key.
  std::copy(public_key.begin(), public_key.end(), identity.data() + kKeyFileSize);
  return identity;
}

}  // namespace quillet::tools::connect
