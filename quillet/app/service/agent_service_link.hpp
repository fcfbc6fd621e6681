// The channel between the service and a host it started, over the socket
// pair the host gets as --service-fd. The service first sends the machine's
// 32-byte protection key, which the host then uses in place of its own
// account's key file, so that every host of the machine, whoever's session
// it runs in, has the same identity. The host sends requests that need root
// (a write of config.toml as its whole text, a change of the service's
// autostart), and the service answers each with a status and an error text.
//
// A frame is a u32 length (little-endian, at most 4 MiB) and that many
// bytes. Requests: a kind byte and its data; answers: 0 (done) or 1 (failed)
// and the error text. A frame over the limit, or one the stream ends inside,
// ends the channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillet/base/bytes.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/base/secret.hpp"

namespace quillet::service {

inline constexpr std::size_t kMaxServiceFrame = 4 * 1024 * 1024;
inline constexpr std::size_t kProtectionKeySize = 32;

namespace service_request {
struct WriteConfig {
  std::string text;
  friend bool operator==(const WriteConfig&, const WriteConfig&) = default;
};
struct SetAutostart {
  bool on = false;
  friend bool operator==(const SetAutostart&, const SetAutostart&) = default;
};
}  // namespace service_request
using ServiceRequest = std::variant<service_request::WriteConfig, service_request::SetAutostart>;

[[nodiscard]] std::string frame(std::string_view payload);
[[nodiscard]] std::string request_payload(const ServiceRequest& r);
[[nodiscard]] base::Result<ServiceRequest> read_request(std::string_view payload);
[[nodiscard]] std::string answer_payload(const base::Result<void>& r);
[[nodiscard]] base::Result<void> read_answer(std::string_view payload);

// Splits a byte stream into frames.
class FrameSplitter {
 public:
  // Fails once a frame's length is over the limit; the channel then ends.
  [[nodiscard]] base::Result<void> feed(std::string_view bytes);
  // The next whole frame, if one is there.
  [[nodiscard]] std::optional<std::string> next();
  // Bytes of a frame not yet whole: at the end of the stream, a short frame.
  [[nodiscard]] bool partial() const { return !pending_.empty(); }

 private:
  std::string pending_;
};

// Reads one frame from a blocking or non-blocking socket, waiting at most
// `limit` in all; none at the end of the stream before any byte.
[[nodiscard]] base::Result<std::optional<std::string>> read_frame(int fd, FrameSplitter& split,
                                                                  std::chrono::milliseconds limit);
[[nodiscard]] base::Result<void> write_all(int fd, std::string_view bytes);

// The service's end, on a thread of its own per host: sends the key, then
// answers requests until the channel ends. What a request does is `handle`'s.
using RequestHandler = std::function<base::Result<void>(const ServiceRequest&)>;
void serve_agent_channel(int fd, const base::SecretArray<kProtectionKeySize>& key, const RequestHandler& handle);

// The service's handling as root: config.toml written with the store's atomic
// writer at `config_path`; the autostart through `set_autostart`.
[[nodiscard]] RequestHandler root_request_handler(std::filesystem::path config_path,
                                                  std::function<base::Result<void>(bool)> set_autostart);

// The host's end.
class ServiceChannel {
 public:
  // Takes `fd`; waits up to `limit` for the key.
  [[nodiscard]] static base::Result<std::unique_ptr<ServiceChannel>> open(int fd, std::chrono::milliseconds limit);
  ~ServiceChannel();
  ServiceChannel(const ServiceChannel&) = delete;
  ServiceChannel& operator=(const ServiceChannel&) = delete;

  [[nodiscard]] const base::SecretArray<kProtectionKeySize>& key() const { return key_; }
  // Sends one request and waits for its answer; one at a time. Once the
  // channel has failed, every request fails.
  [[nodiscard]] base::Result<void> request(const ServiceRequest& r);

 private:
  ServiceChannel() = default;
  int fd_ = -1;
  base::SecretArray<kProtectionKeySize> key_;
  std::mutex mutex_;
  FrameSplitter split_;      // guarded by mutex_
  bool failed_ = false;      // guarded by mutex_
};

// True in a host started by the service, once its channel is open.
[[nodiscard]] bool service_agent();
// Its channel, for the process's life; none elsewhere.
[[nodiscard]] ServiceChannel* service_channel();
void set_service_agent(ServiceChannel* channel);

}  // namespace quillet::service
