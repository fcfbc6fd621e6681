/*
 * Prepares libcurl handles, header lists and shared options, and keeps the process-wide stop flag.
 * SetCommonOptions installs a progress callback that reads the flag, so one store from any thread
 * ends the transfers set up through it, and new ones too until ResumeTransfers clears it.
 */
#include "sorvel/engine/http/curl_easy.hpp"
#include "sorvel/engine/http/http_client.hpp"

#include <atomic>
#include <cstdlib>

namespace sorvel::engine {
namespace {

constexpr long kConnectSeconds = 60;
constexpr long kMaxRedirects = 10;

std::atomic<bool> g_stopping{false};

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return TransfersStopping() ? 1 : 0; }

}  // namespace

void StopAllTransfers() { g_stopping.store(true); }
void ResumeTransfers() { g_stopping.store(false); }
bool TransfersStopping() { return g_stopping.load(); }

namespace curl {

Easy NewEasy() {
  // libcurl's global set-up isn't thread-safe: a static's initialisation is.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  // The set-up's outcome is kept, so after a failure every later call returns null too.
  if (!initialised) return nullptr;
  return Easy(curl_easy_init());
}

HeaderList MakeHeaderList(std::string_view lines) {
  curl_slist* list = nullptr;
  while (!lines.empty()) {
    const auto end = lines.find("\r\n");
    const std::string line(lines.substr(0, end));
    // A last line without "\r\n" is taken whole and ends the loop.
    lines = end == std::string_view::npos ? std::string_view{} : lines.substr(end + 2);
    if (line.empty()) continue;
    curl_slist* longer = curl_slist_append(list, line.c_str());
    // A failed append leaves the old list intact, so the entries so far are kept and still freed
    // by the HeaderList.
    if (longer == nullptr) break;
    list = longer;
  }
  return HeaderList(list);
}

void SetCommonOptions(CURL* h, const char* userAgent, long stallSeconds) {
  curl_easy_setopt(h, CURLOPT_USERAGENT, userAgent);
  // Signals for timeouts are unsuited to a process with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  // A server may redirect only to another web address, never to a file.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stallSeconds);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  // libcurl calls the progress function only when this is 0; otherwise the stop flag would go
  // unread.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

bool IsCertificateError(CURLcode code) {
  switch (code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

}  // namespace curl
}  // namespace sorvel::engine
