// The libcurl adapter. Every libcurl failure becomes a ClientError here, with a
// text built from the method, the address without its query, curl's
// description and its error buffer; nothing else reaches a message.
#include "net/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>

namespace fitloom::net {
namespace {

constexpr const char* kAllowedProtocols = "http,https";
constexpr long kMaxRedirects = 5;
// Serves both as the buffer size requested from curl and as the upper bound of one piece given to
// `on_chunk`.
constexpr std::size_t kStreamChunk = 8192;

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
    void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
    void operator()(char* text) const { curl_free(text); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;
using Url = std::unique_ptr<CURLU, UrlDeleter>;
using CurlText = std::unique_ptr<char, CurlFree>;

// If the set-up throws, `call_once` leaves the flag unset, so the next caller tries again instead
// of going on without libcurl.
void ensure_global_init() {
    static std::once_flag once;
    std::call_once(once, [] {
        CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT);
        if (rc != CURLE_OK) {
            throw ClientError(ClientError::Kind::transport,
                              std::string("HTTP client set-up failed: ") + curl_easy_strerror(rc));
        }
    });
}

// The one place where a curl result turns into a message.
std::string describe(const std::string& method, const std::string& url, CURLcode rc,
                     const char* errbuf) {
    std::string text = method + " " + redact_url(url) + " failed: " + curl_easy_strerror(rc);
    std::string detail = errbuf ? errbuf : "";
    while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
    // The buffer's detail is added in brackets only when it says more than curl's general
    // description of the code.
    if (!detail.empty() && detail != curl_easy_strerror(rc)) text += " (" + detail + ")";
    return text;
}

// An easy handle with the options that every transfer shares.
class Transfer {
  public:
    // The address is checked before a handle exists, so a bad one ends as `bad_url`. curl keeps
    // the address of `errbuf_`, so a Transfer must stay where it was built. The timeout covers the
    // whole transfer, redirects and streaming included: 30 seconds become 30000 ms, and 0 means no
    // limit to curl.
    Transfer(std::string method, std::string url, std::chrono::seconds timeout)
        : method_(std::move(method)), url_(std::move(url)) {
        ensure_global_init();
        validate_url(url_);
        handle_.reset(curl_easy_init());
        if (!handle_) fail(CURLE_FAILED_INIT);
        errbuf_[0] = '\0';
        set(CURLOPT_ERRORBUFFER, errbuf_);
        set(CURLOPT_URL, url_.c_str());
        set(CURLOPT_NOSIGNAL, 1L);
        set(CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
        set(CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, kMaxRedirects);
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count() * 1000));
    }

    // `curl_easy_setopt` is variadic and converts nothing, so T must be exactly the type the
    // option expects: `1L` rather than `1`, and `curl_off_t` for the `_LARGE` options.
    template <class T>
    void set(CURLoption option, T value) {
        CURLcode rc = curl_easy_setopt(handle_.get(), option, value);
        if (rc != CURLE_OK) fail(rc);
    }

    CURLcode run() {
        // Clears text left by an earlier call, so that a failure message describes this run.
        errbuf_[0] = '\0';
        return curl_easy_perform(handle_.get());
    }

    // After redirects this is the last response's code; it stays 0 while no response has been
    // received.
    long status() const {
        long code = 0;
        curl_easy_getinfo(handle_.get(), CURLINFO_RESPONSE_CODE, &code);
        return code;
    }

    std::string content_type() const {
        // The string belongs to the handle, so it is copied out; curl gives null when the answer
        // had no Content-Type.
        char* type = nullptr;
        curl_easy_getinfo(handle_.get(), CURLINFO_CONTENT_TYPE, &type);
        return type ? std::string(type) : std::string();
    }

    [[noreturn]] void fail(CURLcode rc) const {
        throw ClientError(ClientError::Kind::transport, describe(method_, url_, rc, errbuf_));
    }
    // For failures found by this code rather than by curl: the kind is chosen by the caller and
    // `reason` stands in place of curl's description.
    [[noreturn]] void fail(ClientError::Kind kind, const std::string& reason) const {
        throw ClientError(kind, method_ + " " + redact_url(url_) + " failed: " + reason);
    }

