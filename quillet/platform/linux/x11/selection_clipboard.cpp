/*
 * Reads, offers and watches the X CLIPBOARD selection through one thread that owns the Xlib
 * connection. Public calls queue a closure for that thread and block on a future; the thread wakes
 * through an eventfd, runs the queue, then handles X events and passed deadlines. A read starts as
 * a conversion request and ends with the owner's answer, its last INCR chunk, a deadline, an owner
 * change or a lost connection. Offered content stays in memory and is served to requestors while
 * the selection is ours. The change counter is atomic, so asking for it doesn't wait for the
 * thread.
 */
#include "quillet/platform/linux/x11/selection_clipboard.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "quillet/base/log.hpp"
#include "quillet/base/thread_name.hpp"
#include "quillet/base/utf8.hpp"
#include "quillet/platform/linux/x11/clipboard_lists.hpp"
#include "quillet/platform/linux/x11/connection.hpp"

namespace quillet::platform::x11 {
namespace {

const base::log::Target kLog{"quillet_platform::x11::clipboard"};

using Steady = std::chrono::steady_clock;
using base::Result;

// How often a missing X server is looked for again while only the counter
// is asked.
constexpr auto kReconnectPause = std::chrono::seconds(5);

// The payload of a reply too large to keep.
struct TooLarge {};

// Indexes both kAtomNames and the interned atoms, so the order here and there must match.
enum AtomName : std::size_t {
  kClipboard,
  kTargets,
  kTimestamp,
  kIncr,
  kUtf8String,
  kTextPlainUtf8,
  kText,
  kGnomeCopiedFiles,
  kUriList,
  kPrivate,
  kAtomCount
};
constexpr std::array<const char*, kAtomCount> kAtomNames = {
    "CLIPBOARD",     "TARGETS", "TIMESTAMP", "INCR", "UTF8_STRING", "text/plain;charset=utf-8",
    "TEXT", "x-special/gnome-copied-files", "text/uri-list", clipboard::kPrivateTarget};

// The buffer's last byte is kept back from gethostname and stays zero, so even a cut name is
// terminated. Empty on failure.
std::string own_host_name() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// A property's items as bytes: 32-bit items (which Xlib hands over as
// longs) as 4 bytes little-endian each.
std::string property_bytes(const unsigned char* data, int format, unsigned long items) {
  std::string out;
  if (data == nullptr) return out;
  if (format == 32) {
    // On a 64-bit system a long is 8 bytes and only its low 32 bits count: three atoms arrive as
    // 24 bytes and leave as 12.
    const auto* longs = reinterpret_cast<const long*>(data);
    out.resize(items * 4);
    for (unsigned long i = 0; i < items; ++i) {
      base::store_le(reinterpret_cast<std::uint8_t*>(out.data()) + i * 4, static_cast<std::uint32_t>(longs[i]));
    }
  } else if (format == 16) {
    const auto* shorts = reinterpret_cast<const short*>(data);
    out.resize(items * 2);
    for (unsigned long i = 0; i < items; ++i) {
      base::store_le(reinterpret_cast<std::uint8_t*>(out.data()) + i * 2, static_cast<std::uint16_t>(shorts[i]));
    }
  } else {
    out.assign(reinterpret_cast<const char*>(data), items);
  }
  return out;
}

// One '?' stands for each code point past U+00FF and for each undecodable byte: "é€", 5 bytes in
// UTF-8, becomes 0xE9 and '?'.
std::string utf8_to_latin1(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = base::decode_code_point(text, i);
    if (cp.length == 0) {
      out.push_back('?');
      // Going on by a single byte lets decoding pick up again at the next good sequence.
      ++i;
      continue;
    }
    out.push_back(cp.value < 0x100 ? static_cast<char>(cp.value) : '?');
    i += cp.length;
  }
  return out;
}

// Whole seconds, cut down: 1500 ms reads "1 s".
std::string bound_text(base::Duration d) {
  return fmt::format("{} s", std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

// State shared between callers and the clipboard thread. Callers reach X only by way of post(),
// call() and read(), so the thread's own fields need no lock.
struct SelectionClipboard::Loop {
  struct Raw {
    Atom type = None;
    std::string bytes;
  };
  using ReadReply = Result<std::optional<Raw>>;

  // One read of another client's (or our own) content.
  struct ReadOp {
    Atom target = None;
    // Differs between reads in flight, so that two answers can't overwrite each other on our one
    // window.
    Atom property = None;
    unsigned long serial = 0;  // of the conversion request
    bool incr = false;  // past the owner's answer, taking INCR chunks
    // The type of the first chunk with content; None until one has come.
    Atom incr_type = None;
    // Runs from the request at first, then anew from the INCR announcement and each chunk.
    Steady::time_point deadline;
    std::optional<IncrAssembler> assembler;
    std::promise<ReadReply> reply;
  };
  // One INCR reply of ours on its way to a requestor.
  struct SendOp {
    Window requestor = None;
    Atom property = None;
    Atom type = None;
    // Shared with the offer, so a transfer can finish with its old content after the offer is
    // replaced or dropped.
    std::shared_ptr<const std::string> bytes;
    std::size_t offset = 0;
    Steady::time_point deadline;
  };
  // With format 32, `bytes` holds 4 bytes little-endian per value, the form property_bytes()
  // makes; answer() widens them to longs again.
  struct Item {
    Atom target = None;
    Atom type = None;
    int format = 8;
    std::shared_ptr<const std::string> bytes;
  };
  // What we hold while we own CLIPBOARD.
  struct Offer {
    std::vector<Item> items;
    // CurrentTime until the server's notice of our ownership brings the real time.
    Time time = CurrentTime;
  };

  Loop(std::string name, SelectionBounds b) : display_name(std::move(name)), bounds(b) {
    wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started in the body rather than as an initializer: run() uses members declared after
    // `thread`, which must exist by then.
    thread = std::thread([this] { run(); });
    // Owner changes count from here on: the first connection is made (or
    // has failed) before the first look at the counter.
    (void)call<void>([this] { return connect(); });
  }
  ~Loop() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake();
    // The eventfd is closed only after the join, since the thread polls it until its end.
    thread.join();
    if (wake_fd >= 0) close(wake_fd);
  }

  // Runs `f` on the thread; false when the loop has stopped.
  bool post(std::function<void()> f) {
    {
      // Testing `stopping` and queueing happen under one lock, so a closure is either refused here
      // or found by the thread's last swap. No caller is left waiting on a closure that never
      // runs.
      std::lock_guard lock(mutex);
      if (stopping) return false;
      queue.push_back(std::move(f));
    }
    wake();
    return true;
  }
  // An eventfd adds up what is written, so several wakes before the thread looks cost it one pass.
  void wake() {
    const std::uint64_t one = 1;
    if (wake_fd >= 0) (void)!write(wake_fd, &one, sizeof one);
  }

  // Runs `f` on the thread and blocks for its result. Calling this from the thread itself would
  // deadlock, as it would wait for work only it can do.
  template <class T>
  Result<T> call(std::function<Result<T>()> f) {
    // std::function needs a copyable closure and a promise can only be moved, hence the shared
    // pointer.
    auto done = std::make_shared<std::promise<Result<T>>>();
    auto answer = done->get_future();
    if (!post([f = std::move(f), done] { done->set_value(f()); })) return base::fail("the clipboard has stopped");
    return answer.get();
  }

  // Blocks until the read is settled, though the thread doesn't: start_read() only sends the
  // request and parks the promise in `reads`. An empty optional means that the owner doesn't offer
  // the target.
  Result<std::optional<Raw>> read(std::string_view target_name) {
    auto done = std::make_shared<std::promise<ReadReply>>();
    auto answer = done->get_future();
    const std::string name(target_name);
    if (!post([this, name, done] { start_read(name, std::move(*done)); })) {
      return base::fail("the clipboard has stopped");
    }
    return answer.get();
  }

  // --- the thread ---

  void run() {
    base::set_thread_name("quillet-x-clip");
    for (;;) {
      // Events that round trips queued already aren't waited for.
      const bool queued = conn && !conn->lost() && XPending(conn->display()) > 0;
      // poll() skips a negative descriptor, so without a connection only the eventfd and the
      // deadlines end the wait. XPending above has also flushed requests left in Xlib's buffer,
      // which would otherwise sit there during the wait.
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {conn ? ConnectionNumber(conn->display()) : -1, POLLIN, 0}};
      (void)poll(fds, 2, queued ? 0 : timeout_ms());
      // Reading sets the eventfd back to zero; left unread, it would make each later poll() return
      // at once.
      std::uint64_t count = 0;
      (void)!::read(wake_fd, &count, sizeof count);
      std::deque<std::function<void()>> work;
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        // Taken out in one go and run without the lock, so callers can queue more while a closure
        // waits for the server.
        work.swap(queue);
        stop = stopping;
      }
      if (stop) {
        // What was asked meanwhile finds no connection and fails.
        closing = true;
        // Reads in flight fail first and the connection goes; then the queued closures run, so
        // that their callers get an answer too.
        lose("the clipboard has stopped", false);
        for (auto& f : work) f();
        return;
      }
      for (auto& f : work) f();
      // Follows the closures because their round trips may have moved events into Xlib's queue,
      // where poll() can't see them.
      pump();
      expire(Steady::now());
      if (conn && conn->lost()) lose("lost the connection to the X server");
    }
  }

