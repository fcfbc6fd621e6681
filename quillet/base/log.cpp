/*
 * Holds the process-wide logging state and turns each log call into an spdlog message. Targets
 * register themselves on construction and get a cached level from the current filter; installing a
 * subscriber recomputes those levels and publishes a new sink list. `write` takes a snapshot of
 * that list without locking the registry's mutex, appends the fields to the message and hands the
 * result to each sink. There the formatter maps the level back and lays out the line.
 */
#include "quillet/base/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "quillet/base/log_setup.hpp"

namespace quillet::base::log {
namespace {

spdlog::level::level_enum to_spdlog(Level l) {
  switch (l) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
    case Level::off: break;
  }
  return spdlog::level::off;
}

Level from_spdlog(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::info: return Level::info;
    case spdlog::level::warn: return Level::warn;
    // spdlog's critical has no counterpart here, so it is shown as error.
    default: return Level::error;
  }
}

// An empty value is quoted too, so that `name=""` can be told from a value that went missing.
bool needs_quotes(std::string_view v) {
  return v.empty() || std::any_of(v.begin(), v.end(), [](char c) {
           return c == ' ' || c == '"' || c == '=' || c == '\t' || c == '\n';
         });
}

// A value of 3 for `lane` gives ` lane=3`, and `a b` for `peer` gives ` peer="a b"`. The leading
// space separates the field from the message or the field before it.
void append_field(std::string& out, const Field& f) {
  out += ' ';
  out += f.name;
  out += '=';
  if (!needs_quotes(f.value)) {
    out += f.value;
    return;
  }
  out += '"';
  for (char c : f.value) {
    // Inside quotes both the quote and the backslash are escaped, otherwise a value could seem to
    // end early.
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
}

// Lays records out as the process's subscriber asks.
class RecordFormatter final : public spdlog::formatter {
 public:
  explicit RecordFormatter(LineFormat f) : format_(f) {}
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto line = format_record(format_, msg.time, from_spdlog(msg.level),
                              std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                              std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }
  // spdlog formatters have a single owner, so a copy for another sink has to be a new object with
  // the same layout.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<RecordFormatter>(format_);
  }

 private:
  LineFormat format_;
};

}  // namespace

// Knows every target so that a new filter reaches their cached levels.
class Registry {
 public:
  // Built on first use, so targets at namespace scope can register during static initialisation
  // whatever the order of their files. It is also finished before such a target's constructor
  // returns, hence destroyed after it, and the target's destructor can still call `remove`.
  static Registry& instance() {
    static Registry r;
    return r;
  }

  // Joining the list and reading the filter happen under one lock. A concurrent `install`
  // therefore either finds the target in the list or has already set the filter read here.
  void add(Target* t) {
    std::lock_guard lock(mutex_);
    targets_.push_back(t);
    t->min_level_.store(static_cast<std::uint8_t>(filter_.level_for(t->name_)),
                        std::memory_order_relaxed);
  }
  void remove(Target* t) {
    std::lock_guard lock(mutex_);
    std::erase(targets_, t);
  }

  bool install(Subscriber s, bool replace) {
    std::lock_guard lock(mutex_);
    if (installed_ && !replace) return false;
    installed_ = true;
    filter_ = s.filter;
    for (auto& sink : s.sinks) sink->set_formatter(std::make_unique<RecordFormatter>(s.format));
    // Levels change before the sinks are swapped below, so a record logged meanwhile by another
    // thread may pass the new filter and still reach the old sinks.
    for (Target* t : targets_) {
      t->min_level_.store(static_cast<std::uint8_t>(filter_.level_for(t->name_)),
                          std::memory_order_relaxed);
    }
    // Records of libraries that log through spdlog's own default logger.
    auto facade = std::make_shared<spdlog::logger>("facade", s.sinks.begin(), s.sinks.end());
    // This logger is no `Target`, so its level is worked out once here, under the name "facade"; a
    // later replacement builds a new logger.
    facade->set_level(to_spdlog(filter_.level_for("facade")));
    spdlog::set_default_logger(facade);
    // Has to stay after the facade is built, because the move empties `s.sinks`.
    sinks_.store(std::make_shared<const std::vector<spdlog::sink_ptr>>(std::move(s.sinks)));
    return true;
  }

  // The returned pointer keeps the old list and its sinks alive for a writer that is still looping
  // while a new one is published.
  std::shared_ptr<const std::vector<spdlog::sink_ptr>> sinks() const { return sinks_.load(); }

 private:
  // Sets up the state used before any subscriber: `installed_` stays false, so the first `install`
  // still succeeds.
  Registry() {
    filter_ = Filter::from_env_value(std::getenv("QUILLET_LOG"));
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    sink->set_formatter(std::make_unique<RecordFormatter>(LineFormat{}));
    sinks_.store(std::make_shared<const std::vector<spdlog::sink_ptr>>(
        std::vector<spdlog::sink_ptr>{sink}));
  }

  std::mutex mutex_;
  std::vector<Target*> targets_;  // guarded by mutex_
  Filter filter_;                 // guarded by mutex_
  bool installed_ = false;        // guarded by mutex_
  std::atomic<std::shared_ptr<const std::vector<spdlog::sink_ptr>>> sinks_;
};

Target::Target(std::string_view name)
    : name_(name), min_level_(static_cast<std::uint8_t>(Level::off)) {
  // Comes after both members are set, since `add` reads the name and overwrites the level.
  Registry::instance().add(this);
}

Target::~Target() { Registry::instance().remove(this); }

// Checks no level itself; the macros do that first. The spdlog message only views `payload` and
// the target's name, so both must outlive the loop over the sinks.
void write(const Target& target, Level level, std::string_view message, const Fields& fields) {
  std::string payload(message);
  for (const auto& f : fields) append_field(payload, f);
  spdlog::details::log_msg msg(spdlog::source_loc{}, target.name(), to_spdlog(level), payload);
  auto sinks = Registry::instance().sinks();
  for (const auto& sink : *sinks) sink->log(msg);
}

bool install(Subscriber s) { return Registry::instance().install(std::move(s), false); }
void replace_subscriber(Subscriber s) { Registry::instance().install(std::move(s), true); }

}  // namespace quillet::base::log
