// Our own skin, as the program carries it.
#include <gtest/gtest.h>

#include <map>

#include "sorvel/skin/embedded_skin.hpp"
#include "sorvel/skin/language_table.hpp"
#include "sorvel/skin/skin_source.hpp"

namespace sorvel::skin {
namespace {

struct ShippedSkin : ::testing::Test {
  ZipSkin source{MemoryZip::Open(embedded_skin_zip()).value()};
  Skin skin = LoadSkin(source, placeholder_custom_controls()).value();
  ControlTree& tree = *skin.tree;
};

TEST_F(ShippedSkin, HoldsEveryControlTheLauncherNamesOnce) {
  const std::vector<std::string> names = {
      "gamectrl", "game1_box", "game2_box", "game3_box", "game4_box", "game5_box", "game6_box", "ctrlbox",
      "menubtn", "menu_box", "btn_link1", "btn_link2", "btn_download", "btn_download_main", "start_box",
      "download_box", "progress_box", "progressbar", "progresstext", "progressspeed", "btn_start", "btn_force_update", "side_version",
      "btn_settings", "settings_menu", "btn_font_menu", "btn_window_repair", "font_drawer", "btn_font_ali",
      "btn_font_mingliu", "btn_font_wenkai", "btn_font_xihei", "font_switch_tip", "btn_video_sound", "single_bg",
      "btn_home", "btn_register", "btn_recharge", "btn_qq", "btn_sorvel_desk", "btn_gjx", "btn_notice_more",
      "closebtn", "minbtn", "footer_text", "zone_row0", "zone_row1", "zone_wrap0", "zone_wrap1", "zone_mark0",
      "zone_mark1", "zone_dot0", "zone_dot1", "notice_line0", "notice_line1", "notice_line2", "notice_line3",
      "news_marquee", "news_marquee_box", "tab_notice", "tab_status", "tab_notice_line", "tab_status_line",
      "gamename", "gamever", "gametext", "Backimg", "Icon", "version_current", "version_latest", "single_hero",
      "single_status", "single_banner", "single_info", "panel_notice", "panel_status", "info_local",
      "info_latest", "cur_lang_zh", "cur_lang_en", "cur_lang_ru", "lang_menu", "opt_lang_zh", "opt_lang_en",
      "opt_lang_ru"};
  std::map<std::string, int> count;
  tree.ForEach([&](Control& c) { ++count[c.name()]; });
  // A name found nowhere counts 0 and a repeated one 2 or more, so comparing with 1 catches both.
  // EXPECT carries on, so one run lists every bad name.
  for (const auto& name : names) EXPECT_EQ(count[name], 1) << name;
  // This name must stay out of the layout.
  EXPECT_EQ(count["btn_yc"], 0);
  EXPECT_EQ(tree.Find("single_bg")->xml_class(), "VideoBg");
  EXPECT_EQ(tree.Find("progressbar")->xml_class(), "DownloadProgress");
}

TEST_F(ShippedSkin, HasTheWindowsShapeAndTexts) {
  const Control& root = tree.root();
  EXPECT_EQ(root.rect(), (Rect{0, 0, 650, 403}));
  EXPECT_EQ(root.attribute_or("caption"), "0,0,0,28");
  EXPECT_EQ(root.attribute_or("roundcorner"), "4,4");
  // The background starts below the 28-pixel title strip, which leaves it 403 - 28 = 375 high.
  EXPECT_EQ(tree.Find("single_bg")->rect(), (Rect{0, 28, 650, 403}));
  // A 20 by 20 picture in a button 28 wide, with 4 pixels free on the left and right.
  EXPECT_EQ(tree.Find("btn_video_sound")->attribute_or("bkimage"), "file='sound_off.png' dest='4,4,24,24'");
  EXPECT_EQ(tree.Find("btn_video_sound")->rect().width(), 28);
  const Control* start = tree.Find("btn_start");
  EXPECT_EQ(start->rect().width(), 107);
  EXPECT_EQ(start->rect().height(), 42);
  EXPECT_EQ(start->text(), "启动");
  EXPECT_EQ(tree.Find("btn_force_update")->text(), "手动更新");
  EXPECT_EQ(tree.Find("font_switch_tip")->text(), "切换中");
  EXPECT_EQ(tree.Find("btn_font_mingliu")->text(), "明體");
  EXPECT_EQ(tree.Find("progressbar")->fixed_height(), 10);  // its own height after its class's 36
  EXPECT_EQ(skin.resources.color("cta_yellow"), 0xffffd325u);
  EXPECT_EQ(skin.resources.color("info_gold"), 0xffffd284u);
  // These must be hidden as loaded, before anything shows them.
  for (const char* hidden : {"settings_menu", "font_drawer", "font_switch_tip", "progress_box", "menu_box"}) {
    EXPECT_FALSE(tree.Find(hidden)->visible()) << hidden;
  }
  // The title bar's buttons lie inside the window, side by side.
  EXPECT_EQ(tree.Find("closebtn")->rect().bottom, 28);
  EXPECT_LE(tree.Find("closebtn")->rect().right, 650);
  const Rect settings = tree.Find("btn_settings")->rect();
  // Aims at the button's middle across and at half the strip's 28 pixels down. Another control
  // taking the hit there would fail this.
  EXPECT_EQ(tree.HitTest((settings.left + settings.right) / 2, 14), tree.Find("btn_settings"));
}

// While a task runs the box shows its progress in place of the start button;
// the bar must stay inside the box's padding, not run off the window.
TEST_F(ShippedSkin, TheProgressOfARunningTaskFitsTheWindow) {
  // Both boxes are switched before the one Relayout, because hidden children take no room in a
  // sequence and the places read below depend on which box is visible.
  tree.Hide(tree.Find("start_box"));
  tree.Show(tree.Find("progress_box"));
  tree.Relayout();
  const Rect ctrlbox = tree.Find("ctrlbox")->rect();
  const Rect name = tree.Find("gamename")->rect();
  for (const char* part : {"progress_box", "progresstext", "progressbar", "progressspeed"}) {
    const Rect r = tree.Find(part)->rect();
    // Each part must end at least 24 pixels before the box's right edge.
    EXPECT_LE(r.right, ctrlbox.right - 24) << part;
    EXPECT_GE(r.left, name.right) << part;
    // A part squeezed to nothing could pass both edge checks, so a real width is required too.
    EXPECT_GT(r.width(), 200) << part;
  }
}

TEST_F(ShippedSkin, CarriesItsPicturesAndLanguages) {
  for (const char* file : {"single_bg.png", "sound_on.png", "sound_off.png", "progress_bg.png", "progress_fg.png",
                           "zone_mark.png", "zone_corner.png"}) {
    // Read compares letter case exactly, so a picture stored under another case fails like a
    // missing one.
    EXPECT_TRUE(source.Read(resolve_skin_path(kLayoutFolder, file))) << file;
  }
  // Entries are found by comparing whole names, so '..' must be resolved before the lookup; here
  // it drops the layout folder's last part.
  EXPECT_EQ(resolve_skin_path(kLayoutFolder, "../basic/progress_bg.png"), "themes/default/basic/progress_bg.png");
  for (const char* lang : {"zh_CN", "en_US", "ru_RU"}) {
    const auto text = source.Read(std::string("lang/") + lang + "/gdstrings.ini");
    // ASSERT rather than EXPECT, because text is dereferenced next.
    ASSERT_TRUE(text) << lang;
    // A fresh table for each language, so a text missing from one can't be covered by the one
    // before.
    LanguageTable table;
    table.Load(*text);
    for (const char* id : {"STRID_BUTTON_DOWNLOAD", "STRID_BUTTON_DOWNLOAD_MAIN", "STRID_BUTTON_LINK1",
                           "STRID_BUTTON_LINK2", "STRID_BUTTON_START", "STRID_TOP_HOME", "STRID_TOP_REGISTER",
                           "STRID_TOP_RECHARGE"}) {
      EXPECT_FALSE(table.Get(id).empty()) << lang << " " << id;
    }
  }
}

}  // namespace
}  // namespace sorvel::skin
