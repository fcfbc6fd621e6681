// What every launcher request on libcurl shares: the handles, the options
// that bound a request, and the process-wide stop that ends every transfer
// when the launcher closes.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace sorvel::engine {

// Set by StopAllTransfers (http_client.hpp).
[[nodiscard]] bool TransfersStopping();

namespace curl {

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Multi = std::unique_ptr<CURLM, MultiDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;

// A new easy handle (null when libcurl can't make one); libcurl's global
// set-up runs once, before the first.
[[nodiscard]] Easy NewEasy();
// "Name: value\r\n…" as libcurl's list, one entry per line.
[[nodiscard]] HeaderList MakeHeaderList(std::string_view lines);

// The options every launcher request has: a 60 s connect bound, redirects
// followed (at most 10, http and https only), no signals, the user agent, and
// an end when nothing arrives for `stallSeconds` or the launcher stops.
void SetCommonOptions(CURL* h, const char* userAgent, long stallSeconds);

// Whether a failed transfer failed on the peer's certificate: no retry over
// plain HTTP may follow that.
[[nodiscard]] bool IsCertificateError(CURLcode code);

// Trampolines from libcurl's callbacks to an object's `Header(line)` and
// `Write(bytes)`, which return false to end the transfer.
template <class T>
std::size_t HeaderTrampoline(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t n = size * count;
  return static_cast<T*>(self)->Header(std::string_view(data, n)) ? n : 0;
}
template <class T>
std::size_t WriteTrampoline(char* data, std::size_t size, std::size_t count, void* self) {
  const std::size_t n = size * count;
  return static_cast<T*>(self)->Write(std::string_view(data, n)) ? n : 0;
}
template <class T>
void SetCallbacks(CURL* h, T* self) {
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &HeaderTrampoline<T>);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, self);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &WriteTrampoline<T>);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, self);
}

}  // namespace curl
}  // namespace sorvel::engine