  private:
    std::string method_;
    std::string url_;
    Easy handle_;
    char errbuf_[CURL_ERROR_SIZE];
};

// curl stores only the pointer to this list, so the caller must keep the result alive until the
// transfer has run.
Slist build_headers(const Transfer& transfer,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
    Slist list;
    auto append = [&](const std::string& line) {
        // On failure curl returns null and leaves the existing list untouched, so `list` still
        // owns and frees it.
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next) transfer.fail(CURLE_OUT_OF_MEMORY);
        // curl appends in place and returns the head; only the first call makes one.
        if (!list) list.reset(next);
    };
    for (const auto& [name, value] : headers) {
        // A line break would let a value start a header of its own.
        auto bad = [](const std::string& s) {
            // A NUL matters too: `append` passes a C string, which would end there and silently
            // drop the rest.
            return s.find_first_of("\r\n", 0) != std::string::npos ||
                   s.find('\0') != std::string::npos;
        };
        // A colon in the name would move the point where name and value split. The message repeats
        // a name only if it has no line break or NUL, and never the value.
        if (name.empty() || bad(name) || bad(value) || name.find(':') != std::string::npos) {
            transfer.fail(
                ClientError::Kind::transport,
                "the request header " + (bad(name) ? std::string("name") : name) + " is malformed");
        }
        // "Name;" is curl's way to send a header with an empty value.
        append(value.empty() ? name + ";" : name + ": " + value);
    }
    // No "Expect: 100-continue" pause before larger bodies.
    append("Expect:");
    return list;
}

struct BodySink {
    std::string* body;
    std::size_t max;
    // Lets `perform` tell its own size limit from other write errors, since curl reports both with
    // the same code.
    bool too_large = false;
};

std::size_t write_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    std::size_t n = size * count;
    // Checked before appending, so `body` never grows past `max`: with `max` 10 and 8 bytes held,
    // a block of 3 is refused and the 8 stay; a block of 2 still fits.
    if (sink->body->size() + n > sink->max) {
        sink->too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    sink->body->append(data, n);
    return n;
}

// Borrows the transfer and both callbacks from `stream_get`, which keeps them alive for the whole
// run.
struct StreamSink {
    const Transfer* transfer;
    const std::function<void(long)>* on_status;
    const std::function<void(std::string_view)>* on_chunk;
    bool status_sent = false;
    std::exception_ptr error;

    void send_status() {
        if (status_sent) return;
        // Set before the call, so the callback runs at most once even if it throws.
        status_sent = true;
        (*on_status)(transfer->status());
    }
};

// An exception must not travel through curl's C frames, so it is parked in the sink and the error
// return stops the transfer; `stream_get` rethrows it.
std::size_t write_stream(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<StreamSink*>(user);
    std::size_t n = size * count;
    try {
        sink->send_status();
        // A block may be larger than one piece: 20000 bytes go out as 8192, 8192 and 3616.
        for (std::size_t off = 0; off < n; off += kStreamChunk) {
            (*sink->on_chunk)(std::string_view(data + off, std::min(kStreamChunk, n - off)));
        }
    } catch (...) {
        sink->error = std::current_exception();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// A part that is absent or cannot be read comes back as an empty string, with the reason in `rc`.
// curl allocates the text, so `CurlText` releases it with `curl_free`.
std::string url_part(CURLU* url, CURLUPart part, CURLUcode& rc) {
    char* raw = nullptr;
    rc = curl_url_get(url, part, &raw, 0);
    CurlText text(raw);
    return rc == CURLUE_OK && text ? std::string(text.get()) : std::string();
}

}  // namespace

void global_init() {
    ensure_global_init();
}

std::string redact_url(const std::string& url) {
    std::string out = url.substr(0, url.find_first_of("?#"));
    // Credentials in the authority part ("user:password@host") are dropped as well.
    auto scheme_end = out.find("://");
    if (scheme_end != std::string::npos) {
        auto auth_start = scheme_end + 3;
        auto auth_end = out.find('/', auth_start);
        if (auth_end == std::string::npos) auth_end = out.size();
        auto at = out.rfind('@', auth_end - 1);
        if (at != std::string::npos && at >= auth_start && auth_end > auth_start) {
            out.erase(auth_start, at + 1 - auth_start);
        }
    }
    return out;
}

void validate_url(const std::string& url) {
    ensure_global_init();
    auto refuse = [&](const std::string& reason) {
        throw ClientError(ClientError::Kind::bad_url,
                          "Invalid URL '" + redact_url(url) + "': " + reason);
    };
    if (url.empty()) refuse("the address is empty");
    // Must come before parsing: curl reads a C string and would judge only the part before the
    // NUL.
    if (url.find('\0') != std::string::npos) refuse("the address contains a NUL character");
    Url handle(curl_url());
    if (!handle) refuse("out of memory");
    // With no flags set, curl does not guess a missing scheme, so "example.com/a" is refused here.
    CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0);
    if (rc != CURLUE_OK) refuse(curl_url_strerror(rc));
    std::string scheme = url_part(handle.get(), CURLUPART_SCHEME, rc);
    if (scheme != "http" && scheme != "https") refuse("only http and https addresses are allowed");
    // curl would read "http:/h" or "http:///h" as naming host h: only
    // "scheme://host" counts as an address with a host.
    bool authority = url.compare(scheme.size(), 3, "://") == 0 && url.size() > scheme.size() + 3 &&
                     url[scheme.size() + 3] != '/' && url[scheme.size() + 3] != '\\';
    std::string host = url_part(handle.get(), CURLUPART_HOST, rc);
    if (!authority || host.empty()) refuse("the address has no host");
}

