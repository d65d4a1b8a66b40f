#include "http_utils/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

namespace quorvel::http_utils {

namespace {

std::once_flag g_curl_init;

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// Collects one transfer: the head of the latest response (a redirect starts a new one) and its body.
struct Transfer {
    std::size_t max_body = 0;
    HttpResponse response;
    bool head_done = false;
    bool too_large = false;

    std::size_t on_header(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            response.headers.clear();
            response.status = 0;
            head_done = false;
            const auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                const auto code = line.substr(sp + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), response.status);
            }
            return line.size();
        }
        if (trim_ows(line).empty()) {
            // An interim 1xx head is followed by the real one.
            if (response.status >= 200) head_done = true;
            return line.size();
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos)
            response.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1))));
        return line.size();
    }
    std::size_t on_body(const char * data, std::size_t n) {
        if (response.body.size() + n > max_body) {
            too_large = true;
            return 0;  // makes curl stop with a write error
        }
        response.body.append(data, n);
        return n;
    }

    static std::size_t header_cb(char * data, std::size_t size, std::size_t n, void * self) {
        return static_cast<Transfer *>(self)->on_header(std::string_view(data, size * n));
    }
    static std::size_t write_cb(char * data, std::size_t size, std::size_t n, void * self) {
        return static_cast<Transfer *>(self)->on_body(data, size * n);
    }
};

int abort_cb(void * flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<const std::atomic<bool> *>(flag)->load() ? 1 : 0;
}

FailureKind classify(CURLcode rc) {
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT: return FailureKind::Timeout;
    case CURLE_COULDNT_CONNECT:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION: return FailureKind::Connect;
    default: return FailureKind::Other;
    }
}

// Only absolute http(s) URLs with a host are sent; curl would otherwise guess a scheme.
std::optional<std::string> url_problem(const std::string & url) {
    CURLU * u = curl_url();
    if (!u) return "out of memory";
    std::optional<std::string> problem;
    if (const auto rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        problem = fmt::format("builder error: invalid URL: {}", curl_url_strerror(rc));
    } else {
        char * scheme = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme ||
            (std::string_view(scheme) != "http" && std::string_view(scheme) != "https"))
            problem = "builder error: URL scheme is not allowed";
        curl_free(scheme);
    }
    curl_url_cleanup(u);
    return problem;
}

}  // namespace

struct HttpClient::Shared {
    CURLSH * share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    ~Shared() {
        if (share) curl_share_cleanup(share);
    }
    static void lock(CURL *, curl_lock_data data, curl_lock_access, void * self) {
        static_cast<Shared *>(self)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL *, curl_lock_data data, void * self) {
        static_cast<Shared *>(self)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(ClientSettings settings) {
    CURLcode init_rc = CURLE_OK;
    std::call_once(g_curl_init, [&] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init_rc)));