  // Time until the nearest deadline of a read or a send, or -1, wait without end, when none is in
  // flight.
  int timeout_ms() const {
    std::optional<Steady::time_point> next;
    for (const auto& r : reads) next = next ? std::min(*next, r.deadline) : r.deadline;
    for (const auto& s : sends) next = next ? std::min(*next, s.deadline) : s.deadline;
    if (!next) return -1;
    // Rounded up: with 0.4 ms left it waits 1 ms instead of spinning on 0 until the deadline
    // passes. An overdue one gives 0 through the clamp.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Steady::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
  }

  // Does nothing when connected. `conn` is set only after the whole setup has passed its check, so
  // a connection in `conn` means that `atoms`, `window` and `fixes_event` are valid for it.
  Result<void> connect() {
    if (conn) return {};
    if (closing) return base::fail("the clipboard has stopped");
    last_attempt = Steady::now();
    auto opened = Connection::open(display_name);
    if (!opened) return lost_reach(std::move(opened).error());
    Connection c = std::move(*opened);
    Display* d = c.display();
    int fixes_error = 0;
    {
      const auto lock = lock_extension_records();
      if (!XFixesQueryExtension(d, &fixes_event, &fixes_error)) {
        return lost_reach(base::Error("the X server has no XFixes"));
      }
      std::array<char*, kAtomCount> names{};
      for (std::size_t i = 0; i < kAtomCount; ++i) names[i] = const_cast<char*>(kAtomNames[i]);
      // All names in one round trip. False has the server create missing atoms, so none comes back
      // as None for want of being known.
      XInternAtoms(d, names.data(), static_cast<int>(kAtomCount), False, atoms.data());
      // Never mapped. The selection needs a window as its owner, and conversions need one to put
      // their properties on.
      window = XCreateSimpleWindow(d, c.root(), -10, -10, 1, 1, 0, 0, 0);
      // Without this mask the arrival of INCR chunks on our window would go unnoticed.
      XSelectInput(d, window, PropertyChangeMask);
      XFixesSelectSelectionInput(d, c.root(), atoms[kClipboard],
                                 XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                     XFixesSelectionClientCloseNotifyMask);
    }
    if (auto checked = c.check("setting up the clipboard"); !checked) return lost_reach(std::move(checked).error());
    conn.emplace(std::move(c));
    connected.store(true);
    warned = false;
    // These atoms came from the former connection and may mean nothing to a restarted server.
    free_properties.clear();
    return {};
  }

