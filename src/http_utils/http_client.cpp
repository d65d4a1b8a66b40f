/*
 * Runs HTTP requests on one libcurl multi handle owned by a single thread. HttpClient::start
 * checks a request on the caller's thread, wraps it in a Transfer and queues it with the Engine.
 * The engine's loop prepares the easy handle, lets curl drive it, and on completion turns curl's
 * result code plus what the callbacks collected into a SendResult for the caller's callback. The
 * queue and the closing flag are the state shared between threads, guarded by one mutex; curl
 * handles are driven on the engine thread. The free functions at the end inspect URLs, header
 * values and status codes.
 */
#include "http_utils/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "http_utils/curl_options.h"
#include "runtime/oneshot.h"
#include "text/ascii.h"

namespace quorvel::http_utils {

namespace {

// Process-wide, because curl_global_init sets up the whole library and not one client; create()
// goes through it before it makes a multi handle.
std::once_flag g_curl_init;

// HTTP's optional white space around a header value (blanks and tabs; the line's CR LF behind
// it), not text::trim: any other character belongs to the value.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    // The result is a view into the caller's bytes, so it must be copied before curl's buffer goes
    // away. " \tabc \r\n" gives "abc"; a line of blanks alone gives an empty view.
    return s;
}

using UrlHandle = std::unique_ptr<CURLU, void (*)(CURLU *)>;

// Null when the text does not parse as a URL or memory runs out, so callers test the handle before
// reading parts. With flags 0 curl demands a scheme: "api.example/v1" is refused.
UrlHandle parsed_url(const std::string & url) {
    UrlHandle u(curl_url(), curl_url_cleanup);
    // reset() frees the curl handle at once through the deleter; a null handle from curl_url()
    // skips both the parse and the deleter.
    if (u && curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) u.reset();
    return u;
}

// Copies curl's string and frees it with curl_free, which accepts null. A part that is absent or
// unreadable comes back as an empty string, not as an error.
std::string url_part(CURLU * u, CURLUPart part, unsigned flags = 0) {
    char * value = nullptr;
    std::string out;
    if (curl_url_get(u, part, &value, flags) == CURLUE_OK && value) out = value;
    curl_free(value);
    return out;
}

// Scheme, host and port ("https://api.example:443"): where a request's bytes go.
std::string origin(CURLU * u) {
    std::string out = url_part(u, CURLUPART_SCHEME) + "://" + url_part(u, CURLUPART_HOST) + ":" +
                      url_part(u, CURLUPART_PORT, CURLU_DEFAULT_PORT);
    // Scheme and host ignore letter case, so lowering them lets plain string equality decide
    // whether two origins are the same.
    return text::ascii_lower(out);
}

// Only absolute http(s) URLs with a host are sent; curl would otherwise guess a scheme.
std::optional<std::string> url_problem(const std::string & url) {
    // The value returned is the failure text; no value means the URL may be sent. The handle is
    // kept raw here, so the paths after this check all run on to the cleanup at the end.
    CURLU * u = curl_url();
    if (!u) return "out of memory";
    std::optional<std::string> problem;
    if (const auto rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
        problem = fmt::format("builder error: invalid URL: {}", curl_url_strerror(rc));
    } else {
        // curl allocates the scheme string, so it is compared first and freed after; the pointer
        // stays null when the lookup fails.
        char * scheme = nullptr;
        if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme ||
            (std::string_view(scheme) != "http" && std::string_view(scheme) != "https"))
            problem = "builder error: URL scheme is not allowed";
        curl_free(scheme);
    }
    curl_url_cleanup(u);
    return problem;
}

// Codes curl follows a Location of.
bool is_redirect(int status) { return status >= 300 && status <= 399 && status != 304; }

// Used when no response head came in. A connection attempt cut off by the time limit is Timeout,
// while a refused connection, a failed name lookup or a rejected certificate is Connect.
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

