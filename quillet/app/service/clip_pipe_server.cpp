/*
 * Serves the host's end of the clipboard pipe: it accepts the tray's connections on a local
 * socket, gives each a channel installed in the shared TrayClipState, and runs it until it ends.
 * Incoming frames either complete a request the host is waiting on or ask about a placed offer,
 * which is looked up by key. Lists and reads need the remote peer, so they run as tasks in the
 * connection's group and answer through the channel under the request's number. When a connection
 * ends, its channel is shut and its state dropped before its tasks are closed.
 */
#include "quillet/app/service/clip_pipe_server.hpp"

#include <algorithm>
#include <span>

#include "quillet/app/service/host_pipe_server.hpp"
#include "quillet/base/log.hpp"
#include "quillet/base/task.hpp"
#include "quillet/link/files/fetch.hpp"
#include "quillet/link/files/files.hpp"
#include "quillet/platform/linux/process/local_socket.hpp"

namespace quillet::service {
namespace {

using namespace std::chrono_literals;
using Acceptor = boost::asio::local::stream_protocol::acceptor;
using base::log::field;
using base::log::Fields;
using clipboard::ClipChannel;
using clipboard::ClipFrame;
using clipboard::Msg;
using clipboard::TrayClipState;
using proto::FileError;

const base::log::Target kLog{"quillet_app::clipboard::pipe"};

// The peer checks: this host's user, in this host's session.
bool accepted(const ClipPipeServer& s, ClipSocket& socket) {
  // Runs before a channel is made, so a refused peer never replaces the tray already installed.
  return accept_pipe_peer(socket.native_handle(), s.uid, s.session, s.session_of, kLog, "a clipboard pipe");
}

// "remoteRead": a state stored under the file number goes on; else a new one
// for a placed offer. Two reads of a new number arriving together may both
// make one; the one stored last stays.
std::shared_ptr<clipboard::RemoteReadState> read_state_for(TrayClipState& state, const ClipChannel& channel,
                                                           const Msg::RemoteRead& m, const base::Executor& ex) {
  // Once a state is stored, the key, path, size and mtime of later messages for that file are not
  // looked at; the first read fixes them.
  if (auto kept = state.remote_read(channel, m.file)) return kept;
  const auto offer = state.find_placed(m.key);
  // Null makes serve_remote_read answer Expired, so the tray still gets a reply.
  if (!offer) return nullptr;
  auto made = std::make_shared<clipboard::RemoteReadState>(
      ex, link::files::Fetch(offer->files, offer->clip, m.path, m.size, m.mtime));
  state.store_remote_read(channel, m.file, made);
  return made;
}

// One received message; runs on the connection's reader and never waits:
// the answers that need the peer are tasks of the connection.
void dispatch(TrayClipState& state, const std::shared_ptr<ClipChannel>& channel, const base::TaskGroup& requests,
              const base::Executor& ex, ClipFrame frame) {
  // Refers into `frame`, so the message and the payload are moved out separately where a reply is
  // completed.
  Msg& msg = frame.msg;
  if (clipboard::is_clip_reply(msg)) {
    (void)clipboard::complete_pipe_request(*channel, std::move(msg), std::move(frame.payload));
  } else if (const auto* ready = std::get_if<Msg::Ready>(&msg.value)) {
    // A key that is no longer placed is passed over, and the peer hears nothing.
    if (const auto offer = state.find_placed(ready->key)) {
      QLOG_DEBUG_F(kLog, (Fields{field("clip", offer->clip)}), "the tray placed the controller's files, the peer hears ready");
      offer->files->queue_msg(proto::FileMsg{proto::FileMsg::Ready{offer->clip}});
    }
  } else if (auto* list = std::get_if<Msg::RemoteList>(&msg.value)) {
    (void)requests.spawn(serve_remote_list(channel, state.find_placed(list->key), list->req, std::move(list->path),
                                           list->recursive),
                         "clip list");
  } else if (const auto* read = std::get_if<Msg::RemoteRead>(&msg.value)) {
    (void)requests.spawn(
        serve_remote_read(channel, read_state_for(state, *channel, *read, ex), read->req, read->offset, read->len),
        "clip read");
  } else if (const auto* close = std::get_if<Msg::RemoteClose>(&msg.value)) {
    // Drops the stored reference alone. A read still running holds its own shared_ptr, so the
    // state lives until that read has answered.
    state.remove_remote_read(*channel, close->file);
  } else {
    QLOG_DEBUG_F(kLog, (Fields{field("other", msg)}), "unexpected clipboard pipe message from the tray");
  }
}

base::Awaitable<void> connection_task(ClipSocket socket, std::shared_ptr<ClipChannel> channel,
                                      base::Receiver<clipboard::ClipItem> outgoing, TrayClipState* state) {
  auto handling = handle_clip_pipe(std::move(socket), std::move(channel), std::move(outgoing), *state);
  co_await std::move(handling);
}

}  // namespace

std::filesystem::path clip_pipe_path(const std::filesystem::path& runtime_dir, std::string_view session) {
  return runtime_dir / fmt::format("clip-{}.sock", session_for_names(session));
}

// `server` is taken by value and lives in the coroutine's frame, but its `state` and `clock` are
// plain pointers that must outlive the task.
base::Awaitable<void> serve_clip_pipe(ClipPipeServer server) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto listening = platform::listen_local(server.path);
  // Failing to listen ends the server for good after the warning; nothing here tries again.
  if (!listening) {
    QLOG_WARN(kLog, "clipboard files won't reach the tray: {:#}", listening.error());
    co_return;
  }
  // release() hands the descriptor over, so from here the acceptor alone closes it.
  Acceptor acceptor(ex, boost::asio::local::stream_protocol(), listening->release());
  base::TaskGroup connections(ex);  // ended with the server
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
    // The acceptor was cancelled or closed, which is the way out of the loop; other errors are
    // retried.
    if (ec == boost::asio::error::operation_aborted) co_return;
    if (ec) {
      QLOG_WARN(kLog, "clipboard pipe connect failed: {}", ec.message());
      // Without the pause an error that persists, such as running out of descriptors, would spin
      // the loop and flood the log.
      auto pause = server.clock->sleep_for(200ms);
      co_await std::move(pause);
      continue;
    }
    if (!accepted(server, socket)) continue;
    QLOG_INFO(kLog, "the tray is handling clipboard files");
    auto [channel, outgoing] = ClipChannel::create(ex, *server.clock);
    // Installed before the task is spawned, since the spawn moves `channel` away.
    server.state->install(channel);
    (void)connections.spawn(connection_task(std::move(socket), std::move(channel), std::move(outgoing), server.state),
                            "clip pipe connection");
  }
}

