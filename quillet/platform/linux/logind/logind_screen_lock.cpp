/*
 * Asks logind to lock a session's screen and later reads whether the lock shows. Locking opens a
 * fresh bus connection, picks the session over it, and keeps the object path once the request has
 * succeeded; the hint is read through these two, so it reads false until then. One mutex covers
 * both calls, bus round trips included, so a reader waits while a lock request is under way.
 */
#include "quillet/platform/linux/logind/logind_screen_lock.hpp"

#include <unistd.h>

#include "quillet/platform/linux/logind/bus.hpp"

namespace quillet::platform::logind {
namespace {

// The session of this process, else the one seat0 shows.
base::Result<std::string> session_to_lock(Bus& bus) {
  auto own = bus.call(kManagerPath, kManagerInterface, "GetSessionByPID",
                      g_variant_new("(u)", static_cast<guint32>(::getpid())), "(o)");
  if (own) {
    const gchar* path = nullptr;
    g_variant_get(own->get(), "(&o)", &path);
    return std::string(path);
  }
  const auto* name = own.error().find<BusErrorName>();
  // The fallback to seat0 is taken only when logind says this process has no session; any other
  // failure is returned as it is.
  if (name == nullptr || name->name != kNoSessionForPid) return std::unexpected(std::move(own).error());
  auto active = bus.property(kSeat0Path, kSeatInterface, "ActiveSession");
  if (!active) return std::unexpected(std::move(active).error().context("no session of its own, and seat0's"));
  if (!g_variant_is_of_type(active->get(), G_VARIANT_TYPE("(so)"))) {
    return base::fail("seat0's active session has the type {}", g_variant_get_type_string(active->get()));
  }
  const gchar* id = nullptr;
  const gchar* path = nullptr;
  g_variant_get(active->get(), "(&s&o)", &id, &path);
  // logind answers with an empty id and the path "/" when nothing is active, and "/" is no session
  // to lock.
  if (*id == '\0') return base::fail("seat0 has no active session");
  return std::string(path);
}

}  // namespace

LogindScreenLock::LogindScreenLock(std::string bus_address) : bus_address_(std::move(bus_address)) {}

LogindScreenLock::~LogindScreenLock() = default;

base::Result<void> LogindScreenLock::lock() {
  std::lock_guard lock(mutex_);
  // Cleared first, so a request that fails at any step below leaves locked() answering false
  // instead of reporting on an earlier session.
  session_.clear();
  auto bus = Bus::connect(bus_address_);
  if (!bus) return std::unexpected(std::move(bus).error());
  bus_ = std::move(*bus);
  auto session = session_to_lock(*bus_);
  if (!session) return std::unexpected(std::move(session).error());
  auto locked = bus_->call(session->c_str(), kSessionInterface, "Lock", nullptr, "()");
  if (!locked) return std::unexpected(std::move(locked).error());
  session_ = std::move(*session);
  return {};
}

bool LogindScreenLock::locked() {
  std::lock_guard lock(mutex_);
  if (!bus_ || session_.empty()) return false;
  auto hint = bus_->property(session_.c_str(), kSessionInterface, "LockedHint");
  return hint && g_variant_is_of_type(hint->get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(hint->get());
}

}  // namespace quillet::platform::logind