  // Warns once and then stays quiet until a connection succeeds, as sequence() has the attempt
  // repeated while the server is away.
  Result<void> lost_reach(base::Error e) {
    if (!warned) {
      QLOG_WARN(kLog, "can't reach the clipboard: {:#}", e);
      warned = true;
    }
    return base::fail(std::move(e).context("can't reach the clipboard"));
  }

  // Drops the connection: every operation in flight fails with `why`.
  void lose(std::string_view why, bool warn = true) {
    for (auto& r : reads) r.reply.set_value(base::fail("can't reach the clipboard: {}", why));
    reads.clear();
    sends.clear();
    // Ownership ended with the connection's window, so there is nobody left to serve the content
    // to.
    offer.reset();
    if (!conn) return;
    conn.reset();
    connected.store(false);
    if (warn && !warned) {
      QLOG_WARN(kLog, "can't reach the clipboard: {}", why);
      warned = true;
    }
  }

  // Needs a connection. Atoms live as long as the server, so used ones are taken again before a
  // new name such as QUILLET_CLIP_0 is interned.
  Atom take_property() {
    if (!free_properties.empty()) {
      const Atom a = free_properties.back();
      free_properties.pop_back();
      return a;
    }
    const std::string name = fmt::format("QUILLET_CLIP_{}", next_property++);
    return XInternAtom(conn->display(), name.c_str(), False);
  }

