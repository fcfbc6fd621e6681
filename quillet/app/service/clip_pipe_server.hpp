// The host process's end of the clipboard-files pipe: a Unix socket in the
// host user's runtime folder, "clip-<session>.sock", served to the trays of
// the host's own user and login session. The tray accepted last is the one
// the host asks to place the peer's files and to read the user's copied ones
// (tray_clipboard_channel); the tray in turn lists and reads the placed
// offers through us, which fetch them from the peer.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/local/stream_protocol.hpp>

#include "quillet/app/clipboard/clip_channel.hpp"
#include "quillet/app/clipboard/tray_clip_state.hpp"
#include "quillet/base/asio.hpp"
#include "quillet/base/channel.hpp"
#include "quillet/base/clock.hpp"
#include "quillet/base/error.hpp"
#include "quillet/proto/file_msg.hpp"

namespace quillet::service {

using ClipSocket = boost::asio::local::stream_protocol::socket;

// "<runtime folder>/clip-<session>.sock", the session as session_for_names
// writes it.
[[nodiscard]] std::filesystem::path clip_pipe_path(const std::filesystem::path& runtime_dir, std::string_view session);

struct ClipPipeServer {
  std::filesystem::path path;
  std::string session;  // the host's
  uid_t uid = 0;        // the trays' user: the host's own
  // The login session of a process; an error when logind can't say.
  std::function<base::Result<std::string>(pid_t)> session_of;
  // The process's record; tests give their own. Outlives the server.
  clipboard::TrayClipState* state = &clipboard::tray_clip_state();
  base::Clock* clock = &base::system_clock();
};

// Serves until cancelled; returns at once, after the warning "clipboard
// files won't reach the tray: {:#}", when the socket can't be made. Each
// accepted tray's connection is a task of its own, ended with the server.
[[nodiscard]] base::Awaitable<void> serve_clip_pipe(ClipPipeServer server);

// One accepted tray: runs the connection until either side ends, answers
// the tray's requests, and at its end fails the host's waiting requests,
// gives up the tray slot if it still holds this channel, and forgets the
// connection's remote reads.
[[nodiscard]] base::Awaitable<void> handle_clip_pipe(ClipSocket socket, std::shared_ptr<clipboard::ClipChannel> channel,
                                                     base::Receiver<clipboard::ClipItem> outgoing,
                                                     clipboard::TrayClipState& state);

// One "remoteRead": up to 1 MiB from the state's position (set to the
// request's offset), answered with "data"; "expired" without a state.
[[nodiscard]] base::Awaitable<void> serve_remote_read(std::shared_ptr<clipboard::ClipChannel> channel,
                                                      std::shared_ptr<clipboard::RemoteReadState> state,
                                                      std::uint64_t req, std::uint64_t offset, std::uint32_t len);
// One "remoteList": the peer's listing of a placed offer's folder, answered
// with "listed"; "expired" without an offer.
[[nodiscard]] base::Awaitable<void> serve_remote_list(std::shared_ptr<clipboard::ClipChannel> channel,
                                                      std::optional<clipboard::PlacedOffer> offer, std::uint64_t req,
                                                      proto::FilePath path, bool recursive);

}  // namespace quillet::service
