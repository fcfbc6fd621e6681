// The clipboard-files pipe between the service's host process and the user's
// tray: its frames and its messages.
//
// A frame is an 8-byte header (JSON length J, then payload length P, each u32
// little-endian), J bytes of one message as compact JSON, then P payload
// bytes. Only "data" carries payload (file bytes); a payload sent with any
// other message is read and dropped. The reader checks both lengths before
// it reads or allocates anything more, so a local process can't make it
// allocate past the limits; the writer refuses to send past them, since the
// other end would end the connection for it.
//
// A message is one JSON object whose "t" names the variant. Writers put "t"
// first and the other members in a fixed order; readers take the members in
// any order, ignore unknown ones, and refuse a member given twice, a missing
// required one, an unknown tag and anything after the object but white space.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "quillet/base/asio.hpp"
#include "quillet/base/bytes.hpp"
#include "quillet/base/error.hpp"
#include "quillet/proto/codes.hpp"
#include "quillet/proto/file_msg.hpp"

namespace quillet::clipboard {

// The largest JSON part and payload a frame may announce.
inline constexpr std::uint32_t kClipMaxJson = 16'777'216;
inline constexpr std::uint32_t kClipMaxPayload = 2'097'152;
inline constexpr std::size_t kClipHeaderSize = 8;
// The most file bytes either end asks for or answers with in one read.
inline constexpr std::uint32_t kClipReadChunk = 1'048'576;

// The variants, in their declared order; spelled Msg::Place … Msg::Data.
// (Outside Msg: a nested struct with member initializers can't be
// default-constructed inside its enclosing class, which the variant needs.)
namespace clip_msg {

// host to tray
struct Place {
  std::uint64_t key = 0;
  std::vector<proto::FileEntry> items;
  friend bool operator==(const Place&, const Place&) = default;
};
struct Withdraw {
  std::uint64_t key = 0;
  friend bool operator==(const Withdraw&, const Withdraw&) = default;
};
struct Local {
  std::uint64_t req = 0;
  std::uint64_t id = 0;
  std::vector<std::string> paths;  // absolute local paths; must be UTF-8 to be written
  friend bool operator==(const Local&, const Local&) = default;
};
struct LocalList {
  std::uint64_t req = 0;
  std::uint64_t id = 0;
  proto::FilePath path;
  friend bool operator==(const LocalList&, const LocalList&) = default;
};
struct LocalOpen {
  std::uint64_t req = 0;
  std::uint64_t id = 0;
  std::uint64_t file = 0;
  proto::FilePath path;
  std::uint64_t offset = 0;
  friend bool operator==(const LocalOpen&, const LocalOpen&) = default;
};
struct LocalRead {
  std::uint64_t req = 0;
  std::uint64_t file = 0;
  std::uint32_t len = 0;
  friend bool operator==(const LocalRead&, const LocalRead&) = default;
};
struct LocalClose {
  std::uint64_t file = 0;
  friend bool operator==(const LocalClose&, const LocalClose&) = default;
};
struct LocalDrop {
  std::uint64_t id = 0;
  friend bool operator==(const LocalDrop&, const LocalDrop&) = default;
};
struct ReadCopied {
  std::uint64_t req = 0;
  friend bool operator==(const ReadCopied&, const ReadCopied&) = default;
};
// tray to host
struct Ready {
  std::uint64_t key = 0;
  friend bool operator==(const Ready&, const Ready&) = default;
};
struct Items {
  std::uint64_t req = 0;
  std::vector<proto::FileEntry> items;
  friend bool operator==(const Items&, const Items&) = default;
};
struct Copied {
  std::uint64_t req = 0;
  std::vector<std::string> paths;
  std::optional<std::string> error;  // the clipboard's own description
  friend bool operator==(const Copied&, const Copied&) = default;
};
struct Opened {
  std::uint64_t req = 0;
  std::optional<proto::FileEntry> entry;
  std::optional<proto::FileError> error;
  friend bool operator==(const Opened&, const Opened&) = default;
};
struct RemoteList {
  std::uint64_t req = 0;
  std::uint64_t key = 0;
  proto::FilePath path;
  bool recursive = false;
  friend bool operator==(const RemoteList&, const RemoteList&) = default;
};
struct RemoteRead {
  std::uint64_t req = 0;
  std::uint64_t key = 0;
  std::uint64_t file = 0;
  proto::FilePath path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;
  std::uint64_t offset = 0;
  std::uint32_t len = 0;
  friend bool operator==(const RemoteRead&, const RemoteRead&) = default;
};
struct RemoteClose {
  std::uint64_t file = 0;
  friend bool operator==(const RemoteClose&, const RemoteClose&) = default;
};
// either way
struct Listed {
  std::uint64_t req = 0;
  std::vector<proto::FileEntry> entries;
  std::optional<proto::FileError> error;
  friend bool operator==(const Listed&, const Listed&) = default;
};
struct Data {  // the bytes travel as the frame's payload
  std::uint64_t req = 0;
  std::optional<proto::FileError> error;
  bool eof = false;
  friend bool operator==(const Data&, const Data&) = default;
};

}  // namespace clip_msg

struct Msg {
  using Place = clip_msg::Place;
  using Withdraw = clip_msg::Withdraw;
  using Local = clip_msg::Local;
  using LocalList = clip_msg::LocalList;
  using LocalOpen = clip_msg::LocalOpen;
  using LocalRead = clip_msg::LocalRead;
  using LocalClose = clip_msg::LocalClose;
  using LocalDrop = clip_msg::LocalDrop;
  using ReadCopied = clip_msg::ReadCopied;
  using Ready = clip_msg::Ready;
  using Items = clip_msg::Items;
  using Copied = clip_msg::Copied;
  using Opened = clip_msg::Opened;
  using RemoteList = clip_msg::RemoteList;
  using RemoteRead = clip_msg::RemoteRead;
  using RemoteClose = clip_msg::RemoteClose;
  using Listed = clip_msg::Listed;
  using Data = clip_msg::Data;