// One wording for the three places a closing client shows up: a late submit, the engine's
// shutdown, and a coroutine whose sender was dropped.
SendFailure closing_failure() { return SendFailure{FailureKind::Other, "client is closing"}; }

// One request from its start to its completion: the easy handle, what it sends, and the head of
// the latest response (a redirect starts a new one) with its body.
struct Transfer {
    HttpRequest request;
    // Called through finish() alone, on whichever thread ends the transfer: the engine's, or the
    // submitting one when the engine is already closing.
    std::move_only_function<void(SendResult)> done;
    std::size_t max_body = 0;
    std::chrono::milliseconds timeout{0};
    std::chrono::seconds idle_keep{0};

    CURL * easy = nullptr;
    curl_slist * header_list = nullptr;
    // curl writes its detailed message here while the transfer runs, so the buffer must live as
    // long as the easy handle. It starts zeroed: an empty first byte later means curl left no
    // text.
    char errbuf[CURL_ERROR_SIZE] = {};

    HttpResponse response;
    std::string location;  // of the latest response
    // Number of Location lines in the current head; on_header sets it back to 0 at each new status
    // line.
    std::size_t locations = 0;
    // True once a head with status 200 or above has ended. It decides in outcome() whether an
    // error is a failed request or a response with a broken body.
    bool head_done = false;
    bool too_large = false;
    std::optional<std::string> refused_redirect;  // the origin a request was not sent on to

    Transfer() = default;
    // curl holds this object's address for its callbacks and error buffer, so it may not be copied
    // or moved; the queue and the map pass it around by unique_ptr.
    Transfer(const Transfer &) = delete;
    Transfer & operator=(const Transfer &) = delete;
    ~Transfer() {
        // The easy handle goes first: it still points at the header list, which curl does not
        // copy. The handle must already be out of the multi handle by now.
        if (easy) curl_easy_cleanup(easy);
        curl_slist_free_all(header_list);
    }

    void finish(SendResult r) {
        // The callback is moved into a local, so whatever it captured is released when this call
        // returns and not when the transfer is destroyed. An empty callback is skipped.
        auto d = std::move(done);
        if (d) d(std::move(r));
    }

    bool add_header(const std::string & line) {
        // On failure curl_slist_append returns null and leaves the old list intact, so header_list
        // is replaced only on success and the destructor can still free it.
        curl_slist * n = curl_slist_append(header_list, line.c_str());
        if (n) header_list = n;
        return n != nullptr;
    }

