// The clipboard pipe's frames and messages: exact bytes, the limits over a
// real socket pair, what the decoder refuses, and what survives a round trip.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "quillet/app/clipboard/clip_pipe.hpp"
#include "quillet/app/clipboard/testing/clip_msg_print.hpp"
#include "quillet/base/task.hpp"

namespace quillet::clipboard {
namespace {

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;
using proto::FileError;
using proto::FileKind;

// The bytes are unsigned, so they are viewed as char to build a string. Nothing checks the range:
// from + n must not pass the end of b.
std::string text_of(const Bytes& b, std::size_t from, std::size_t n) {
  return std::string(reinterpret_cast<const char*>(b.data()) + from, n);
}

// Pins the wire format with literal bytes, so a change to member order, spacing, null handling or
// byte order fails here even when encoder and decoder still agree with each other.
TEST(ClipPipeTest, WorkedExampleIsByteExact) {
  // The key is 2^32 + 3, which shows that it isn't cut to 32 bits on its way into the JSON.
  const Msg read{Msg::RemoteRead{.req = 12, .key = 4294967299, .file = 11, .path = {"photos", "a.jpg"},
                                 .size = 3500000, .mtime = std::nullopt, .offset = 0, .len = 1048576}};
  const auto frame = encode_clip_frame(read);
  ASSERT_TRUE(frame) << frame.error().chain_text();
  // 0x85 is 133, the length of the JSON text below. The last four bytes are the payload length,
  // zero here.
  const Bytes head{0x85, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(Bytes(frame->begin(), frame->begin() + 8), head);
  EXPECT_EQ(text_of(*frame, 8, frame->size() - 8),
            R"({"t":"remoteRead","req":12,"key":4294967299,"file":11,"path":["photos","a.jpg"],"size":3500000,"mtime":null,"offset":0,"len":1048576})");
  EXPECT_EQ(frame->size(), 8u + 133u);

  const Bytes bytes(1'048'576, 0x5a);
  const auto data = encode_clip_frame(Msg{Msg::Data{.req = 12, .error = std::nullopt, .eof = false}}, bytes);
  ASSERT_TRUE(data) << data.error().chain_text();
  // 0x2e is 46, the JSON length. The payload length 00 00 10 00 reads little-endian as 0x00100000,
  // which is 1,048,576. The payload itself begins at offset 8 + 46 = 54.
  const Bytes data_head{0x2e, 0, 0, 0, 0, 0, 0x10, 0};
  EXPECT_EQ(Bytes(data->begin(), data->begin() + 8), data_head);
  EXPECT_EQ(text_of(*data, 8, 46), R"({"t":"data","req":12,"error":null,"eof":false})");
  EXPECT_EQ(data->size(), 8u + 46u + bytes.size());
}

// Writes `bytes` into one end of a socket pair, then reads one frame at the
// other; what was left unread comes back too.
struct ReadOutcome {
  // Starts as a success without a frame, only so that the member has a value. The reader coroutine
  // in read_one overwrites it.
  base::Result<std::optional<ClipFrame>> frame = std::optional<ClipFrame>{};
  Bytes left;
};
// Writer and reader run as two coroutines on one io_context. They have to run side by side: the
// largest frame is about 18 MB, more than a socket normally buffers, so the write can finish only
// while the other end is reading.
ReadOutcome read_one(const Bytes& bytes) {
  asio::io_context io;
  Socket a(io), b(io);
  asio::local::connect_pair(a, b);
  ReadOutcome out;
  auto writer = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
    auto [ec, n] = co_await asio::async_write(a, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)n;
    // Closing the sending side gives the reader its end of stream. Without it a frame cut short
    // would leave read_clip_frame waiting, and the final read below would never return.
    a.shutdown(Socket::shutdown_send);
  });
  auto reader = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
    auto reading = read_clip_frame(b);
    out.frame = co_await std::move(reading);
  });
  io.run();
  boost::system::error_code ec;
  // This read blocks until end of file, which arrives as an error in ec and is expected, so ec
  // isn't looked at. Whatever read_clip_frame didn't consume ends up in left.
  asio::read(b, asio::dynamic_buffer(out.left), ec);  // to the end the writer made
  return out;
}

