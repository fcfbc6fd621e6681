// The host pipe's framing: one UTF-8 line per message, ended by a line feed
// (a carriage return before it is dropped). A line may be at most 4 MiB, the
// largest device list config.toml takes: a local process can't make the
// reader grow without bound.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "quillet/base/asio.hpp"
#include "quillet/base/error.hpp"

namespace quillet::service {

inline constexpr std::size_t kLineChunk = 8192;
inline constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

// Splits bytes into lines; the parts an Asio reader feeds it.
class LineSplitter {
 public:
  // Adds bytes read; fails when they end the connection: a line too long.
  [[nodiscard]] base::Result<void> feed(std::string_view bytes);
  // The next whole line, if one is there; a line that isn't UTF-8 fails.
  [[nodiscard]] base::Result<std::optional<std::string>> next();
  // At the end of the stream: the last line without a line feed, if any.
  [[nodiscard]] base::Result<std::optional<std::string>> finish();

 private:
  std::string pending_;
  std::size_t scanned_ = 0;  // bytes of pending_ known to hold no line feed
  std::size_t open_ = 0;     // bytes fed since the last line feed
  bool failed_ = false;
};

// Reads lines from a stream: each call gives the next line, none at the end
// of the stream, or the error that ends the connection.
template <class Stream>
class LineReader {
 public:
  explicit LineReader(Stream& stream) : stream_(stream) {}

  [[nodiscard]] base::Awaitable<base::Result<std::optional<std::string>>> next() {
    co_await ready();
    co_return take();
  }

  // Waits until `take` has an answer: a whole line, the end of the stream or
  // an error. It takes nothing, so a wait that loses a select loses no
  // line: the bytes it read stay here for the next wait.
  [[nodiscard]] base::Awaitable<void> ready() {
    while (!held_) {
      auto line = split_.next();
      if (!line || *line) {
        held_ = std::move(line);
        break;
      }
      if (ended_) {
        held_ = split_.finish();
        break;
      }
      std::array<char, kLineChunk> buf;
      auto [ec, n] = co_await stream_.async_read_some(boost::asio::buffer(buf),
                                                      boost::asio::as_tuple(boost::asio::use_awaitable));
      // A cancelled wait is no outcome of the stream's.
      if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
      if (ec == boost::asio::error::eof || (ec && n == 0 && ec == boost::asio::error::connection_reset)) {
        ended_ = true;
        continue;
      }
      if (ec) {
        held_ = base::fail(base::Error::os(ec.value(), "read"));
        break;
      }
      if (base::Result<void> fed = split_.feed(std::string_view(buf.data(), n)); !fed) {
        held_ = std::unexpected(std::move(fed).error());
      }
    }
  }

  // What `ready` waited for; call only after it.
  [[nodiscard]] base::Result<std::optional<std::string>> take() {
    auto out = std::move(*held_);
    held_.reset();
    return out;
  }

 private:
  Stream& stream_;
  LineSplitter split_;
  bool ended_ = false;
  std::optional<base::Result<std::optional<std::string>>> held_;
};

// Writes `line` and its line feed in one write-all.
template <class Stream>
[[nodiscard]] base::Awaitable<base::Result<void>> write_line(Stream& stream, std::string_view line) {
  std::string framed;
  framed.reserve(line.size() + 1);
  framed.append(line).push_back('\n');
  auto [ec, n] = co_await boost::asio::async_write(stream, boost::asio::buffer(framed),
                                                   boost::asio::as_tuple(boost::asio::use_awaitable));
  (void)n;
  if (ec) co_return base::fail(base::Error::os(ec.value(), "write"));
  co_return base::Result<void>{};
}

}  // namespace quillet::service