    auto shared = std::make_unique<Shared>();
    shared->share = curl_share_init();
    if (!shared->share) return std::unexpected(std::string("curl_share_init failed"));
    curl_share_setopt(shared->share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(shared->share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(shared->share, CURLSHOPT_USERDATA, shared.get());
    for (auto data : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
        if (const auto rc = curl_share_setopt(shared->share, CURLSHOPT_SHARE, data); rc != CURLSHE_OK)
            return std::unexpected(std::string(curl_share_strerror(rc)));
    return std::shared_ptr<HttpClient>(new HttpClient(settings, std::move(shared)));
}

HttpClient::HttpClient(ClientSettings settings, std::unique_ptr<Shared> shared)
    : settings_(settings), shared_(std::move(shared)) {}

HttpClient::~HttpClient() = default;

std::expected<HttpResponse, SendFailure> HttpClient::send(const HttpRequest & request, const std::atomic<bool> * abort) const {
    if (auto problem = url_problem(request.url)) return std::unexpected(SendFailure{FailureKind::Other, *problem});
    for (const auto & [name, value] : request.headers)
        if (name.empty() || !is_sendable_header_value(name) || !is_sendable_header_value(value))
            return std::unexpected(SendFailure{FailureKind::Other, "builder error: failed to parse header value"});

    std::unique_ptr<CURL, void (*)(CURL *)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return std::unexpected(SendFailure{FailureKind::Other, "curl_easy_init failed"});
    CURL * c = easy.get();

    struct SlistGuard {
        curl_slist * head = nullptr;
        ~SlistGuard() { curl_slist_free_all(head); }
    } list;
    auto add = [&list](const std::string & line) {
        curl_slist * n = curl_slist_append(list.head, line.c_str());
        if (n) list.head = n;
        return n != nullptr;
    };
    bool added = true;
    for (const auto & [name, value] : request.headers) added = added && add(name + ": " + value);
    // No 100-continue round trip for a small body.
    if (request.json_body) added = added && add("Content-Type: application/json") && add("Expect:");
    if (!added) return std::unexpected(SendFailure{FailureKind::Other, "out of memory building the request"});

    Transfer t;
    t.max_body = settings_.max_body_bytes;
    const bool https = request.url.starts_with("https://");
    curl_easy_setopt(c, CURLOPT_SHARE, shared_->share);
    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    if (request.method == Method::Post) {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        const std::string & body = request.json_body ? *request.json_body : std::string();
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.head);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect may not leave TLS once the API is reached over it; the Authorization header is
    // never sent on to another host (curl's default without CURLOPT_UNRESTRICTED_AUTH).
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    // curl reads 0 as "no limit": a zero limit is the shortest one instead.
    const auto timeout = std::max<std::chrono::milliseconds::rep>(1, request.timeout.value_or(settings_.timeout).count());
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout));
    curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(settings_.idle_keep.count()));
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    if (abort) {
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &abort_cb);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, abort);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    }
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) {
        if (!t.head_done) return std::unexpected(SendFailure{FailureKind::Other, "no response head"});
        return std::move(t.response);
    }
    std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (t.too_large) why = fmt::format("response body exceeds {} bytes", settings_.max_body_bytes);
    if (t.head_done) {
        t.response.body_error = fmt::format("error decoding response body: {}", why);
        return std::move(t.response);
    }
    return std::unexpected(SendFailure{classify(rc), fmt::format("error sending request: {}", why)});
}

const std::string * HttpResponse::header(std::string_view name) const {
    for (const auto & [n, v] : headers)
        if (iequals(n, name)) return &v;
    return nullptr;
}

bool is_sendable_header_value(std::string_view value) {
    for (unsigned char ch : value)
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
    return true;
}

bool is_visible_ascii(std::string_view value) {
    for (unsigned char ch : value)
        if (!((ch >= 0x20 && ch <= 0x7e) || ch == '\t')) return false;
    return true;
}

std::string status_text(int status) {
    const char * reason = nullptr;
    switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 102: reason = "Processing"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 203: reason = "Non Authoritative Information"; break;
    case 204: reason = "No Content"; break;
    case 205: reason = "Reset Content"; break;
    case 206: reason = "Partial Content"; break;
    case 207: reason = "Multi-Status"; break;
    case 208: reason = "Already Reported"; break;
    case 226: reason = "IM Used"; break;
    case 300: reason = "Multiple Choices"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 305: reason = "Use Proxy"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 407: reason = "Proxy Authentication Required"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 416: reason = "Range Not Satisfiable"; break;
    case 417: reason = "Expectation Failed"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 423: reason = "Locked"; break;
    case 424: reason = "Failed Dependency"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 506: reason = "Variant Also Negotiates"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 508: reason = "Loop Detected"; break;
    case 510: reason = "Not Extended"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: reason = "<unknown status code>"; break;
    }
    return fmt::format("{} {}", status, reason);
}

}  // namespace quorvel::http_utils
