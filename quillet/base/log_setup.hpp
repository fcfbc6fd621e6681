// The one subscriber each process installs, chosen by its role, and the
// layout of a record line.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/sink.h>

#include "quillet/base/log.hpp"
#include "quillet/base/log_filter.hpp"

namespace quillet::base::log {

struct LineFormat {
  bool time = true;
  bool colour = false;
};

// Where a process's records go and which of them pass.
struct Subscriber {
  Filter filter;
  LineFormat format;
  std::vector<spdlog::sink_ptr> sinks;  // each gets our record formatter
};

// The environment a set-up reads, passed in so the decisions can be tested.
struct Environment {
  const char* quillet_log = nullptr;  // QUILLET_LOG, or null when unset
  const char* no_color = nullptr;     // NO_COLOR, or null when unset
  [[nodiscard]] static Environment current();
};

// Desktop application: QUILLET_LOG, standard error, time, colour unless
// NO_COLOR holds a non-empty value.
void init_logging_desktop();
// Service and host process: QUILLET_LOG, the system log on standard error
// through debug_output_line, no time (the journal keeps it), no colour.
void init_logging_service();
// One-shot modes: fixed info, standard error, time, never colour.
void init_logging_cli();

[[nodiscard]] Subscriber desktop_subscriber(const Environment& env);
[[nodiscard]] Subscriber service_subscriber(const Environment& env);
[[nodiscard]] Subscriber cli_subscriber();

// Makes `s` the process-wide subscriber unless one is already installed;
// returns whether it was. Libraries logging through spdlog's default logger
// are routed into it as well.
bool install(Subscriber s);
// Replaces whatever is installed; for tests.
void replace_subscriber(Subscriber s);

// One record as a line: "<time> <LEVEL> <target>: <message> name=value…\n".
[[nodiscard]] std::string format_record(const LineFormat& format,
                                        std::chrono::system_clock::time_point time, Level level,
                                        std::string_view target, std::string_view payload);

// "Quillet: " and the record, as handed to the system log; empty for an empty record.
[[nodiscard]] std::string debug_output_text(std::string_view record);
// Writes debug_output_text(record) to standard error in one write.
void debug_output_line(std::string_view record);

}  // namespace quillet::base::log
