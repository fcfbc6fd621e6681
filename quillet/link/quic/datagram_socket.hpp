// Where an endpoint's datagrams come from and go to: a UDP socket, or an
// in-memory link with virtual time (memory_link.hpp).
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/system/error_code.hpp>

#include "quillet/base/error.hpp"

namespace quillet::link::quic {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using base::Result;

// One datagram taken by `DatagramSocket::receive`.
struct Received {
  udp::endpoint from;
  std::size_t size = 0;
};

class DatagramSocket {
 public:
  virtual ~DatagramSocket() = default;

  [[nodiscard]] virtual Result<udp::endpoint> local_endpoint() const = 0;
  // The address in the socket's own family (IPv4 peers on a dual-stack
  // socket as IPv4-mapped IPv6).
  [[nodiscard]] virtual udp::endpoint to_socket_form(const udp::endpoint& ep) const { return ep; }
  // Largest number of segments per send.
  [[nodiscard]] virtual std::size_t max_segments() const = 0;

  // Sends `data` to `to` as datagrams of `segment` bytes (the last may be
  // shorter). Returns the bytes sent: fewer than asked when the socket would
  // block. Other errors drop the rest (datagrams are lossy) and are reported.
  [[nodiscard]] virtual Result<std::size_t> send_segments(const udp::endpoint& to,
                                                          std::span<const std::uint8_t> data,
                                                          std::size_t segment) = 0;
  // Calls `done`, on any thread, once a send may go through again.
  virtual void async_wait_writable(std::function<void(boost::system::error_code)> done) = 0;

  // Completes once datagrams may be waiting; operation_aborted once cancelled.
  [[nodiscard]] virtual asio::awaitable<boost::system::error_code> wait_readable() = 0;
  // Takes the datagrams waiting now, without blocking: at most `out.size()`,
  // the i-th into `buffer` at `i * slot`. Longer ones than `slot` are dropped.
  [[nodiscard]] virtual std::size_t receive(std::span<std::uint8_t> buffer, std::size_t slot,
                                            std::span<Received> out) = 0;

  // Ends the endpoint's pending waits; the socket itself closes with its
  // last holder.
  virtual void cancel() = 0;
};

}  // namespace quillet::link::quic
