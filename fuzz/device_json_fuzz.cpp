// The saved devices' JSON: any text is refused cleanly or read into devices
// that write out and read back the same.
#include "fuzz/fuzz.hpp"
#include "quillet/app/config/device_json.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto devices = config::devices_from_json_text(fuzz::text(data, size));
  if (!devices) {
    (void)devices.error().chain_text();
    return 0;
  }
  const std::string once = config::devices_to_json(*devices).dump();
  auto again = config::devices_from_json_text(once);
  if (!again) fuzz::fail("written devices do not read back");
  if (config::devices_to_json(*again).dump() != once) fuzz::fail("written devices change on a second round");
  return 0;
}
