// The host status's JSON form: any text is refused cleanly or read into a
// status that writes out and reads back equal.
#include "fuzz/fuzz.hpp"
#include "quillet/link/host/status_json.hpp"

using namespace quillet;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto status = link::host::read_host_status(fuzz::text(data, size));
  if (!status) {
    (void)status.error().chain_text();
    return 0;
  }
  const std::string once = link::host::host_status_json(*status);
  auto again = link::host::read_host_status(once);
  if (!again) fuzz::fail("a written status does not read back");
  if (*again != *status) fuzz::fail("a written status reads back different");
  if (link::host::host_status_json(*again) != once) fuzz::fail("a written status changes on a second round");
  return 0;
}