  std::variant<Place, Withdraw, Local, LocalList, LocalOpen, LocalRead, LocalClose, LocalDrop, ReadCopied, Ready,
               Items, Copied, Opened, RemoteList, RemoteRead, RemoteClose, Listed, Data>
      value;
  friend bool operator==(const Msg&, const Msg&) = default;
};

// The tags, in the variants' order.
inline constexpr std::array<std::string_view, 18> kClipTags{
    "place",  "withdraw", "local",      "localList",  "localOpen",  "localRead", "localClose", "localDrop", "readCopied",
    "ready",  "items",    "copied",     "opened",     "remoteList", "remoteRead", "remoteClose", "listed",  "data"};

[[nodiscard]] std::string_view clip_tag(const Msg& m);
// "items", "copied", "opened", "listed" and "data": the answers to requests.
[[nodiscard]] bool is_clip_reply(const Msg& m);
// The "req" of a request or a reply; none for a notice.
[[nodiscard]] std::optional<std::uint64_t> clip_req(const Msg& m);
// Sets the "req" of a request or reply; false (nothing changed) for a notice.
bool set_clip_req(Msg& m, std::uint64_t req);

// The compact JSON text. Fails with "path contains invalid UTF-8 characters"
// when a path of "local" or "copied" isn't UTF-8, and "a text of the message
// isn't UTF-8" for any other text.
[[nodiscard]] base::Result<std::string> serialize_clip_msg(const Msg& m);
// One message from a frame's JSON part; fails with "bad clipboard pipe
// message" and the reason as its cause.
[[nodiscard]] base::Result<Msg> decode_clip_msg(std::string_view json);
// Whether the message can be written: it serializes within kClipMaxJson.
// An answer that can outgrow a frame (a peer's listing) is checked with it
// before it is sent.
[[nodiscard]] bool fits_clip_frame(const Msg& m);

struct ClipHeader {
  std::uint32_t json = 0;
  std::uint32_t payload = 0;
};
// Both lengths, or "a clipboard pipe message is too large".
[[nodiscard]] base::Result<ClipHeader> read_clip_header(std::span<const std::uint8_t, kClipHeaderSize> bytes);
[[nodiscard]] std::array<std::uint8_t, kClipHeaderSize> clip_header_bytes(std::uint32_t json, std::uint32_t payload);
// A whole frame as write_clip_frame sends it.
[[nodiscard]] base::Result<Bytes> encode_clip_frame(const Msg& m, ByteView payload = {});

// One frame read: the message and its payload (kept even when the message
// isn't "data"; the receiver drops it).
struct ClipFrame {
  Msg msg;
  Bytes payload;
};

// The next frame; none when the stream ended cleanly, that is before a
// frame's 8 header bytes were all there; an error for a bad header or
// message, or the stream ending or failing inside a frame. A cancelled read
// throws operation_aborted.
template <class Stream>
[[nodiscard]] base::Awaitable<base::Result<std::optional<ClipFrame>>> read_clip_frame(Stream& stream) {
  namespace asio = boost::asio;
  using Out = base::Result<std::optional<ClipFrame>>;
  std::array<std::uint8_t, kClipHeaderSize> head{};
  {
    auto [ec, n] = co_await asio::async_read(stream, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof || (ec == asio::error::connection_reset && n == 0)) co_return Out{std::nullopt};
    if (ec) co_return base::fail(base::Error::os(ec.value(), "read"));
  }
  base::Result<ClipHeader> header = read_clip_header(head);
  if (!header) co_return std::unexpected(std::move(header).error());
  ClipFrame frame;
  std::string json(header->json, '\0');  // both at their full sizes, once the lengths are checked
  frame.payload.resize(header->payload);
  {
    std::array<asio::mutable_buffer, 2> body{asio::buffer(json), asio::buffer(frame.payload)};
    auto [ec, n] = co_await asio::async_read(stream, body, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec == asio::error::eof) co_return base::fail("the pipe ended inside a message");
    if (ec) co_return base::fail(base::Error::os(ec.value(), "read"));
  }
  base::Result<Msg> msg = decode_clip_msg(json);
  if (!msg) co_return std::unexpected(std::move(msg).error());
  frame.msg = std::move(*msg);
  co_return Out{std::move(frame)};
}

namespace detail {
template <class Stream>
[[nodiscard]] base::Awaitable<base::Result<void>> write_clip_json(Stream& stream, base::Result<std::string> json,
                                                                  ByteView payload) {
  namespace asio = boost::asio;
  if (!json) co_return std::unexpected(std::move(json).error());
  if (json->size() > kClipMaxJson || payload.size() > kClipMaxPayload) {
    co_return base::fail("a clipboard pipe message is too large");
  }
  const auto head = clip_header_bytes(static_cast<std::uint32_t>(json->size()), static_cast<std::uint32_t>(payload.size()));
  std::array<asio::const_buffer, 3> frame{asio::buffer(head), asio::buffer(*json), asio::buffer(payload.data(), payload.size())};
  auto [ec, n] = co_await asio::async_write(stream, frame, asio::as_tuple(asio::use_awaitable));
  (void)n;
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return base::fail(base::Error::os(ec.value(), "write"));
  co_return base::Result<void>{};
}
}  // namespace detail

// Writes one frame whole: header, JSON, payload. Fails when the message
// can't be serialized or is past the limits (nothing is written then), or
// the write fails. The message is serialized at the call, so it may be a
// temporary; the payload's bytes must live until the write is awaited.
template <class Stream>
[[nodiscard]] base::Awaitable<base::Result<void>> write_clip_frame(Stream& stream, const Msg& m, ByteView payload = {}) {
  return detail::write_clip_json(stream, serialize_clip_msg(m), payload);
}

// The debug form for logs: the variant's name and its fields, lists shown by
// their length ("RemoteRead { req: 12, key: 4294967299, file: 11, path: 2 names, … }").
[[nodiscard]] std::string clip_msg_debug(const Msg& m);

}  // namespace quillet::clipboard

template <>
struct fmt::formatter<quillet::clipboard::Msg> : fmt::formatter<std::string_view> {
  auto format(const quillet::clipboard::Msg& m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quillet::clipboard::clip_msg_debug(m), ctx);
  }
};