// Copies the parts into one buffer. The views may point at temporaries in the call, since those
// live until the whole expression has been evaluated.
Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(ClipPipeTest, LimitsAreExactAndCheckedBeforeTheBody) {
  // The largest frame: a "data" padded with white space to the JSON limit.
  std::string json = R"({"t":"data","req":3,"eof":true})";
  // White space after the object is allowed, so padding brings the length to exactly 16,777,216
  // while the message stays small and easy to compare.
  json.resize(kClipMaxJson, ' ');
  const Bytes payload(kClipMaxPayload, 0xab);
  const auto head = clip_header_bytes(kClipMaxJson, kClipMaxPayload);
  const Bytes largest = concat({head, ByteView(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()), payload});
  const ReadOutcome ok = read_one(largest);
  ASSERT_TRUE(ok.frame) << ok.frame.error().chain_text();
  // Two layers are checked: the line above rules out an error, and this one rules out a clean end
  // of stream without a frame.
  ASSERT_TRUE(*ok.frame);
  EXPECT_EQ((*ok.frame)->msg, (Msg{Msg::Data{.req = 3, .error = std::nullopt, .eof = true}}));
  EXPECT_EQ((*ok.frame)->payload, payload);

  // One byte more in either length fails on the header alone: the bytes
  // after it are still unread.
  const Bytes after{'{', 'x', '}'};
  // Each pair puts one length a single byte over its limit and keeps the other within bounds, so
  // both comparisons are tested separately.
  for (const auto& [j, p] : {std::pair{kClipMaxJson + 1, 0u}, std::pair{2u, kClipMaxPayload + 1}}) {
    const ReadOutcome over = read_one(concat({clip_header_bytes(j, p), after}));
    ASSERT_FALSE(over.frame);
    EXPECT_EQ(over.frame.error().chain_text(), "a clipboard pipe message is too large");
    // All three bytes are still in the socket, which proves that the reader stopped after the
    // 8-byte header and didn't try to read a body.
    EXPECT_EQ(over.left, after);
  }
}

// The writer never sends what the reader must refuse: a message past either
// limit fails and writes nothing, and the connection can go on.
TEST(ClipPipeTest, WriterRefusesFramesPastTheLimits) {
  const Msg small{Msg::Withdraw{.key = 1}};
  // The path alone is as long as the whole JSON limit, so the quotes, tag and other members around
  // it push the text past it.
  const Msg long_json{Msg::Local{.req = 1, .id = 2, .paths = {std::string(kClipMaxJson, 'a')}}};
  EXPECT_FALSE(fits_clip_frame(long_json));
  EXPECT_TRUE(fits_clip_frame(small));
  struct Case {
    const char* name;
    const Msg* msg;
    std::size_t payload;
  };
  const Case cases[] = {
      {"JSON past its limit", &long_json, 0},
      {"payload past its limit", &small, kClipMaxPayload + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    Socket a(io), b(io);
    asio::local::connect_pair(a, b);
    const Bytes payload(c.payload, 0x11);
    // Both results start as the opposite of what the test expects: refused as a success, next as a
    // failure. If the coroutine never ran, the assertions below would fail.
    base::Result<void> refused;
    base::Result<void> next = base::fail("not written");
    auto writer = base::spawn(io.get_executor(), [&]() -> base::Awaitable<void> {
      auto writing = write_clip_frame(a, *c.msg, payload);
      refused = co_await std::move(writing);
      // The second write goes to the same socket after the refusal, to show that the connection is
      // still usable.
      auto again = write_clip_frame(a, small);
      next = co_await std::move(again);
      a.shutdown(Socket::shutdown_send);
    });
    // No reader runs at the same time here. That works because the refused frame sends nothing and
    // the small one is just 8 + 24 = 32 bytes, which fit in the socket's buffer.
    io.run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain_text(), "a clipboard pipe message is too large");
    ASSERT_TRUE(next) << next.error().chain_text();
    Bytes arrived;
    boost::system::error_code ec;
    asio::read(b, asio::dynamic_buffer(arrived), ec);
    const auto expected = encode_clip_frame(small);
    ASSERT_TRUE(expected);
    // Exact equality matters: a header or any other byte sent by the refused write would stand in
    // front of the small frame and break the match.
    EXPECT_EQ(arrived, *expected);
  }
}

