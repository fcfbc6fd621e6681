/*
 * Builds the subscriber for each process role and lays out the lines they write. A role's function
 * combines a filter, a line format and one sink; the `init_logging_*` functions pass the result to
 * `install`. Each record then goes through `format_record`, which escapes the payload and adds the
 * newline. The service role's sink sends that finished line on through `debug_output_line`, which
 * adds a prefix and writes straight to the descriptor.
 */
#include "quillet/base/log_setup.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "quillet/base/utf8.hpp"

namespace quillet::base::log {
namespace {

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kBold = "\x1b[1m";

// Names are padded to five characters so that the targets line up.
std::string_view level_text(Level l) {
  switch (l) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    default: return "ERROR";
  }
}

std::string_view level_colour(Level l) {
  switch (l) {
    case Level::trace: return "\x1b[35m";
    case Level::debug: return "\x1b[34m";
    case Level::info: return "\x1b[32m";
    case Level::warn: return "\x1b[33m";
    default: return "\x1b[31m";
  }
}

// RFC 3339 in UTC with microseconds, or "<unknown time>".
std::string rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(us / 1'000'000);
  long frac = static_cast<long>(us % 1'000'000);
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. One
  // microsecond before the epoch gives 0 and -1, corrected here to second -1 and 999999, which
  // prints as 23:59:59.999999.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  // The year limits keep the output at four digits, and `tm` is read only once the conversion has
  // succeeded.
  if (gmtime_r(&secs, &tm) == nullptr || tm.tm_year + 1900 > 9999 || tm.tm_year + 1900 < 0) {
    return "<unknown time>";
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Loops because a write may take only part of the text; each pass drops what was accepted.
void write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    auto n = ::write(fd, text.data(), text.size());
    // A signal interrupted the call before anything was written, so the same text is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // no usable standard error: the record is dropped
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Hands each formatted record to debug_output_line, one call per record.
class DebugOutputSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // Runs under the mutex that `base_sink` holds while logging, so records from several threads
  // don't mix within this sink.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    debug_output_line(std::string_view(line.data(), line.size()));
  }
  // Nothing is buffered here, as each record has already been written.
  void flush_() override {}
};

bool no_color_set(const char* v) { return v != nullptr && *v != '\0'; }

// Control characters written as escapes: a record stays one line and writes
// no escape sequence of its own, whatever text from outside it carries.
void append_escaped(std::string& out, std::string_view text) {
  for (char c : text) {
    // Going through unsigned char keeps UTF-8 bytes of 0x80 and above from comparing as negative
    // and being escaped.
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 0x20 && u != 0x7f) || c == '\t') {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // An escape byte becomes the four visible characters \x1b.
      out += fmt::format("\\x{:02x}", u);
    }
  }
}

}  // namespace

Environment Environment::current() {
  return Environment{std::getenv("QUILLET_LOG"), std::getenv("NO_COLOR")};
}

std::string format_record(const LineFormat& format, std::chrono::system_clock::time_point time,
                          Level level, std::string_view target, std::string_view payload) {
  std::string out;
  out.reserve(48 + target.size() + payload.size());
  // Each styled piece ends with a reset, so no colour runs on into the message.
  auto styled = [&](std::string_view style, std::string_view text) {
    if (format.colour) out += style;
    out += text;
    if (format.colour) out += kReset;
  };
  if (format.time) {
    styled(kDim, rfc3339(time));
    out += ' ';
  }
  styled(level_colour(level), level_text(level));
  out += ' ';
  styled(kBold, fmt::format("{}:", target));
  out += ' ';
  // Only the payload is escaped, which leaves the colour codes above intact. The newline is added
  // afterwards for the same reason.
  append_escaped(out, payload);
  out += '\n';
  return out;
}

// An empty record stays empty, so `debug_output_line` writes nothing instead of a lone prefix.
std::string debug_output_text(std::string_view record) {
  if (record.empty()) return {};
  return "Quillet: " + to_valid_utf8(record);
}

void debug_output_line(std::string_view record) {
  auto text = debug_output_text(record);
  if (!text.empty()) write_all(STDERR_FILENO, text);
}

// The filter copies its target names and the colour choice becomes a bool, so the subscriber keeps
// no pointer into the environment.
Subscriber desktop_subscriber(const Environment& env) {
  return Subscriber{Filter::from_env_value(env.quillet_log),
                    LineFormat{.time = true, .colour = !no_color_set(env.no_color)},
                    {std::make_shared<spdlog::sinks::stderr_sink_mt>()}};
}

Subscriber service_subscriber(const Environment& env) {
  return Subscriber{Filter::from_env_value(env.quillet_log),
                    LineFormat{.time = false, .colour = false},
                    {std::make_shared<DebugOutputSink>()}};
}

// Fixed info holds for all targets, so ngtcp2 records at info pass here, though the default filter
// would stop them.
Subscriber cli_subscriber() {
  return Subscriber{Filter::fixed(Level::info), LineFormat{.time = true, .colour = false},
                    {std::make_shared<spdlog::sinks::stderr_sink_mt>()}};
}

// The result of `install` is dropped: if a subscriber is already in place, it stays and this call
// changes nothing.
void init_logging_desktop() { install(desktop_subscriber(Environment::current())); }
void init_logging_service() { install(service_subscriber(Environment::current())); }
void init_logging_cli() { install(cli_subscriber()); }

}  // namespace quillet::base::log
