/*
 * Plays the other side of CLIPBOARD transfers on plain Xlib connections. The owner claims the
 * selection on the caller's thread, then hands the connection to run on a thread of its own, which
 * alone uses it from there and closes it; the two threads share just atomics and an eventfd that
 * wakes the loop. Replies go whole or by INCR, where each deletion of the property by the
 * requestor calls for the next piece. read_selection is the matching requestor, and watch_owner
 * blocks in an event loop until its callback returns false.
 */
#include "quillet/platform/linux/x11/testing/selection_peer.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "quillet/platform/linux/x11/clipboard_lists.hpp"
#include "quillet/platform/linux/x11/connection.hpp"

namespace quillet::platform::x11::testing {
namespace {

using Steady = std::chrono::steady_clock;

Atom atom(Display* d, const std::string& name) { return XInternAtom(d, name.c_str(), False); }

std::string atom_name(Display* d, Atom a) {
  char* n = XGetAtomName(d, a);
  std::string s = n != nullptr ? n : "";
  if (n != nullptr) XFree(n);
  return s;
}

// Waits for the next event on `d` until `deadline`; false when none came.
bool next_event(Display* d, XEvent& e, Steady::time_point deadline) {
  // Events already in Xlib's queue would not wake the poll, so the queue is asked before each
  // wait. XPending also flushes the requests still buffered.
  while (XPending(d) == 0) {
    // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Steady::now()).count();
    if (left <= 0) return false;
    pollfd fd{ConnectionNumber(d), POLLIN, 0};
    (void)poll(&fd, 1, static_cast<int>(std::min<long long>(left, 1000)));
  }
  XNextEvent(d, &e);
  return true;
}

std::string take_property(Display* d, Window w, Atom property, Atom& type) {
  int format = 0;
  unsigned long items = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // Reads and deletes in one request; the server deletes only when nothing is left unread. The
  // length counts 4-byte units, so up to 256 MiB comes at once. In an INCR transfer this deletion
  // is what the owner waits for.
  XGetWindowProperty(d, w, property, 0, 64 * 1024 * 1024, True, AnyPropertyType, &type, &format, &items, &after, &data);
  if (data != nullptr) {
    out.assign(reinterpret_cast<const char*>(data), items * static_cast<unsigned long>(format / 8));
    if (format == 32) {
      // Longs as Xlib hands them: keep 4 bytes of each.
      out.clear();
      // Where a long has 8 bytes, three items come as 24 bytes and leave as 12.
      for (unsigned long i = 0; i < items; ++i) {
        const auto v = static_cast<std::uint32_t>(reinterpret_cast<const long*>(data)[i]);
        out.append(reinterpret_cast<const char*>(&v), 4);
      }
    }
    XFree(data);
  }
  return out;
}

// An INCR reply under way, found again by its requestor and property. It holds its own copy of the
// bytes; offset is how many have been sent.
struct Transfer {
  Window requestor = None;
  Atom property = None;
  Atom type = None;
  std::string bytes;
  std::size_t offset = 0;
  std::size_t chunks = 0;
};

// A request to be answered at a set time, copied because the loop's event is gone by then.
struct Delayed {
  Steady::time_point at;
  XSelectionRequestEvent request;
};

}  // namespace

OwnOptions text_targets(const std::string& text) {
  // The other options keep their defaults: replies go at once and whole unless the caller changes
  // that.
  OwnOptions o;
  o.targets["UTF8_STRING"] = {"UTF8_STRING", text};
  o.targets["text/plain;charset=utf-8"] = {"text/plain;charset=utf-8", text};
  return o;
}

OwnOptions file_targets(const std::vector<std::string>& paths) {
  OwnOptions o;
  o.targets["x-special/gnome-copied-files"] = {"x-special/gnome-copied-files", write_gnome_copied_files(paths)};
  o.targets["text/uri-list"] = {"text/uri-list", write_uri_list(paths)};
  return o;
}

base::Result<std::unique_ptr<SelectionOwner>> SelectionOwner::start(const std::string& display, OwnOptions options) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return base::fail("can't open {}", display);
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, atom(d, "CLIPBOARD"), w, CurrentTime);
  // XSetSelectionOwner reports no failure, so the claim is read back. The round trip also means
  // the server has handled it before start returns, and a reader may ask right away.
  if (XGetSelectionOwner(d, atom(d, "CLIPBOARD")) != w) {
    XCloseDisplay(d);
    return base::fail("couldn't take the clipboard");
  }
  std::unique_ptr<SelectionOwner> owner(new SelectionOwner);
  // Made before the thread that polls it. Should it fail, poll skips the negative descriptor and
  // the loop sees stop_ at its next timeout, a second at most.
  owner->wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The raw pointer stays good because the destructor joins the thread before the object goes.
  owner->thread_ = std::thread([o = owner.get(), d, options = std::move(options)] { o->run(d, options); });
  return owner;
}

