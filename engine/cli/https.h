#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tvn {

// One HTTPS request at a time over libcurl: HTTPS only (redirects included, at
// most 3), certificate and host name always verified, bounded in time and size.
// The trust store is the system's; SSL_CERT_FILE, when set, names the CA bundle
// to use in its place (how an administrator trusts a private CA).

struct HttpRequestOptions {
    std::string method = "GET";  // "GET", "POST" or any other verb
    std::string body;            // sent only with "POST"
    std::string contentType;     // when non-empty, sent as "Content-Type: " + value
    std::uint64_t responseLimit = 0;
    std::uint32_t connectTimeoutMs = 0;  // the connection phase's own bound
    // The whole request is bounded by the sum of the three budgets.
    std::uint32_t sendTimeoutMs = 0;
    std::uint32_t receiveTimeoutMs = 0;
};

enum class HttpOutcome {
    ok,              // the transfer completed (any HTTP status)
    badAddress,      // empty host, unsupported protocol or malformed URL
    noSession,       // the transport session could not be created
    unreachable,     // proxy or host not resolved, or no connection
    transferFailed,  // any other transport error
    tooLarge,        // the body would exceed responseLimit
};

struct HttpResponse {
    HttpOutcome outcome = HttpOutcome::transferFailed;
    std::int64_t httpStatus = 0;
    std::string body;
    std::string host;   // host part of the requested URL
    std::string error;  // the transport's error text, for diagnostics
};

// Throws ToolError "request URL must be https" unless the URL begins with
// "https://"; every network failure is reported in the response, never thrown.
HttpResponse httpsRequest(std::string_view url, const HttpRequestOptions& options);

// The text after "https://" up to the first '/', '?', '#' or ':'.
std::string urlHost(std::string_view url);

}  // namespace tvn
