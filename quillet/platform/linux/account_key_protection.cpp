/*
 * Encrypts small secrets with AES-256-GCM under a 32-byte key that is either handed over with
 * `use_key` or kept in a private file. Protecting creates the folder and key on first use, while
 * opening only reads them. The key file is written under a temporary name, flushed, linked into
 * place and then read back, so concurrent first users end up with the same key. Sealing and
 * opening must pass the header and then the entropy to the cipher in the same order, or the tag
 * won't match.
 */
#include "quillet/platform/linux/account_key_protection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>

#include "quillet/base/random.hpp"

namespace quillet::platform {
namespace {

using base::Error;
using base::Result;

// Blob layout: "QDP1", description length (u16 LE, in UTF-16 units), the
// description as UTF-16LE, a 12-byte nonce, the ciphertext and the 16-byte
// tag. The header and the entropy are the associated data.
constexpr std::uint8_t kMagic[4] = {'Q', 'D', 'P', '1'};
// 12 bytes is GCM's default nonce length, so no call sets it; kKey is also the exact size of the
// key file.
constexpr std::size_t kNonce = 12, kTag = 16, kKey = 32;
// In UTF-16 units, so a description takes at most 512 bytes of a blob and its length fits the
// two-byte field.
constexpr std::size_t kMaxDescription = 256;

// Accepts a failed open's -1. In a return statement the error is built before this destructor
// runs, so close can't disturb the errno it reports.
struct FileCloser {
  int fd;
  ~FileCloser() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> make_private_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  // A failure here is not reported on its own: mkdir below then fails for want of the parent.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(Error::last_os("mkdir").context(fmt::format("can't create {}", dir.string())));
  }
  // A folder that was there before must be ours and private too.
  struct stat st {};
  // lstat doesn't follow a symbolic link, so a link to a folder fails the check below instead of
  // leading the key elsewhere.
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(Error::last_os("stat").context(dir.string()));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    return base::fail("{} is not a folder of this account, refusing to keep a key there", dir.string());
  }
  // A folder found with mode 0755 gives 0755 & 077 = 055, so it is narrowed to 0700 before a key
  // goes in.
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(Error::last_os("chmod").context(dir.string()));
  }
  return {};
}

Result<void> read_key(const std::filesystem::path& path, base::SecretArray<kKey>& key) {
  FileCloser f{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.fd < 0) return std::unexpected(Error::last_os("open").context(fmt::format("can't read {}", path.string())));
  struct stat st {};
  // Checks the open descriptor, not the path, so the file examined is the one read even if the
  // name is replaced meanwhile.
  if (::fstat(f.fd, &st) != 0) return std::unexpected(Error::last_os("fstat"));
  // Mode 0644 leaves 044 and is refused. Unlike the folder's mode it isn't repaired, since a key
  // others could read may already have been copied.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return base::fail("key file {} is not private to this account, refusing to use it", path.string());
  }
  if (st.st_size != static_cast<off_t>(kKey)) return base::fail("key file {} is damaged", path.string());
  std::size_t got = 0;
  // read may return fewer bytes than asked or be interrupted by a signal; 0 means the file ended
  // early.
  while (got < kKey) {
    auto n = ::read(f.fd, key.data() + got, kKey - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::fail("key file {} is damaged", path.string());
    got += static_cast<std::size_t>(n);
  }
  return {};
}

// Writes a new key under a temporary name of this call's own, then links it
// into place, so that a key file is either whole or absent and every thread
// and process agrees on one key: a link that finds a key there already loses
// to it. No other thread can name, remove or link this call's file.
// The folder is flushed after the link: without it a crash soon after first
// use could keep config.toml's protected values and lose their key.
Result<void> create_key(const std::filesystem::path& path, const AccountKeyProtection::FlushFolder& flush_folder) {
  static std::atomic<unsigned> sequence{0};
  base::SecretArray<kKey> key;
  base::secure_random().fill(key.span());
  auto tmp = path;
  // The process id separates processes and the atomic counter separates threads, as in
  // protect.key.4242.0.tmp.
  tmp += fmt::format(".{}.{}.tmp", ::getpid(), sequence++);
  FileCloser f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (f.fd < 0) return std::unexpected(Error::last_os("open").context(fmt::format("can't create {}", tmp.string())));
  // The contents are flushed before the link, so the final name doesn't appear on a file whose
  // bytes may still be lost. The errno is saved next, before unlink can change it.
  bool ok = ::write(f.fd, key.data(), kKey) == static_cast<ssize_t>(kKey) && ::fsync(f.fd) == 0;
  int err = errno;
  // link, unlike rename, doesn't replace an existing file. EEXIST counts as success because
  // load_key then reads the key that won.
  if (ok && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    ok = false;
    err = errno;
  }
  ::unlink(tmp.c_str());
  if (!ok) return std::unexpected(Error::os(err).context(fmt::format("can't create {}", path.string())));
  // Runs for a call that lost the link too: the winner may not have flushed yet, and this call is
  // about to use the key.
  QUILLET_TRY(flush_folder(path.parent_path()), "can't create {}", path.string());
  return {};
}

// Little-endian: bytes 0x2C 0x01 give 0x012C, which is 300.
std::uint16_t read_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

}  // namespace

