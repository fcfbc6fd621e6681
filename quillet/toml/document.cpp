/*
 * Edits a TOML document as a list of text entries and derives its meaning from them. An edit finds
 * its lines by comparing full key paths, changes entries_ and then calls rebuild(), where
 * resolve() reads the entries in order into a fresh tree and refuses duplicates and conflicts.
 * insertion_point() consults that tree to place new keys, so root_ has to match entries_ before it
 * is called. render() needs the entries alone and joins their pieces back into text. Inside the
 * resolver a broken rule is thrown as a ResolveFailure, which resolve() turns into an error
 * result.
 */
#include "quillet/toml/document.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace quillet::toml {

const Node* Node::find(std::string_view key) const {
  for (const auto& m : table) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

Node* Node::find(std::string_view key) {
  for (auto& m : table) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

namespace {

// Thrown from deep inside the tree walk and caught in resolve(), so the functions between them
// don't have to pass errors back.
struct ResolveFailure {
  std::size_t line;
  std::string reason;
};

// Dotted keys inside one inline table may extend each other's tables.
constexpr int kInlineSection = -2;

// Names that aren't bare keys are quoted, so the path a.b and the single name "a.b" stay apart in
// messages. A count below the full length names just the part of the path that is in conflict.
std::string dotted_name(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < names.size(); ++i) {
    if (i > 0) out += '.';
    out += is_bare_key(names[i]) ? names[i] : quote_basic(names[i]);
  }
  return out;
}

// The section number matters for tables made by dotted keys, where it tells which section made
// them. The default -1 matches no real section, as those count up from 0.
Node new_table(Node::Origin origin, int section = -1) {
  Node n;
  n.type = Type::table;
  n.origin = origin;
  n.section = section;
  return n;
}

Node& add(Node& table, std::string key, Node value) {
  table.table.push_back(Member{std::move(key), std::move(value)});
  return table.table.back().value;
}

// Ends the time in which dotted keys may extend each other's tables. While { type.name = "pug" }
// is being filled, "type" is a dotted table marked kInlineSection; afterwards it is an inline
// table like the one around it, with its section back at -1. The recursion reaches tables nested
// in members and in arrays.
void close_inline(Node& n) {
  if (n.type == Type::table && n.origin == Node::Origin::dotted && n.section == kInlineSection) {
    n.origin = Node::Origin::inline_table;
    n.section = -1;
  }
  for (auto& m : n.table) close_inline(m.value);
  for (auto& a : n.array) close_inline(a);
}

Node to_node(const Value& v, std::size_t line);

// Puts `value` under the dotted `names` of `table`, creating the tables on
// the way as made by dotted keys of `section`.
void put_dotted(Node& table, const std::vector<std::string>& names, Node value, int section,
                std::size_t line) {
  Node* t = &table;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    Node* child = t->find(names[i]);
    if (child == nullptr) {
      // The new table remembers its section, so a.b = 1 followed by a.c = 2 in the same section
      // finds "a" and may add to it.
      t = &add(*t, names[i], new_table(Node::Origin::dotted, section));
      continue;
    }
    // A table known only from deeper headers may still be filled by dotted keys, and from then on
    // belongs to their section. After [a.b.c], the key b.d = 2 under [a] turns the implicit "b"
    // into a dotted table and adds "d". The key b.c.t = 2 gets past "b" the same way but stops at
    // "c", which has a header of its own.
    if (child->type == Type::table && child->origin == Node::Origin::implicit && section != kInlineSection) {
      child->origin = Node::Origin::dotted;
      child->section = section;
    }
    // Turns away a plain value, a table with its own header or braces, and a dotted table of
    // another section. After a = 1, the key a.b = 2 fails at i = 0 and the message names "a".
    if (child->type != Type::table || child->origin != Node::Origin::dotted || child->section != section) {
      throw ResolveFailure{line, fmt::format("`{}` is already defined and can't be extended with a dotted key",
                                             dotted_name(names, i + 1))};
    }
    t = child;
  }
  // A table by that name counts as a duplicate too: after [a.b], the key b = 1 under [a] is
  // refused.
  if (t->find(names.back()) != nullptr) {
    throw ResolveFailure{line, fmt::format("duplicate key `{}`", dotted_name(names, names.size()))};
  }
  add(*t, names.back(), std::move(value));
}

Node to_node(const Value& v, std::size_t line) {
  Node n;
  n.type = v.type;
  // An array written as a value keeps this origin, while array_header() marks its own as
  // array_of_tables. That difference is why [[a]] can't extend a = [1].
  n.origin = Node::Origin::value;
  switch (v.type) {
    case Type::string: n.string = v.text; break;
    case Type::integer: n.integer = v.integer; break;
    case Type::floating: n.floating = v.floating; break;
    case Type::boolean: n.boolean = v.boolean; break;
    case Type::array:
      for (const auto& item : v.items) n.array.push_back(to_node(item.value, line));
      break;
    case Type::table:
      n.origin = Node::Origin::inline_table;
      // Going through put_dotted() makes { b = 1, b = 2 } fail as a duplicate. The table is closed
      // only after its last entry, since closing it earlier would refuse the second key of { a.b =
      // 1, a.c = 2 }.
      for (const auto& e : v.entries) put_dotted(n, e.key.names(), to_node(e.value, line), kInlineSection, line);
      close_inline(n);
      break;
    default: n.datetime = v.datetime;
  }
  return n;
}

class Resolver {
 public:
  // Entries have to come in file order: a header sets path_ and section_, and the key-values after
  // it depend on both until the next header.
  Node run(const std::vector<Entry>& entries) {
    root_ = new_table(Node::Origin::header);
    for (const auto& e : entries) {
      switch (e.kind) {
        case Entry::Kind::table: table_header(e); break;
        case Entry::Kind::array_table: array_header(e); break;
        case Entry::Kind::key_value: key_value(e); break;
      }
    }
    return std::move(root_);
  }

 private:
  // Walks to the parent of a header's last name, creating implicit tables.
  Node& header_parent(const Entry& e, const std::vector<std::string>& names) {
    Node* t = &root_;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      Node* child = t->find(names[i]);
      if (child == nullptr) {
        // Implicit means that only a deeper header has named the table so far, so a header of its
        // own may still claim it later.
        t = &add(*t, names[i], new_table(Node::Origin::implicit));
      } else if (child->is_array_of_tables()) {
        // A header below an array of tables refers to its latest element: after the second
        // [[fruits]], [[fruits.varieties]] goes into that one.
        t = &child->array.back();
      } else if (child->type == Type::table && child->origin != Node::Origin::inline_table) {
        t = child;
      } else {
        throw ResolveFailure{e.line, fmt::format("`{}` isn't a table", dotted_name(names, i + 1))};
      }
    }
    return *t;
  }

  void table_header(const Entry& e) {
    const auto names = e.key.names();
    Node& parent = header_parent(e, names);
    // Every header gets a new number, even one that extends an array, so its dotted keys can be
    // told from those of other sections. 0 is the top level before the first header.
    ++section_;
    path_ = names;
    if (Node* existing = parent.find(names.back())) {
      // [x.y.z.w] leaves "x" implicit, so a later [x] only changes its origin and keeps its
      // members. One more [x] finds the origin header and is refused.
      if (existing->type == Type::table && existing->origin == Node::Origin::implicit) {
        existing->origin = Node::Origin::header;
        return;
      }
      throw ResolveFailure{e.line, fmt::format("`{}` is defined twice", dotted_name(names, names.size()))};
    }
    add(parent, names.back(), new_table(Node::Origin::header));
  }

  void array_header(const Entry& e) {
    const auto names = e.key.names();
    Node& parent = header_parent(e, names);
    ++section_;
    path_ = names;
    if (Node* existing = parent.find(names.back())) {
      if (!existing->is_array_of_tables()) {
        throw ResolveFailure{e.line, fmt::format("`{}` is already defined and isn't an array of tables",
                                                 dotted_name(names, names.size()))};
      }
      existing->array.push_back(new_table(Node::Origin::header));
      return;
    }
    Node array;
    array.type = Type::array;
    array.origin = Node::Origin::array_of_tables;
    array.array.push_back(new_table(Node::Origin::header));
    add(parent, names.back(), std::move(array));
  }

  void key_value(const Entry& e) {
    Node* t = &root_;
    for (const auto& name : path_) {
      // find() can't give null here, because the header that set path_ has found or created each
      // of these names. Taking the last array element leads to the table that header opened.
      t = t->find(name);
      if (t->is_array_of_tables()) t = &t->array.back();
    }
    put_dotted(*t, e.key.names(), to_node(e.value, e.line), section_, e.line);
  }

  Node root_;
  std::vector<std::string> path_;
  int section_ = 0;
};

