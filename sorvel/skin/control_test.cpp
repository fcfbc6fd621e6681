/*
 * Checks the skin code on a small skin held in two strings: the reader builds the control tree,
 * and the tests look at layout, lookup, hit testing, repaints and clicks. TreeTest builds fresh
 * resources and a new tree for each test, so changes in one do not reach another. Tests that show
 * or hide a control call Relayout before relying on new positions, since a visibility change only
 * marks the layout as stale. The remaining tests cover picture strings, reader refusals and
 * language files without a tree.
 */
#include "sorvel/skin/control.hpp"

#include <gtest/gtest.h>

#include "sorvel/skin/image_string.hpp"
#include "sorvel/skin/language_table.hpp"
#include "sorvel/skin/reader.hpp"

namespace sorvel::skin {
namespace {

// The button go overrides this class's text but keeps its size and normalcolor, which lets the
// tests tell inherited values from its own.
constexpr std::string_view kGlobal = R"(<Global>
  <Font id="f16" name="Sans" size="16" bold="true"/>
  <TextColor name="cta" value="#ffffd325"/>
  <Class name="big" width="107" height="42" text="from class" normalcolor="cta"/>
</Global>)";

// bar holds one control without a width, which takes what the fixed ones leave. menu starts
// hidden, and over has a negative pos, so part of it lies outside area.
constexpr std::string_view kLayout = R"(<Window size="300,200" caption="0,0,0,28">
  <VBox>
    <HBox name="bar" height="28">
      <Label name="title" width="100"/>
      <Control/>
      <Button name="close" width="30" margin="0,0,4,0"/>
    </HBox>
    <Box name="area">
      <Box name="card" padding="10,10,10,10">
        <HBox name="ctrlbox">
          <Button name="go" class="big" text="own" valign="center"/>
          <Button name="hidden_btn" width="50" visible="false"/>
        </HBox>
      </Box>
      <VBox name="menu" float="true" pos="200,0,290,60" visible="false">
        <Button name="item" height="30"/>
      </VBox>
      <Control name="over" float="true" pos="-10,-5,20,20"/>
    </Box>
  </VBox>
</Window>)";

struct TreeTest : ::testing::Test {
  // Must stay above tree: members are initialised in declaration order, and ReadLayout uses the
  // resources.
  Resources resources = ReadGlobal(kGlobal).value();
  ControlTree tree{ReadLayout(kLayout, resources, placeholder_custom_controls()).value()};
};

TEST_F(TreeTest, LaysOutBoxesInSequenceAndFloatsByPos) {
  EXPECT_EQ(tree.root().rect(), (Rect{0, 0, 300, 200}));
  EXPECT_EQ(tree.Find("bar")->rect(), (Rect{0, 0, 300, 28}));
  EXPECT_EQ(tree.Find("title")->rect(), (Rect{0, 0, 100, 28}));
  // Of 300 across, 100 + 30 + 4 of margin are fixed; the unnamed control takes 166, so close
  // starts at 100 + 166 = 266 and ends 4 short of the edge.
  EXPECT_EQ(tree.Find("close")->rect(), (Rect{266, 0, 296, 28}));
  EXPECT_EQ(tree.Find("area")->rect(), (Rect{0, 28, 300, 200}));
  EXPECT_EQ(tree.Find("ctrlbox")->rect(), (Rect{10, 38, 290, 190}));
  // Fixed 107 x 42 from its class, centred on the cross axis.
  EXPECT_EQ(tree.Find("go")->rect(), (Rect{10, 93, 117, 135}));
  // Floats are offset from the parent's top-left corner: area starts at 28, so the top is 28 - 5 =
  // 23.
  EXPECT_EQ(tree.Find("over")->rect(), (Rect{-10, 23, 20, 48}));

  tree.Show(tree.Find("menu"));
  tree.Relayout();
  EXPECT_EQ(tree.Find("menu")->rect(), (Rect{200, 28, 290, 88}));
  EXPECT_EQ(tree.Find("item")->rect(), (Rect{200, 28, 290, 58}));
}

TEST_F(TreeTest, FindsByNameInsideABoxAndUpTheParents) {
  Control* go = tree.Find("go");
  ASSERT_NE(go, nullptr);
  EXPECT_EQ(tree.Find("missing"), nullptr);
  EXPECT_EQ(tree.Find(""), nullptr);
  EXPECT_EQ(ControlTree::FindIn(tree.Find("card"), "go"), go);
  EXPECT_EQ(ControlTree::FindIn(tree.Find("bar"), "go"), nullptr);
  EXPECT_EQ(ControlTree::FindIn(nullptr, "go"), nullptr);
  EXPECT_EQ(ControlTree::FindAncestor(go, "ctrlbox"), tree.Find("ctrlbox"));
  EXPECT_EQ(ControlTree::FindAncestor(go, "ctrlbox")->parent(), tree.Find("card"));
  // title sits under bar, a separate branch, so the walk up passes the root without a match.
  EXPECT_EQ(ControlTree::FindAncestor(tree.Find("title"), "ctrlbox"), nullptr);
}

