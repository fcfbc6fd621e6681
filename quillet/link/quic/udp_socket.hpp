// The one UDP socket of an endpoint, and the punch handle on it.
//
// A socket is dual-stack where the system allows it, close-on-exec and
// non-blocking, with receive and send buffers asked for as large as the
// system grants (video runs at high bitrates over it).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include "quillet/base/error.hpp"
#include "quillet/link/quic/datagram_socket.hpp"
#include "quillet/link/quic/types.hpp"

namespace quillet::link::quic {

// Buffer sizes tried in order, separately for receive and send.
inline constexpr std::uint32_t kBufferLadder[] = {8'388'608, 4'194'304, 2'097'152,
                                                  1'048'576, 524'288,   262'144};
// Below this the operator is told to raise the system's caps.
inline constexpr std::uint32_t kBufferWarnBelow = 4'194'304;

// Sizes granted to one socket.
struct BufferSizes {
  std::uint32_t recv = 0;
  std::uint32_t send = 0;
};

// Linux reports twice the size it grants (the doubled value covers its own
// bookkeeping); the granted size is what the request is compared with.
[[nodiscard]] constexpr std::uint32_t granted_from_read_back(int read_back) {
  return read_back <= 0 ? 0 : static_cast<std::uint32_t>(read_back) / 2;
}

// Whether the "capped" warning is due for these sizes: the smaller one is
// under the threshold and `warned` was not yet set (it is set either way).
[[nodiscard]] bool take_buffer_warning(BufferSizes granted, std::atomic<bool>& warned);

// An owned file descriptor of a bound UDP socket.
struct BoundSocket {
  int fd = -1;
  bool v6 = false;
  BufferSizes buffers;
};

// Creates, configures and binds one socket. With `dual_stack` the IPv6-only
// option is switched off (a failure there is an error).
[[nodiscard]] Result<BoundSocket> bind_udp_socket(const udp::endpoint& local, bool dual_stack);

// The socket as the endpoint drives it: asynchronous readiness through
// Boost.Asio, sends and receives as non-blocking system calls, batched where
// the kernel supports segmentation offload.
class UdpSocket final : public DatagramSocket {
 public:
  UdpSocket(asio::any_io_executor ex, BoundSocket bound);
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  [[nodiscard]] udp::socket& asio_socket() { return socket_; }
  [[nodiscard]] bool is_v6() const { return v6_; }
  [[nodiscard]] int fd() const { return fd_; }

  [[nodiscard]] Result<udp::endpoint> local_endpoint() const override;
  [[nodiscard]] udp::endpoint to_socket_form(const udp::endpoint& ep) const override;
  [[nodiscard]] std::size_t max_segments() const override { return gso_ ? 64 : 1; }
  [[nodiscard]] Result<std::size_t> send_segments(const udp::endpoint& to, std::span<const std::uint8_t> data,
                                                  std::size_t segment) override;
  void async_wait_writable(std::function<void(boost::system::error_code)> done) override;
  [[nodiscard]] asio::awaitable<boost::system::error_code> wait_readable() override;
  [[nodiscard]] std::size_t receive(std::span<std::uint8_t> buffer, std::size_t slot,
                                    std::span<Received> out) override;
  // The socket closes with its last holder (the endpoint or the punch handle).
  void cancel() override;
  [[nodiscard]] std::string describe() const;

 private:
  [[nodiscard]] Result<std::size_t> send_one_by_one(const udp::endpoint& to,
                                                    std::span<const std::uint8_t> data,
                                                    std::size_t segment);
  udp::socket socket_;
  int fd_;
  bool v6_;
  std::atomic<bool> gso_{true};
};

// The usual text form: IPv6 in brackets, then the port.
[[nodiscard]] std::string endpoint_text(const udp::endpoint& ep);

// An IPv4-mapped IPv6 address as the IPv4 address it holds.
[[nodiscard]] udp::endpoint unmapped(const udp::endpoint& ep);

// A second, shared handle on an endpoint's socket: the direct path sends its
// own datagrams (punches) from the endpoint's port through it, outside any
// QUIC connection.
class PunchSocket {
 public:
  explicit PunchSocket(std::shared_ptr<UdpSocket> inner) : inner_(std::move(inner)) {}
  // One datagram; safe from any thread.
  [[nodiscard]] Result<void> send_to(std::span<const std::uint8_t> data, const udp::endpoint& to);
  [[nodiscard]] Result<udp::endpoint> local_endpoint() const { return inner_->local_endpoint(); }
  [[nodiscard]] const std::shared_ptr<UdpSocket>& inner() const { return inner_; }
  [[nodiscard]] std::string describe() const;

 private:
  std::shared_ptr<UdpSocket> inner_;
};

// Binds the endpoint socket: the dual-stack IPv6 any-address first, else
// the any-address of the remote's family, port 0 either way. The result is
// the punch handle whose `inner()` the endpoint drives.
[[nodiscard]] Result<std::shared_ptr<PunchSocket>> bind_quic_socket(asio::any_io_executor ex,
                                                                    bool remote_is_v6);

}  // namespace quillet::link::quic

template <>
struct fmt::formatter<quillet::link::quic::PunchSocket> : fmt::formatter<std::string_view> {
  auto format(const quillet::link::quic::PunchSocket& p, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(p.describe(), ctx);
  }
};
