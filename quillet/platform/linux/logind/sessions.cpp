/*
 * Reads sessions from logind over D-Bus and watches them for changes. Each property is fetched by
 * its own call and type-checked before it is unpacked, and the first failure ends the read with an
 * error. The watch turns logind's signals into a readable eventfd: wait on it, drain it, then read
 * the state again, in that order, since a drain after the read could swallow the wake-up of a
 * newer change.
 */
#include "quillet/platform/linux/logind/sessions.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include "quillet/platform/linux/process/runtime_dir.hpp"

namespace quillet::platform::logind {
namespace {

constexpr const char* kUserInterface = "org.freedesktop.login1.User";

// A property of the expected GVariant type, else an error naming it.
base::Result<Variant> typed_property(Bus& bus, const char* path, const char* interface, const char* name,
                                     const char* type) {
  auto v = QUILLET_TRY(bus.property(path, interface, name));
  // GLib's getters need the matching type, so a reply of another type becomes an error here and
  // callers can unpack without checking again.
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE(type))) {
    return base::fail("{} has the type {}", name, g_variant_get_type_string(v.get()));
  }
  return v;
}

base::Result<std::string> string_property(Bus& bus, const char* path, const char* interface, const char* name) {
  auto v = QUILLET_TRY(typed_property(bus, path, interface, name, "s"));
  return std::string(g_variant_get_string(v.get(), nullptr));
}

// The properties come from separate calls, so this is no snapshot: a session that changes midway
// can give a mix of old and new values.
base::Result<SessionInfo> read_session(Bus& bus, const std::string& id, const std::string& path) {
  SessionInfo s;
  s.id = id;
  const char* p = path.c_str();
  s.type = QUILLET_TRY(string_property(bus, p, kSessionInterface, "Type"));
  s.session_class = QUILLET_TRY(string_property(bus, p, kSessionInterface, "Class"));
  s.display = QUILLET_TRY(string_property(bus, p, kSessionInterface, "Display"));
  auto remote = QUILLET_TRY(typed_property(bus, p, kSessionInterface, "Remote", "b"));
  s.remote = g_variant_get_boolean(remote.get()) != FALSE;
  auto leader = QUILLET_TRY(typed_property(bus, p, kSessionInterface, "Leader", "u"));
  s.leader = static_cast<pid_t>(g_variant_get_uint32(leader.get()));
  // The session gives only its user's uid and object path; the name and the runtime folder are
  // properties of that user object.
  auto user = QUILLET_TRY(typed_property(bus, p, kSessionInterface, "User", "(uo)"));
  guint32 uid = 0;
  const gchar* user_path = nullptr;
  g_variant_get(user.get(), "(u&o)", &uid, &user_path);
  s.uid = uid;
  const std::string up = user_path;
  s.user_name = QUILLET_TRY(string_property(bus, up.c_str(), kUserInterface, "Name"));
  s.runtime_path = QUILLET_TRY(string_property(bus, up.c_str(), kUserInterface, "RuntimePath"));
  return s;
}

}  // namespace

base::Result<std::optional<SessionInfo>> active_session(Bus& bus) {
  auto active = QUILLET_TRY(typed_property(bus, kSeat0Path, kSeatInterface, "ActiveSession", "(so)"));
  const gchar* id = nullptr;
  const gchar* path = nullptr;
  g_variant_get(active.get(), "(&s&o)", &id, &path);
  // An empty id is how logind tells that nothing is active; that is a valid answer here, not an
  // error.
  if (*id == '\0') return std::nullopt;
  const std::string sid = id;
  auto s = read_session(bus, sid, path);
  if (!s) return std::unexpected(std::move(s).error().context(fmt::format("session {}", sid)));
  return std::optional<SessionInfo>(std::move(*s));
}

base::Result<std::string> session_of_pid(Bus& bus, pid_t pid) {
  auto reply = QUILLET_TRY(bus.call(kManagerPath, kManagerInterface, "GetSessionByPID",
                                    g_variant_new("(u)", static_cast<guint32>(pid)), "(o)"));
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  // The id is read from the session and not cut from its path, since logind escapes ids in paths:
  // session "1" has a path that ends in "_31".
  return string_property(bus, path, kSessionInterface, "Id");
}

std::string session_or_zero(Bus* bus, pid_t pid) {
  if (bus != nullptr) {
    if (auto session = session_of_pid(*bus, pid)) return *session;
  }
  return login_session_of(pid);
}

std::string this_session() {
  auto bus = Bus::connect();
  // The connection lasts only for this call; when it can't be made, the null sends the lookup
  // straight to login_session_of.
  return session_or_zero(bus ? bus->get() : nullptr, ::getpid());
}

base::Result<std::unique_ptr<SessionWatch>> SessionWatch::start(const std::string& bus_address) {
  std::unique_ptr<SessionWatch> w(new SessionWatch());
  // Non-blocking, so a drain with nothing pending returns at once.
  w->wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!w->wake_.valid()) return base::fail(base::Error::last_os("eventfd"));
  w->bus_ = QUILLET_TRY(Bus::connect(bus_address));
  const std::string sender = std::string("sender='") + kLogindName + "'";
  QUILLET_TRY(w->bus_->wake_on_signals(
      {"type='signal'," + sender + ",interface='org.freedesktop.DBus.Properties',member='PropertiesChanged'",
       "type='signal'," + sender + ",interface='" + kManagerInterface + "',member='SessionNew'",
       "type='signal'," + sender + ",interface='" + kManagerInterface + "',member='SessionRemoved'"},
      "/org/freedesktop/login1", {"org.freedesktop.DBus.Properties", kManagerInterface}, w->wake_.get()),
      "can't watch logind's sessions");
  return w;
}

void SessionWatch::drain() {
  // One read takes the whole count and sets it to zero, so several wake-ups since the last drain
  // need only one. The result is ignored because an empty counter is no error here.
  eventfd_t n = 0;
  (void)::eventfd_read(wake_.get(), &n);
}

}  // namespace quillet::platform::logind
