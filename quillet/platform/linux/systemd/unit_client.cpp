/*
 * Asks systemd over D-Bus about the program's one unit and has it start or stop that unit or
 * reload its files. The public methods reach the connection through bus(), which connects on first
 * use and remembers the outcome. unit() and active_state() go through unit_path(), which has the
 * unit loaded and yields the object path whose properties string_of() then reads.
 * means_not_installed() separates the absence of systemd or of the unit from other failures, so
 * that a query can answer "none" without an error.
 */
#include "quillet/platform/linux/systemd/unit_client.hpp"

#include "quillet/platform/linux/logind/bus.hpp"

namespace quillet::platform::systemd {
namespace {

constexpr const char* kSystemd = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnit = "org.freedesktop.systemd1.Unit";
constexpr const char* kService = "org.freedesktop.systemd1.Service";

// Answers of a bus without systemd on it, or of systemd without the unit.
bool means_not_installed(const base::Error& e) {
  // An error that carries no bus error name can't be matched, so it counts as a real failure.
  const auto* name = e.find<logind::BusErrorName>();
  if (name == nullptr) return false;
  return name->name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         name->name == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         name->name == "org.freedesktop.systemd1.NoSuchUnit";
}

base::Result<std::string> string_of(logind::Bus& bus, const std::string& path, const char* interface,
                                    const char* name) {
  auto v = QUILLET_TRY(bus.property_of(kSystemd, path.c_str(), interface, name));
  // g_variant_get_string() needs a string variant, so another type is turned into an error before
  // it is called.
  if (!g_variant_is_of_type(v.get(), G_VARIANT_TYPE_STRING)) return base::fail("{} isn't a text", name);
  return std::string(g_variant_get_string(v.get(), nullptr));
}

}  // namespace

UnitClient::UnitClient(std::string address) : address_(std::move(address)) {}
UnitClient::~UnitClient() = default;

logind::Bus* UnitClient::bus() {
  if (!tried_) {
    // Set before connecting, so that a failed attempt counts too: later calls get null at once and
    // don't try again.
    tried_ = true;
    auto b = logind::Bus::connect(address_);
    if (b) bus_ = std::move(*b);
  }
  return bus_.get();
}

base::Result<std::optional<std::string>> UnitClient::unit_path() {
  logind::Bus* b = bus();
  if (b == nullptr) return std::nullopt;
  auto loaded = b->call_to(kSystemd, kManagerPath, kManager, "LoadUnit", g_variant_new("(s)", kUnitName), "(o)");
  if (!loaded) {
    if (means_not_installed(loaded.error())) return std::nullopt;
    return std::unexpected(std::move(loaded).error());
  }
  const gchar* path = nullptr;
  // "&o" borrows the path from the reply, so it is copied into p while the reply is still held.
  g_variant_get(loaded->get(), "(&o)", &path);
  std::string p = path;
  auto load_state = QUILLET_TRY(string_of(*b, p, kUnit, "LoadState"));
  // LoadUnit gives an object path even for a unit without a file, so its success doesn't prove
  // that the unit is installed; LoadState does.
  if (load_state == "not-found") return std::nullopt;
  return std::optional<std::string>(std::move(p));
}

base::Result<std::optional<UnitState>> UnitClient::unit() {
  auto path = QUILLET_TRY(unit_path());
  if (!path) return std::nullopt;
  UnitState s;
  // bus_ can be used directly, since unit_path() gives a path only after bus() returned a
  // connection.
  s.load_state = QUILLET_TRY(string_of(*bus_, *path, kUnit, "LoadState"));
  s.active_state = QUILLET_TRY(string_of(*bus_, *path, kUnit, "ActiveState"));
  auto exec = QUILLET_TRY(bus_->property_of(kSystemd, path->c_str(), kService, "ExecStart"));
  // The reads below rely on this layout: an array of commands, each a struct that begins with the
  // program's path. An empty array is accepted and leaves program empty.
  if (!g_variant_is_of_type(exec.get(), G_VARIANT_TYPE("a(sasbttttuii)"))) return base::fail("ExecStart has another type");
  if (g_variant_n_children(exec.get()) > 0) {
    logind::Variant first(g_variant_get_child_value(exec.get(), 0));
    const gchar* program = nullptr;
    g_variant_get_child(first.get(), 0, "&s", &program);
    s.program = program;
  }
  return std::optional<UnitState>(std::move(s));
}

base::Result<std::string> UnitClient::active_state() {
  auto path = QUILLET_TRY(unit_path());
  if (!path) return base::fail("the Quillet service isn't installed");
  return string_of(*bus_, *path, kUnit, "ActiveState");
}

base::Result<void> UnitClient::start_unit() {
  logind::Bus* b = bus();
  if (b == nullptr) return base::fail("the Quillet service isn't installed");
  // "replace" lets this job take the place of a conflicting queued one. Success means that the job
  // is queued, not that the unit is active; active_state() tells that.
  auto started = b->call_to(kSystemd, kManagerPath, kManager, "StartUnit", g_variant_new("(ss)", kUnitName, "replace"), "(o)");
  if (!started) {
    if (means_not_installed(started.error())) return base::fail("the Quillet service isn't installed");
    return std::unexpected(std::move(started).error());
  }
  return {};
}

base::Result<void> UnitClient::stop_unit() {
  logind::Bus* b = bus();
  if (b == nullptr) return base::fail("the Quillet service isn't installed");
  // As with starting, the process may still be running when this call returns.
  auto stopped = b->call_to(kSystemd, kManagerPath, kManager, "StopUnit", g_variant_new("(ss)", kUnitName, "replace"), "(o)");
  if (!stopped) return std::unexpected(std::move(stopped).error());
  return {};
}

base::Result<bool> UnitClient::reload() {
  logind::Bus* b = bus();
  if (b == nullptr) return false;
  auto reloaded = b->call_to(kSystemd, kManagerPath, kManager, "Reload", nullptr, "()");
  if (!reloaded) {
    if (means_not_installed(reloaded.error())) return false;
    return std::unexpected(std::move(reloaded).error().context("can't reload systemd"));
  }
  return true;
}

}  // namespace quillet::platform::systemd
