// The window's texts: the skin's zh_CN language table, the title-bar and
// game-box button texts, and the large yellow start button's look.
#include <array>

#include "sorvel/platform/files.hpp"
#include "sorvel/window/main_window.hpp"

namespace sorvel::window {
namespace {

constexpr std::string_view kLanguageFile = "lang/zh_CN/gdstrings.ini";

struct TitleLink {
  std::string_view name;
  std::string_view text;
};
constexpr std::array<TitleLink, 6> kTitleLinks = {{{"btn_home", "官网"},
                                                   {"btn_register", "注册"},
                                                   {"btn_recharge", "充值"},
                                                   {"btn_qq", "交流群"},
                                                   {"btn_sorvel_desk", "远程协助"},
                                                   {"btn_settings", "设置"}}};

}  // namespace

void MainWindow::LoadLanguage() {
  std::optional<std::string> text;
  // An embedded skin carries its own language table; otherwise the table is looked for on disk.
  if (source_.embedded()) {
    text = source_.Read(kLanguageFile);
  } else {
    const std::string& exe = deps_.state.paths.exeFolder;
    const std::string resources = exe + "resources/";
    const std::string rel(kLanguageFile);
    // The order matters: the first path that exists and isn't a folder wins. Those starting with
    // the exe folder come before their counterparts relative to the working directory.
    const std::array<std::string, 8> candidates = {resources + "../" + rel, resources + rel, "resources/" + rel,
                                                   "Launcher/Release/resources/" + rel, exe + "resources/" + rel,
                                                   exe + "lang/zh_CN/gdstrings.ini", "./resources/" + rel,
                                                   "./lang/zh_CN/gdstrings.ini"};
    // When no candidate exists, the relative path is still tried, from the working directory.
    std::string chosen = rel;
    for (const auto& path : candidates) {
      if (platform::path_exists(path) && !platform::is_directory(path)) {
        chosen = path;
        break;
      }
    }
    // Reads at most 1 MiB; on failure `text` stays empty.
    if (auto bytes = platform::read_file(chosen, 1024 * 1024)) text = std::move(*bytes);
  }
  // A file that can't be read leaves the table as it was.
  if (text) language_.Load(*text);
  // Must follow the load, as the link buttons take their texts from the table.
  ApplyButtonTexts();
  auto& t = tree();
  for (const char* name : {"cur_lang_en", "cur_lang_zh", "cur_lang_ru", "lang_menu"}) t.Hide(t.Find(name));
  if (t.Find("lang_menu") != nullptr) {
    for (const char* name : {"opt_lang_en", "opt_lang_zh", "opt_lang_ru", "lang_menu"}) t.Hide(t.Find(name));
  }
}

void MainWindow::ApplyButtonTexts() {
  auto& t = tree();
  for (const auto& link : kTitleLinks) {
    skin::Control* c = t.Find(link.name);
    if (c == nullptr) continue;
    t.SetAttribute(c, "text", link.text);
    // Empty values take away the pictures the layout may have set, so that the text stands alone.
    t.SetAttribute(c, "normalimage", "");
    t.SetAttribute(c, "hotimage", "");
    t.SetAttribute(c, "pushedimage", "");
    t.SetAttribute(c, "font", "system_bold_12");
  }
  // It is styled in the loop above like the other title links, and only then hidden.
  t.Hide(t.Find("btn_recharge"));
  for (int game = 0; game < engine::kGameSlots; ++game) {
    // Game 1 lives in the first box, which shows the selected zone's game.
    if (game == 1 || GameBox(game) == nullptr) continue;
    // The slot for game 5 shows none of the three boxes, and the loop ends here: slots after it
    // would not be styled either.
    if (game == 5) {
      for (const char* name : {"start_box", "download_box", "progress_box"}) t.Hide(FindGameControl(game, name));
      break;
    }
    StyleStartButton(FindGameControl(game, "btn_download"), "下载游戏");
    StyleStartButton(FindGameControl(game, "btn_download_main"), "下载游戏");
    // A text missing from the table comes back empty, and the built-in one takes its place.
    const std::string link1 = language_.Get("STRID_BUTTON_LINK1");
    const std::string link2 = language_.Get("STRID_BUTTON_LINK2");
    t.SetAttribute(FindGameControl(game, "btn_link1"), "text", link1.empty() ? "注册账户" : link1);
    t.SetAttribute(FindGameControl(game, "btn_link2"), "text", link2.empty() ? "赞助充值" : link2);
    // The first box stands for the selected zone's game, so slot 0 asks ZoneEntry instead of
    // reading games[0]; other slots read their own entry. An `available` of 2 puts the coming-soon
    // text on the start button, any other value the start text.
    const auto& entry = game == 0 ? ZoneEntry() : deps_.state.games[static_cast<std::size_t>(game)];
    const bool soon = entry.available == 2;
    StyleStartButton(FindGameControl(game, "btn_start"), soon ? "敬请期待" : "启动");
  }
}

// Gives a button its text and the shared look of the large yellow buttons. A null button is passed
// over, so callers can hand in a lookup's result unchecked. The images are cleared so that the
// colours for the normal, hot and pushed states show. Calling it again with another text changes
// nothing else, as the look is the same each time.
void MainWindow::StyleStartButton(skin::Control* button, const std::string& text) {
  if (button == nullptr) return;
  auto& t = tree();
  t.SetAttribute(button, "text", text);
  t.SetAttribute(button, "normalimage", "");
  t.SetAttribute(button, "hotimage", "");
  t.SetAttribute(button, "pushedimage", "");
  t.SetAttribute(button, "normalcolor", "cta_yellow");
  t.SetAttribute(button, "hotcolor", "cta_green_hot");
  t.SetAttribute(button, "pushedcolor", "cta_green_push");
  t.SetAttribute(button, "normaltextcolor", "cta_brown");
  t.SetAttribute(button, "hottextcolor", "cta_brown");
  t.SetAttribute(button, "pushedtextcolor", "cta_brown");
  t.SetAttribute(button, "font", "system_bold_16");
  t.SetAttribute(button, "borderround", "4,4");
  // The size is fixed here too, so longer texts have to fit into 107 × 42.
  t.SetAttribute(button, "width", "107");
  t.SetAttribute(button, "height", "42");
}

}  // namespace sorvel::window
