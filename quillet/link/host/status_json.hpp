// The host status's one JSON form: written compact with every member in
// order, read leniently in order and white space but strictly in types and
// ranges. It leaves the process as a command's answer, a page's event and the
// host pipe's status line.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillet/base/error.hpp"
#include "quillet/link/host/status.hpp"
#include "quillet/proto/json_write.hpp"

namespace quillet::link::host {

void write_host_status(proto::JsonWriter& w, const HostStatus& s);
[[nodiscard]] std::string host_status_json(const HostStatus& s);

// A whole text; errors name the member and, for bad JSON, the line and column.
[[nodiscard]] base::Result<HostStatus> read_host_status(std::string_view text);
// A value already read, such as a status line's "host" member.
[[nodiscard]] base::Result<HostStatus> read_host_status_value(const nlohmann::json& v);

// Dotted IPv4; IPv6 as RFC 5952 asks, a mapped IPv4 address as ::ffff:a.b.c.d.
[[nodiscard]] std::string ip_json_text(const proto::IpAddr& ip);
// Exactly one address, no zone, port, brackets or blanks.
[[nodiscard]] base::Result<proto::IpAddr> parse_ip(std::string_view text);

}  // namespace quillet::link::host
