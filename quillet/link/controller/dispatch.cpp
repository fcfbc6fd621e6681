/*
 * Turns one text from the console page into an action and its reply. The text is parsed into a
 * request whose body is a call on the connection or a command for a session, and a visitor picks
 * the handler by type. Commands act on their session's queue, clipboard, switches or
 * acknowledgements, while connects, listings and reads of the host's files run as tasks of the
 * connection. Readers of the host's files are kept by session and file number under a mutex, so
 * that later requests find them again.
 */
#include "quillet/link/controller/dispatch.hpp"

#include <algorithm>

#include "quillet/base/log.hpp"
#include "quillet/link/console/binary_frames.hpp"
#include "quillet/link/console/file_source.hpp"
#include "quillet/link/console/request.hpp"
#include "quillet/link/console/requests.hpp"
#include "quillet/link/console/sink.hpp"
#include "quillet/link/controller/command_queue.hpp"
#include "quillet/link/controller/connect_task.hpp"
#include "quillet/link/controller/frame_acks.hpp"
#include "quillet/link/controller/held_input.hpp"
#include "quillet/link/controller/remote_files.hpp"
#include "quillet/link/controller/remote_offer.hpp"
#include "quillet/link/controller/session_driver.hpp"

namespace quillet::link::controller {

// Returns a copy of the host's offer, taken under its mutex, so the caller can go on with it after
// the lock is gone. The clip number must be that of the current offer: with 5 on offer, a request
// for 4 gets the same failure as when there is no offer at all.
std::expected<files::PeerOffer, proto::Problem> remote_offer(const ControllerShared& shared, std::uint32_t sid,
                                                             std::uint32_t clip) {
  const auto entry = shared.find_session(sid);
  if (!entry) return std::unexpected(proto::Problem::of(proto::Problem::Kind::NoSession));
  if (entry->remote_offer) {
    std::lock_guard lock(entry->remote_offer->mutex);
    if (entry->remote_offer->offer && entry->remote_offer->offer->clip == clip) return *entry->remote_offer->offer;
  }
  return std::unexpected(proto::Problem::failed(std::string(kOfferGone)));
}

namespace {

const base::log::Target kConsoleLog{"quillet_link::console"};

using console::Call;
using console::Command;
using proto::ControllerMsg;
using proto::Problem;
using Answer = std::expected<void, Problem>;

// A longer list of views is cut to its first four, not refused.
constexpr std::size_t kViewStreams = 4;

Problem no_session() { return Problem::of(Problem::Kind::NoSession); }

// Handles one request and holds its id for the reply. The state is kept by reference, so an object
// must not outlive the connection's state.
struct Dispatch {
  ConsoleState& state;
  std::optional<std::uint32_t> id;

  ControllerShared& shared() const { return *state.controller_handle->shared(); }
  void reply(console::ReplyResult result) const { (void)state.sink->reply(id, std::move(result)); }
  void reply(const Answer& answer) const {
    if (answer) {
      reply(nlohmann::json(nullptr));
    } else {
      reply(answer.error());
    }
  }