SelectionOwner::~SelectionOwner() {
  // Joins first: the thread may still be polling the descriptor closed below.
  exit();
  if (wake_fd_ >= 0) close(wake_fd_);
}

void SelectionOwner::exit() {
  // Set before the write, so the woken loop finds it. A second call is harmless, and a thread that
  // ended by itself is still joined here.
  stop_ = true;
  const std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
  if (thread_.joinable()) thread_.join();
}

void SelectionOwner::run(void* display, OwnOptions options) {
  auto* d = static_cast<Display*>(display);
  const Atom clipboard = atom(d, "CLIPBOARD");
  const Atom targets = atom(d, "TARGETS");
  const Atom incr = atom(d, "INCR");
  std::vector<Transfer> transfers;
  std::vector<Delayed> delayed;

  // Stores the data first and notifies last, since the requestor reads the property once told. A
  // target not on offer leaves the reply's property None, which is a refusal.
  auto answer = [&](const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    reply.property = None;
    // Old clients may name no property; by convention the target's atom then serves as one.
    const Atom property = r.property == None ? r.target : r.property;
    const std::string name = atom_name(d, r.target);
    if (r.target == targets) {
      // Xlib takes format 32 data as longs, even where a long has 8 bytes. TARGETS lists itself
      // too.
      std::vector<long> list{static_cast<long>(targets)};
      for (const auto& [t, _] : options.targets) list.push_back(static_cast<long>(atom(d, t)));
      XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(list.data()), static_cast<int>(list.size()));
      reply.property = property;
    } else if (auto it = options.targets.find(name); it != options.targets.end()) {
      const auto& [type_name, bytes] = it->second;
      const Atom type = atom(d, type_name);
      if (options.incr_chunk > 0 && bytes.size() > options.incr_chunk) {
        // Selected before the notification goes out, or the requestor's first deletion could be
        // missed and the transfer would never start. Event masks are per client, so the
        // requestor's own stays as it was.
        XSelectInput(d, r.requestor, PropertyChangeMask);
        // A claimed size changes only this announcement; the pieces still follow the real bytes.
        const long size = options.claimed_size ? static_cast<long>(*options.claimed_size) : static_cast<long>(bytes.size());
        XChangeProperty(d, r.requestor, property, incr, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&size), 1);
        transfers.push_back(Transfer{r.requestor, property, type, bytes, 0, 0});
      } else {
        XChangeProperty(d, r.requestor, property, type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
      }
      reply.property = property;
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
    XFlush(d);
  };

  while (!stop_) {
    XFlush(d);
    int timeout = 1000;
    // The nearest due answer sets the wait: 300 ms and 700 ms left give 300, and an overdue one
    // gives 0.
    for (const auto& p : delayed) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.at - Steady::now()).count();
      timeout = std::clamp(static_cast<int>(left), 0, timeout);
    }
    // Round trips may have queued events already: those are not waited for.
    if (XPending(d) > 0) timeout = 0;
    // The eventfd is never read back: it is written only after stop_ is set, so its first wake
    // ends the loop.
    pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {ConnectionNumber(d), POLLIN, 0}};
    (void)poll(fds, 2, timeout);
    for (std::size_t i = 0; i < delayed.size();) {
      if (delayed[i].at <= Steady::now()) {
        answer(delayed[i].request);
        delayed.erase(delayed.begin() + static_cast<std::ptrdiff_t>(i));
      } else {
        ++i;
      }
    }
    while (!stop_ && XPending(d) > 0) {
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == SelectionRequest && e.xselectionrequest.selection == clipboard) {
        // Counted before the options are looked at, so requests left unanswered or answered late
        // count as well.
        ++requests_;
        if (options.never_answer) continue;
        if (options.answer_after.count() > 0) {
          delayed.push_back(Delayed{Steady::now() + options.answer_after, e.xselectionrequest});
        } else {
          answer(e.xselectionrequest);
        }
      } else if (e.type == SelectionClear) {
        // Losing the selection doesn't end the loop: transfers and delayed answers still go on.
        lost_ = true;
      } else if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
        // The first deletion is of the INCR announcement, each later one of a piece already taken.
        for (std::size_t i = 0; i < transfers.size(); ++i) {
          Transfer& t = transfers[i];
          if (t.requestor != e.xproperty.window || t.property != e.xproperty.atom) continue;
          // Checked before sending: with 2, two pieces go out and the third deletion ends the
          // thread; with 0, none goes out.
          if (options.chunks_then_stop && t.chunks == *options.chunks_then_stop) {
            stop_ = true;  // dies mid-transfer
            break;
          }
          // Ten bytes in chunks of 4 go as 4, 4, 2 and then 0. The empty piece marks the end for
          // the requestor, and only then is the transfer dropped.
          const std::size_t n = std::min(options.incr_chunk, t.bytes.size() - t.offset);
          XChangeProperty(d, t.requestor, t.property, t.type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(t.bytes.data() + t.offset), static_cast<int>(n));
          t.offset += n;
          ++t.chunks;
          if (n == 0) transfers.erase(transfers.begin() + static_cast<std::ptrdiff_t>(i));
          break;
        }
      }
    }
  }
  // The server destroys the window with the connection, and the selection is left without an owner
  // if it was still held.
  XCloseDisplay(d);
}