base::Awaitable<void> handle_clip_pipe(ClipSocket socket, std::shared_ptr<ClipChannel> channel,
                                       base::Receiver<clipboard::ClipItem> outgoing, TrayClipState& state) {
  auto ex = co_await boost::asio::this_coro::executor;
  // The host's waiting requests fail now, and its later ones at once; a
  // newer tray keeps the slot; this tray's reads of the peer's files go.
  auto forget = [&] {
    // Closed before the waiting requests are cleared: a request slipping in between the two would
    // otherwise be left waiting for a reply that nobody reads.
    outgoing.close();
    channel->clear();
    state.end_connection(*channel);
  };
  {
    base::TaskGroup requests(ex);  // answers still being worked out go with the connection
    try {
      // The callback holds references to locals of this coroutine; that works because the
      // connection is awaited right here, inside their scope.
      auto running = clipboard::run_clip_connection(
          socket, outgoing, [&state, &channel, &requests, &ex](ClipFrame frame) {
            dispatch(state, channel, requests, ex, std::move(frame));
          });
      co_await std::move(running);
    } catch (...) {
      // A catch handler can't co_await, so the cleanup is run by hand and the exception goes on
      // without the awaited close below.
      forget();
      throw;
    }
    forget();
    // Awaited so that no answer task is left using the connection's state when this coroutine
    // returns.
    auto closing = requests.close();
    co_await std::move(closing);
  }
  QLOG_DEBUG(kLog, "the tray stopped handling clipboard files");
}

