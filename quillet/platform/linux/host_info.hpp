// This computer's name and operating-system text, as controllers see them.
#pragma once

#include <string>
#include <string_view>

namespace quillet::platform {

struct HostInfo {
  std::string name;  // may be empty
  std::string os;
};

// Computed once per process, on first use; never fails.
[[nodiscard]] const HostInfo& host_info();

// The pieces, with their inputs passed in so they can be tested.
// Name: COMPUTERNAME, else HOSTNAME (each only when valid UTF-8 and not blank,
// taken as read), else the kernel's host name (invalid UTF-8 replaced).
[[nodiscard]] std::string host_name_from(const char* computername, const char* hostname,
                                         std::string_view kernel_name);
// OS text from the contents of /etc/os-release: PRETTY_NAME, else NAME and
// VERSION, else "Linux". Invalid UTF-8 in a value becomes U+FFFD; a value of
// more than 255 characters counts as absent.
[[nodiscard]] std::string os_text_from_os_release(std::string_view contents);

}  // namespace quillet::platform
