/*
 * Carries a session's input to a worker thread and on to the injector. The sending side weighs
 * each batch, adds the weight to a shared counter and posts the batch; the thread turns its events
 * into records, submits them and takes the weight off again. From that counter the sender sees the
 * backlog without waiting, and once a batch would exceed the bound it posts one release message
 * and refuses input until the counter is back at 0. A shared stop flag is checked between
 * messages, events and pieces of text. However the thread's loop ends, the channel is closed and
 * held keys are released.
 */
#include "quillet/app/host/input/input_thread.hpp"

#include <limits>
#include <string_view>

#include "quillet/base/log.hpp"

namespace quillet::input {
namespace {

using proto::InputEvent;

const base::log::Target kInputLog{"quillet_lib::host::input"};

base::log::Fields session_of(std::uint64_t id) { return {base::log::field("session_id", id)}; }

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  // Comparing with what is left below the maximum can't itself wrap: with a = max − 10 and b = 36,
  // 36 > 10 gives the maximum.
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The bytes of the first `count` characters of `text` (UTF-8; a stray
// continuation byte goes with the character before it).
std::size_t piece_end(std::string_view text, std::size_t from, std::size_t count) {
  std::size_t i = from;
  std::size_t chars = 0;
  while (i < text.size()) {
    const bool starts = (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
    // Stops at the start of character `count` + 1, so the last counted character keeps its
    // continuation bytes. For two é and a count of 1 the result is 2. A count of at least 1 moves
    // past `from`, which the caller's loop needs in order to end.
    if (starts && chars++ == count) break;
    ++i;
  }
  return i;
}

// False when the records could not be handed over: the thread ends.
bool submit(RecordSink& injector, InputState& state) {
  if (auto done = submit_to_injector(injector, state); !done) {
    QLOG_WARN(kInputLog, "can't inject input: {}", done.error());
    return false;
  }
  return true;
}

// False means only that a submission failed. A stop returns true, and the caller sees it by
// checking the flag itself.
bool process_event(const InputEvent& event, const InjectionBatch& batch, InputState& state, InputShared& shared,
                   RecordSink& injector, VirtualScreen& screen) {
  // Needs a non-empty list; `send_input` puts in a 1 x 1 entry when the view has none.
  const proto::DisplayInfo* display = &batch.displays.front();
  if (const auto* move = std::get_if<InputEvent::MouseMove>(&event.value); move && move->stream < batch.displays.size()) {
    display = &batch.displays[move->stream];
  }
  const auto* text = std::get_if<InputEvent::Text>(&event.value);
  // Compares bytes with a limit in characters: 512 bytes can't hold more than 512 characters, so
  // such text never needs cutting.
  if (text == nullptr || text->text.size() <= kTextPiece) {
    build_input_records(state, event, *display, screen);
    return submit(injector, state);
  }
  // A long paste in pieces, so that a session ending stops it between them.
  for (std::size_t from = 0; from < text->text.size();) {
    if (shared.stopped) return true;
    const std::size_t to = piece_end(text->text, from, kTextPiece);
    build_input_records(state, InputEvent{InputEvent::Text{text->text.substr(from, to - from)}}, *display, screen);
    if (!submit(injector, state)) return false;
    from = to;
  }
  return true;
}

}  // namespace

std::uint64_t input_weight(const std::vector<InputEvent>& events) {
  std::uint64_t w = 0;
  for (const auto& e : events) {
    w = saturating_add(w, 32);
    if (const auto* key = std::get_if<InputEvent::Key>(&e.value)) w = saturating_add(w, key->code.size());
    if (const auto* text = std::get_if<InputEvent::Text>(&e.value)) w = saturating_add(w, text->text.size());
  }
  return w;
}

InputSender::InputSender(std::uint64_t session_id, base::Sender<InputMessage> channel,
                         std::shared_ptr<InputShared> shared)
    : session_id_(session_id), channel_(std::move(channel)), shared_(std::move(shared)) {}

// `dropping_` and `channel_` are plain members, so calls must not overlap. The thread only lowers
// the counter, so the value loaded here can be too high by the time it is used but not too low.
void InputSender::send_input(std::vector<InputEvent> events, std::vector<proto::DisplayInfo> displays) {
  if (!channel_) return;
  const std::uint64_t weight = input_weight(events);
  const std::uint64_t queued = shared_->queued.load();
  // While dropping, even a batch that would fit is refused until the backlog is exactly 0.
  if (dropping_ && queued != 0) return;
  if (saturating_add(queued, weight) <= kMaxQueuedInput) {
    dropping_ = false;
    // Moves need a display; with none, the origin's single pixel.
    if (displays.empty()) displays.push_back(proto::DisplayInfo{0, "", 0, 0, 1, 1, true});
    // Counted before it is posted: the thread could otherwise finish the batch first, and its
    // subtraction would wrap the unsigned counter.
    shared_->queued.fetch_add(weight);
    queue_input(InjectionBatch{std::move(events), std::move(displays), weight});
    return;
  }
  if (!dropping_) {
    QLOG_WARN_F(kInputLog, (base::log::Fields{base::log::field("session_id", session_id_), base::log::field("queued", queued)}),
                "input arrives faster than it can be injected, dropping it until the backlog is gone");
    dropping_ = true;
    // Queued behind the accepted batches, so it also releases what they press; the matching
    // key-ups may be among the dropped input.
    queue_input(ReleaseHeld{});
  }
}

void InputSender::queue_input(InputMessage message) {
  if (!channel_) return;
  if (channel_->try_send(std::move(message)) != base::TrySend::sent) {
    QLOG_WARN_F(kInputLog, session_of(session_id_), "the input thread is gone, this controller's input will be ignored");
    // With the channel gone later calls return at the top, so the warning appears once.
    channel_.reset();
  }
}

void InputSender::stop() {
  // The flag makes the thread skip what is queued; giving up the channel wakes it if it is waiting
  // on an empty queue.
  shared_->stopped = true;
  channel_.reset();
}

base::Result<std::unique_ptr<InputSender>> start_input_thread(std::uint64_t session_id, InputThreadParts parts) {
  auto [tx, rx] = base::unbounded_channel<InputMessage>(base::plain_thread_executor());
  auto shared = std::make_shared<InputShared>();
  // `std::function` needs a copyable callable, hence the receiver behind a shared pointer. The
  // body moves it out, so it can run only once.
  auto body = [rx = std::make_shared<base::Receiver<InputMessage>>(std::move(rx)), shared,
               injector = parts.injector, make_screen = parts.screen] {
    auto screen = make_screen();
    run_input_thread(std::move(*rx), shared, *injector, *screen);
  };
  QUILLET_TRY(parts.spawn("quillet-inject", std::move(body)));
  return std::make_unique<InputSender>(session_id, std::move(tx), std::move(shared));
}

void run_input_thread(base::Receiver<InputMessage> messages, std::shared_ptr<InputShared> shared,
                      RecordSink& injector, VirtualScreen& screen) {
  InputState state;
  bool alive = true;
  while (alive) {
    auto message = messages.recv_blocking();
    // A message taken after the stop is discarded, and its weight stays in the counter.
    if (!message || shared->stopped) break;
    if (std::holds_alternative<ReleaseHeld>(*message)) {
      release_held_keys(state);
      alive = submit(injector, state);
      continue;
    }
    auto& batch = std::get<InjectionBatch>(*message);
    for (const auto& event : batch.events) {
      if (shared->stopped) break;
      if (!(alive = process_event(event, batch, state, *shared, injector, screen))) break;
    }
    // Takes off the whole weight even when a stop or a failed submission cut the batch short.
    shared->queued.fetch_sub(batch.weight);
  }
  // The session's end also clears what is queued: the receiver goes with the
  // thread, so the session learns the thread has gone.
  messages.close();
  release_held_keys(state);
  (void)submit_to_injector(injector, state);
}

}  // namespace quillet::input
