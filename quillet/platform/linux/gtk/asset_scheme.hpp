// The pages' own scheme: quillet://app/<path> served from the embedded
// pages, HTML under the release policy.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quillet/app/shell/assets/app_context.hpp"
#include "quillet/base/error.hpp"

typedef struct _WebKitWebContext WebKitWebContext;

namespace quillet::gtk {

inline constexpr std::string_view kScheme = "quillet";

using AssetLookup = std::function<base::Result<shell::PageAsset>(std::string_view path)>;

struct SchemeAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;
};

// What a request for `uri` gets: the asset at its exact path ("/" is the
// index page), 404 for a path the table hasn't or another host, 500 for a
// table that can't give its entry.
[[nodiscard]] SchemeAnswer answer_scheme_request(std::string_view uri, const AssetLookup& lookup);

// Registers the scheme on `context`, secure and CORS-enabled, so that pages
// are a secure context and send "quillet://app" as their origin.
void register_asset_scheme(WebKitWebContext* context, AssetLookup lookup);

}  // namespace quillet::gtk