    // Builds the easy handle; the failure text when that cannot be done.
    std::optional<std::string> prepare(CURLSH * share) {
        // Runs on the engine thread, because the share has no locks. After an early return the
        // destructor frees whatever was already built.
        easy = curl_easy_init();
        if (!easy) return "curl_easy_init failed";
        bool added = true;
        // Once one append fails, the short circuit skips the rest and the check below reports it,
        // so no request goes out with part of its headers missing.
        for (const auto & [name, value] : request.headers) added = added && add_header(name + ": " + value);
        // No 100-continue round trip for a small body.
        if (request.json_body) added = added && add_header("Content-Type: application/json") && add_header("Expect:");
        if (!added) return "out of memory building the request";

        CURL * c = easy;
        const bool https = request.url.starts_with("https://");
        curl_easy_setopt(c, CURLOPT_PRIVATE, this);
        curl_easy_setopt(c, CURLOPT_SHARE, share);
        curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
        if (request.method == Method::Post) {
            curl_easy_setopt(c, CURLOPT_POST, 1L);
            const std::string & body = request.json_body ? *request.json_body : std::string();
            // The size must be set before CURLOPT_COPYPOSTFIELDS, which copies that many bytes;
            // otherwise curl would measure with strlen and stop at a zero byte. A POST without a
            // JSON body sends an empty one.
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
        } else {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, header_list);
        set_safe_transfer_options(c, https);
        // curl reads 0 as "no limit": a zero limit is the shortest one instead.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::chrono::milliseconds::rep>(1, timeout.count())));
        // An idle connection older than this is not reused; with the default settings that is 300
        // seconds.
        curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, static_cast<long>(idle_keep.count()));
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &Transfer::header_cb);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Transfer::write_cb);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
        return std::nullopt;
    }

    // Whether the head that just ended may be followed: a body goes nowhere but where it was sent.
    bool may_follow() {
        // Checked before anything else, so two Location lines are refused even on a 200 and even
        // for a plain GET.
        if (locations > 1) {
            refused_redirect = "an answer with more than one location";
            return false;
        }
        // Nothing to compare when the request carries no body and did not ask to stay, when the
        // status is no redirect, or when there is no Location to go to.
        if ((!request.json_body && !request.stay_on_origin) || !is_redirect(response.status) || location.empty()) return true;
        char * current = nullptr;
        // After earlier hops the effective URL is the hop that just answered, not the first URL. A
        // relative Location must be read against that one.
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) current = request.url.data();
        auto here = parsed_url(current);
        if (!here) return false;
        const std::string from = origin(here.get());
        // The Location read against the current URL, as curl resolves it.
        if (curl_url_set(here.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
            refused_redirect = "an unreadable location";
            return false;
        }
        const std::string to = origin(here.get());
        if (to == from) return true;
        // Kept for outcome(): curl itself will only report a write error, which says nothing about
        // the redirect.
        refused_redirect = to;
        return false;
    }

    // curl hands over one header line per call, line ending included. Returning the full length
    // means go on; any other number aborts the transfer.
    std::size_t on_header(std::string_view line) {
        if (line.starts_with("HTTP/")) {
            // A status line opens a new head, after a redirect or an interim 1xx, so everything
            // gathered from the previous head is dropped and only the last response's headers
            // survive.
            response.headers.clear();
            response.status = 0;
            location.clear();
            locations = 0;
            head_done = false;
            const auto sp = line.find(' ');
            if (sp != std::string_view::npos) {
                // The three characters after the first blank: "HTTP/1.1 302 Found" and "HTTP/2
                // 302" both give 302. If they are not digits, from_chars leaves the status at 0.
                const auto code = line.substr(sp + 1, 3);
                std::from_chars(code.data(), code.data() + code.size(), response.status);
            }
            return line.size();
        }
        // A line that is empty once trimmed ends the head, which is the earliest point where
        // status and all Location lines are known and still before curl follows the redirect.
        if (trim_ows(line).empty()) {
            // An interim 1xx head is followed by the real one.
            if (response.status >= 200) head_done = true;
            return may_follow() ? line.size() : 0;  // 0 makes curl stop with a write error
        }
        const auto colon = line.find(':');
        if (colon != std::string_view::npos) {
            const auto name = line.substr(0, colon);
            const auto value = trim_ows(line.substr(colon + 1));
            // Header names ignore letter case, and HTTP/2 sends them in lower case, so "location"
            // must count too.
            if (text::ascii_iequals(name, "Location")) {
                location = std::string(value);
                ++locations;
            }
            response.headers.emplace_back(std::string(name), std::string(value));
        }
        return line.size();
    }
    std::size_t on_body(const char * data, std::size_t n) {
        // A body of exactly max_body bytes passes; the first chunk that would go over is dropped
        // whole, so the body kept may be shorter than the limit.
        if (response.body.size() + n > max_body) {
            too_large = true;
            return 0;  // makes curl stop with a write error
        }
        response.body.append(data, n);
        return n;
    }

    // Static because curl takes plain C function pointers; self is the Transfer given as
    // HEADERDATA. The line is size * n bytes and is not zero-terminated.
    static std::size_t header_cb(char * data, std::size_t size, std::size_t n, void * self) {
        return static_cast<Transfer *>(self)->on_header(std::string_view(data, size * n));
    }
    static std::size_t write_cb(char * data, std::size_t size, std::size_t n, void * self) {
        return static_cast<Transfer *>(self)->on_body(data, size * n);
    }

    // Turns curl's code into the result. The order matters: a refused redirect has a finished
    // head, so without these first checks it would be returned as an ordinary response with a body
    // error.
    SendResult outcome(CURLcode rc) {
        if (refused_redirect && locations > 1)
            return std::unexpected(SendFailure{FailureKind::Other, "error following redirect: more than one Location header"});
        if (refused_redirect)
            return std::unexpected(SendFailure{
                FailureKind::Other,
                request.json_body
                    ? fmt::format("error following redirect: the request body is not sent on to {}", *refused_redirect)
                    : fmt::format("error following redirect: an answer from {} is not taken", *refused_redirect)});
        // The URL curl ended on after redirects; the string belongs to the easy handle, so it is
        // copied while the handle exists.
        if (char * at = nullptr; curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &at) == CURLE_OK && at) response.url = at;
        else response.url = request.url;
        if (rc == CURLE_OK) {
            if (!head_done) return std::unexpected(SendFailure{FailureKind::Other, "no response head"});
            return std::move(response);
        }
        // curl's own message is more specific than the generic text for the code, so it wins when
        // there is one.
        std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        // Replaces curl's write error, which is only the echo of on_body returning 0, with the
        // actual cause, for example "response body exceeds 16777216 bytes".
        if (too_large) why = fmt::format("response body exceeds {} bytes", max_body);
        // The head arrived, so the caller still gets status, headers and the part of the body read
        // so far, with the reason in body_error.
        if (head_done) {
            response.body_error = fmt::format("error decoding response body: {}", why);
            return std::move(response);
        }
        return std::unexpected(SendFailure{classify(rc), fmt::format("error sending request: {}", why)});
    }
};

}  // namespace