bool starts_with(const std::vector<std::string>& path, const std::vector<std::string>& prefix) {
  return path.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), path.begin());
}

// The full path of every entry: a header's name, a key-value's section and key.
std::vector<std::vector<std::string>> full_paths(const std::vector<Entry>& entries) {
  // Paths line up with the entries by index, so they are stale once an entry is added or removed.
  // They hold no element number: the tables of one [[name]] array all get the same path.
  std::vector<std::vector<std::string>> out;
  out.reserve(entries.size());
  std::vector<std::string> section;
  for (const auto& e : entries) {
    auto names = e.key.names();
    if (e.kind == Entry::Kind::key_value) {
      auto path = section;
      path.insert(path.end(), names.begin(), names.end());
      out.push_back(std::move(path));
    } else {
      section = names;
      out.push_back(std::move(names));
    }
  }
  return out;
}

bool is_header(const Entry& e) { return e.kind != Entry::Kind::key_value; }

}  // namespace

Result<Node> resolve(const std::vector<Entry>& entries) {
  try {
    return Resolver().run(entries);
  } catch (const ResolveFailure& f) {
    ParseFailure pf{f.line, 1, f.reason};
    auto msg = f.line > 0 ? fmt::format("TOML parse error at line {}: {}", f.line, f.reason)
                          : fmt::format("TOML error: {}", f.reason);
    return std::unexpected(base::Error::typed(std::move(pf), std::move(msg)));
  }
}

