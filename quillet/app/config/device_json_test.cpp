/*
 * Tests the JSON form of devices by its exact text, its defaults, its refusals and its error
 * messages. The list cases read through `devices_from_json_text`, so parsing, the check for
 * repeated members and the value checks run together; codecs and quality are also tried on their
 * own. The tests share no state.
 */
#include "quillet/app/config/device_json.hpp"

#include <gtest/gtest.h>

namespace quillet::config {
namespace {

TEST(DeviceJson, WritesEveryMemberInOrder) {
  Device d;
  d.code = "123456";
  d.name = "pc";
  d.last_used = -5;
  // Comparing the text pins the member order and the explicit nulls as well as the values.
  EXPECT_EQ(device_to_json(d).dump(),
            R"({"code":"123456","alias":null,"name":"pc","os":"","resume":null,"hostKey":null,"lastUsed":-5,)"
            R"("quality":null,"mouse":null,"swapCtrlCommand":false})");
  d.alias = "a";
  d.resume = std::array<std::uint8_t, 16>{255};
  d.host_key = "k";
  // Codec 7 has no name, so it is written as the number 7 and has to survive the way back below.
  d.quality = QualitySettings{30, 4000, 1080, true, static_cast<Codec>(7), true};
  d.mouse = "game";
  d.swap_ctrl_command = true;
  EXPECT_EQ(devices_to_json(std::vector<Device>{d}).dump(),
            R"([{"code":"123456","alias":"a","name":"pc","os":"","resume":[255,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
            R"("hostKey":"k","lastUsed":-5,"quality":{"fps":30,"bitrateKbps":4000,"maxShort":1080,"adaptive":true,)"
            R"("codec":7,"drawCursor":true},"mouse":"game","swapCtrlCommand":true}])");
  auto back = devices_from_json_text(devices_to_json(std::vector<Device>{d}).dump());
  ASSERT_TRUE(back) << back.error().chain_text();
  EXPECT_EQ(*back, std::vector<Device>{d});
}

TEST(DeviceJson, OnlyTheCodeIsRequired) {
  // The second device spells out null for members that may be null and adds an unknown one; it
  // still has to equal a device with nothing but its code set.
  auto list = devices_from_json_text(
      R"([{"code":"1"},{"code":"2","alias":null,"resume":null,"hostKey":null,"quality":null,"mouse":null,"x":[1]}])");
  ASSERT_TRUE(list) << list.error().chain_text();
  Device empty;
  empty.code = "1";
  EXPECT_EQ(list->at(0), empty);
  empty.code = "2";
  EXPECT_EQ(list->at(1), empty);
  auto missing = devices_from_json_text(R"([{"code":"1"},{"name":"x"}])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain_text(), "device 1: missing field `code`");
}

TEST(DeviceJson, OneBadMemberFailsTheList) {
  const std::string q = R"("fps":30,"bitrateKbps":1,"maxShort":2,"adaptive":true)";
  // Each member joins an otherwise good device, so it alone causes the failure.
  // 9223372036854775808 is one above the signed limit, the second "fps" and the closing "code" are
  // repeats, and "H264" fails because names are matched exactly.
  for (const std::string& member : std::vector<std::string>{
           R"("name":null)", R"("os":5)", R"("lastUsed":1.5)", R"("lastUsed":9223372036854775808)",
           R"("swapCtrlCommand":null)", R"("resume":[1,2])", R"("resume":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,256])",
           R"("alias":1)", R"("quality":{"fps":30})", "\"quality\":{" + q + R"(,"codec":"H264"})",
           "\"quality\":{" + q + R"(,"codec":"h264","fps":31})", "\"quality\":{" + q + R"(,"codec":-1})",
           R"("quality":{"fps":256,"bitrateKbps":1,"maxShort":2,"adaptive":true,"codec":0})",
           R"("quality":{"fps":30,"bitrateKbps":1,"adaptive":true,"codec":0})", R"("code":"1")"}) {
    EXPECT_FALSE(devices_from_json_text("[{\"code\":\"1\"," + member + "}]")) << member;
  }
  auto codec = devices_from_json_text("[{\"code\":\"1\",\"quality\":{" + q + R"(,"codec":"vp9"}}])");
  ASSERT_FALSE(codec);
  EXPECT_EQ(codec.error().chain_text(),
            R"(device 0: quality: unknown codec "vp9", expected one of "h264", "h265", "av1")");
  EXPECT_FALSE(devices_from_json_text("{}"));
  EXPECT_FALSE(devices_from_json_text("[{\"code\":\"1\"}"));
  EXPECT_FALSE(devices_from_json_text(std::string(kMaxDeviceJson + 1, ' ')));
}

TEST(DeviceJson, CodecsByNameOrNumber) {
  // A plain 0 or 2 makes a signed `Json` and 4294967295u an unsigned one, so both branches of the
  // number check are used.
  const std::pair<Json, Codec> cases[] = {
      {"h264", Codec::H264}, {"h265", Codec::H265}, {"av1", Codec::AV1},
      {0, Codec::H264},      {2, Codec::AV1},       {4294967295u, static_cast<Codec>(4294967295u)},
  };
  for (const auto& [json, codec] : cases) EXPECT_EQ(codec_from_json(json), codec) << json.dump();
  for (const Json& bad : {Json("AV1"), Json(4294967296), Json(1.0), Json(nullptr)}) {
    EXPECT_FALSE(codec_from_json(bad)) << bad.dump();
  }
  // fps sits at its lowest value, bitrateKbps and maxShort at their highest, and the missing
  // "drawCursor" has to read as false.
  auto q = quality_from_json(Json::parse(R"({"fps":0,"bitrateKbps":4294967295,"maxShort":65535,"adaptive":false,)"
                                         R"("codec":"av1","extra":1})"));
  ASSERT_TRUE(q);
  EXPECT_EQ(*q, (QualitySettings{0, 4294967295u, 65535, false, Codec::AV1, false}));
}

}  // namespace
}  // namespace quillet::config