base::Awaitable<void> serve_remote_read(std::shared_ptr<ClipChannel> channel,
                                        std::shared_ptr<clipboard::RemoteReadState> state, std::uint64_t req,
                                        std::uint64_t offset, std::uint32_t len) {
  if (!state) {
    channel->send(Msg{Msg::Data{.req = req, .error = FileError::Expired, .eof = true}});
    co_return;
  }
  // Reads of the same file share one Fetch and its position. The permit is held until the answer
  // is sent, so another read can't seek in the middle of this one.
  auto acquiring = state->lock.acquire();
  base::Semaphore::Permit permit = co_await std::move(acquiring);
  link::files::Fetch& fetch = state->fetch;
  // An offset past the end is clamped: 5,000,000 in a file of 3,500,000 seeks to 3,500,000, the
  // loop is skipped, and the answer is empty with eof set.
  fetch.seek(std::min(offset, fetch.size()));
  // A longer request gets at most one chunk back, so the tray has to go by the length it receives
  // and not the one it asked for.
  Bytes buffer(std::min(len, clipboard::kClipReadChunk));
  std::size_t filled = 0;
  std::optional<FileError> error;
  // One fetch read may return less than asked, so the pieces are gathered until the buffer is full
  // or the file ends.
  while (filled < buffer.size() && fetch.position() < fetch.size()) {
    auto reading = fetch.read(std::span(buffer).subspan(filled));
    link::files::FileResult<std::size_t> got = co_await std::move(reading);
    if (!got) {
      error = got.error();
      // Bytes gathered before the failure are still sent, together with the error.
      break;
    }
    if (*got == 0) break;
    filled += *got;
  }
  buffer.resize(filled);
  // Judged by position, not by a short read: a read that ends exactly on the last byte already
  // reports eof, while one cut short earlier does not.
  const bool eof = fetch.position() >= fetch.size();
  QLOG_DEBUG_F(kLog, (Fields{field("req", req), field("len", filled), field("eof", eof)}),
               "served a read of the controller's files for the tray");
  channel->send(Msg{Msg::Data{.req = req, .error = error, .eof = eof}}, std::move(buffer));
}

base::Awaitable<void> serve_remote_list(std::shared_ptr<ClipChannel> channel, std::optional<clipboard::PlacedOffer> offer,
                                        std::uint64_t req, proto::FilePath path, bool recursive) {
  if (!offer) {
    // The reply carries the request's number even on failure, so the tray can match it to the list
    // it asked for.
    channel->send(Msg{Msg::Listed{.req = req, .entries = {}, .error = FileError::Expired}});
    co_return;
  }
  auto listing = offer->files->list_remote(offer->clip, std::move(path), recursive);
  link::files::FileResult<link::files::Entries> got = co_await std::move(listing);
  Msg answer{Msg::Listed{.req = req, .entries = {}, .error = got ? std::nullopt : std::optional(got.error())}};
  if (got) {
    // Filled in before the size check, which has to measure the message with its entries.
    std::get<Msg::Listed>(answer.value).entries = std::move(*got);
    // A large tree's listing can outgrow a frame, which would end the
    // tray's connection: it is told there are too many entries instead.
    if (!clipboard::fits_clip_frame(answer)) {
      // Replaces the whole answer, so the tray gets no partial listing that could pass for a
      // complete one.
      answer = Msg{Msg::Listed{.req = req, .entries = {}, .error = FileError::TooMany}};
    }
  }
  channel->send(std::move(answer));
}

}  // namespace quillet::service
