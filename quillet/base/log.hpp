// Structured logging: records with a level, a target, a message and named fields.
//
// Each module declares its target once, named by its path:
//     namespace { const quillet::base::log::Target kLog{"quillet_link::wire"}; }
// and logs through the macros, which format nothing unless the level passes:
//     QLOG_INFO(kLog, "connected to {}", addr);
//     QLOG_WARN_F(kLog, (log::Fields{log::field("code", code)}), "registration refused");
// A process installs one subscriber early (see log_setup.hpp); before that,
// records go to standard error with the default filter.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

namespace quillet::base::log {

// From the most to the least verbose; `off` only appears in filters.
enum class Level : std::uint8_t { trace = 0, debug, info, warn, error, off };

// A named source of records. Its effective level is cached so that a disabled
// log site costs one relaxed load and a comparison.
class Target {
 public:
  explicit Target(std::string_view name);
  Target(const Target&) = delete;
  Target& operator=(const Target&) = delete;
  ~Target();

  [[nodiscard]] bool enabled(Level l) const {
    return static_cast<std::uint8_t>(l) >= min_level_.load(std::memory_order_relaxed);
  }
  [[nodiscard]] std::string_view name() const { return name_; }

 private:
  friend class Registry;
  std::string name_;
  std::atomic<std::uint8_t> min_level_;
};

// One name=value pair shown after the message.
struct Field {
  std::string_view name;
  std::string value;
};

using Fields = std::vector<Field>;

template <class T>
[[nodiscard]] Field field(std::string_view name, const T& value) {
  return Field{name, fmt::format("{}", value)};
}

// Hands one record to the installed subscriber. Call through the macros.
void write(const Target& target, Level level, std::string_view message, const Fields& fields = {});

}  // namespace quillet::base::log

#define QLOG_AT_(level, target, fields, ...)                                    \
  do {                                                                          \
    if ((target).enabled(level))                                                \
      ::quillet::base::log::write((target), (level), fmt::format(__VA_ARGS__),  \
                                  fields);                                      \
  } while (0)

#define QLOG_TRACE(target, ...) QLOG_AT_(::quillet::base::log::Level::trace, target, {}, __VA_ARGS__)
#define QLOG_DEBUG(target, ...) QLOG_AT_(::quillet::base::log::Level::debug, target, {}, __VA_ARGS__)
#define QLOG_INFO(target, ...) QLOG_AT_(::quillet::base::log::Level::info, target, {}, __VA_ARGS__)
#define QLOG_WARN(target, ...) QLOG_AT_(::quillet::base::log::Level::warn, target, {}, __VA_ARGS__)
#define QLOG_ERROR(target, ...) QLOG_AT_(::quillet::base::log::Level::error, target, {}, __VA_ARGS__)

// With fields (the parentheses keep the macro from splitting the list):
//     QLOG_INFO_F(kLog, (log::Fields{log::field("n", n), log::field("lane", l)}), "sent {}", k);
#define QLOG_TRACE_F(target, fields, ...) QLOG_AT_(::quillet::base::log::Level::trace, target, fields, __VA_ARGS__)
#define QLOG_DEBUG_F(target, fields, ...) QLOG_AT_(::quillet::base::log::Level::debug, target, fields, __VA_ARGS__)
#define QLOG_INFO_F(target, fields, ...) QLOG_AT_(::quillet::base::log::Level::info, target, fields, __VA_ARGS__)
#define QLOG_WARN_F(target, fields, ...) QLOG_AT_(::quillet::base::log::Level::warn, target, fields, __VA_ARGS__)
#define QLOG_ERROR_F(target, fields, ...) QLOG_AT_(::quillet::base::log::Level::error, target, fields, __VA_ARGS__)