// Same origin as the root that Resolver::run() makes, so an empty document looks alike before and
// after a rebuild.
Document::Document() : root_(new_table(Node::Origin::header)) {}

Result<> Document::rebuild() {
  auto r = resolve(entries_);
  if (!r) return std::unexpected(std::move(r).error());
  // Reached only on success. After a failure root_ is still the last good tree while entries_ hold
  // the refused change, so a caller that wants to go back has to restore the entries itself, as
  // edit_value() does.
  root_ = std::move(*r);
  return {};
}

std::string Document::render() const {
  std::string out = bom_;
  for (const auto& e : entries_) {
    out += e.prefix;
    switch (e.kind) {
      case Entry::Kind::key_value:
        out += e.key.raw;
        out += e.sep;
        e.value.render_to(out);
        break;
      case Entry::Kind::table:
        out += '[';
        // The raw text includes the spaces inside the brackets, so [ a ] isn't tightened to [a].
        out += e.key.raw;
        out += ']';
        break;
      case Entry::Kind::array_table:
        out += "[[";
        out += e.key.raw;
        out += "]]";
        break;
    }
    out += e.trailer;
    out += e.eol;
  }
  out += trailing_;
  return out;
}

std::size_t Document::first_header() const {
  const auto it = std::find_if(entries_.begin(), entries_.end(), is_header);
  return static_cast<std::size_t>(it - entries_.begin());
}

// The result is an index to insert at. A key placed there follows the section's last key, and the
// comments above the next header stay with that header, being part of its prefix.
std::size_t Document::section_end(std::size_t header) const {
  for (std::size_t i = header + 1; i < entries_.size(); ++i) {
    if (is_header(entries_[i])) return i;
  }
  return entries_.size();
}

std::vector<std::string> Document::section_of(std::size_t entry) const {
  // Counts down from the entry itself, so a header belongs to its own section. The test comes
  // before the decrement takes effect, which lets the unsigned index reach 0 and still end the
  // loop.
  for (std::size_t i = entry + 1; i-- > 0;) {
    if (is_header(entries_[i])) return entries_[i].key.names();
  }
  return {};
}

std::vector<std::string> Document::full_path(std::size_t entry) const {
  auto path = section_of(entry);
  if (entries_[entry].kind == Entry::Kind::key_value) {
    const auto names = entries_[entry].key.names();
    path.insert(path.end(), names.begin(), names.end());
  }
  return path;
}

