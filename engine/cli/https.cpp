/*
 * Performs a single HTTPS request through a libcurl that is loaded at run time. httpsRequest
 * checks the address, obtains the function table from curl(), sets up a session and runs it to the
 * end before returning. Body data arrives through appendToBody, which writes straight into the
 * response and stops the transfer at the size limit. The result code and the overflow flag are
 * then turned into an HttpOutcome. The function table is shared by all requests and may be used
 * only while its failure text is empty.
 */
#include "cli/https.h"

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>

#include "util/errors.h"

namespace tvn {
namespace {

// libcurl is loaded at the first request rather than with the program: it and the
// TLS and directory libraries it brings initialise themselves when loaded, which
// cost every command several milliseconds of start-up, and few commands go online.
struct Curl {
    // decltype takes only the type from the curl header and makes no reference to the symbol, so
    // these members need no link to libcurl.
    decltype(&curl_global_init) globalInit = nullptr;
    decltype(&curl_easy_init) easyInit = nullptr;
    decltype(&curl_easy_setopt) easySetopt = nullptr;
    decltype(&curl_easy_perform) easyPerform = nullptr;
    decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
    decltype(&curl_easy_cleanup) easyCleanup = nullptr;
    decltype(&curl_easy_strerror) easyStrerror = nullptr;
    decltype(&curl_slist_append) slistAppend = nullptr;
    decltype(&curl_slist_free_all) slistFreeAll = nullptr;
    std::string failure;  // why it could not be loaded; empty when it was
};

// Loaded and initialised once; the process ends through an immediate exit, so
// neither is undone by hand.
const Curl& curl() {
    // The lambda runs on the first call only, and the language guards that against concurrent
    // callers. A failure is kept too: later requests report the same text and do not try again.
    static const Curl loaded = [] {
        Curl api;
        // RTLD_NOW makes unresolved symbols show up here rather than in the middle of a request;
        // RTLD_LOCAL keeps the library's symbols from being used by libraries loaded later.
        void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr) {
            // dlerror clears its message when read and may return null, so it is called once and
            // the result kept.
            const char* why = ::dlerror();
            api.failure = std::string("libcurl could not be loaded: ") + (why ? why : "unknown error");
            return api;
        }
        bool complete = true;
        // The target pointer's own type is deduced for the cast. A missing name only clears the
        // flag, which is tested once after all names were tried.
        const auto bind = [&](auto& function, const char* name) {
            function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(library, name));
            if (function == nullptr) complete = false;
        };
        bind(api.globalInit, "curl_global_init");
        bind(api.easyInit, "curl_easy_init");
        bind(api.easySetopt, "curl_easy_setopt");
        bind(api.easyPerform, "curl_easy_perform");
        bind(api.easyGetinfo, "curl_easy_getinfo");
        bind(api.easyCleanup, "curl_easy_cleanup");
        bind(api.easyStrerror, "curl_easy_strerror");
        bind(api.slistAppend, "curl_slist_append");
        bind(api.slistFreeAll, "curl_slist_free_all");
        if (!complete) {
            api.failure = "libcurl could not be loaded: a function is missing";
            return api;
        }
        // Global initialisation has to precede the first session, so it belongs to loading.
        if (api.globalInit(CURL_GLOBAL_ALL) != CURLE_OK) api.failure = "libcurl could not be initialised";
        return api;
    }();
    return loaded;
}

// Runs only for a non-null handle, which exists only after curl() has loaded successfully.
struct EasyDeleter {
    void operator()(CURL* handle) const { curl().easyCleanup(handle); }
};
struct HeaderListDeleter {
    void operator()(curl_slist* list) const { curl().slistFreeAll(list); }
};

// body points to the response being filled and must outlive the transfer. overflowed lets
// httpsRequest tell its own abort from a network error.
struct BodySink {
    std::string* body;
    std::uint64_t limit;
    bool overflowed = false;
};

std::size_t appendToBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* sink = static_cast<BodySink*>(user);
    const std::size_t bytes = size * count;
    // The first test keeps the subtraction from wrapping below zero. With a limit of 100 and 90
    // bytes held, 10 more are accepted and 20 are refused, since 90 is above 80. A limit of 0, the
    // default, refuses any non-empty body.
    if (bytes > sink->limit || sink->body->size() > sink->limit - bytes) {
        sink->overflowed = true;
        return 0;  // anything but `bytes` aborts the transfer
    }
    sink->body->append(data, bytes);
    return bytes;
}

