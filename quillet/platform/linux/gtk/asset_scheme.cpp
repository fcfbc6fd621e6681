/*
 * Answers WebKit's requests for the pages' own scheme out of a lookup function.
 * answer_scheme_request turns a URI into a status, type, policy and body without touching a WebKit
 * type; on_scheme_request is the WebKit callback that wraps that answer in a stream and a
 * response. register_asset_scheme ties both to one web context, which from then on owns the
 * lookup.
 */
#include "quillet/platform/linux/gtk/asset_scheme.hpp"

#include <gio/gio.h>
#include <webkit2/webkit2.h>

namespace quillet::gtk {
namespace {

constexpr std::string_view kPrefix = "quillet://app";

SchemeAnswer error_answer(int status, std::string_view text) {
  return {.status = status, .content_type = "text/plain; charset=utf-8", .body = std::string(text), .csp = {}};
}

}  // namespace

SchemeAnswer answer_scheme_request(std::string_view uri, const AssetLookup& lookup) {
  if (!uri.starts_with(kPrefix)) return error_answer(404, "not found");
  std::string_view path = uri.substr(kPrefix.size());
  if (const auto end = path.find_first_of("?#"); end != std::string_view::npos) path = path.substr(0, end);
  if (path.empty()) path = "/";
  // "quillet://apple/…" is another host.
  if (path.front() != '/') return error_answer(404, "not found");
  auto asset = lookup(path);
  if (!asset) {
    // Only an AssetNotFound in the error makes a 404. Other failures give a 500 with a fixed text,
    // so the page doesn't learn the cause.
    const bool missing = asset.error().find<shell::AssetNotFound>() != nullptr;
    return missing ? error_answer(404, "not found") : error_answer(500, "can't read the page");
  }
  return {.status = 200,
          .content_type = std::string(asset->media_type),
          .body = std::move(asset->bytes),
          .csp = std::move(asset->csp)};
}

namespace {

struct SchemeData {
  AssetLookup lookup;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* scheme = static_cast<SchemeData*>(data);
  SchemeAnswer answer = answer_scheme_request(webkit_uri_scheme_request_get_uri(request), scheme->lookup);
  // The stream borrows these bytes instead of copying them, so the string goes on the heap and is
  // tied to the stream below; a local would be gone before WebKit reads it.
  auto* body = new std::string(std::move(answer.body));
  GInputStream* stream = g_memory_input_stream_new_from_data(
      body->data(), static_cast<gssize>(body->size()), nullptr);
  // The string lives as long as the stream.
  g_object_set_data_full(G_OBJECT(stream), "quillet-body", body, [](gpointer p) { delete static_cast<std::string*>(p); });
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body->size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (answer.csp) soup_message_headers_append(headers, "Content-Security-Policy", answer.csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, AssetLookup lookup) {
  webkit_web_context_register_uri_scheme(
      context, std::string(kScheme).c_str(), on_scheme_request, new SchemeData{std::move(lookup)},
      [](gpointer p) { delete static_cast<SchemeData*>(p); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
}

}  // namespace quillet::gtk