TEST_F(TreeTest, ClassAttributesComeBeforeTheElementsOwn) {
  const Control* go = tree.Find("go");
  EXPECT_EQ(go->text(), "own");
  EXPECT_EQ(go->fixed_width(), 107);
  // The class gives four attributes; a fifth must come from the element itself.
  ASSERT_GE(go->attributes().size(), 5u);
  EXPECT_EQ(go->attributes()[0].first, "width");
  EXPECT_EQ(go->attributes()[2].first, "text");  // set again, kept in its place
  EXPECT_EQ(resources.color(go->attribute_or("normalcolor")), 0xffffd325u);
  EXPECT_EQ(resources.color("#80112233"), 0x80112233u);
  EXPECT_EQ(resources.color("#112233"), 0xff112233u);
  EXPECT_EQ(resources.color("nonsense"), std::nullopt);
  EXPECT_EQ(resources.font("f16").size, 16);
  EXPECT_TRUE(resources.font("f16").bold);
  EXPECT_EQ(resources.font("unknown").families, kDefaultFamilies);
}

TEST_F(TreeTest, HitTestFindsTheDeepestVisibleControl) {
  Control* go = tree.Find("go");
  const Rect r = go->rect();
  // The centre of {10, 93, 117, 135} is (63, 114).
  EXPECT_EQ(tree.HitTest((r.left + r.right) / 2, (r.top + r.bottom) / 2), go);
  EXPECT_EQ(tree.HitTest(250, 40), tree.Find("ctrlbox"));  // the menu over it is hidden
  tree.Show(tree.Find("menu"));
  tree.Relayout();
  // menu now covers {200, 28, 290, 88} and its 30-high item contains the point, so the deeper
  // control wins.
  EXPECT_EQ(tree.HitTest(250, 40), tree.Find("item"));
  EXPECT_EQ(tree.HitTest(5, 30), tree.Find("over"));  // floats lie on top
  EXPECT_EQ(tree.HitTest(400, 10), nullptr);
  tree.Hide(go);
  tree.Relayout();
  EXPECT_NE(tree.HitTest((r.left + r.right) / 2, (r.top + r.bottom) / 2), go);
}

TEST_F(TreeTest, ChangesAskForRepaintsAndClicksReachTheHandler) {
  Control* go = tree.Find("go");
  int hooked = 0;
  tree.SetRepaintHook([&](const Control&) { ++hooked; });
  const int before = go->repaints();
  tree.SetAttribute(go, "text", "启动");
  // A null control is ignored, so the counts below rise by the first call alone.
  tree.SetAttribute(nullptr, "text", "skipped");
  EXPECT_EQ(go->text(), "启动");
  EXPECT_EQ(go->repaints(), before + 1);
  EXPECT_EQ(hooked, 1);
  EXPECT_TRUE(ControlTree::IsVisible(go));
  EXPECT_FALSE(ControlTree::IsVisible(tree.Find("menu")));
  EXPECT_FALSE(ControlTree::IsVisible(nullptr));
  // item's own flag is still true; shown() is false because its parent menu is hidden.
  EXPECT_FALSE(tree.Find("item")->shown());

  std::string clicked;
  tree.SetClickHandler([&](const ClickEvent& e) {
    clicked = e.control->name();
    return true;
  });
  // Click passes the control and point straight to the handler with no hit test, so (1, 2) need
  // not lie inside go.
  EXPECT_TRUE(tree.Click(go, 1, 2));
  EXPECT_EQ(clicked, "go");
  EXPECT_FALSE(tree.Click(nullptr, 0, 0));
}

TEST(ImageString, ParsesAndWritesWithNegativeNumbers) {
  const auto image = ImageString::Parse("file='sound_off.png' dest='-4,-2,24,24' destscale='false'");
  EXPECT_EQ(image.file, "sound_off.png");
  EXPECT_EQ(image.dest, (Rect{-4, -2, 24, 24}));
  // An unset dest_scale would not equal false, so this also proves that the key was read.
  EXPECT_EQ(image.dest_scale, false);
  EXPECT_EQ(image.ToString(), "file='sound_off.png' dest='-4,-2,24,24' destscale='false'");
  EXPECT_EQ(ImageString::Parse(image.ToString()), image);
  EXPECT_EQ(ImageString::Parse("single_bg.png").file, "single_bg.png");
  EXPECT_EQ(ImageString::Parse("file='../basic/a.png'").ToString(), "file='../basic/a.png'");
}

TEST(Reader, RefusesWhatIsNotOurSkin) {
  const Resources none;
  EXPECT_FALSE(ReadLayout("<Window><Widget/></Window>", none, {}));
  EXPECT_FALSE(ReadLayout("<Window><Button class=\"nope\"/></Window>", none, {}));
  EXPECT_FALSE(ReadLayout("<Window>", none, {}));
  EXPECT_FALSE(ReadLayout("", none, {}));
  EXPECT_FALSE(ReadGlobal("<Global><TextColor name=\"x\" value=\"red\"/></Global>"));
}

TEST(LanguageTable, ReadsTheKitsFormat) {
  LanguageTable table;
  // Three lines survive: STRID_A, STRID_B and STRID_C. The others are a ';' comment, a line with
  // no '=' and one with two.
  table.Load("\xEF\xBB\xBF;comment=ignored\n STRID_A = 注册账户 \r\nSTRID_B=\nno equals\nx=y=z\nSTRID_C=c\n");
  EXPECT_EQ(table.Get("STRID_A"), "注册账户");
  EXPECT_EQ(table.Get("STRID_B"), "");
  EXPECT_EQ(table.Get("STRID_C"), "c");
  EXPECT_EQ(table.Get(";comment"), "");
  EXPECT_EQ(table.Get("x"), "");
  // Get gives "" for an empty text and for a missing ID alike, so the size is what shows that
  // STRID_B was stored.
  EXPECT_EQ(table.size(), 3u);
  table.Load("STRID_D=d");
  EXPECT_EQ(table.Get("STRID_A"), "");
}

}  // namespace
}  // namespace sorvel::skin