ClientResponse perform(const ClientRequest& request) {
    Transfer transfer(request.method, request.url, request.timeout);
    Slist headers = build_headers(transfer, request.headers);
    // Set without a copy: `headers` has to outlive `run()`, as do the request body and the sink
    // below.
    transfer.set(CURLOPT_HTTPHEADER, headers.get());

    if (request.method == "GET") {
        transfer.set(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        // Without this curl would wait for a body that a HEAD answer does not carry. A `body` in a
        // GET or HEAD request is not sent.
        transfer.set(CURLOPT_NOBODY, 1L);
    } else {
        // POSTFIELDS turns the request into a POST, so other methods put their own verb over it. A
        // PUT with a body gets both; a DELETE with an empty body gets only the verb.
        if (request.method != "POST") transfer.set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.method == "POST" || !request.body.empty()) {
            // The explicit size lets the body hold NUL bytes, and 0 makes an empty POST send an
            // empty body instead of reading one through curl's read callback.
            transfer.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
            transfer.set(CURLOPT_POSTFIELDS, request.body.data());
        }
    }

    ClientResponse response;
    BodySink sink{&response.body, request.max_body, false};
    transfer.set(CURLOPT_WRITEFUNCTION, write_body);
    transfer.set(CURLOPT_WRITEDATA, &sink);
    // Refuses at once an answer that announces a larger Content-Length.
    if (request.max_body <= static_cast<std::size_t>(std::numeric_limits<curl_off_t>::max())) {
        // The guard above keeps the cast from turning negative. `write_body` enforces the limit in
        // any case, also for answers that announce no length.
        transfer.set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body));
    }

    CURLcode rc = transfer.run();
    // Tested before the general failure: a stop by `write_body` also makes `rc` an error, which
    // would otherwise be reported as `transport`.
    if (sink.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
        transfer.fail(ClientError::Kind::too_large,
                      "the answer body exceeds " + std::to_string(request.max_body) + " bytes");
    }
    if (rc != CURLE_OK) transfer.fail(rc);
    response.status = transfer.status();
    response.content_type = transfer.content_type();
    return response;
}

// A failure before any body arrives throws without `on_status` having run; a later one throws
// after `on_chunk` may have received part of the body.
void stream_get(const std::string& url, std::chrono::seconds timeout,
                const std::function<void(long status)>& on_status,
                const std::function<void(std::string_view chunk)>& on_chunk) {
    Transfer transfer("GET", url, timeout);
    transfer.set(CURLOPT_HTTPGET, 1L);
    // This is only a request to curl; the slicing in `write_stream` is what guarantees the piece
    // size.
    transfer.set(CURLOPT_BUFFERSIZE, static_cast<long>(kStreamChunk));
    StreamSink sink{&transfer, &on_status, &on_chunk, false, nullptr};
    transfer.set(CURLOPT_WRITEFUNCTION, write_stream);
    transfer.set(CURLOPT_WRITEDATA, &sink);

    CURLcode rc = transfer.run();
    // Comes first because a callback's exception also leaves `rc` as a write error, which would
    // hide the real cause.
    if (sink.error) std::rethrow_exception(sink.error);
    if (rc != CURLE_OK) transfer.fail(rc);
    // An answer without a body still reports its status.
    sink.send_status();
}

}  // namespace fitloom::net
