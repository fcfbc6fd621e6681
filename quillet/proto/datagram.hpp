// The timing and feedback messages that travel in control datagrams: one
// CBOR enum each way, small enough to fit a datagram with room to spare.
#pragma once

#include <array>
#include <cstdint>
#include <variant>

#include "quillet/proto/controller_msg.hpp"
#include "quillet/proto/schema.hpp"

namespace quillet::proto {

// Host to controller.
struct HostDatagram {
  // The answer to a Ping, with its timestamp.
  struct Pong {
    std::uint64_t t = 0;
    friend bool operator==(const Pong&, const Pong&) = default;
  };
  // A round-trip probe of one path, in the host's clock (microseconds).
  struct Probe {
    std::uint64_t t = 0;
    friend bool operator==(const Probe&, const Probe&) = default;
  };
  std::variant<Pong, Probe> value;
  friend bool operator==(const HostDatagram&, const HostDatagram&) = default;
};

// Controller to host. `stream` names a video stream (0 to 3) and is left
// out on the wire when it is 0.
struct ControllerDatagram {
  // A timestamp of the controller's clock in microseconds.
  struct Ping {
    std::uint64_t t = 0;
    friend bool operator==(const Ping&, const Ping&) = default;
  };
  // Frame `seq` of `stream` arrived at `arrived` (controller clock, microseconds).
  struct Ack {
    std::uint32_t seq = 0;
    std::uint64_t arrived = 0;
    std::uint8_t stream = 0;
    friend bool operator==(const Ack&, const Ack&) = default;
  };
  // The answer to a Probe, on the path the probe came in on.
  struct Echo {
    std::uint64_t t = 0;
    friend bool operator==(const Echo&, const Echo&) = default;
  };
  // Decoding `stream` failed after frame `decoded`.
  struct Lost {
    std::uint32_t decoded = 0;
    std::uint8_t stream = 0;
    friend bool operator==(const Lost&, const Lost&) = default;
  };
  // The receive counters of one video stream.
  struct Report {
    VideoReport report;
    std::uint8_t stream = 0;
    friend bool operator==(const Report&, const Report&) = default;
  };
  std::variant<Ping, Ack, Echo, Lost, Report> value;
  friend bool operator==(const ControllerDatagram&, const ControllerDatagram&) = default;
};

template <>
struct Record<HostDatagram::Pong> {
  using T = HostDatagram::Pong;
  static constexpr std::string_view name = "HostDatagram::Pong";
  static constexpr auto fields = std::tuple{req("t", &T::t)};
};
template <>
struct Record<HostDatagram::Probe> {
  using T = HostDatagram::Probe;
  static constexpr std::string_view name = "HostDatagram::Probe";
  static constexpr auto fields = std::tuple{req("t", &T::t)};
};
template <>
struct Enum<HostDatagram> {
  static constexpr std::string_view name = "HostDatagram";
  static constexpr std::array<std::uint32_t, 2> numbers{0, 1};
};

template <>
struct Record<ControllerDatagram::Ping> {
  using T = ControllerDatagram::Ping;
  static constexpr std::string_view name = "ControllerDatagram::Ping";
  static constexpr auto fields = std::tuple{req("t", &T::t)};
};
template <>
struct Record<ControllerDatagram::Ack> {
  using T = ControllerDatagram::Ack;
  static constexpr std::string_view name = "ControllerDatagram::Ack";
  static constexpr auto fields =
      std::tuple{req("seq", &T::seq), req("arrived", &T::arrived), omit_default("stream", &T::stream)};
};
template <>
struct Record<ControllerDatagram::Echo> {
  using T = ControllerDatagram::Echo;
  static constexpr std::string_view name = "ControllerDatagram::Echo";
  static constexpr auto fields = std::tuple{req("t", &T::t)};
};
template <>
struct Record<ControllerDatagram::Lost> {
  using T = ControllerDatagram::Lost;
  static constexpr std::string_view name = "ControllerDatagram::Lost";
  static constexpr auto fields = std::tuple{req("decoded", &T::decoded), omit_default("stream", &T::stream)};
};
template <>
struct Record<ControllerDatagram::Report> {
  using T = ControllerDatagram::Report;
  static constexpr std::string_view name = "ControllerDatagram::Report";
  static constexpr auto fields = std::tuple{req("report", &T::report), omit_default("stream", &T::stream)};
};
template <>
struct Enum<ControllerDatagram> {
  static constexpr std::string_view name = "ControllerDatagram";
  static constexpr std::array<std::uint32_t, 5> numbers{0, 1, 2, 3, 4};
};

// Generated once, in datagram.cpp.
QUILLET_PROTO_EXTERN_CODEC(HostDatagram)
QUILLET_PROTO_EXTERN_CODEC(ControllerDatagram)

}  // namespace quillet::proto