// Meant for failed transfers only; CURLE_OK is handled before the call. Timeouts and TLS errors
// fall into the default group.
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
    // For "host:8443/a" after the scheme this gives "host". Without a delimiter the whole rest is
    // taken, and a delimiter right at the start gives an empty host.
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

    const Curl& api = curl();
    // Must come before any call through api, whose pointers may be null after a failed load.
    if (!api.failure.empty()) {
        response.outcome = HttpOutcome::noSession;
        response.error = api.failure;
        return response;
    }
    // Everything the session points to is declared first, so it outlives the session.
    char errorBuffer[CURL_ERROR_SIZE > 256 ? CURL_ERROR_SIZE : 256] = {};
    BodySink sink{&response.body, options.responseLimit};
    // A string_view need not end in a zero byte, but libcurl expects a C string.
    const std::string urlText(url);
    std::unique_ptr<curl_slist, HeaderListDeleter> headers;
    std::unique_ptr<CURL, EasyDeleter> session(api.easyInit());
    if (!session) {
        response.outcome = HttpOutcome::noSession;
        response.error = "curl_easy_init failed";
        return response;
    }
    CURL* h = session.get();
    // Widening the first term makes the whole sum 64-bit, so three large 32-bit budgets cannot
    // wrap. Budgets of 10000, 30000 and 30000 give 70000 ms; a sum of 0 means no overall limit to
    // libcurl.
    const long overallMs = static_cast<long>(static_cast<std::uint64_t>(options.connectTimeoutMs) +
                                             options.sendTimeoutMs + options.receiveTimeoutMs);

    api.easySetopt(h, CURLOPT_URL, urlText.c_str());
    api.easySetopt(h, CURLOPT_USERAGENT, "Tolvane");
    // Keeps libcurl from using signals for its timeouts. The setter is variadic and converts
    // nothing, so numbers must be passed as long, hence the L suffixes and casts.
    api.easySetopt(h, CURLOPT_NOSIGNAL, 1L);
    api.easySetopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connectTimeoutMs));
    api.easySetopt(h, CURLOPT_TIMEOUT_MS, overallMs);
    api.easySetopt(h, CURLOPT_PROTOCOLS_STR, "https");
    api.easySetopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    api.easySetopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    api.easySetopt(h, CURLOPT_MAXREDIRS, 3L);
    api.easySetopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 is the value that requires the certificate to match the host name.
    api.easySetopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle != nullptr && *bundle != '\0')
        api.easySetopt(h, CURLOPT_CAINFO, bundle);
    api.easySetopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
    api.easySetopt(h, CURLOPT_WRITEFUNCTION, appendToBody);
    api.easySetopt(h, CURLOPT_WRITEDATA, &sink);

    if (options.method == "POST") {
        api.easySetopt(h, CURLOPT_POST, 1L);
        // The explicit size lets the body contain zero bytes. libcurl does not copy the data, so
        // options.body must stay unchanged until the transfer ends.
        api.easySetopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(options.body.size()));
        api.easySetopt(h, CURLOPT_POSTFIELDS, options.body.data());
    } else if (options.method != "GET") {
        // Changes only the verb; no body is attached.
        api.easySetopt(h, CURLOPT_CUSTOMREQUEST, options.method.c_str());
    }
    if (!options.contentType.empty()) {
        const std::string header = "Content-Type: " + options.contentType;
        // Appending to null starts a new list and copies the text, so header may go out of scope.
        // The list itself is not copied by the session and must live until the transfer is over.
        headers.reset(api.slistAppend(nullptr, header.c_str()));
        if (!headers) {
            response.outcome = HttpOutcome::transferFailed;
            response.error = "could not build the request headers";
            return response;
        }
        api.easySetopt(h, CURLOPT_HTTPHEADER, headers.get());
    }

    const CURLcode code = api.easyPerform(h);
    // Tested before the code, because the aborted write also surfaces as a curl error and would be
    // classed as transferFailed. The partial body is dropped.
    if (sink.overflowed) {
        response.outcome = HttpOutcome::tooLarge;
        response.body.clear();
        response.error = errorBuffer;
        return response;
    }
    if (code == CURLE_OK) {
        // libcurl writes a long through this pointer, so the variable cannot have the field's
        // type. A 404 also counts as ok here; callers must look at httpStatus.
        long status = 0;
        api.easyGetinfo(h, CURLINFO_RESPONSE_CODE, &status);
        response.outcome = HttpOutcome::ok;
        response.httpStatus = status;
        return response;
    }
    response.outcome = outcomeOf(code);
    response.body.clear();
    // The buffer holds the more specific text but can stay empty, in which case the general text
    // for the code is used.
    response.error = errorBuffer[0] != '\0' ? std::string(errorBuffer) : std::string(api.easyStrerror(code));
    return response;
}

}  // namespace tvn
