// The fixed ASCII labels mixed into the session cryptography.
//
// Both peers must use exactly these bytes: changing any of them makes every
// handshake with an older peer fail, and changing a key label silently gives
// keys the other side does not have. Each label has a fixed length that the
// wire layout depends on; the static_asserts below hold them to it.
#pragma once

#include <cstddef>
#include <string_view>

namespace quillet::link::crypto::labels {

// (The 13-byte Noise prologue label belongs to the prologue's encoder,
// `e2e_prologue` in quillet/proto.)

// Start of the SPAKE2 password, before the control code and the pairing code.
inline constexpr std::string_view kPairing = "quillet pairing/1";
// SPAKE2 identities: A is the controller, B the host.
inline constexpr std::string_view kSpake2IdentityA = "quillet controller";
inline constexpr std::string_view kSpake2IdentityB = "quillet host";

// HKDF info labels of the session key schedule.
inline constexpr std::string_view kControl = "quillet control";
inline constexpr std::string_view kBulk = "quillet bulk";
// Video 0 uses it bare; Video n (n = 1..3) appends a space and the digit.
inline constexpr std::string_view kVideo = "quillet video";
inline constexpr std::string_view kAudio = "quillet audio";
inline constexpr std::string_view kControlDatagram = "quillet control datagram";
inline constexpr std::string_view kFiles = "quillet files";
// Followed by a space and the fetch number in decimal.
inline constexpr std::string_view kFetch = "quillet file fetch";
inline constexpr std::string_view kSafety = "quillet safety code";

static_assert(kPairing.size() == 17);
static_assert(kSpake2IdentityA.size() == 18);
static_assert(kSpake2IdentityB.size() == 12);
static_assert(kControl.size() == 15);
static_assert(kBulk.size() == 12);
static_assert(kVideo.size() == 13);
static_assert(kAudio.size() == 13);
static_assert(kControlDatagram.size() == 24);
static_assert(kFiles.size() == 13);
static_assert(kFetch.size() == 18);
static_assert(kSafety.size() == 19);

}  // namespace quillet::link::crypto::labels
