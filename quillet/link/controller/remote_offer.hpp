// The files the host offers on its clipboard, as far as the console page
// reads them: the offer a session holds, by its clip id.
#pragma once

#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>

#include "quillet/link/controller/record.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/proto/problem.hpp"

namespace quillet::link::controller {

// The host's current offer of one session, once the host has offered files:
// the session's file transfer, the offered items and the clip id.
struct RemoteOffer {
  std::mutex mutex;
  std::optional<files::PeerOffer> offer;  // guarded by mutex
};

inline constexpr std::string_view kOfferGone = "these clipboard files are no longer available";

// The session's current offer when it is `clip`: its record, items and clip
// id; NoSession for an unknown session, Failed (kOfferGone) for any other
// offer or none.
[[nodiscard]] std::expected<files::PeerOffer, proto::Problem> remote_offer(const ControllerShared& shared,
                                                                           std::uint32_t sid, std::uint32_t clip);

}  // namespace quillet::link::controller