  void start_read(const std::string& target_name, std::promise<ReadReply> reply) {
    if (auto up = connect(); !up) {
      reply.set_value(std::unexpected(std::move(up).error()));
      return;
    }
    Display* d = conn->display();
    ReadOp op;
    op.target = XInternAtom(d, target_name.c_str(), False);
    op.property = take_property();
    op.deadline = Steady::now() + bounds.answer;
    op.reply = std::move(reply);
    // Anything left from an earlier use would otherwise pass for this read's answer.
    XDeleteProperty(d, window, op.property);
    // Must stay directly before the conversion: it is the number that very request will get, and
    // on_owner_change() compares event serials with it.
    op.serial = NextRequest(d);
    XConvertSelection(d, atoms[kClipboard], op.target, op.property, window, CurrentTime);
    reads.push_back(std::move(op));
  }

  // Ends read `i` with `reply`; its property goes back for reuse only when
  // no owner may still write to it.
  void finish_read(std::size_t i, ReadReply reply, bool clean) {
    ReadOp op = std::move(reads[i]);
    // Later reads move down by one, so a loop that goes on after this call has to run from the
    // back.
    reads.erase(reads.begin() + static_cast<std::ptrdiff_t>(i));
    if (clean) free_properties.push_back(op.property);
    op.reply.set_value(std::move(reply));
  }

  // The whole property, deleted once read; too large past the limit.
  struct Property {
    // None when the property didn't exist or couldn't be read.
    Atom type = None;
    int format = 0;
    std::string bytes;
    bool too_large = false;
  };
  Property take_whole_property(Atom property, std::size_t limit) {
    Display* d = conn->display();
    Property p;
    unsigned long items = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    // The length counts 4-byte units, and the extra two make an oversized property show. With a
    // limit of 10 this asks for 4 units, 16 bytes: a property of 12 bytes comes whole and fails
    // the size test, one of 20 leaves 4 in `after`.
    const long longs = static_cast<long>(limit / 4 + 2);
    if (XGetWindowProperty(d, window, property, 0, longs, True, AnyPropertyType, &p.type, &p.format, &items, &after,
                           &data) != Success) {
      p.type = None;
      return p;
    }
    p.bytes = property_bytes(data, p.format, items);
    if (data != nullptr) XFree(data);
    if (after > 0 || p.bytes.size() > limit) {
      p.too_large = true;
      p.bytes.clear();
      // The server deletes on reading only if nothing remains, so a partly read property has to be
      // removed by hand.
      XDeleteProperty(d, window, property);
    }
    return p;
  }

  void on_selection_notify(const XSelectionEvent& e) {
    if (e.requestor != window || e.selection != atoms[kClipboard]) return;
    for (std::size_t i = 0; i < reads.size(); ++i) {
      ReadOp& op = reads[i];
      // A read taking chunks has had its notice already; this one is for another read of the same
      // target.
      if (op.incr || op.target != e.target) continue;
      if (e.property != None && e.property != op.property) continue;
      // A refusal names no property, so it goes to the oldest waiting read of that target. It
      // counts as "not offered", not as an error.
      if (e.property == None) {
        finish_read(i, std::optional<Raw>{}, true);
        return;
      }
      Property p = take_whole_property(op.property, bounds.limit);
      // The property holds only a size here. Its deletion, done by the read above, tells the owner
      // to send the first chunk.
      if (p.type == atoms[kIncr]) {
        // Whatever size the owner claims, nothing is kept past the limit.
        op.incr = true;
        op.assembler.emplace(bounds.limit);
        op.deadline = Steady::now() + bounds.chunk;
        return;
      }
      if (p.too_large) {
        finish_read(i, base::fail(base::Error::typed(TooLarge{}, "the clipboard's content is too large")), true);
        return;
      }
      if (p.type == None) {
        finish_read(i, std::optional<Raw>{}, true);
        return;
      }
      finish_read(i, std::optional<Raw>{Raw{p.type, std::move(p.bytes)}}, true);
      return;
    }
  }

