/*
 * Performs a blocking HTTPS request through libcurl and reports transfer failures as an outcome
 * instead of an exception. httpsRequest checks the scheme and host, sets up curl's process-wide
 * state once, then configures and runs a fresh session. Received bytes reach appendToBody, which
 * writes them into the response through a BodySink and stops the transfer at the limit. When the
 * transfer fails otherwise, outcomeOf reduces curl's code to an HttpOutcome, and the partial body
 * is dropped.
 */
#include "util/https.h"

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/errors.h"

namespace tvn {
namespace {

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct BodySink {
    std::string* body;
    std::uint64_t limit;
    bool overflowed = false;
};

std::size_t appendToBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    // Subtracting from the limit cannot wrap, because the first test has ruled out a larger chunk.
    // With a limit of 10 and 8 bytes held, 2 more fit (8 > 8 is false), but 3 do not (8 > 7).
    if (bytes > sink->limit || sink->body->size() > sink->limit - bytes) {
        sink->overflowed = true;
        return 0;  // anything but `bytes` aborts the transfer
    }
    sink->body->append(data, bytes);
    return bytes;
}

void initialiseTransportOnce() {
    // The process ends through an immediate exit, so the global state is never
    // released by hand; the system reclaims it with the process.
    static std::once_flag once;
    // Threads making their first request together wait here until one of them has finished the
    // setup.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

HttpOutcome outcomeOf(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
            return HttpOutcome::badAddress;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
            return HttpOutcome::unreachable;
        default:
            return HttpOutcome::transferFailed;
    }
}

}  // namespace

std::string urlHost(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.substr(0, kScheme.size()) != kScheme) return {};
    const std::string_view rest = url.substr(kScheme.size());
    return std::string(rest.substr(0, rest.find_first_of("/?#:")));
}

HttpResponse httpsRequest(std::string_view url, const HttpRequestOptions& options) {
    if (url.substr(0, 8) != "https://") throw ToolError("request URL must be https");
    HttpResponse response;
    response.host = urlHost(url);
    if (response.host.empty()) {
        response.outcome = HttpOutcome::badAddress;
        return response;
    }

    initialiseTransportOnce();
    // Everything the session points to is declared first, so it outlives the session.
    char errorBuffer[CURL_ERROR_SIZE > 256 ? CURL_ERROR_SIZE : 256] = {};
    BodySink sink{&response.body, options.responseLimit};
    // A string_view need not end in a NUL, which curl's C string option requires.
    const std::string urlText(url);
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    std::unique_ptr<CURL, EasyDeleter> session(curl_easy_init());
    if (!session) {
        response.outcome = HttpOutcome::noSession;
        response.error = "curl_easy_init failed";
        return response;
    }
    CURL* h = session.get();
    // Curl takes a single limit for the whole transfer, so the three timeouts are added: 5000,
    // 10000 and 30000 give 45000 ms. The sum is formed in 64 bits to keep a narrower type from
    // wrapping.
    const long overallMs = static_cast<long>(static_cast<std::uint64_t>(options.connectTimeoutMs) +
                                             options.sendTimeoutMs + options.receiveTimeoutMs);

    curl_easy_setopt(h, CURLOPT_URL, urlText.c_str());
    curl_easy_setopt(h, CURLOPT_USERAGENT, "Tolvane");
    // Keeps curl from using signals for its timeouts, which is unsuitable in a process with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeoutMs));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, overallMs);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
    // Redirects are followed below, so the scheme check on the first URL is not enough; this holds
    // each later hop to https too.
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0')
        curl_easy_setopt(h, CURLOPT_CAINFO, bundle);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, appendToBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);

    if (options.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
        // The explicit size lets the body contain NUL bytes. Curl does not copy POSTFIELDS, so
        // options.body must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, options.body.data());
    } else if (options.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    }
    if (!options.contentType.empty()) {
        const std::string header = "Content-Type: " + options.contentType;
        // Curl copies the header text, so the local string may go, but the list itself must live
        // until the transfer is over.
        headers.reset(curl_slist_append(nullptr, header.c_str()));
        if (!headers) {
            response.outcome = HttpOutcome::transferFailed;
            response.error = "could not build the request headers";
            return response;
        }
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    }

    const CURLcode code = curl_easy_perform(h);
    // Tested before the code, since the abort from appendToBody comes back as a write error that
    // outcomeOf would call transferFailed.
    if (sink.overflowed) {
        response.outcome = HttpOutcome::tooLarge;
        response.body.clear();
        response.error = errorBuffer;
        return response;
    }
    if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
        // Any completed exchange counts as ok, a 404 included; callers must look at httpStatus as
        // well.
        response.outcome = HttpOutcome::ok;
        response.httpStatus = status;
        return response;
    }
    response.outcome = outcomeOf(code);
    response.body.clear();
    response.error =
        errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
    return response;
}

}  // namespace tvn
