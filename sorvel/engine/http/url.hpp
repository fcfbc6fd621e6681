// The launcher's URL helpers: the escaping every request is sent with, and
// the local file name a download link gives.
#pragma once

#include <string>
#include <string_view>

namespace sorvel::engine {

// The URL with its path, query and fragment escaped (UrlEncode), keeping
// escapes already there. A URL with no '/' after its host comes back as it is.
[[nodiscard]] std::string NormalizeUrl(std::string_view url);
// Escapes every byte but letters, digits and the mode's own characters as
// %XX; an escape already written keeps its bytes, with upper-case digits.
[[nodiscard]] std::string UrlEncode(std::string_view text, bool pathMode);
// %XX to its byte and '+' to a space; anything else, a lone '%' too, stays.
[[nodiscard]] std::string UrlDecode(std::string_view text);
// Whether the URL starts with "https://" in any letter case.
[[nodiscard]] bool IsHttpsUrl(std::string_view url);
// The same URL over "http://", or "" when it isn't an https URL.
[[nodiscard]] std::string HttpsToHttp(std::string_view url);
// The decoded last path segment as a file name (UTF-8, else CP936), never
// empty: "Client.zip" when nothing usable is left.
[[nodiscard]] std::u16string FileNameFromUrl(std::string_view url);
// The name without control characters and without " * / : < > ? \ |; a name
// left empty, or "." or "..", becomes "Client.zip".
[[nodiscard]] std::u16string SanitizeFileName(std::u16string_view name);

}  // namespace sorvel::engine