Result<void> flush_folder(const std::filesystem::path& dir) {
  FileCloser d{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
  if (d.fd < 0 || ::fsync(d.fd) != 0) return std::unexpected(Error::last_os("fsync").context(dir.string()));
  return {};
}

AccountKeyProtection::AccountKeyProtection(std::filesystem::path dir, FlushFolder flush_folder)
    : dir_(std::move(dir)), flush_folder_(std::move(flush_folder)) {}

std::filesystem::path key_dir_for(bool root, const char* xdg_data_home, const char* home) {
  // Testing the first character rejects an empty value as well as a relative one, which would tie
  // the key's place to the current folder.
  if (xdg_data_home != nullptr && *xdg_data_home == '/') return std::filesystem::path(xdg_data_home) / "quillet";
  if (root) return "/var/lib/quillet";
  return std::filesystem::path(home != nullptr ? home : "/") / ".local/share/quillet";
}

std::filesystem::path AccountKeyProtection::default_dir() {
  return key_dir_for(::geteuid() == 0, std::getenv("XDG_DATA_HOME"), std::getenv("HOME"));
}

// Takes effect for later load_key calls, which then touch no file; a call that already has its
// copy of the key finishes with that.
void AccountKeyProtection::use_key(const base::SecretArray<32>& key) {
  std::lock_guard lock(mutex_);
  given_ = key;
}

Result<base::SecretArray<32>> AccountKeyProtection::load_key(bool create) {
  {
    std::lock_guard lock(mutex_);
    if (given_) return *given_;
  }
  auto path = dir_ / "protect.key";
  base::SecretArray<kKey> key;
  if (create) {
    QUILLET_TRY(make_private_dir(dir_));
    // Only a shortcut: two callers may both find the file missing, and the link in create_key
    // settles which key stays.
    if (::access(path.c_str(), F_OK) != 0) QUILLET_TRY(create_key(path, flush_folder_));
  }
  // Read back even after creating, because another caller's key may be the one in place.
  QUILLET_TRY(read_key(path, key));
  return key;
}

Result<Bytes> AccountKeyProtection::protect(ByteView data, std::u16string_view description, ByteView entropy) {
  if (description.size() > kMaxDescription) return base::fail("description too long");
  auto key = QUILLET_TRY(load_key(true));
  Bytes blob(kMagic, kMagic + 4);
  blob.push_back(static_cast<std::uint8_t>(description.size() & 0xFF));
  blob.push_back(static_cast<std::uint8_t>(description.size() >> 8));
  for (char16_t c : description) {
    blob.push_back(static_cast<std::uint8_t>(c & 0xFF));
    blob.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  const std::size_t header = blob.size();
  // Sized once for everything that follows, since growing the blob later would leave `nonce`
  // dangling. "Quillet" (7 units) and a 6-byte secret give a header of 4 + 2 + 14 = 20 and a blob
  // of 20 + 12 + 6 + 16 = 54 bytes.
  blob.resize(header + kNonce + data.size() + kTag);
  std::uint8_t* nonce = blob.data() + header;
  base::secure_random().fill({nonce, kNonce});

  CipherCtx c;
  int len = 0;
  // An update with a null output adds associated data: the tag covers the header and the entropy,
  // but the entropy isn't stored in the blob. The tag can be fetched only after the final call.
  bool ok = c.ctx && EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, blob.data(), static_cast<int>(header)) == 1 &&
            EVP_EncryptUpdate(c.ctx, nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) == 1 &&
            EVP_EncryptUpdate(c.ctx, nonce + kNonce, &len, data.data(), static_cast<int>(data.size())) == 1 &&
            EVP_EncryptFinal_ex(c.ctx, nonce + kNonce + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTag, nonce + kNonce + data.size()) == 1;
  if (!ok) return base::fail("encryption failed");
  return blob;
}

Result<base::SecretBytes> AccountKeyProtection::unprotect(ByteView blob, ByteView entropy) {
  const auto invalid = [] { return base::fail("the protected data is damaged or belongs to another key"); };
  if (blob.size() < 6 || std::memcmp(blob.data(), kMagic, 4) != 0) return invalid();
  // The length comes from the blob, not yet verified. At most it makes 6 + 2 * 65535 = 131076, and
  // the size check below keeps text_len from wrapping under zero.
  const std::size_t header = 6 + 2 * std::size_t{read_u16(blob.data() + 4)};
  if (blob.size() < header + kNonce + kTag) return invalid();
  // Opening never makes a key: without one nothing here can be opened.
  auto key = QUILLET_TRY(load_key(false));
  const std::uint8_t* nonce = blob.data() + header;
  const std::size_t text_len = blob.size() - header - kNonce - kTag;
  base::SecretBytes plain(text_len);
  // A copy, because the ctrl call takes a non-const pointer and the blob is read-only.
  Bytes tag(blob.end() - kTag, blob.end());

  CipherCtx c;
  int len = 0;
  // The update writes plaintext before the tag is checked; only the final call verifies it, so
  // `plain` must not leave here unless the whole chain succeeds.
  bool ok = c.ctx && EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, blob.data(), static_cast<int>(header)) == 1 &&
            EVP_DecryptUpdate(c.ctx, nullptr, &len, entropy.data(), static_cast<int>(entropy.size())) == 1 &&
            EVP_DecryptUpdate(c.ctx, plain.data(), &len, nonce + kNonce, static_cast<int>(text_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(c.ctx, plain.data() + len, &len) == 1;
  if (!ok) return invalid();  // plain is wiped as it goes
  return plain;
}

// Made on the first call, which is when the environment is read. account_data_protection returns
// the same object, so a key given through one is used by both.
AccountKeyProtection& account_key_protection() {
  static AccountKeyProtection protection(AccountKeyProtection::default_dir());
  return protection;
}

}  // namespace quillet::platform

namespace quillet::secrets {

DataProtection& account_data_protection() { return platform::account_key_protection(); }

}  // namespace quillet::secrets