  void on_incr_chunk(std::size_t i) {
    ReadOp& op = reads[i];
    // Only the room still left is allowed: with a limit of 100 and 70 bytes held, a chunk of 31 is
    // too large.
    Property p = take_whole_property(op.property, bounds.limit - op.assembler->bytes().size());
    if (p.type == None) return;  // our own deletion, or nothing there yet
    if (op.incr_type == None && !p.bytes.empty()) op.incr_type = p.type;
    const auto step = p.too_large ? IncrAssembler::Step::too_large
                                  : op.assembler->add(ByteView(reinterpret_cast<const std::uint8_t*>(p.bytes.data()),
                                                               p.bytes.size()));
    switch (step) {
      case IncrAssembler::Step::more:
        // The bound is on the gap between chunks, so a long transfer may go on while the owner
        // keeps sending.
        op.deadline = Steady::now() + bounds.chunk;
        return;
      case IncrAssembler::Step::done: {
        // When no chunk had content, the type of the closing one has to do.
        Raw raw{op.incr_type == None ? p.type : op.incr_type, std::move(*op.assembler).take()};
        finish_read(i, std::optional<Raw>{std::move(raw)}, true);
        return;
      }
      case IncrAssembler::Step::too_large:
        // The owner may go on writing to this property: it isn't used again.
        finish_read(i, base::fail(base::Error::typed(TooLarge{}, "the clipboard's content is too large")), false);
        return;
    }
  }

  void on_property(const XPropertyEvent& e) {
    // A new value on our window is a chunk for one of our reads, if that read is in its INCR
    // phase.
    if (e.window == window && e.state == PropertyNewValue) {
      for (std::size_t i = 0; i < reads.size(); ++i) {
        if (reads[i].incr && reads[i].property == e.atom) {
          on_incr_chunk(i);
          return;
        }
      }
    }
    // A requestor deletes the property to ask for the next chunk. The requestor can be our own
    // window, when we read what we offer ourselves.
    if (e.state == PropertyDelete) {
      for (std::size_t i = 0; i < sends.size(); ++i) {
        if (sends[i].requestor == e.window && sends[i].property == e.atom) {
          send_next_chunk(i);
          return;
        }
      }
    }
  }

  void send_next_chunk(std::size_t i) {
    Display* d = conn->display();
    SendOp& s = sends[i];
    // Ends at zero on purpose: 10 bytes in chunks of 4 go out as 4, 4, 2 and then 0, and the empty
    // write tells the requestor that the transfer is complete.
    const std::size_t n = std::min(bounds.incr_chunk, s.bytes->size() - s.offset);
    XChangeProperty(d, s.requestor, s.property, s.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(s.bytes->data() + s.offset), static_cast<int>(n));
    if (n == 0) {
      end_send(i);
      return;
    }
    s.offset += n;
    s.deadline = Steady::now() + bounds.chunk;
  }
  void end_send(std::size_t i) {
    const Window requestor = sends[i].requestor;
    sends.erase(sends.begin() + static_cast<std::ptrdiff_t>(i));
    // The event mask holds for the whole window, so it stays while another transfer to the same
    // requestor runs. Our own window keeps its mask in any case, since reads depend on it.
    const bool still_used = std::ranges::any_of(sends, [&](const SendOp& s) { return s.requestor == requestor; });
    if (requestor != window && !still_used) XSelectInput(conn->display(), requestor, NoEventMask);
  }

  void on_selection_request(const XSelectionRequestEvent& r) {
    Display* d = conn->display();
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = d;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    // None means refusal, and stays unless answer() has written the content.
    reply.property = None;
    reply.time = r.time;
    // Clients of old name the target as the property.
    const Atom property = r.property == None ? r.target : r.property;
    if (offer && r.selection == atoms[kClipboard] && r.owner == window && answer(r.requestor, r.target, property)) {
      reply.property = property;
    }
    // Sent after the property is written, because the requestor reads it as soon as this notice
    // arrives.
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    // A requestor gone meanwhile is its own affair.
    (void)conn->check("answering a clipboard request", false);
  }

