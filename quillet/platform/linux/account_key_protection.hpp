// Account-bound protection on Linux: a random key that only this account can
// read, and AES-256-GCM under it. A blob protected here opens only with the
// same key file and the same entropy, so config.toml copied to another
// computer or account does not reveal its secrets.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

#include "quillet/app/secrets/data_protection.hpp"

namespace quillet::platform {

// fsync of a folder, so that a file linked or renamed into it survives a
// crash.
[[nodiscard]] secrets::Result<void> flush_folder(const std::filesystem::path& dir);

class AccountKeyProtection final : public secrets::DataProtection {
 public:
  // Makes a folder's new entries durable (tests watch it).
  using FlushFolder = std::function<secrets::Result<void>(const std::filesystem::path&)>;

  // Keeps its key in `dir`/protect.key, making both when missing.
  explicit AccountKeyProtection(std::filesystem::path dir, FlushFolder flush_folder = platform::flush_folder);

  [[nodiscard]] secrets::Result<Bytes> protect(ByteView data,
                                                        std::u16string_view description,
                                                        ByteView entropy) override;
  [[nodiscard]] secrets::Result<base::SecretBytes> unprotect(ByteView blob,
                                                             ByteView entropy) override;

  // This process's key folder: see `key_dir_for`.
  [[nodiscard]] static std::filesystem::path default_dir();

  // The key, made when missing: the service hands it to the hosts it starts.
  [[nodiscard]] secrets::Result<base::SecretArray<32>> key() { return load_key(true); }
  // From now on `key` in place of the key file: a host of the service uses
  // the service's, whichever account it runs as.
  void use_key(const base::SecretArray<32>& key);

 private:
  [[nodiscard]] secrets::Result<base::SecretArray<32>> load_key(bool create);
  std::filesystem::path dir_;
  FlushFolder flush_folder_;
  std::mutex mutex_;
  std::optional<base::SecretArray<32>> given_;  // guarded by mutex_
};

// The protection behind `secrets::account_data_protection()`.
[[nodiscard]] AccountKeyProtection& account_key_protection();

// $XDG_DATA_HOME/quillet when it is set (an absolute path), for every
// account including root, so that a process can be given a folder of its
// own; else /var/lib/quillet for root (the service); else
// ~/.local/share/quillet.
[[nodiscard]] std::filesystem::path key_dir_for(bool root, const char* xdg_data_home, const char* home);

}  // namespace quillet::platform
