// Opening a protected value: the blob itself and the base64 text that
// config.toml holds, under a fixed key, for each purpose's label.
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <filesystem>

#include "fuzz/fuzz.hpp"
#include "quillet/app/secrets/protected_secrets.hpp"
#include "quillet/platform/linux/account_key_protection.hpp"

using namespace quillet;

namespace {

constexpr std::array kPurposes{secrets::SecretPurpose::host_identity, secrets::SecretPurpose::pairing_code,
                               secrets::SecretPurpose::console_identity, secrets::SecretPurpose::saved_device_code,
                               secrets::SecretPurpose::control_code_secret};

// A key folder of its own holding the key the seed corpus was made with:
// bytes 1, 2, … 32.
struct FixedKey {
  std::filesystem::path dir;
  std::optional<platform::AccountKeyProtection> dp;

  FixedKey() {
    std::string name = (std::filesystem::temp_directory_path() / "quillet-fuzz-XXXXXX").string();
    if (!::mkdtemp(name.data())) fuzz::fail("can't make a key folder");
    dir = name;
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i + 1);
    const int fd = ::open((dir / "protect.key").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, key.data(), key.size()) != static_cast<ssize_t>(key.size())) fuzz::fail("can't write the key");
    ::close(fd);
    dp.emplace(dir);
  }
  ~FixedKey() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static FixedKey key;
  if (size == 0) return 0;
  const auto purpose = kPurposes[data[0] % kPurposes.size()];
  const auto blob = fuzz::bytes(data + 1, size - 1);
  if (auto plain = secrets::dpapi_protect(blob, secrets::purpose_label(purpose), false, *key.dp)) {
    // What opens must protect and open again to the same bytes.
    auto text = secrets::protect_to_text(plain->span(), purpose, *key.dp);
    if (!text) fuzz::fail("an opened value does not protect again");
    auto again = secrets::decrypt_secret(*text, purpose, *key.dp);
    if (!again || !std::ranges::equal(again->span(), plain->span())) fuzz::fail("a value changes on a round");
  }
  if (auto plain = secrets::decrypt_secret(fuzz::text(data + 1, size - 1), purpose, *key.dp); !plain)
    (void)plain.error().chain_text();
  return 0;
}