// The frame is 8 + 45 + 3 = 56 bytes, and it is cut at different points before the stream ends.
// Ending before the 8 header bytes are complete counts as a clean end, even after 5 of them; after
// that the same ending is an error.
TEST(ClipPipeTest, EndsCleanlyOnlyBetweenFrames) {
  const auto frame = encode_clip_frame(Msg{Msg::Data{.req = 1, .error = std::nullopt, .eof = false}}, Bytes{1, 2, 3});
  ASSERT_TRUE(frame);
  struct Case {
    const char* name;
    std::size_t cut;
    bool clean;
  };
  // A cut at 12 leaves 4 bytes of JSON, and a cut at 55 lacks just the last payload byte. Both
  // fail in the same read, since JSON and payload are filled by one call, so they share an error
  // text.
  const Case cases[] = {
      {"nothing", 0, true},
      {"part of the header", 5, true},
      {"inside the JSON", 12, false},
      {"inside the payload", frame->size() - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ReadOutcome out = read_one(Bytes(frame->begin(), frame->begin() + static_cast<std::ptrdiff_t>(c.cut)));
    if (c.clean) {
      ASSERT_TRUE(out.frame) << out.frame.error().chain_text();
      // A clean end is a success holding an empty optional, so callers must test both layers.
      EXPECT_FALSE(*out.frame);
    } else {
      ASSERT_FALSE(out.frame);
      EXPECT_EQ(out.frame.error().chain_text(), "the pipe ended inside a message");
    }
  }
  // A "place" with a payload is read whole; the payload comes along.
  const auto place = encode_clip_frame(Msg{Msg::Place{.key = 1, .items = {}}}, Bytes{9, 9});
  ASSERT_TRUE(place);
  const ReadOutcome out = read_one(*place);
  ASSERT_TRUE(out.frame && *out.frame);
  EXPECT_EQ((*out.frame)->msg, (Msg{Msg::Place{.key = 1, .items = {}}}));
  // Nothing left over means the unexpected payload was consumed with its frame, so the next read
  // would start at a header.
  EXPECT_TRUE(out.left.empty());
}

// Each input is a whole JSON part. The expected text is looked for anywhere in the error chain,
// while the outer message must be the same for every refusal, because decode_clip_msg adds it
// around the reason.
TEST(ClipPipeTest, DecoderRefusesWhatIsNotOneWholeMessage) {
  struct Case {
    const char* json;
    const char* error;  // null: decodes
  };
  // The pairs mark out the boundaries. A `len` of 4294967295 decodes and 4294967296 doesn't; white
  // space after the object passes and an `x` fails; an unknown member is ignored but a repeated
  // one is refused. Faults inside a nested entry are reported under the outer member, such as
  // `items`. The empty input checks only the outer message, which any refusal has.
  const Case cases[] = {
      {R"({"t":"withdraw","key":1,"key":2})", "duplicate field `key`"},
      {R"({"t":"withdraw","key":1} x)", "syntax error"},
      {"{\"t\":\"withdraw\",\"key\":1}\r\n\t ", nullptr},
      {R"({"t":"paste","key":1})", "unknown variant `paste`"},
      {R"({"t":5,"key":1})", "invalid type: an integer, expected a tag"},
      {R"({"key":1})", "missing field `t`"},
      {R"({"t":"localRead","req":1,"file":2})", "missing field `len`"},
      {R"({"t":"remoteRead","req":1,"key":2,"file":3,"path":[],"size":4,"mtime":-1,"offset":0,"len":1})",
       "field `mtime`"},
      {R"({"t":"localRead","req":1,"file":2,"len":4294967296})", "field `len`"},
      {R"({"t":"localRead","req":1,"file":2,"len":4294967295})", nullptr},
      {R"({"t":"withdraw","key":1.5})", "field `key`"},
      {R"({"t":"withdraw","key":"1"})", "field `key`"},
      {R"({"t":"withdraw","key":1,"extra":{"a":[1,2]}})", nullptr},
      {R"({"key":1,"t":"withdraw"})", nullptr},
      {R"({"t":"local","req":1,"id":2,"paths":["/a",3]})", "field `paths`"},
      {R"({"t":"items","req":1,"items":[{"path":["a"],"kind":"file","size":1,"size":2}]})", "field `items`"},
      {R"({"t":"opened","req":1,"entry":{"path":["a"],"kind":"pipe","size":1}})", "field `entry`"},
      {R"(["withdraw",1])", "expected an object"},
      {"", "bad clipboard pipe message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const auto m = decode_clip_msg(c.json);
    // A null error marks an input that must decode. The loop then moves on, because the checks
    // below read the error of a failed result.
    if (c.error == nullptr) {
      EXPECT_TRUE(m) << m.error().chain_text();
      continue;
    }
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "bad clipboard pipe message");
    EXPECT_NE(m.error().chain_text().find(c.error), std::string::npos) << m.error().chain_text();
  }
}

TEST(ClipPipeTest, OptionalMembersMayBeMissingOrNull) {
  // This text has no mtime at all, and the next one has it as null. Both must give the same
  // message, so a sender may leave the member out.
  const auto absent = decode_clip_msg(R"({"t":"remoteRead","req":1,"key":2,"file":3,"path":["a"],"size":4,"offset":0,"len":1})");
  const auto null = decode_clip_msg(
      R"({"t":"remoteRead","req":1,"key":2,"file":3,"path":["a"],"size":4,"mtime":null,"offset":0,"len":1})");
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(*absent, *null);
  EXPECT_EQ(std::get<Msg::RemoteRead>(absent->value).mtime, std::nullopt);

  const auto data = decode_clip_msg(R"({"t":"data","req":1,"eof":false})");
  ASSERT_TRUE(data);
  EXPECT_EQ(*data, (Msg{Msg::Data{.req = 1, .error = std::nullopt, .eof = false}}));
  // Neither entry nor error is given, and the message still decodes: the decoder doesn't insist
  // that one of them is set.
  const auto opened = decode_clip_msg(R"({"t":"opened","req":1})");
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, (Msg{Msg::Opened{.req = 1, .entry = std::nullopt, .error = std::nullopt}}));
}