// The client's one transfer thread: it adds new transfers to the multi handle, drives them all and
// completes each as it ends. Callers only queue work and wake it.
class HttpClient::Engine {
public:
    // Each early return drops the only owner before a thread exists, and the destructor then frees
    // just the handles already made.
    static std::expected<std::shared_ptr<Engine>, std::string> create() {
        std::shared_ptr<Engine> e(new Engine());
        e->multi_ = curl_multi_init();
        if (!e->multi_) return std::unexpected(std::string("curl_multi_init failed"));
        // TLS sessions are resumed across requests; connections and DNS answers the multi handle
        // shares by itself. Only the engine's thread touches the share, so it needs no locks.
        e->share_ = curl_share_init();
        if (!e->share_) return std::unexpected(std::string("curl_share_init failed"));
        if (const auto rc = curl_share_setopt(e->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION); rc != CURLSHE_OK)
            return std::unexpected(std::string(curl_share_strerror(rc)));
        // The thread owns the engine too: should a completion drop the last client on this very
        // thread, the engine lives on until the loop has ended.
        e->thread_ = std::thread([e] { e->run(); });
        return e;
    }
    ~Engine() {
        // Either pointer may be null when create() gave up half way. Otherwise the loop has ended
        // and released its easy handles, which the share requires before it can be cleaned up.
        if (multi_) curl_multi_cleanup(multi_);
        if (share_) curl_share_cleanup(share_);
    }

    void submit(std::unique_ptr<Transfer> t) {
        {
            // Ownership of t passes to the queue only while the engine is open. If t is still set
            // afterwards, the refusal is delivered outside the lock, so a callback that submits
            // again does not deadlock.
            std::lock_guard l(mu_);
            if (!closing_) {
                incoming_.push_back(std::move(t));
                t = nullptr;
            }
        }
        if (t) return t->finish(std::unexpected(closing_failure()));
        // This curl call may be made from any thread. A wake-up sent while the loop is not polling
        // makes its next poll return at once, so a request queued just after the swap does not
        // wait.
        curl_multi_wakeup(multi_);
    }

