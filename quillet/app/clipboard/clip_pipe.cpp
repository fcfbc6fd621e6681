/*
 * Turns clipboard pipe messages into JSON frames and back, and prints them for logs. Writing
 * visits the variant, and the write_members overload for its type adds the members after "t".
 * Reading looks the tag up in kClipTags and passes its position to read_variant, which fills the
 * matching struct. The variant's alternatives, kClipTags and the case numbers must therefore keep
 * one shared order, and a new message needs a place in each. Nothing here keeps state between
 * calls; stream reading and writing live in the header's templates and call these functions.
 */
#include "quillet/app/clipboard/clip_pipe.hpp"

#include <algorithm>
#include <type_traits>

#include "quillet/base/utf8.hpp"
#include "quillet/link/console/values.hpp"
#include "quillet/proto/json_read.hpp"
#include "quillet/proto/json_write.hpp"

namespace quillet::clipboard {
namespace {

using proto::FileEntry;
using proto::FileError;
using proto::FilePath;
using proto::JsonRecord;
using proto::JsonWriter;
using Entries = std::vector<FileEntry>;

// ---- writing ----

void write_path(JsonWriter& w, const FilePath& path) {
  // A path goes out as an array of its names and is not joined with a separator, so photos/a.jpg
  // becomes ["photos","a.jpg"] and an empty path becomes [].
  w.begin_array();
  for (const auto& name : path) w.string(name);
  w.end_array();
}
void write_entries(JsonWriter& w, const Entries& entries) {
  w.begin_array();
  for (const auto& e : entries) link::console::write_file_entry(w, e);
  w.end_array();
}
// An absent error is written as an explicit null, so the member is present in every message that
// has one. The reading side takes null and a missing member alike.
void write_error(JsonWriter& w, const std::optional<FileError>& e) {
  if (e) {
    link::console::write_file_error(w, *e);
  } else {
    w.null();
  }
}
void write_opt_u64(JsonWriter& w, const std::optional<std::uint64_t>& v) {
  if (v) {
    w.u64(*v);
  } else {
    w.null();
  }
}
void write_paths(JsonWriter& w, const std::vector<std::string>& paths) {
  w.begin_array();
  for (const auto& p : paths) w.string(p);
  w.end_array();
}

// Each overload writes the members of one message after the caller has opened the object and
// written "t". The order of the calls is the order on the wire, which the tests compare byte for
// byte. A trailing key() leaves the writer waiting for a value, so the next call must supply
// exactly one.
void write_members(JsonWriter& w, const Msg::Place& m) {
  w.member_u64("key", m.key).key("items");
  write_entries(w, m.items);
}
void write_members(JsonWriter& w, const Msg::Withdraw& m) { w.member_u64("key", m.key); }
void write_members(JsonWriter& w, const Msg::Local& m) {
  w.member_u64("req", m.req).member_u64("id", m.id).key("paths");
  write_paths(w, m.paths);
}
void write_members(JsonWriter& w, const Msg::LocalList& m) {
  w.member_u64("req", m.req).member_u64("id", m.id).key("path");
  write_path(w, m.path);
}
void write_members(JsonWriter& w, const Msg::LocalOpen& m) {
  w.member_u64("req", m.req).member_u64("id", m.id).member_u64("file", m.file).key("path");
  write_path(w, m.path);
  w.member_u64("offset", m.offset);
}
void write_members(JsonWriter& w, const Msg::LocalRead& m) {
  w.member_u64("req", m.req).member_u64("file", m.file).member_u64("len", m.len);
}
void write_members(JsonWriter& w, const Msg::LocalClose& m) { w.member_u64("file", m.file); }
void write_members(JsonWriter& w, const Msg::LocalDrop& m) { w.member_u64("id", m.id); }
void write_members(JsonWriter& w, const Msg::ReadCopied& m) { w.member_u64("req", m.req); }
void write_members(JsonWriter& w, const Msg::Ready& m) { w.member_u64("key", m.key); }
void write_members(JsonWriter& w, const Msg::Items& m) {
  w.member_u64("req", m.req).key("items");
  write_entries(w, m.items);
}
// The error here is free text and not a FileError, so it is written as a string and can't go
// through write_error.
void write_members(JsonWriter& w, const Msg::Copied& m) {
  w.member_u64("req", m.req).key("paths");
  write_paths(w, m.paths);
  w.key("error");
  if (m.error) {
    w.string(*m.error);
  } else {
    w.null();
  }
}
void write_members(JsonWriter& w, const Msg::Opened& m) {
  w.member_u64("req", m.req).key("entry");
  if (m.entry) {
    link::console::write_file_entry(w, *m.entry);
  } else {
    w.null();
  }
  w.key("error");
  write_error(w, m.error);
}
void write_members(JsonWriter& w, const Msg::RemoteList& m) {
  w.member_u64("req", m.req).member_u64("key", m.key).key("path");
  write_path(w, m.path);
  w.key("recursive").boolean(m.recursive);
}
// The optional mtime sits between required numbers, so the chain is broken to write it as a number
// or null in its fixed place.
void write_members(JsonWriter& w, const Msg::RemoteRead& m) {
  w.member_u64("req", m.req).member_u64("key", m.key).member_u64("file", m.file).key("path");
  write_path(w, m.path);
  w.member_u64("size", m.size).key("mtime");
  write_opt_u64(w, m.mtime);
  w.member_u64("offset", m.offset).member_u64("len", m.len);
}
void write_members(JsonWriter& w, const Msg::RemoteClose& m) { w.member_u64("file", m.file); }
void write_members(JsonWriter& w, const Msg::Listed& m) {
  w.member_u64("req", m.req).key("entries");
  write_entries(w, m.entries);
  w.key("error");
  write_error(w, m.error);
}
// Only the request number, the error and the end mark are JSON. The file bytes are handed
// separately to the frame functions as the payload.
void write_members(JsonWriter& w, const Msg::Data& m) {
  w.member_u64("req", m.req).key("error");
  write_error(w, m.error);
  w.key("eof").boolean(m.eof);
}

// The local paths a message carries, which the writer names in its error.
const std::vector<std::string>* local_paths(const Msg& m) {
  // These two alternatives hold whole paths as plain strings. Text in other messages, such as the
  // names of a FilePath, is left to the writer's own check at the end of serialize_clip_msg.
  if (const auto* l = std::get_if<Msg::Local>(&m.value)) return &l->paths;
  if (const auto* c = std::get_if<Msg::Copied>(&m.value)) return &c->paths;
  return nullptr;
}

// ---- reading ----

template <class T>
base::Result<T> req(JsonRecord& r, std::string_view name) {
  return r.required<T>(name);
}
// A missing member takes the nullopt default, and an explicit null also gives nullopt. A value of
// the wrong type is still an error: "mtime":-1 is refused, not read as absent.
template <class T>
base::Result<std::optional<T>> opt(JsonRecord& r, std::string_view name) {
  return r.or_default<std::optional<T>>(name, std::nullopt);
}

// Builds the message whose position in kClipTags is tag. Members are looked up by name, so their
// order in the JSON doesn't matter, but they are checked in the order written here: QUILLET_TRY
// returns at the first bad one, and that is the one the error names.
base::Result<Msg> read_variant(std::size_t tag, JsonRecord& r) {
  using U64 = std::uint64_t;
  switch (tag) {
    case 0: {
      Msg::Place m;
      m.key = QUILLET_TRY(req<U64>(r, "key"));
      m.items = QUILLET_TRY(req<Entries>(r, "items"));
      return Msg{std::move(m)};
    }
    case 1: return Msg{Msg::Withdraw{.key = QUILLET_TRY(req<U64>(r, "key"))}};
    case 2: {
      Msg::Local m;
      m.req = QUILLET_TRY(req<U64>(r, "req"));
      m.id = QUILLET_TRY(req<U64>(r, "id"));
      m.paths = QUILLET_TRY(req<std::vector<std::string>>(r, "paths"));
      return Msg{std::move(m)};
    }
    case 3: {
      Msg::LocalList m;
      m.req = QUILLET_TRY(req<U64>(r, "req"));
      m.id = QUILLET_TRY(req<U64>(r, "id"));
      m.path = QUILLET_TRY(req<FilePath>(r, "path"));
      return Msg{std::move(m)};
    }
    case 4: {
      Msg::LocalOpen m;
      m.req = QUILLET_TRY(req<U64>(r, "req"));
      m.id = QUILLET_TRY(req<U64>(r, "id"));
      m.file = QUILLET_TRY(req<U64>(r, "file"));
      m.path = QUILLET_TRY(req<FilePath>(r, "path"));
      m.offset = QUILLET_TRY(req<U64>(r, "offset"));
      return Msg{std::move(m)};
    }
    case 5: {
      Msg::LocalRead m;
      m.req = QUILLET_TRY(req<U64>(r, "req"));
      m.file = QUILLET_TRY(req<U64>(r, "file"));
      // Read as 32 bits, unlike the neighbouring members, so 4294967295 is accepted and 4294967296
      // fails on `len` instead of being cut down to 0.
      m.len = QUILLET_TRY(req<std::uint32_t>(r, "len"));
      return Msg{m};
    }
    case 6: return Msg{Msg::LocalClose{.file = QUILLET_TRY(req<U64>(r, "file"))}};
    case 7: return Msg{Msg::LocalDrop{.id = QUILLET_TRY(req<U64>(r, "id"))}};
    case 8: return Msg{Msg::ReadCopied{.req = QUILLET_TRY(req<U64>(r, "req"))}};
    case 9: return Msg{Msg::Ready{.key = QUILLET_TRY(req<U64>(r, "key"))}};
    case 10: {
      Msg::Items m;
      m.req = QUILLET_TRY(req<U64>(r, "req"));
      m.items = QUILLET_TRY(req<Entries>(r, "items"));
      return Msg{std::move(m)};
    }
    case 11: {
      Msg::Copied m;
      m.req = QUILLET_TRY(req<U64>(r, "req"));
      m.paths = QUILLET_TRY(req<std::vector<std::string>>(r, "paths"));
      // The type must be a string here; the other replies that have an "error" member read it as a
      // FileError.
      m.error = QUILLET_TRY(opt<std::string>(r, "error"));
      return Msg{std::move(m)};
    }
    case 12: {
      Msg::Opened m;
      m.req = QUILLET_TRY(req<U64>(r, "req"));
      // Entry and error are both optional and independent. A message with neither decodes, so the
      // receiver has to handle that combination itself.
      m.entry = QUILLET_TRY(opt<FileEntry>(r, "entry"));
      m.error = QUILLET_TRY(opt<FileError>(r, "error"));
      return Msg{std::move(m)};
    }
    case 13: {
      Msg::RemoteList m;
      m.req = QUILLET_TRY(req<U64>(r, "req"));
      m.key = QUILLET_TRY(req<U64>(r, "key"));
      m.path = QUILLET_TRY(req<FilePath>(r, "path"));
      m.recursive = QUILLET_TRY(req<bool>(r, "recursive"));
      return Msg{std::move(m)};
    }
    case 14: {
      Msg::RemoteRead m;
      m.req = QUILLET_TRY(req<U64>(r, "req"));
      m.key = QUILLET_TRY(req<U64>(r, "key"));
      m.file = QUILLET_TRY(req<U64>(r, "file"));
      m.path = QUILLET_TRY(req<FilePath>(r, "path"));
      m.size = QUILLET_TRY(req<U64>(r, "size"));
      m.mtime = QUILLET_TRY(opt<U64>(r, "mtime"));
      m.offset = QUILLET_TRY(req<U64>(r, "offset"));
      m.len = QUILLET_TRY(req<std::uint32_t>(r, "len"));
      return Msg{std::move(m)};
    }
    case 15: return Msg{Msg::RemoteClose{.file = QUILLET_TRY(req<U64>(r, "file"))}};
    case 16: {
      Msg::Listed m;
      m.req = QUILLET_TRY(req<U64>(r, "req"));
      m.entries = QUILLET_TRY(req<Entries>(r, "entries"));
      m.error = QUILLET_TRY(opt<FileError>(r, "error"));
      return Msg{std::move(m)};
    }
    // Position 17, "data", lands here, since read_msg passes only positions found in the table. A
    // tag added to kClipTags without a case of its own would also be read as Data, so add the case
    // together with the tag.
    default: {
      Msg::Data m;
      m.req = QUILLET_TRY(req<U64>(r, "req"));
      m.error = QUILLET_TRY(opt<FileError>(r, "error"));
      m.eof = QUILLET_TRY(req<bool>(r, "eof"));
      return Msg{m};
    }
  }
}

// Checks go from the outside in: valid JSON, an object, no repeated member, a known string tag,
// then the members of that variant. Each step relies on the one before it, and the first failure
// decides the reason that is reported.
base::Result<Msg> read_msg(std::string_view json) {
  auto doc = proto::read_json(json);
  if (!doc) return base::fail("{}", doc.error().text());
  const nlohmann::json& root = doc->value;
  if (!root.is_object()) return base::fail("invalid type: {}, expected an object", proto::json_kind(root));
  // A parsed JSON object holds one value per name, so a repeat can't be seen in root any more and
  // has to come from the parser's own list. Checking before "t" is looked up means that no member
  // is read from a message with repeats.
  if (!doc->root_repeats.empty()) return base::fail("duplicate field `{}`", doc->root_repeats.front());
  const auto t = root.find("t");
  if (t == root.end()) return base::fail("missing field `t`");
  if (!t->is_string()) return base::fail("invalid type: {}, expected a tag", proto::json_kind(*t));
  // get_ref throws when the value isn't a string, so the type check above must stay in front of
  // it. The reference points into doc, which lives until the function returns.
  const auto& name = t->get_ref<const std::string&>();
  const auto known = std::find(kClipTags.begin(), kClipTags.end(), name);
  // The name comes from the other end and goes into an error text, so it is first made valid
  // UTF-8.
  if (known == kClipTags.end()) return base::fail("unknown variant `{}`", base::to_valid_utf8(name));
  auto record = QUILLET_TRY(JsonRecord::open(root, name));
  // The distance from the start of the table is the variant's index: "localRead" is at position 5
  // and selects case 5.
  return read_variant(static_cast<std::size_t>(known - kClipTags.begin()), record);
}

// ---- the debug form ----

std::string opt_text(const std::optional<std::uint64_t>& v) { return v ? fmt::format("{}", *v) : "none"; }
// A known error prints its name. A number past the end of the name table prints as digits, which
// also keeps the lookup inside the table, because a decoded error can hold a value that has no
// name.
std::string opt_text(const std::optional<FileError>& e) {
  if (!e) return "none";
  const auto n = static_cast<std::uint32_t>(*e);
  return n < link::console::kFileErrorNames.size() ? std::string(link::console::kFileErrorNames[n])
                                                   : fmt::format("{}", n);
}

// The visitor behind clip_msg_debug, with one overload per alternative, so a new message doesn't
// compile until it has one. Lists and paths are shown by their length, which keeps a line short
// for a listing of thousands of entries and leaves file names out. The doubled braces are fmt's
// way to print a single one.
struct Debug {
  std::string operator()(const Msg::Place& m) const {
    return fmt::format("Place {{ key: {}, items: {} }}", m.key, m.items.size());
  }
  std::string operator()(const Msg::Withdraw& m) const { return fmt::format("Withdraw {{ key: {} }}", m.key); }
  std::string operator()(const Msg::Local& m) const {
    return fmt::format("Local {{ req: {}, id: {}, paths: {} }}", m.req, m.id, m.paths.size());
  }
  std::string operator()(const Msg::LocalList& m) const {
    return fmt::format("LocalList {{ req: {}, id: {}, path: {} names }}", m.req, m.id, m.path.size());
  }
  std::string operator()(const Msg::LocalOpen& m) const {
    return fmt::format("LocalOpen {{ req: {}, id: {}, file: {}, path: {} names, offset: {} }}", m.req, m.id, m.file,
                       m.path.size(), m.offset);
  }
  std::string operator()(const Msg::LocalRead& m) const {
    return fmt::format("LocalRead {{ req: {}, file: {}, len: {} }}", m.req, m.file, m.len);
  }
  std::string operator()(const Msg::LocalClose& m) const { return fmt::format("LocalClose {{ file: {} }}", m.file); }
  std::string operator()(const Msg::LocalDrop& m) const { return fmt::format("LocalDrop {{ id: {} }}", m.id); }
  std::string operator()(const Msg::ReadCopied& m) const { return fmt::format("ReadCopied {{ req: {} }}", m.req); }
  std::string operator()(const Msg::Ready& m) const { return fmt::format("Ready {{ key: {} }}", m.key); }
  std::string operator()(const Msg::Items& m) const {
    return fmt::format("Items {{ req: {}, items: {} }}", m.req, m.items.size());
  }
  // The error is the one free text printed as it came, so it is made valid UTF-8 first.
  std::string operator()(const Msg::Copied& m) const {
    return fmt::format("Copied {{ req: {}, paths: {}, error: {} }}", m.req, m.paths.size(),
                       m.error ? base::to_valid_utf8(*m.error) : std::string("none"));
  }
  std::string operator()(const Msg::Opened& m) const {
    return fmt::format("Opened {{ req: {}, entry: {}, error: {} }}", m.req, m.entry ? "some" : "none",
                       opt_text(m.error));
  }
  std::string operator()(const Msg::RemoteList& m) const {
    return fmt::format("RemoteList {{ req: {}, key: {}, path: {} names, recursive: {} }}", m.req, m.key,
                       m.path.size(), m.recursive);
  }
  std::string operator()(const Msg::RemoteRead& m) const {
    return fmt::format("RemoteRead {{ req: {}, key: {}, file: {}, path: {} names, size: {}, mtime: {}, offset: {}, len: {} }}",
                       m.req, m.key, m.file, m.path.size(), m.size, opt_text(m.mtime), m.offset, m.len);
  }
  std::string operator()(const Msg::RemoteClose& m) const { return fmt::format("RemoteClose {{ file: {} }}", m.file); }
  std::string operator()(const Msg::Listed& m) const {
    return fmt::format("Listed {{ req: {}, entries: {}, error: {} }}", m.req, m.entries.size(), opt_text(m.error));
  }
  std::string operator()(const Msg::Data& m) const {
    return fmt::format("Data {{ req: {}, error: {}, eof: {} }}", m.req, opt_text(m.error), m.eof);
  }
};

// True for message types with a member called req. The notices Place, Withdraw, LocalClose,
// LocalDrop, Ready and RemoteClose don't have one. Giving a struct such a member is enough to
// change what clip_req and set_clip_req do with it.
template <class T>
concept HasReq = requires(T t) { t.req; };

}  // namespace

std::string_view clip_tag(const Msg& m) { return kClipTags[m.value.index()]; }

// Replies are listed by type because "req" can't tell them apart: requests carry it as well. A new
// reply type has to be added here by hand.
bool is_clip_reply(const Msg& m) {
  return std::holds_alternative<Msg::Items>(m.value) || std::holds_alternative<Msg::Copied>(m.value) ||
         std::holds_alternative<Msg::Opened>(m.value) || std::holds_alternative<Msg::Listed>(m.value) ||
         std::holds_alternative<Msg::Data>(m.value);
}

std::optional<std::uint64_t> clip_req(const Msg& m) {
  return std::visit(
      [](const auto& v) -> std::optional<std::uint64_t> {
        if constexpr (HasReq<std::decay_t<decltype(v)>>) {
          return v.req;
        } else {
          return std::nullopt;
        }
      },
      m.value);
}

bool set_clip_req(Msg& m, std::uint64_t req) {
  return std::visit(
      [req](auto& v) {
        if constexpr (HasReq<std::decay_t<decltype(v)>>) {
          v.req = req;
          return true;
        } else {
          return false;
        }
      },
      m.value);
}

// Local paths are checked before anything is written, so a bad one gets its own error text. Bad
// text elsewhere shows up only through w.ok() at the end. The size isn't limited here;
// fits_clip_frame and write_clip_json compare it with kClipMaxJson.
base::Result<std::string> serialize_clip_msg(const Msg& m) {
  if (const auto* paths = local_paths(m)) {
    if (!std::all_of(paths->begin(), paths->end(), [](const std::string& p) { return base::is_valid_utf8(p); })) {
      return base::fail("path contains invalid UTF-8 characters");
    }
  }
  std::string out;
  JsonWriter w(out);
  w.begin_object().member("t", clip_tag(m));
  std::visit([&w](const auto& v) { write_members(w, v); }, m.value);
  w.end_object();
  // Asked once, after the object is closed, so the overloads of write_members needn't report
  // errors. The partly usable text in out is dropped on failure.
  if (!w.ok()) return base::fail("a text of the message isn't UTF-8");
  return out;
}

base::Result<Msg> decode_clip_msg(std::string_view json) {
  return base::with_context(read_msg(json), "bad clipboard pipe message");
}

// Serializes the whole message just to measure it, so the check costs as much as writing it. A
// message that can't be serialized gives false too, and a payload isn't taken into account.
bool fits_clip_frame(const Msg& m) {
  const auto json = serialize_clip_msg(m);
  return json && json->size() <= kClipMaxJson;
}

base::Result<ClipHeader> read_clip_header(std::span<const std::uint8_t, kClipHeaderSize> bytes) {
  const ClipHeader h{base::load_le<std::uint32_t>(bytes.data()), base::load_le<std::uint32_t>(bytes.data() + 4)};
  // Each length is held to its own limit, and a length equal to its limit passes. read_clip_frame
  // allocates both buffers from these numbers, so this has to come first.
  if (h.json > kClipMaxJson || h.payload > kClipMaxPayload) return base::fail("a clipboard pipe message is too large");
  return h;
}

// The inverse of read_clip_header, without its limit check. The bytes are stored little-endian: a
// JSON length of 133 becomes 85 00 00 00, and a payload of 1,048,576 becomes 00 00 10 00.
std::array<std::uint8_t, kClipHeaderSize> clip_header_bytes(std::uint32_t json, std::uint32_t payload) {
  std::array<std::uint8_t, kClipHeaderSize> out{};
  base::store_le(out.data(), json);
  base::store_le(out.data() + 4, payload);
  return out;
}

base::Result<Bytes> encode_clip_frame(const Msg& m, ByteView payload) {
  auto json = QUILLET_TRY(serialize_clip_msg(m));
  const auto head = clip_header_bytes(static_cast<std::uint32_t>(json.size()), static_cast<std::uint32_t>(payload.size()));
  Bytes out;
  // Reserving the full size means the three appends don't reallocate. A 133-byte message without
  // payload gives 8 + 133 + 0 = 141 bytes.
  out.reserve(head.size() + json.size() + payload.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), json.begin(), json.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::string clip_msg_debug(const Msg& m) { return std::visit(Debug{}, m.value); }

}  // namespace quillet::clipboard