// Numbers that have a name come back as the name: kind 2 as "link" and error 5 as "expired".
// Numbers without one, kind 7 and error 42, come back unchanged, so a value that this end doesn't
// know isn't lost on the way through. A missing mtime or error is written as null, a missing
// target is left out, and the members return to their fixed order.
TEST(ClipPipeTest, UnknownNumbersAndNamesRoundTrip) {
  struct Case {
    const char* in;
    const char* out;  // what writing the decoded message gives
  };
  const Case cases[] = {
      {R"({"t":"listed","req":1,"entries":[{"path":["a"],"kind":7,"size":1,"mtime":null}],"error":null})",
       R"({"t":"listed","req":1,"entries":[{"path":["a"],"kind":7,"size":1,"mtime":null}],"error":null})"},
      {R"({"t":"listed","req":1,"entries":[{"path":["a"],"kind":2,"size":1,"mtime":5,"target":"b"}]})",
       R"({"t":"listed","req":1,"entries":[{"path":["a"],"kind":"link","size":1,"mtime":5,"target":"b"}],"error":null})"},
      {R"({"t":"data","req":1,"error":42,"eof":true})", R"({"t":"data","req":1,"error":42,"eof":true})"},
      {R"({"t":"data","req":1,"error":5,"eof":true})", R"({"t":"data","req":1,"error":"expired","eof":true})"},
      {R"({"t":"opened","req":1,"entry":{"path":["f"],"kind":"file","size":3},"error":"denied"})",
       R"({"t":"opened","req":1,"entry":{"path":["f"],"kind":"file","size":3,"mtime":null},"error":"denied"})"},
      {R"({"eof":false,"req":2,"t":"data"})", R"({"t":"data","req":2,"error":null,"eof":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const auto m = decode_clip_msg(c.in);
    ASSERT_TRUE(m) << m.error().chain_text();
    const auto text = serialize_clip_msg(*m);
    ASSERT_TRUE(text) << text.error().chain_text();
    EXPECT_EQ(*text, c.out);
  }
  const auto decoded = decode_clip_msg(R"({"t":"data","req":1,"error":42,"eof":true})");
  ASSERT_TRUE(decoded);
  // The enum holds the raw number 42 although no enumerator is used for it, so code that switches
  // on a FileError has to expect values outside its names.
  EXPECT_EQ(std::get<Msg::Data>(decoded->value).error, static_cast<FileError>(42));
}

TEST(ClipPipeTest, EveryVariantRoundTrips) {
  const proto::FileEntry file{.path = {"a.txt"}, .kind = FileKind::File, .size = 10, .mtime = 1700000000000, .target = {}};
  const proto::FileEntry link{.path = {"l"}, .kind = FileKind::Link, .size = 0, .mtime = {}, .target = "a.txt"};
  // There are 21 messages for the 18 variants, because Copied, Opened and Listed appear both with
  // and without an error. Several numbers are chosen large: 2^64 - 1 as a key and 2^40 as an
  // offset would be damaged by a detour through a double or 32 bits respectively.
  const std::vector<Msg> all{
      {Msg::Place{.key = (3ull << 32) | 7, .items = {file, link}}},
      {Msg::Withdraw{.key = 9}},
      {Msg::Local{.req = 2, .id = 1, .paths = {"/home/u/a b", "/tmp/é"}}},
      {Msg::LocalList{.req = 3, .id = 1, .path = {"dir", "sub"}}},
      {Msg::LocalOpen{.req = 5, .id = 1, .file = 4, .path = {"dir", "x"}, .offset = 1ull << 40}},
      {Msg::LocalRead{.req = 6, .file = 4, .len = 4294967295u}},
      {Msg::LocalClose{.file = 4}},
      {Msg::LocalDrop{.id = 1}},
      {Msg::ReadCopied{.req = 7}},
      {Msg::Ready{.key = 18446744073709551615ull}},
      {Msg::Items{.req = 2, .items = {file}}},
      {Msg::Copied{.req = 7, .paths = {"/x"}, .error = {}}},
      {Msg::Copied{.req = 8, .paths = {}, .error = "the clipboard is held by another program"}},
      {Msg::Opened{.req = 5, .entry = file, .error = {}}},
      {Msg::Opened{.req = 5, .entry = {}, .error = FileError::NotFound}},
      {Msg::RemoteList{.req = 1, .key = 2, .path = {"photos"}, .recursive = true}},
      {Msg::RemoteRead{.req = 1, .key = 2, .file = 3, .path = {"p", "q"}, .size = 4, .mtime = 5, .offset = 6, .len = 7}},
      {Msg::RemoteClose{.file = 3}},
      {Msg::Listed{.req = 1, .entries = {file, link}, .error = {}}},
      {Msg::Listed{.req = 1, .entries = {}, .error = FileError::Expired}},
      {Msg::Data{.req = 1, .error = FileError::Io, .eof = false}},
  };
  // Marks each variant index that was tried. The count at the end fails if a variant is dropped
  // from the list, since the loop alone would pass without it.
  std::vector<bool> seen(kClipTags.size(), false);
  for (const Msg& m : all) {
    SCOPED_TRACE(clip_msg_debug(m));
    seen[m.value.index()] = true;
    const auto text = serialize_clip_msg(m);
    ASSERT_TRUE(text) << text.error().chain_text();
    // rfind with position 0 can match only at the start, so this tests for a prefix. The format
    // string gives {"t":"place", for the first message: "t" must be first, and a comma must follow
    // because every message has at least one more member.
    EXPECT_EQ(text->rfind(fmt::format(R"({{"t":"{}",)", clip_tag(m)), 0), 0u) << *text;
    const auto back = decode_clip_msg(*text);
    ASSERT_TRUE(back) << back.error().chain_text();
    EXPECT_EQ(*back, m);
  }
  // The number is written out, so adding a variant and a message for it means raising it here too.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 18);
}

TEST(ClipPipeTest, LocalPathsMustBeUtf8ToBeWritten) {
  // The byte ff can't occur in UTF-8. One bad path fails the whole message even though the one
  // before it is fine.
  const auto local = serialize_clip_msg(Msg{Msg::Local{.req = 1, .id = 2, .paths = {"/ok", "/bad\xff"}}});
  ASSERT_FALSE(local);
  EXPECT_EQ(local.error().message(), "path contains invalid UTF-8 characters");
  // c3 opens a two-byte sequence that never continues, so it is invalid by itself. This also shows
  // that encode_clip_frame passes on the failure to serialize instead of returning a frame.
  EXPECT_FALSE(encode_clip_frame(Msg{Msg::Copied{.req = 1, .paths = {"\xc3"}, .error = {}}}));
}

TEST(ClipPipeTest, RequestNumbersAndReplies) {
  // A request starts with number 0 and is given 9 afterwards. Reading it back gives 9, yet it
  // isn't a reply, because having a request number isn't what decides that.
  Msg read{Msg::LocalRead{.req = 0, .file = 4, .len = 1}};
  EXPECT_TRUE(set_clip_req(read, 9));
  EXPECT_EQ(clip_req(read), 9u);
  EXPECT_FALSE(is_clip_reply(read));
  // A notice has no place for a number, so setting one reports false and reading one gives none.
  Msg close{Msg::LocalClose{.file = 4}};
  EXPECT_FALSE(set_clip_req(close, 9));
  EXPECT_EQ(clip_req(close), std::nullopt);
  // Default-constructed messages are enough here, since only the type held by the variant is
  // looked at.
  EXPECT_TRUE(is_clip_reply(Msg{Msg::Copied{}}));
  EXPECT_FALSE(is_clip_reply(Msg{Msg::Ready{}}));
  // Formatting a Msg with fmt goes through clip_msg_debug, and the printed 9 is the number set
  // above.
  EXPECT_EQ(fmt::format("{}", read), "LocalRead { req: 9, file: 4, len: 1 }");
}

}  // namespace
}  // namespace quillet::clipboard