    // Ends every transfer and waits for the thread, unless called on it.
    void close() {
        {
            std::lock_guard l(mu_);
            // Only the first call does the work; a later one, such as the destructor's after an
            // explicit close(), returns here, so the thread is never joined twice.
            if (closing_) return;
            closing_ = true;
        }
        curl_multi_wakeup(multi_);
        // A thread cannot join itself, so a close from inside a completion callback lets it go;
        // the loop sees the flag on its next round and ends.
        if (thread_.get_id() == std::this_thread::get_id()) thread_.detach();
        else thread_.join();
    }

private:
    Engine() = default;

    void run() {
        for (;;) {
            std::vector<std::unique_ptr<Transfer>> fresh;
            bool closing = false;
            {
                std::lock_guard l(mu_);
                // The swap empties the queue in one step, so the lock is not held while curl or a
                // callback runs, and callbacks are free to submit.
                fresh.swap(incoming_);
                closing = closing_;
            }
            if (closing) {
                for (auto & t : fresh) t->finish(std::unexpected(closing_failure()));
                // A callback run here may submit again without disturbing this iteration: submit()
                // does not touch active_ and refuses the request, because closing_ is set.
                for (auto & [easy, t] : active_) {
                    curl_multi_remove_handle(multi_, easy);
                    t->finish(std::unexpected(closing_failure()));
                }
                // Destroys the easy handles here, while the share they use still exists.
                active_.clear();
                return;
            }
            for (auto & t : fresh) {
                if (auto problem = t->prepare(share_)) {
                    // The transfer stays in fresh after a failure and is destroyed at the end of
                    // this round.
                    t->finish(std::unexpected(SendFailure{FailureKind::Other, *problem}));
                } else if (const auto rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
                    t->finish(std::unexpected(SendFailure{FailureKind::Other, curl_multi_strerror(rc)}));
                } else {
                    CURL * easy = t->easy;
                    // Keyed by the easy handle, since that is what curl's completion message
                    // names.
                    active_.emplace(easy, std::move(t));
                }
            }
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            // Messages are drained fully, because several transfers can end within one perform
            // call.
            while (CURLMsg * m = curl_multi_info_read(multi_, &left)) {
                if (m->msg != CURLMSG_DONE) continue;
                auto it = active_.find(m->easy_handle);
                if (it == active_.end()) continue;
                auto t = std::move(it->second);
                active_.erase(it);
                const CURLcode rc = m->data.result;  // m is invalid after the removal
                // Must come before t is destroyed at the end of this step: an easy handle has to
                // leave the multi handle before its cleanup. Its transfer info stays readable for
                // outcome().
                curl_multi_remove_handle(multi_, t->easy);
                t->finish(t->outcome(rc));
            }
            // Wakes for socket activity, curl's own next time-out, or a submit/close.
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    CURLM * multi_ = nullptr;
    CURLSH * share_ = nullptr;
    std::thread thread_;
    // Guards incoming_ and closing_, which callers and the engine thread share.
    std::mutex mu_;
    std::vector<std::unique_ptr<Transfer>> incoming_;
    bool closing_ = false;
    std::unordered_map<CURL *, std::unique_ptr<Transfer>> active_;  // the engine thread's alone
};

std::expected<std::shared_ptr<HttpClient>, std::string> HttpClient::create(ClientSettings settings) {
    CURLcode init_rc = CURLE_OK;
    std::call_once(g_curl_init, [&] { init_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_rc != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(init_rc)));
    auto engine = Engine::create();
    if (!engine) return std::unexpected(engine.error());
    // Plain new, because the constructor is private and make_shared could not reach it.
    return std::shared_ptr<HttpClient>(new HttpClient(settings, std::move(*engine)));
}

HttpClient::HttpClient(ClientSettings settings, std::shared_ptr<Engine> engine)
    : settings_(settings), engine_(std::move(engine)) {}

// When this is the first close and runs on another thread, it blocks until the loop has ended, so
// callbacks of pending requests run before it returns and must not wait for the destroying thread.
HttpClient::~HttpClient() { engine_->close(); }

void HttpClient::close() const { engine_->close(); }

void HttpClient::start(HttpRequest request, std::move_only_function<void(SendResult)> done) const {
    // Refusals here happen before anything is queued, so done runs on the caller's thread, inside
    // this call.
    if (auto problem = url_problem(request.url)) return done(std::unexpected(SendFailure{FailureKind::Other, *problem}));
    for (const auto & [name, value] : request.headers)
        if (name.empty() || !is_sendable_header_value(name) || !is_sendable_header_value(value))
            return done(std::unexpected(SendFailure{FailureKind::Other, "builder error: failed to parse header value"}));
    auto t = std::make_unique<Transfer>();
    // Read before the request is moved away on the next line. A request asking for 5000 ms
    // overrides the client's default of 30000 ms; without its own value the client's applies.
    t->timeout = request.timeout.value_or(settings_.timeout);
    t->request = std::move(request);
    t->done = std::move(done);
    t->max_body = settings_.max_body_bytes;
    t->idle_keep = settings_.idle_keep;
    engine_->submit(std::move(t));
}

// An asio awaitable runs only once it is awaited, so the client must be alive then and the request
// starts then. After start() the coroutine no longer touches the client.
asio::awaitable<SendResult> HttpClient::async_send(HttpRequest request) const {
    auto [tx, rx] = runtime::oneshot<SendResult>();
    // The callback only passes the result to the waiting coroutine, which keeps the engine thread
    // free for other transfers.
    start(std::move(request), [tx = std::move(tx)](SendResult r) mutable { std::move(tx).send(std::move(r)); });
    auto answer = co_await rx.async_recv();
    // The sender is only dropped unsent when the client went away mid-request.
    if (!answer) co_return std::unexpected(closing_failure());
    co_return std::move(*answer);
}

const std::string * HttpResponse::header(std::string_view name) const {
    for (const auto & [n, v] : headers)
        if (text::ascii_iequals(n, name)) return &v;
    return nullptr;
}

bool is_sendable_header_value(std::string_view value) {
    // unsigned char matters: with a signed char, bytes from 0x80 up would be negative and fail the
    // < 0x20 test. As written UTF-8 text passes, and so does an empty value.
    for (unsigned char ch : value)
        if ((ch < 0x20 && ch != '\t') || ch == 0x7f) return false;
    return true;
}

// Two texts that do not parse both give an empty string, so a caller comparing origins must rule
// out empty first.
std::string url_origin(const std::string & url) {
    auto u = parsed_url(url);
    return u ? origin(u.get()) : std::string();
}

std::string url_host(const std::string & url) {
    auto u = parsed_url(url);
    // Letter case is left as curl returns it; is_loopback_host lowers it for itself.
    return u ? url_part(u.get(), CURLUPART_HOST) : std::string();
}

bool is_loopback_host(std::string_view host) {
    const std::string h = text::ascii_lower(host);
    if (h == "localhost" || h == "[::1]") return true;
    if (!h.starts_with("127.")) return false;
    int dots = 0;
    for (char c : h) {
        if (c == '.') ++dots;
        else if (c < '0' || c > '9') return false;
    }
    return dots == 3;
}

// Stricter than is_sendable_header_value: bytes from 0x80 up are refused as well, so "é" in UTF-8
// fails here but passes there. An empty value passes.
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
    // Codes outside the table, such as 306, land here; the number is still printed in front, so
    // the text stays useful in a message.
    default: reason = "<unknown status code>"; break;
    }
    return fmt::format("{} {}", status, reason);
}

}  // namespace quorvel::http_utils
