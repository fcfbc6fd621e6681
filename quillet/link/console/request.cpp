/*
 * Turns the JSON text of one frame into a typed Request. read_request parses the text, checks the
 * root object and its "id", then passes the rest to attempt, first with the call table and then
 * with the command table. attempt resolves "cmd" to an index into that table and lets read_call or
 * read_command pull the members out of a JsonRecord. Errors inside an attempt are dropped, so a
 * body that fits neither table is reported with the one text kNoVariant. read_id parses the text
 * anew to recover just the id.
 */
#include "quillet/link/console/request.hpp"

#include <algorithm>

#include "quillet/base/secret.hpp"

namespace quillet::link::console {
namespace {

using nlohmann::json;
using proto::JsonRecord;

// T is deduced from the fallback where that already has the member's type, as with `false`.
// Callers name T where deduction can't give it: `{}` has no type, a plain 0 would make it int, and
// std::nullopt isn't an optional of anything.
template <class T>
base::Result<T> member_or(JsonRecord& r, std::string_view name, T fallback) {
  return r.or_default<T>(name, std::move(fallback));
}

// An absent or null "resume" is a success with an empty optional; a present one has to be exactly
// as long as a RelaySecret, or the whole connect fails.
base::Result<std::optional<proto::RelaySecret>> read_resume(JsonRecord& r) {
  auto bytes = QUILLET_TRY(r.or_default<std::optional<std::vector<std::uint8_t>>>("resume", std::nullopt));
  if (!bytes) return std::optional<proto::RelaySecret>{};
  // Has to come before the copy, which writes as many bytes as the vector holds and checks no
  // bound: 17 bytes would run one past the end of `secret`.
  if (bytes->size() != proto::RelaySecret{}.size()) return base::fail("invalid length {}, expected 16 bytes", bytes->size());
  proto::RelaySecret secret;
  std::copy(bytes->begin(), bytes->end(), secret.data());
  base::wipe(bytes->data(), bytes->size());  // a plain fill before the free may be dropped
  return std::optional<proto::RelaySecret>(std::move(secret));
}

// Only "code" and "ch" are required. The first member that can't be read ends the function, so a
// badly typed optional member fails the connect instead of taking its default.
base::Result<Call::Connect> read_connect(JsonRecord& r) {
  Call::Connect c;
  c.code = QUILLET_TRY(r.required<std::string>("code"));
  c.ch = QUILLET_TRY(r.required<std::uint32_t>("ch"));
  c.clipboard = QUILLET_TRY(member_or(r, "clipboard", false));
  c.resume = QUILLET_TRY(read_resume(r));
  c.host_key = QUILLET_TRY(member_or<std::optional<std::string>>(r, "hostKey", std::nullopt));
  c.pairing = QUILLET_TRY(member_or<std::optional<std::string>>(r, "pairing", std::nullopt));
  c.settings = QUILLET_TRY(member_or(r, "settings", default_quality()));
  c.audio = QUILLET_TRY(member_or(r, "audio", false));
  c.view = QUILLET_TRY(member_or<std::vector<proto::StreamView>>(r, "view", {}));
  c.privacy = QUILLET_TRY(member_or(r, "privacy", false));
  return c;
}

// The case numbers are positions in kCallNames, so table and switch have to change together:
// "remoteRead" stands at index 6, and both that name and the number 6 arrive at case 6.
base::Result<Call> read_call(std::uint32_t tag, JsonRecord& r) {
  switch (tag) {
    case 0: return Call{Call::AppInfo{}};
    case 1: return Call{QUILLET_TRY(read_connect(r))};
    case 2: return Call{Call::Ping{}};
    case 3: {
      Call::OfferFiles c;
      c.sid = QUILLET_TRY(r.required<std::uint32_t>("sid"));
      c.items = QUILLET_TRY(r.required<std::vector<proto::FileEntry>>("items"));
      return Call{std::move(c)};
    }
    case 4: {
      Call::FileListed c;
      c.req = QUILLET_TRY(r.required<std::uint32_t>("req"));
      // Both members may be left out: an answer with just an error is readable, and one with
      // neither is an empty listing.
      c.entries = QUILLET_TRY(member_or<std::vector<proto::FileEntry>>(r, "entries", {}));
      c.error = QUILLET_TRY(member_or<std::optional<proto::FileError>>(r, "error", std::nullopt));
      return Call{std::move(c)};
    }
    case 5: {
      Call::RemoteList c;
      c.sid = QUILLET_TRY(r.required<std::uint32_t>("sid"));
      c.clip = QUILLET_TRY(r.required<std::uint32_t>("clip"));
      c.path = QUILLET_TRY(r.required<proto::FilePath>("path"));
      c.recursive = QUILLET_TRY(member_or(r, "recursive", false));
      return Call{std::move(c)};
    }
    case 6: {
      Call::RemoteRead c;
      c.sid = QUILLET_TRY(r.required<std::uint32_t>("sid"));
      c.clip = QUILLET_TRY(r.required<std::uint32_t>("clip"));
      c.file = QUILLET_TRY(r.required<std::uint32_t>("file"));
      c.req = QUILLET_TRY(r.required<std::uint32_t>("req"));
      c.path = QUILLET_TRY(r.required<proto::FilePath>("path"));
      c.size = QUILLET_TRY(r.required<std::uint64_t>("size"));
      c.mtime = QUILLET_TRY(member_or<std::optional<std::uint64_t>>(r, "mtime", std::nullopt));
      c.offset = QUILLET_TRY(r.required<std::uint64_t>("offset"));
      c.len = QUILLET_TRY(r.required<std::uint32_t>("len"));
      return Call{std::move(c)};
    }
    case 7: {
      Call::RemoteClose c;
      c.sid = QUILLET_TRY(r.required<std::uint32_t>("sid"));
      c.file = QUILLET_TRY(r.required<std::uint32_t>("file"));
      return Call{c};
    }
    default: break;
  }
  return base::fail("unknown call {}", tag);
}

// The case numbers are positions in kCommandNames. "sid" is read ahead of the switch because each
// command needs it, so even "disconnect", which has no members of its own, fails without one.
base::Result<Command> read_command(std::uint32_t tag, JsonRecord& r) {
  Command c;
  c.sid = QUILLET_TRY(r.required<std::uint32_t>("sid"));
  switch (tag) {
    case 0: c.value = Command::Input{QUILLET_TRY(r.required<std::vector<proto::InputEvent>>("events"))}; break;
    case 1: c.value = Command::Settings{QUILLET_TRY(r.required<proto::QualitySettings>("settings"))}; break;
    case 2: c.value = Command::Keyframe{QUILLET_TRY(member_or<std::uint8_t>(r, "stream", 0))}; break;
    case 3: c.value = Command::Display{QUILLET_TRY(r.required<std::uint8_t>("index"))}; break;
    case 4: c.value = Command::View{QUILLET_TRY(r.required<std::vector<proto::StreamView>>("streams"))}; break;
    case 5: c.value = Command::Audio{QUILLET_TRY(r.required<bool>("enabled"))}; break;
    case 6: c.value = Command::Mic{QUILLET_TRY(r.required<bool>("enabled"))}; break;
    case 7: c.value = Command::Privacy{QUILLET_TRY(r.required<bool>("on"))}; break;
    case 8: c.value = Command::Clipboard{QUILLET_TRY(r.required<std::string>("text"))}; break;
    case 9: c.value = Command::ClipboardSync{QUILLET_TRY(r.required<bool>("enabled"))}; break;
    case 10: c.value = Command::ClipboardCleared{}; break;
    case 11: {
      Command::Ack a;
      a.seq = QUILLET_TRY(r.required<std::uint32_t>("seq"));
      a.stream = QUILLET_TRY(member_or<std::uint8_t>(r, "stream", 0));
      c.value = a;
      break;
    }
    case 12: c.value = Command::Disconnect{}; break;
    default: return base::fail("unknown command {}", tag);
  }
  return c;
}

// One attempt: "cmd" among `names`, then that variant's members.
template <class T, std::size_t N, class Read>
base::Result<T> attempt(const json& body, const std::array<std::string_view, N>& names, Read read) {
  const auto cmd = body.find("cmd");
  if (cmd == body.end()) return base::fail("missing field `cmd`");
  const auto tag = QUILLET_TRY(proto::read_json_name_or_number(*cmd, names));
  // Tags run from 0 to N - 1. With 8 call names a 9 can't get past this line, and read_request
  // goes on to the command table, where 9 is "clipboardSync".
  if (tag >= N) return base::fail("unknown variant {}", tag);
  // The body is const and each attempt opens its own record, so a failed call attempt leaves every
  // member in place for the command attempt.
  auto record = QUILLET_TRY(JsonRecord::open(body, "body"));
  return read(tag, record);
}

// Offset of the first character that isn't JSON white space, or the text's length when there is
// none.
std::size_t first_non_space(std::string_view text) {
  const auto at = text.find_first_not_of(" \t\n\r");
  return at == std::string_view::npos ? text.size() : at;
}

// Just past the closing brace.
std::size_t end_of_value(std::string_view text) {
  // The result is a count of characters, not an index: in "{} " the brace is at 1, which gives 2.
  // Blank text gives 0.
  const auto at = text.find_last_not_of(" \t\n\r");
  return at == std::string_view::npos ? 0 : at + 1;
}

}  // namespace

std::expected<Request, proto::JsonReadError> read_request(std::string_view text) {
  auto doc = proto::read_json(text);
  if (!doc) return std::unexpected(std::move(doc).error());
  json& root = doc->value;
  if (!root.is_object()) {
    // The offset counts from 0 and the error position from 1, so "[12]" is reported at column 1.
    return std::unexpected(proto::json_error_at(
        fmt::format("invalid type: {}, expected struct Request", proto::json_kind(root)), text, first_non_space(text) + 1));
  }
  const auto& repeats = doc->root_repeats;
  // A JSON object keeps one value per name, so the root itself can't show that "id" came twice;
  // the parser's list of repeated names can. Checked before the lookup below, which would find
  // just one of them.
  if (std::ranges::find(repeats, "id") != repeats.end()) {
    return std::unexpected(proto::json_error_at("duplicate field `id`", text, end_of_value(text)));
  }
  Request request;
  if (const auto id = root.find("id"); id != root.end()) {
    // Read as an optional, so a null "id" counts as none. An id of the wrong kind or range, such
    // as -3, fails the request with the reader's own text, not kNoVariant.
    auto read = proto::read_json_value<std::optional<std::uint32_t>>(*id);
    if (!read) return std::unexpected(proto::json_error_at(read.error().chain_text(), text, end_of_value(text)));
    request.id = *read;
    // The iterator `id` is invalid after this, so the value is copied out first.
    root.erase("id");
  }
  // Any member repeated at the root skips both attempts, even one that no variant knows:
  // {"cmd":"ping","x":1,"x":2} ends in kNoVariant.
  if (repeats.empty()) {
    // The order matters for numbers, as 0 to 7 stand in both tables. {"cmd":2,"sid":5} is a ping
    // and never a keyframe, while 1 with "sid" and "settings" fails as a connect for want of
    // "code" and is then read as a command.
    if (auto call = attempt<Call>(root, kCallNames, read_call)) {
      request.body = std::move(*call);
      return request;
    }
    if (auto command = attempt<Command>(root, kCommandNames, read_command)) {
      request.body = std::move(*command);
      return request;
    }
  }
  return std::unexpected(proto::json_error_at(std::string(kNoVariant), text, end_of_value(text)));
}

std::optional<std::uint32_t> read_id(std::string_view text) {
  auto doc = proto::read_json(text);
  if (!doc) return std::nullopt;
  const json& root = doc->value;
  const json* id = nullptr;
  if (root.is_object()) {
    // Two ids leave no telling which was meant, so neither is returned.
    if (std::ranges::find(doc->root_repeats, "id") != doc->root_repeats.end()) return std::nullopt;
    const auto it = root.find("id");
    if (it != root.end()) id = &*it;
  } else if (root.is_array() && root.size() == 1) {  // the id alone, as a one-element tuple
    id = &root[0];
  }
  if (!id) return std::nullopt;
  auto read = proto::read_json_value<std::optional<std::uint32_t>>(*id);
  // A null id and an unreadable one both come out as none.
  return read ? *read : std::nullopt;
}

}  // namespace quillet::link::console