base::Result<std::optional<Converted>> read_selection(const std::string& display, const std::string& target,
                                                     std::chrono::milliseconds timeout) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return base::fail("can't open {}", display);
  struct Close {
    Display* d;
    ~Close() { XCloseDisplay(d); }
  } close_display{d};
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  // Needed for INCR, whose pieces are announced only by property changes on this window.
  XSelectInput(d, w, PropertyChangeMask);
  const Atom property = atom(d, "PEER_READ");
  const Atom incr = atom(d, "INCR");
  XConvertSelection(d, atom(d, "CLIPBOARD"), atom(d, target), property, w, CurrentTime);
  XFlush(d);
  // One deadline for the whole read, including all INCR pieces, not for each of them.
  const auto deadline = Steady::now() + timeout;
  XEvent e;
  for (;;) {
    if (!next_event(d, e, deadline)) return base::fail("no answer for {}", target);
    if (e.type == SelectionNotify) break;
  }
  if (e.xselection.property == None) return std::nullopt;
  Atom type = None;
  std::string bytes = take_property(d, w, property, type);
  // For INCR, the read above has already deleted the announcement and so asked for the first
  // piece.
  if (type != incr) return Converted{atom_name(d, type), std::move(bytes)};
  std::string whole;
  Atom chunk_type = None;
  for (;;) {
    if (!next_event(d, e, deadline)) return base::fail("the INCR transfer of {} stopped", target);
    // Our own deletions raise PropertyNotify too, hence the check for a new value. The
    // announcement's event came before SelectionNotify and was passed over in the first loop.
    if (e.type != PropertyNotify || e.xproperty.atom != property || e.xproperty.state != PropertyNewValue) continue;
    std::string chunk = take_property(d, w, property, chunk_type);
    if (chunk.empty()) return Converted{atom_name(d, chunk_type), std::move(whole)};
    whole += chunk;
  }
}

base::Result<void> watch_owner(const std::string& display, const std::function<bool(unsigned long owner)>& changed) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return base::fail("can't open {}", display);
  int event_base = 0;
  int error_base = 0;
  if (!XFixesQueryExtension(d, &event_base, &error_base)) {
    XCloseDisplay(d);
    return base::fail("no XFixes");
  }
  // The last two masks report an owner that vanished without another taking over, by its window or
  // its whole connection.
  XFixesSelectSelectionInput(d, DefaultRootWindow(d), atom(d, "CLIPBOARD"),
                             XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
  XFlush(d);
  // No timeout here: the callback runs only on a change, so the wait can't end before the next
  // one.
  for (;;) {
    XEvent e;
    XNextEvent(d, &e);
    // Extension events have no fixed numbers; the server gives the base they count from.
    if (e.type != event_base + XFixesSelectionNotify) continue;
    if (!changed(reinterpret_cast<XFixesSelectionNotifyEvent*>(&e)->owner)) break;
  }
  XCloseDisplay(d);
  return {};
}

}  // namespace quillet::platform::x11::testing