  void operator()(Call::AppInfo) const { reply(state.app_info); }
  void operator()(Call::Ping) const { reply(nlohmann::json(nullptr)); }
  void operator()(Call::Connect& call) const {
    // Every task of the connection counts: connects, and later remote reads.
    if (state.tasks.running() >= kMaxConnectionTasks) {
      reply(Problem::failed("too many pending connections"));
      return;
    }
    auto clipboard = state.clipboard_hook ? state.clipboard_hook() : nullptr;
    state.tasks.spawn(connect_task(state.controller_handle, *state.sink, id, std::move(call), std::move(clipboard)),
                      "console connect");
  }
  // The page's own files, offered to the host: its listings and reads become
  // requests to the page. Offered at once, so that input sent next is held.
  void operator()(Call::OfferFiles& call) const {
    auto source = std::make_shared<console::ConsoleFileSource>(std::move(call.items), state.requests);
    const auto entry = shared().find_session(call.sid);
    if (!entry) {
      reply(no_session());
      return;
    }
    // With no file support in the session or no request channel to the page, nothing is offered
    // and the reply is still a success.
    if (entry->files && state.requests) entry->files->offer_entries(source, source->entries());
    reply(nlohmann::json(nullptr));
  }
  // The page's answer to a listing request it was sent, matched by req. It gets no reply of its
  // own.
  void operator()(Call::FileListed& call) const {
    if (!state.requests) return;
    state.requests->complete(call.req,
                             console::ConsoleAnswer{console::ConsoleAnswer::Listed{std::move(call.entries), call.error}});
  }
  void operator()(Call::RemoteList& call) const {
    auto offer = remote_offer(shared(), call.sid, call.clip);
    if (!offer) {
      reply(offer.error());
      return;
    }
    state.tasks.spawn(remote_list_task(std::move(*offer), std::move(call.path), call.recursive, id, *state.sink),
                      "console remote listing");
  }
  // Answered by a data frame. A file number keeps its reader, made from the
  // offer of its first read, until remoteClose; without one (no session, or
  // the host's offer changed) the read has expired.
  void operator()(Call::RemoteRead& call) const {
    // Starts as the expired answer, which stands if open_remote_file returns null below.
    std::variant<std::shared_ptr<RemoteFileReader>, Problem> reader = Problem::failed(std::string(kOfferGone));
    {
      // Held from the lookup to the emplace, so two reads of one number can't each open a reader.
      // remote_offer takes the offer's mutex inside it; code that needs both must lock in this
      // order.
      std::lock_guard lock(state.remote_files.mutex);
      const std::pair key{call.sid, call.file};
      if (const auto it = state.remote_files.open.find(key); it != state.remote_files.open.end()) {
        reader = it->second;
      } else if (auto offer = remote_offer(shared(), call.sid, call.clip); !offer) {
        reader = offer.error();
      } else if (auto made = open_remote_file(shared().runtime, *offer, std::move(call.path), call.size, call.mtime)) {
        // Only a reader that was made is stored, so after a failure the next read of the number
        // tries again.
        state.remote_files.open.emplace(key, made);
        reader = std::move(made);
      }
    }
    // Spawned for a failure too: the task sends the error as a data frame under call.req.
    state.tasks.spawn(remote_read_task(std::move(reader), call.req, call.offset, call.len, *state.sink),
                      "console remote read");
  }
  void operator()(const Call::RemoteClose& call) const {
    {
      std::lock_guard lock(state.remote_files.mutex);
      // A read already running holds its own pointer to the reader and keeps it. Closing a number
      // that isn't open is no error.
      state.remote_files.open.erase({call.sid, call.file});
    }
    reply(nlohmann::json(nullptr));
  }

