// How the relay's certificate is pinned: a fixed fingerprint, or the first
// certificate seen, remembered in a trust store.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quillet::link::relay {

using Fingerprint = std::array<std::uint8_t, 32>;

// Remembers the fingerprint trusted for one server text (compared byte for byte).
class TrustStore {
 public:
  virtual ~TrustStore() = default;
  [[nodiscard]] virtual std::optional<Fingerprint> trusted(std::string_view server) = 0;
  virtual void remember(std::string_view server, const Fingerprint& fp) = 0;
};

// The in-memory store: at most one server and its fingerprint.
class PinStore final : public TrustStore {
 public:
  [[nodiscard]] std::optional<Fingerprint> trusted(std::string_view server) override {
    std::lock_guard lock(mutex_);
    if (pair_ && pair_->first == server) return pair_->second;
    return std::nullopt;
  }
  void remember(std::string_view server, const Fingerprint& fp) override {
    std::string copy(server);
    std::lock_guard lock(mutex_);
    pair_.emplace(std::move(copy), fp);
  }

 private:
  std::mutex mutex_;
  std::optional<std::pair<std::string, Fingerprint>> pair_;  // guarded by mutex_
};

struct FixedPin {
  Fingerprint fingerprint;
};
struct TrustOnFirstUse {
  std::shared_ptr<TrustStore> store;
};
using ServerPin = std::variant<FixedPin, TrustOnFirstUse>;

// The relay as the configuration describes it; shared read-only.
struct RelayServer {
  std::string server;  // "host:port"
  std::string host_name;
  std::string os;
  ServerPin pin;
};

}  // namespace quillet::link::relay