std::string Document::indentation_at(std::size_t at) const {
  if (at == 0 || entries_[at - 1].kind != Entry::Kind::key_value) return {};
  const std::string& p = entries_[at - 1].prefix;
  // Comments and blank lines stand before the last line break, and only what follows it is
  // indentation: "# c\n  " gives two spaces.
  const auto nl = p.rfind('\n');
  return nl == std::string::npos ? p : p.substr(nl + 1);
}

void Document::insert(std::size_t at, Entry e) {
  // The last line of a file may lack a line break; without this the new entry would run on from
  // it.
  if (at > 0 && entries_[at - 1].eol.empty()) entries_[at - 1].eol = newline_;
  if (e.eol.empty()) e.eol = newline_;
  entries_.insert(entries_.begin() + static_cast<std::ptrdiff_t>(at), std::move(e));
}

void Document::append_at_end(std::vector<Entry> es) {
  // New tables go after the last entry; comments at the end of the file
  // stay at the end.
  if (!entries_.empty() && entries_.back().eol.empty()) entries_.back().eol = newline_;
  for (auto& e : es) {
    if (e.eol.empty()) e.eol = newline_;
    entries_.push_back(std::move(e));
  }
}

// Returns the index where a new key of the table belongs, and in key_prefix the names its key has
// to start with. It may add a header on the way, so paths and indices taken before the call can be
// stale after it.
Result<std::size_t> Document::insertion_point(const std::vector<std::string>& table,
                                              std::vector<std::string>& key_prefix) {
  key_prefix.clear();
  // Behind a header the key would join that header's section, so top-level keys go in front of the
  // first one.
  if (table.empty()) return first_header();
  // Walk the tree to see what stands at `table`.
  const Node* node = &root_;
  for (std::size_t i = 0; i < table.size() && node != nullptr; ++i) {
    if (!node->is_standard_table()) {
      return base::fail("`{}` isn't a table", dotted_name(table, i));
    }
    node = node->find(table[i]);
  }
  if (node != nullptr && !node->is_standard_table()) {
    return base::fail("`{}` isn't a table", dotted_name(table, table.size()));
  }
  if (node == nullptr) {
    Entry h;
    h.kind = Entry::Kind::table;
    // Lines before the header are ended first, so a line break as prefix shows as one empty line.
    // A document with no text before the header needs none.
    h.prefix = entries_.empty() && trailing_.empty() ? "" : newline_;
    h.key = Key::dotted(table);
    append_at_end({std::move(h)});
    QUILLET_TRY(rebuild());
    return entries_.size();
  }
  const auto paths = full_paths(entries_);
  if (node->origin == Node::Origin::header) {
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].kind == Entry::Kind::table && paths[i] == table) return section_end(i);
    }
  }
  if (node->origin == Node::Origin::dotted) {
    // After the last key of the section that made the table.
    std::optional<std::size_t> last;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].kind == Entry::Kind::key_value && paths[i].size() > table.size() &&
          starts_with(paths[i], table)) {
        last = i;
      }
    }
    if (last) {
      const auto section = section_of(*last);
      key_prefix.assign(table.begin() + static_cast<std::ptrdiff_t>(section.size()), table.end());
      return *last + 1;
    }
  }
  // Named only on the way to deeper headers: give it a header of its own
  // in front of the first of them.
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (is_header(entries_[i]) && starts_with(paths[i], table)) {
      Entry h;
      h.kind = Entry::Kind::table;
      h.key = Key::dotted(table);
      // The comments above the old header move to the new one, which now stands first, and the old
      // one gets an empty line instead. Setting k = 1 in "a" when only [a.b] exists gives [a], k =
      // 1, an empty line and [a.b]. The new header takes index i, so the key goes to i + 1.
      h.prefix = std::move(entries_[i].prefix);
      entries_[i].prefix = newline_;
      insert(i, std::move(h));
      entries_[i].eol = newline_;
      QUILLET_TRY(rebuild());
      return i + 1;
    }
  }
  return base::fail("`{}` can't be edited here", dotted_name(table, table.size()));
}