  void operator()(Call& call) const {
    std::visit([&](auto& c) { (*this)(c); }, call.value);
  }
  void operator()(Command& command) const;
};

Answer push(const SessionEntry& entry, ControllerMsg msg) { return entry.commands->push(std::move(msg)); }

// Carries out one command on a session found by the caller and returns what the reply will say.
// Success means queued, held or stored here, not that the host has acted on it.
Answer run_command(ConsoleState& state, const SessionEntry& entry, Command& command) {
  ControllerShared& shared = *state.controller_handle->shared();
  return std::visit(
      [&](auto& c) -> Answer {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, Command::Input>) {
          // The input is stamped with its arrival time before it can be held.
          ControllerMsg input{ControllerMsg::Input{base::process_micros(shared.clock), std::move(c.events)}};
          bool start = false;
          // On true, hold_input has taken the input and sets start if a task must be spawned to
          // send it. On false the input has to be intact, as the push below sends it.
          if (entry.held_input && hold_input(*entry.held_input, entry.files.get(), input, start)) {
            if (start) {
              state.tasks.spawn(send_files_then_input(entry.files, entry.held_input, entry.commands, shared.clock),
                                "held input");
            }
            return {};
          }
          return push(entry, std::move(input));
        } else if constexpr (std::is_same_v<T, Command::Settings>) {
          return push(entry, ControllerMsg{ControllerMsg::Settings{c.settings.clamped()}});
        } else if constexpr (std::is_same_v<T, Command::Keyframe>) {
          return request_keyframe(entry, c.stream);
        } else if constexpr (std::is_same_v<T, Command::Display>) {
          return push(entry, ControllerMsg{ControllerMsg::SelectDisplay{c.index}});
        } else if constexpr (std::is_same_v<T, Command::View>) {
          if (c.streams.size() > kViewStreams) c.streams.resize(kViewStreams);
          return push(entry, ControllerMsg{ControllerMsg::View{std::move(c.streams)}});
        } else if constexpr (std::is_same_v<T, Command::Audio>) {
          return push(entry, ControllerMsg{ControllerMsg::Audio{c.enabled}});
        } else if constexpr (std::is_same_v<T, Command::Mic>) {
          // The switch gates the page's microphone frames; it stays set
          // even when the host can't be told.
          entry.mic_enabled->store(c.enabled);
          return push(entry, ControllerMsg{ControllerMsg::Mic{c.enabled}});
        } else if constexpr (std::is_same_v<T, Command::Privacy>) {
          return push(entry, ControllerMsg{ControllerMsg::Privacy{c.on}});
        } else if constexpr (std::is_same_v<T, Command::Clipboard>) {
          // A text replaces the offered files: held input needn't wait for them.
          if (entry.files) entry.files->set_ready();
          // The entry is const, so the send goes through a copy of its sender.
          auto bulk = entry.bulk_tx;
          send_clipboard_update(bulk, std::move(c.text));
          return {};
        } else if constexpr (std::is_same_v<T, Command::ClipboardSync>) {
          if (entry.clipboard_sync) entry.clipboard_sync->store(c.enabled);
          return {};
        } else if constexpr (std::is_same_v<T, Command::ClipboardCleared>) {
          if (entry.files) entry.files->set_ready();
          return {};
        } else if constexpr (std::is_same_v<T, Command::Ack>) {
          return on_ack(shared, command.sid, c.stream, c.seq);
        } else {
          return {};  // disconnect: handled before the lookup
        }
      },
      command.value);
}

void Dispatch::operator()(Command& command) const {
  // Comes before the lookup, so a disconnect for an unknown session still succeeds.
  if (std::holds_alternative<Command::Disconnect>(command.value)) {
    // Taken out first, so later commands find no session. The input release is queued before the
    // delayed abort, which leaves the session's task time to send it.
    if (auto entry = shared().remove_session(command.sid)) {
      (void)push(*entry, ControllerMsg{ControllerMsg::Input{base::process_micros(shared().clock),
                                                            {proto::InputEvent{proto::InputEvent::ReleaseAll{}}}}});
      delayed_abort(shared().runtime, std::move(entry->task), shared().clock);
    }
    reply(nlohmann::json(nullptr));
    return;
  }
  const auto entry = shared().find_session(command.sid);
  if (!entry) {
    reply(no_session());
    return;
  }
  reply(run_command(state, *entry, command));
}

}  // namespace

void dispatch_console_text(ConsoleState& state, std::string_view text) {
  auto request = console::read_request(text);
  if (!request) {
    const std::string error = request.error().text();
    QLOG_DEBUG(kConsoleLog, "bad message from the console: {}", error);
    // The text failed to parse as a request, but its id may still be readable; without one the log
    // line above is the only trace.
    if (const auto id = console::read_id(text)) (void)state.sink->reply(id, Problem::failed(error));
    return;
  }
  Dispatch dispatch{state, request->id};
  std::visit([&](auto& body) { dispatch(body); }, request->body);
}

}  // namespace quillet::link::controller