  // Writes the content for `target` to the requestor's property, or returns false for a target not
  // on offer. Expects `offer` to be set, which the caller has tested.
  bool answer(Window requestor, Atom target, Atom property) {
    Display* d = conn->display();
    if (target == atoms[kTargets]) {
      // Xlib takes format 32 data as longs, whatever their size, hence no 32-bit integers here.
      std::vector<long> list{static_cast<long>(atoms[kTargets]), static_cast<long>(atoms[kTimestamp])};
      for (const auto& item : offer->items) list.push_back(static_cast<long>(item.target));
      XChangeProperty(d, requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      return true;
    }
    if (target == atoms[kTimestamp]) {
      const long time = static_cast<long>(offer->time);
      XChangeProperty(d, requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      return true;
    }
    const auto it = std::ranges::find(offer->items, target, &Item::target);
    if (it == offer->items.end()) return false;
    // Content of exactly one chunk still goes in one piece; a byte more makes it an INCR transfer.
    if (it->format == 8 && it->bytes->size() > bounds.incr_chunk) {
      // Only one transfer to a requestor's property at a time.
      std::erase_if(sends, [&](const SendOp& s) { return s.requestor == requestor && s.property == property; });
      // Selected before the announcement is written, or the deletion that asks for the first chunk
      // could be missed.
      XSelectInput(d, requestor, PropertyChangeMask);
      const long size = static_cast<long>(it->bytes->size());
      XChangeProperty(d, requestor, property, atoms[kIncr], 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      // Nothing is sent yet: the first chunk goes out from on_property() once the requestor has
      // deleted the announcement.
      sends.push_back(SendOp{requestor, property, it->type, it->bytes, 0, Steady::now() + bounds.chunk});
      return true;
    }
    if (it->format == 32) {
      std::vector<long> values;
      for (std::size_t i = 0; i + 4 <= it->bytes->size(); i += 4) {
        values.push_back(static_cast<long>(
            base::load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(it->bytes->data()) + i)));
      }
      XChangeProperty(d, requestor, property, it->type, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(values.data()), static_cast<int>(values.size()));
      return true;
    }
    XChangeProperty(d, requestor, property, it->type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(it->bytes->data()), static_cast<int>(it->bytes->size()));
    return true;
  }

  void on_owner_change(const XFixesSelectionNotifyEvent& e) {
    if (e.selection != atoms[kClipboard]) return;
    // Our own changes count as well as those of other programs.
    sequence.fetch_add(1);
    if (e.owner == window && offer) offer->time = e.selection_timestamp;
    const bool owner_gone = e.subtype != XFixesSetSelectionOwnerNotify;
    // A transfer under way is from an owner that has changed: its content is
    // no longer the clipboard's. One still unanswered waits no longer for an
    // owner that went after the server had passed it the request (an owner
    // gone before then has the server answer for it).
    for (std::size_t i = reads.size(); i-- > 0;) {
      // For a request numbered 40, a loss stamped 39 leaves the read waiting, while 40 or later
      // ends it.
      if (reads[i].incr || (owner_gone && e.serial >= reads[i].serial)) {
        finish_read(i, base::fail("the clipboard changed while it was read"), false);
      }
    }
  }

  void pump() {
    if (!conn) return;
    Display* d = conn->display();
    while (!conn->lost() && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      // Extension events have no fixed number; the server assigns the base, which connect() asked
      // for.
      if (e.type == fixes_event + XFixesSelectionNotify) {
        on_owner_change(*reinterpret_cast<XFixesSelectionNotifyEvent*>(&e));
      } else if (e.type == SelectionNotify) {
        on_selection_notify(e.xselection);
      } else if (e.type == SelectionRequest) {
        on_selection_request(e.xselectionrequest);
      } else if (e.type == SelectionClear) {
        // Another owner took over. Transfers already under way go on, as they hold their own share
        // of the bytes.
        if (e.xselectionclear.selection == atoms[kClipboard]) offer.reset();
      } else if (e.type == PropertyNotify) {
        on_property(e.xproperty);
      }
    }
  }

  void expire(Steady::time_point now) {
    for (std::size_t i = reads.size(); i-- > 0;) {
      if (reads[i].deadline > now) continue;
      const std::string bound = bound_text(reads[i].incr ? bounds.chunk : bounds.answer);
      // The property isn't reused, as a slow owner may still write its answer there.
      finish_read(i, base::fail("the clipboard's owner didn't answer in {}", bound), false);
    }
    std::erase_if(sends, [&](const SendOp& s) { return s.deadline <= now; });
  }

  // Replaces the whole offer. Runs on the thread, and may settle reads on the way, since it
  // handles pending events before it returns.
  Result<void> take_ownership(std::vector<Item> items) {
    QUILLET_TRY(connect());
    Display* d = conn->display();
    // Set before the request, so that the notice of our ownership, handled by pump() below, finds
    // an offer to put its time on.
    offer = Offer{std::move(items), CurrentTime};
    XSetSelectionOwner(d, atoms[kClipboard], window, CurrentTime);
    // Setting the owner brings no reply, so success is only known by asking who owns the selection
    // now.
    if (XGetSelectionOwner(d, atoms[kClipboard]) != window) {
      offer.reset();
      return base::fail("another program kept the clipboard");
    }
    // The notice of our own change is counted before we return, so that the
    // counter read next already includes it.
    XSync(d, False);
    pump();
    return {};
  }

  // Looks up `atoms`, so it needs connect() to have succeeded first.
  Item text_item(AtomName target, Atom type, std::shared_ptr<const std::string> bytes) {
    return Item{atoms[target], type, 8, std::move(bytes)};
  }

  const std::string display_name;
  const SelectionBounds bounds;
  const std::string host_name = own_host_name();
  std::atomic<std::uint32_t> sequence{0};
  std::atomic<bool> connected{false};
  // When sequence() last asked for a new connection, in ticks of the steady clock.
  std::atomic<Steady::rep> last_poke{0};

  std::mutex mutex;
  std::deque<std::function<void()>> queue;  // guarded by mutex
  bool stopping = false;                    // guarded by mutex
  int wake_fd = -1;
  std::thread thread;

  // The rest is the thread's alone.
  std::optional<Connection> conn;
  Window window = None;
  int fixes_event = 0;
  std::array<Atom, kAtomCount> atoms{};
  std::vector<ReadOp> reads;
  std::vector<SendOp> sends;
  std::optional<Offer> offer;
  // Only properties of reads that ended cleanly; the others may still be written to by a late
  // owner.
  std::vector<Atom> free_properties;
  std::uint64_t next_property = 0;
  bool warned = false;  // a loss was told since the last connection
  // Set on the thread's last pass, so that closures run there can't open a new connection.
  bool closing = false;
  Steady::time_point last_attempt;
};

// Made at the first call; C++ runs the initialization once even if several threads get here
// together.
std::shared_ptr<SelectionClipboard> SelectionClipboard::process() {
  static const auto clipboard = std::make_shared<SelectionClipboard>("");
  return clipboard;
}

SelectionClipboard::SelectionClipboard(std::string name, SelectionBounds bounds)
    : loop_(std::make_unique<Loop>(std::move(name), bounds)) {}

// Defined here because deleting the Loop needs its complete type.
SelectionClipboard::~SelectionClipboard() = default;

std::uint32_t SelectionClipboard::sequence() {
  // Without a connection the counter stands still; the X server is looked
  // for again now and then.
  if (!loop_->connected.load()) {
    const auto now = Steady::now().time_since_epoch().count();
    auto last = loop_->last_poke.load();
    // Of several callers that find the pause over, the exchange lets one post the attempt. It
    // isn't waited for, so this call still returns the old count.
    if (now - last >= std::chrono::duration_cast<Steady::duration>(kReconnectPause).count() &&
        loop_->last_poke.compare_exchange_strong(last, now)) {
      (void)loop_->post([loop = loop_.get()] { (void)loop->connect(); });
    }
  }
  return loop_->sequence.load();
}

// An error means that the read failed, an empty optional that the owner doesn't offer `target`.
Result<std::optional<SelectionClipboard::Converted>> SelectionClipboard::convert(std::string_view target) {
  auto raw = loop_->read(target);
  if (!raw) return std::unexpected(std::move(raw).error());
  if (!*raw) return std::nullopt;
  auto type_name = loop_->call<std::string>([loop = loop_.get(), type = (*raw)->type]() -> Result<std::string> {
    // This is a second trip to the thread, and the connection may have gone since the read.
    if (!loop->conn) return base::fail("can't reach the clipboard");
    char* name = XGetAtomName(loop->conn->display(), type);
    std::string text = name != nullptr ? name : "";
    if (name != nullptr) XFree(name);
    return text;
  });
  // Content whose type couldn't be named is still returned, with an empty type.
  return Converted{type_name.value_or(""), std::move((*raw)->bytes)};
}

// Goes on to the next target only when the owner doesn't offer the current one; any other outcome
// is final.
Result<std::string> SelectionClipboard::read_text() {
  for (const char* target : {kAtomNames[kUtf8String], kAtomNames[kTextPlainUtf8], "STRING"}) {
    auto raw = loop_->read(target);
    if (!raw) {
      // Text too large to keep reads as empty text, not as a failure.
      if (raw.error().has<TooLarge>()) return std::string();
      return std::unexpected(std::move(raw).error());
    }
    if (!*raw) continue;
    std::string text = std::move((*raw)->bytes);
    // STRING is Latin-1 by the X conventions, so any byte is valid and it is converted instead of
    // checked.
    if (std::string_view(target) == "STRING") {
      text = latin1_to_utf8(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    } else if (!base::is_valid_utf8(text)) {
      return std::string();
    }
    // Conversion can double the size: with a limit of 100, 60 bytes of Latin-1 "é" pass the read
    // but make 120 here.
    if (text.size() > loop_->bounds.limit) return std::string();
    return text;
  }
  // The typed error lets a caller tell a clipboard without text from one that can't be reached.
  return base::fail(base::Error::typed(clipboard::ContentNotAvailable{}, "the clipboard holds no text"));
}

// Prefers GNOME's format, and turns to the URI list when that is missing, too large, unreadable or
// without paths. No paths in either gives an empty optional.
Result<std::optional<std::vector<std::string>>> SelectionClipboard::read_copied_paths() {
  auto gnome = loop_->read(kAtomNames[kGnomeCopiedFiles]);
  if (!gnome && !gnome.error().has<TooLarge>()) return std::unexpected(std::move(gnome).error());
  if (gnome && *gnome) {
    auto paths = read_gnome_copied_files((*gnome)->bytes, loop_->host_name);
    if (paths && !paths->empty()) return paths;
  }
  auto uris = loop_->read(kAtomNames[kUriList]);
  if (!uris) {
    if (uris.error().has<TooLarge>()) return std::nullopt;
    return std::unexpected(std::move(uris).error());
  }
  if (!*uris) return std::nullopt;
  auto paths = read_uri_list((*uris)->bytes, loop_->host_name);
  if (paths.empty()) return std::nullopt;
  return paths;
}

Result<bool> SelectionClipboard::has_private_target() {
  auto raw = loop_->read(kAtomNames[kTargets]);
  if (!raw) return std::unexpected(std::move(raw).error());
  if (!*raw) return false;
  const std::string& bytes = (*raw)->bytes;
  // Compared on the thread, because `atoms` belongs to it. The list holds each atom as 4 bytes, as
  // property_bytes() left them.
  return loop_->call<bool>([loop = loop_.get(), bytes]() -> Result<bool> {
    if (!loop->conn) return false;
    for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      const auto atom = base::load_le<std::uint32_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()) + i);
      if (atom == loop->atoms[kPrivate]) return true;
    }
    return false;
  });
}