Result<> Document::set(const std::vector<std::string>& table, std::string_view key, Value value,
                       std::string_view prefix) {
  auto path = table;
  path.emplace_back(key);
  const auto paths = full_paths(entries_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].kind == Entry::Kind::key_value && paths[i] == path) {
      entries_[i].value = std::move(value);
      entries_[i].trailer.clear();
      return rebuild();
    }
  }
  // Something else by that name (a table, dotted keys below it) goes first.
  bool exists = false;
  // Has to happen before insertion_point(), because removing entries shifts the indices it returns
  // and changes the tree it walks.
  for (const auto& p : paths) exists = exists || starts_with(p, path);
  if (exists) remove(path);

  std::vector<std::string> key_prefix;
  const std::size_t at = QUILLET_TRY(insertion_point(table, key_prefix));
  Entry e;
  e.kind = Entry::Kind::key_value;
  e.prefix = prefix.empty() ? indentation_at(at) : std::string(prefix);
  // With apple.color = "red" under [fruit], setting "size" in fruit.apple gets the prefix "apple",
  // so the new line's key is apple.size. For a table with its own header the prefix is empty and
  // the key stands alone.
  key_prefix.emplace_back(key);
  e.key = Key::dotted(key_prefix);
  e.sep = " = ";
  e.value = std::move(value);
  insert(at, std::move(e));
  return rebuild();
}

void Document::remove(const std::vector<std::string>& path) {
  const auto paths = full_paths(entries_);
  std::vector<Entry> kept;
  kept.reserve(entries_.size());
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // The test covers the entry itself and all below it, whose prefixes go with them. A key inside
    // an inline table has no entry of its own, so its path matches nothing and the document stays
    // the same.
    if (!starts_with(paths[i], path)) kept.push_back(std::move(entries_[i]));
  }
  entries_ = std::move(kept);
  // Removing whole subtrees leaves a valid document.
  (void)rebuild();
}

Result<> Document::append_table(std::string_view name, std::string_view prefix) {
  if (root_.find(name) != nullptr) return base::fail("`{}` is already defined", name);
  Entry h;
  h.kind = Entry::Kind::table;
  h.prefix = std::string(prefix);
  h.key = Key::simple(name);
  append_at_end({std::move(h)});
  return rebuild();
}

Result<> Document::replace_array_of_tables(std::string_view name, const std::vector<TableContent>& tables,
                                           std::string_view first_prefix) {
  // Comes first, so an empty list of tables simply removes the name.
  remove({std::string(name)});
  std::vector<Entry> es;
  for (std::size_t t = 0; t < tables.size(); ++t) {
    Entry h;
    h.kind = Entry::Kind::array_table;
    h.prefix = t == 0 ? std::string(first_prefix) : newline_;
    h.key = Key::simple(name);
    es.push_back(std::move(h));
    for (const auto& [k, v] : tables[t]) {
      Entry kv;
      kv.key = Key::simple(k);
      kv.sep = " = ";
      kv.value = v;
      es.push_back(std::move(kv));
    }
  }
  append_at_end(std::move(es));
  return rebuild();
}

Result<> Document::append_to_array(const std::vector<std::string>& table, std::string_view key, Value item) {
  auto path = table;
  path.emplace_back(key);
  const auto paths = full_paths(entries_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].kind == Entry::Kind::key_value && paths[i] == path) {
      // Leads to the error below: the first entry with this path decides, and later ones aren't
      // tried.
      if (entries_[i].value.type != Type::array) break;
      entries_[i].value.push_back(std::move(item));
      return rebuild();
    }
  }
  return base::fail("`{}` isn't an array", dotted_name(path, path.size()));
}

const Value* Document::value_at(const std::vector<std::string>& table, std::string_view key) const {
  auto path = table;
  path.emplace_back(key);
  const auto paths = full_paths(entries_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    // Points into entries_, so a later edit may leave the pointer dangling; copy the value to keep
    // it longer.
    if (entries_[i].kind == Entry::Kind::key_value && paths[i] == path) return &entries_[i].value;
  }
  return nullptr;
}

Result<> Document::edit_value(const std::vector<std::string>& table, std::string_view key,
                              const std::function<void(Value&)>& edit) {
  auto path = table;
  path.emplace_back(key);
  const auto paths = full_paths(entries_);
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].kind == Entry::Kind::key_value && paths[i] == path) {
      // The callback changes the value in place, so a copy is the only way back. When the rebuild
      // refuses the result, the copy is put back and the tree is built again from the restored
      // entries, while the caller gets the first error.
      Value before = entries_[i].value;
      edit(entries_[i].value);
      if (auto r = rebuild(); !r) {
        entries_[i].value = std::move(before);
        (void)rebuild();
        return r;
      }
      return {};
    }
  }
  return base::fail("`{}` isn't a key", dotted_name(path, path.size()));
}

