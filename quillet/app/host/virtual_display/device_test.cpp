/*
 * Checks the install record, the privacy record and the device operations without an X server. The
 * fake device works on a fake server object that the tests hold too, so they can look at its state
 * and make calls fail. Files go to temporary folders with the process id in their names, which
 * keeps test processes running at the same time apart. The expected error texts are compared in
 * full or by their beginning, so rewording a context string in the operations breaks these tests.
 */
#include "quillet/app/host/virtual_display/device.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "quillet/app/host/virtual_display/settings_file.hpp"
#include "quillet/app/host/virtual_display/testing/fake_device.hpp"
#include "quillet/base/testing/log_capture.hpp"

namespace quillet::host::virtual_display {
namespace {

namespace fs = std::filesystem;
using testing::FakeDevice;
using testing::FakeServer;

TEST(InstallRecord, OnlyTheExactNameCounts) {
  const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("vdd-record-{}", ::getpid());
  fs::create_directories(dir);
  const fs::path record = dir / "instance";
  // Asserted, since the checks below would mean nothing without a written record.
  ASSERT_TRUE(record_virtual_display_instance(record));
  EXPECT_TRUE(read_virtual_display_install(record));
  {
    std::ifstream in(record, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "QUILLET-VIRTUAL");
  }
  // Each text breaks the match in one way: other case, a trailing newline, one byte too many, too
  // short, and an empty file.
  for (const char* other : {"quillet-virtual", "QUILLET-VIRTUAL\n", "QUILLET-VIRTUAL2", "QUILLET", ""}) {
    std::ofstream(record, std::ios::binary | std::ios::trunc) << other;
    EXPECT_FALSE(read_virtual_display_install(record)) << '"' << other << '"';
  }
  fs::remove(record);
  EXPECT_FALSE(read_virtual_display_install(record)) << "missing";
  fs::remove_all(dir);
}

TEST(PrivacyRecord, OneNonZeroCardinalOf32BitsIsSet) {
  struct Case {
    std::optional<PropertyValue> value;
    bool set;
  };
  // The value 7 shows that any non-zero item will do, not just the 1 that is written. The STRING
  // case holds the character '1', a non-zero item too, so its type and format have to reject it.
  for (const auto& [value, set] : std::vector<Case>{
           {PropertyValue{"CARDINAL", 32, {1}}, true},
           {PropertyValue{"CARDINAL", 32, {7}}, true},
           {PropertyValue{"CARDINAL", 32, {0}}, false},
           {PropertyValue{"CARDINAL", 32, {1, 1}}, false},
           {PropertyValue{"CARDINAL", 32, {}}, false},
           {PropertyValue{"CARDINAL", 8, {1}}, false},
           {PropertyValue{"INTEGER", 32, {1}}, false},
           {PropertyValue{"STRING", 8, {'1'}}, false},
           {std::nullopt, false},
       }) {
    EXPECT_EQ(privacy_property_set(value), set) << (value ? value->type : "none");
  }

  base::testing::LogCapture log;
  auto server = std::make_shared<FakeServer>();
  FakeDevice device(server);
  // Deletes a property that was never set; the check at the end, that no warning was logged,
  // covers this call as well.
  record_privacy_state(device, false);  // absent: nothing to say
  EXPECT_FALSE(read_privacy_record(device));
  record_privacy_state(device, true);
  EXPECT_TRUE(read_privacy_record(device));
  record_privacy_state(device, false);
  EXPECT_FALSE(read_privacy_record(device));
  EXPECT_TRUE(log.lines_with("privacy mode state").empty());
}

TEST(DeviceOperations, FailuresCarryTheirStep) {
  auto server = std::make_shared<FakeServer>();
  FakeDevice device(server);
  const fs::path dir = fs::path(::testing::TempDir()) / fmt::format("vdd-ops-{}", ::getpid());
  // Clears what an earlier run with the same process id may have left, because the first step
  // needs the settings file to be missing.
  fs::remove_all(dir);

  auto enabled = set_virtual_display_enabled(device, true, dir);
  ASSERT_FALSE(enabled) << "no settings file yet";
  EXPECT_TRUE(enabled.error().chain_text().starts_with("enabling the virtual display: reading ")) << enabled.error().chain_text();

  ASSERT_TRUE(write_driver_settings_in(dir, {2560, 1440, 60}));
  ASSERT_TRUE(set_virtual_display_enabled(device, true, dir));
  EXPECT_EQ(server->ours, (Mode{2560, 1440, 60})) << "the file's first mode";
  EXPECT_EQ(virtual_display_present(device), true);

  capture::CoveredDisplays covered;
  covered.set({"DP-1"});
  // Makes one delete fail: the disable right below meets it, and the next one succeeds without the
  // field being set again.
  server->fail_delete = 1;
  auto disabled = set_virtual_display_enabled(device, false, dir, covered);
  ASSERT_FALSE(disabled);
  EXPECT_EQ(disabled.error().chain_text(), "disabling the virtual display: BadValue");
  // The names have to be gone although the delete failed.
  EXPECT_TRUE(covered.names().empty()) << "no covers without the virtual display";
  ASSERT_TRUE(set_virtual_display_enabled(device, false, dir, covered));
  EXPECT_EQ(virtual_display_present(device), false);

  server->fail_delete = 1;
  EXPECT_EQ(remove_virtual_display_device(device, covered).error().chain_text(),
            "removing the virtual display device: BadValue");
  // Now the query itself fails, which has to come back as an error and not as "not present".
  server->lacks_randr = true;
  EXPECT_EQ(virtual_display_present(device).error().chain_text(),
            "the virtual display device is gone: the X server lacks RandR 1.5");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace quillet::host::virtual_display
