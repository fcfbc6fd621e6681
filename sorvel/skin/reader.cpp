/*
 * Turns skin XML into resource tables and control trees. Both readers give parse_markup a start
 * callback that returns an empty string to go on or a problem text to stop, and that text comes
 * back in the failed Result with its position in the XML. ReadLayout looks class names up in the
 * Resources that ReadGlobal makes. It keeps the open elements on a stack, so a control becomes a
 * child of the element that encloses it.
 */
#include "sorvel/skin/reader.hpp"

#include <glib.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

namespace sorvel::skin {
namespace {

using quillet::base::fail;
using quillet::base::Result;

const std::set<std::string_view, std::less<>> kStandardClasses = {"Window", "Box", "HBox", "VBox", "Control",
                                                                  "Button", "Label", "Option"};

struct GErrorOwner {
  GError* error = nullptr;
  ~GErrorOwner() {
    if (error != nullptr) g_error_free(error);
  }
};

// Runs GMarkup over `xml` with a start-element callback.
template <class Start, class End>
Result<void> parse_markup(std::string_view xml, Start&& on_start, End&& on_end) {
  // Holds only references to the callbacks, which is enough because the parse finishes before this
  // function returns.
  struct Ctx {
    Start& start;
    End& end;
    std::string problem;
  } ctx{on_start, on_end, {}};
  GMarkupParser parser{};
  parser.start_element = [](GMarkupParseContext*, const gchar* element, const gchar** names, const gchar** values,
                            gpointer data, GError** error) {
    auto& c = *static_cast<Ctx*>(data);
    std::vector<std::pair<std::string, std::string>> attrs;
    for (int i = 0; names[i] != nullptr; ++i) attrs.emplace_back(names[i], values[i]);
    std::string problem = c.start(std::string_view(element), attrs);
    if (!problem.empty()) {
      c.problem = std::move(problem);
      // GLib copies the message, and a set error makes GMarkup stop at this element.
      g_set_error_literal(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, c.problem.c_str());
    }
  };
  parser.end_element = [](GMarkupParseContext*, const gchar* element, gpointer data, GError**) {
    static_cast<Ctx*>(data)->end(std::string_view(element));
  };
  GMarkupParseContext* context = g_markup_parse_context_new(&parser, G_MARKUP_PREFIX_ERROR_POSITION, &ctx, nullptr);
  GErrorOwner err;
  // The end_parse call runs only after a good parse; it catches a document that stops with
  // elements still open.
  const bool ok = g_markup_parse_context_parse(context, xml.data(), static_cast<gssize>(xml.size()), &err.error) &&
                  g_markup_parse_context_end_parse(context, &err.error);
  g_markup_parse_context_free(context);
  if (!ok) return fail("bad skin XML: {}", err.error != nullptr ? err.error->message : "unknown error");
  return {};
}

std::string_view attr_of(const std::vector<std::pair<std::string, std::string>>& attrs, std::string_view name) {
  // The result points into attrs, so callers copy what they keep. A missing attribute and an empty
  // one look alike.
  for (const auto& [k, v] : attrs) {
    if (k == name) return v;
  }
  return {};
}

}  // namespace

CustomFactory placeholder_custom_controls() {
  return [](std::string_view xml_class) -> std::unique_ptr<Control> {
    if (xml_class == "DownloadProgress" || xml_class == "VideoBg") return std::make_unique<Control>(std::string(xml_class));
    return nullptr;
  };
}

Result<Resources> ReadGlobal(std::string_view xml) {
  Resources out;
  auto on_start = [&](std::string_view element, const std::vector<std::pair<std::string, std::string>>& attrs) {
    if (element == "Font") {
      FontSpec f;
      f.families = attr_of(attrs, "name");
      f.size = std::atoi(std::string(attr_of(attrs, "size")).c_str());
      // atoi gives 0 for a missing or non-numeric size, which becomes 12 like any other size below
      // 1.
      if (f.size <= 0) f.size = 12;
      f.bold = attr_of(attrs, "bold") == "true";
      out.fonts[std::string(attr_of(attrs, "id"))] = f;
    } else if (element == "TextColor") {
      const auto v = parse_argb(attr_of(attrs, "value"));
      if (!v) return "colour " + std::string(attr_of(attrs, "name")) + " has no #AARRGGBB value";
      out.colors[std::string(attr_of(attrs, "name"))] = *v;
    } else if (element == "Class") {
      // A class name seen twice gathers both attribute lists, the later one last; a repeated font
      // or colour replaces the earlier one.
      auto& set = out.classes[std::string(attr_of(attrs, "name"))];
      for (const auto& a : attrs) {
        if (a.first != "name") set.push_back(a);
      }
    } else if (element == "DefaultFont") {
      out.default_families = attr_of(attrs, "name");
    }
    return std::string();
  };
  QUILLET_TRY(parse_markup(xml, on_start, [](std::string_view) {}), "can't read global.xml");
  return out;
}

Result<std::unique_ptr<Control>> ReadLayout(std::string_view xml, const Resources& resources,
                                            const CustomFactory& custom) {
  std::unique_ptr<Control> root;
  std::vector<Control*> stack;
  auto on_start = [&](std::string_view element, const std::vector<std::pair<std::string, std::string>>& attrs) {
    std::unique_ptr<Control> c;
    // The factory is asked first, so it can also take over a standard class name.
    if (custom) c = custom(element);
    if (!c) {
      if (!kStandardClasses.contains(element)) return "unknown control class " + std::string(element);
      c = std::make_unique<Control>(std::string(element));
    }
    const auto cls = attr_of(attrs, "class");
    if (!cls.empty()) {
      const auto it = resources.classes.find(cls);
      if (it == resources.classes.end()) return "unknown class " + std::string(cls);
      for (const auto& [k, v] : it->second) c->SetAttribute(k, v);
    }
    // Set after the class: with height 36 from the class and 10 on the element, 10 is the last
    // value set.
    for (const auto& [k, v] : attrs) {
      if (k != "class") c->SetAttribute(k, v);
    }
    // Taken before c is moved from. The stack only borrows; the tree under root owns the controls.
    Control* raw = c.get();
    if (stack.empty()) {
      // An empty stack with root already set means a second top-level element.
      if (root) return std::string("a layout has one root");
      root = std::move(c);
    } else {
      stack.back()->add(std::move(c));
    }
    stack.push_back(raw);
    return std::string();
  };
  auto on_end = [&](std::string_view) {
    if (!stack.empty()) stack.pop_back();
  };
  QUILLET_TRY(parse_markup(xml, on_start, on_end), "can't read the layout");
  if (!root) return fail("the layout is empty");
  return root;
}

}  // namespace sorvel::skin