Result<> Document::copy_from(const Document& other, std::string_view name) {
  const std::vector<std::string> path{std::string(name)};
  const auto paths = full_paths(other.entries_);
  std::vector<Entry> dotted;   // key-values of the top level that make the table
  std::vector<Entry> headers;  // its own sections, in file order
  bool in_section = false;
  for (std::size_t i = 0; i < other.entries_.size(); ++i) {
    const Entry& e = other.entries_[i];
    // A header switches copying on or off for the key-values that follow it, so [name], [name.sub]
    // and each [[name]] come over with their lines.
    if (is_header(e)) in_section = starts_with(paths[i], path);
    if (in_section) {
      headers.push_back(e);
    } else if (e.kind == Entry::Kind::key_value && starts_with(paths[i], path) && e.key.parts.size() > 1 &&
               i < other.first_header()) {
      Entry kv = e;
      // The first name moves into the new header: for "dog", the line dog.type.name = "pug"
      // becomes type.name = "pug" under [dog].
      kv.key = e.key.drop_front(1);
      dotted.push_back(std::move(kv));
    }
  }
  std::vector<Entry> es;
  if (!dotted.empty()) {
    Entry h;
    h.kind = Entry::Kind::table;
    h.prefix = newline_;
    h.key = Key::simple(name);
    es.push_back(std::move(h));
    for (auto& kv : dotted) es.push_back(std::move(kv));
  }
  for (auto& e : headers) es.push_back(std::move(e));
  // Checked before remove(), so a failure here leaves this document untouched. name = { … } ends
  // up here as well, since its key has a single part and it has no header.
  if (es.empty()) return base::fail("`{}` isn't a table", name);
  remove(path);
  append_at_end(std::move(es));
  return rebuild();
}

Result<> Document::copy_pairs_from(const Document& other, std::string_view name) {
  const Node* source = other.root_.find(name);
  if (source == nullptr || !source->is_table()) return base::fail("`{}` isn't a table", name);
  std::vector<Entry> pairs;
  const std::vector<std::string> path{std::string(name)};
  const auto paths = full_paths(other.entries_);
  for (std::size_t i = 0; i < other.entries_.size(); ++i) {
    const Entry& e = other.entries_[i];
    if (e.kind != Entry::Kind::key_value || !starts_with(paths[i], path)) continue;
    // Tells how the source wrote the pair: 1 means under [name], 0 means at the top level, and 2
    // or more means in a sub-table, which is skipped.
    const std::size_t in_key = paths[i].size() - e.key.parts.size();  // names from the section
    if (in_key == 1) {
      // Inside [name] itself.
      if (other.section_of(i) == path) pairs.push_back(e);
    } else if (in_key == 0) {
      if (e.key.parts.size() == 1 && e.value.type == Type::table) {
        // name = { … }
        for (const auto& ie : e.value.entries) {
          // Pairs between braces aren't entries, so each gets one built from its key, separator
          // and value. It has no prefix or trailer.
          Entry kv;
          kv.key = ie.key;
          kv.sep = ie.sep;
          kv.value = ie.value;
          pairs.push_back(std::move(kv));
        }
      } else if (e.key.parts.size() > 1) {
        Entry kv = e;
        kv.key = e.key.drop_front(1);
        pairs.push_back(std::move(kv));
      }
    }
  }
  for (auto& kv : pairs) {
    auto target = path;
    target.push_back(kv.key.parts.front().name);
    remove(target);
    std::vector<std::string> key_prefix;
    // Looked up again for each pair, because the removal and insertion of the one before have
    // shifted the indices.
    const std::size_t at = QUILLET_TRY(insertion_point(path, key_prefix));
    if (!key_prefix.empty()) {
      auto names = key_prefix;
      const auto own = kv.key.names();
      names.insert(names.end(), own.begin(), own.end());
      kv.key = Key::dotted(names);
    }
    if (kv.eol.empty()) kv.eol = newline_;
    insert(at, std::move(kv));
    // Stops at the first pair that breaks a rule; the pairs inserted before it stay in the
    // document.
    QUILLET_TRY(rebuild());
  }
  return {};
}

}  // namespace quillet::toml
