// The transfer options every outgoing request of the app shares: http(s) only, certificates
// checked, a bounded number of redirects that may not leave TLS once a server is reached over it,
// and no signals from libcurl's resolver threads.
#pragma once

#include <curl/curl.h>

namespace quorvel::http_utils {

inline void set_safe_transfer_options(CURL * c, bool https) {
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Without CURLOPT_UNRESTRICTED_AUTH the Authorization header is never sent on to another host.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
}

}  // namespace quorvel::http_utils