Result<void> SelectionClipboard::write_text(std::string text) {
  auto utf8 = std::make_shared<const std::string>(std::move(text));
  // For clients that only ask for STRING; characters outside Latin-1 reach them as '?'.
  auto latin1 = std::make_shared<const std::string>(utf8_to_latin1(*utf8));
  return loop_->call<void>([loop = loop_.get(), utf8, latin1]() -> Result<void> {
    if (auto up = loop->connect(); !up) return up;
    const Atom utf8_type = loop->atoms[kUtf8String];
    // TARGETS lists the items in this order. The three UTF-8 targets share one copy of the bytes.
    return loop->take_ownership({loop->text_item(kUtf8String, utf8_type, utf8),
                                 loop->text_item(kTextPlainUtf8, utf8_type, utf8),
                                 loop->text_item(kText, utf8_type, utf8), Loop::Item{XA_STRING, XA_STRING, 8, latin1}});
  });
}

Result<void> SelectionClipboard::offer_file_list(std::vector<std::string> paths, bool private_marker) {
  auto gnome = std::make_shared<const std::string>(write_gnome_copied_files(paths));
  auto uris = std::make_shared<const std::string>(write_uri_list(paths));
  return loop_->call<void>([loop = loop_.get(), gnome, uris, private_marker]() -> Result<void> {
    if (auto up = loop->connect(); !up) return up;
    std::vector<Loop::Item> items{loop->text_item(kGnomeCopiedFiles, loop->atoms[kGnomeCopiedFiles], gnome),
                                  loop->text_item(kUriList, loop->atoms[kUriList], uris)};
    if (private_marker) {
      // Stored as a format 32 item wants it: process 258 becomes the bytes 02 01 00 00.
      std::string pid(4, '\0');
      base::store_le(reinterpret_cast<std::uint8_t*>(pid.data()), static_cast<std::uint32_t>(getpid()));
      items.push_back(Loop::Item{loop->atoms[kPrivate], XA_CARDINAL, 32, std::make_shared<const std::string>(pid)});
    }
    return loop->take_ownership(std::move(items));
  });
}

void SelectionClipboard::release_if_unchanged(std::uint32_t seq) {
  (void)loop_->call<void>([loop = loop_.get(), seq]() -> Result<void> {
    // Tested on the thread, where the counter is also raised, so no change can be counted between
    // the test and the release. A newer offer of ours has moved the counter too and is left alone.
    if (!loop->conn || !loop->offer || loop->sequence.load() != seq) return {};
    XSetSelectionOwner(loop->conn->display(), loop->atoms[kClipboard], None, CurrentTime);
    loop->offer.reset();
    return {};
  });
}

}  // namespace quillet::platform::x11
