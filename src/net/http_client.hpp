#pragma once
// The one HTTP client of the program, over libcurl.
//
// Every call here blocks until the reply (or the download) is complete. Call
// it from the scheduler's blocking work (`app.scheduler().spawn_blocking`) or
// from a command task, never from the thread that runs the window event loop.
//
// Rules that hold for every request:
// - TLS is always verified, against the system store (ca-certificates) or the
//   bundle of the client's NetworkTrust instead; there is no switch that turns
//   verification off.
// - A header name or value with a control character (tab excepted in values)
//   is refused before anything is sent.
// - Redirects are followed by hand: to the same scheme, host and port only
//   (downloads also accept any https target).
// - A reply body larger than `max_body_bytes` (32 MiB by default) is not read
//   further.
// - At most kMaxRequestsPerOrigin requests (downloads included) are in
//   progress to one origin at a time, across every client of the process;
//   one more fails at once (kHttpTooManyRequests). While a request waits on
//   the network its thread is in an OutsideWait (util/outside_wait.hpp), so
//   a server that never answers holds only the threads of its own requests.
// - A failure is an HttpError: its kind, which callers branch on, and its
//   text, which starts with one of the fixed kind texts below and never
//   carries the request address, a header or a body.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/network_trust.hpp"
#include "util/result.hpp"

namespace qarn {

inline constexpr std::size_t kMaxResponseBodyBytes = 32u * 1024u * 1024u;
inline constexpr std::chrono::milliseconds kDefaultRequestTimeout{45'000};
inline constexpr std::size_t kMaxRequestsPerOrigin = 64;

// The kind texts every failure text begins with.
inline constexpr std::string_view kHttpBuilderError = "builder error";
inline constexpr std::string_view kHttpSendError = "error sending request";
inline constexpr std::string_view kHttpRedirectError = "error following redirect";
inline constexpr std::string_view kHttpDecodeError = "error decoding response body";
// The cause after a kind when the request's time ran out.
inline constexpr std::string_view kHttpTimedOut = "operation timed out";
// The cause after kHttpSendError when the origin has kMaxRequestsPerOrigin
// requests in progress.
inline constexpr std::string_view kHttpTooManyRequests = "too many requests to this server at once";

struct HttpError {
  enum Kind {
    Builder,   // refused before anything was sent
    Send,      // no reply arrived
    Tls,       // no secure connection: the peer's certificate or the handshake failed
    TimedOut,  // no reply arrived before the request's time ran out
    Redirect,  // a redirect that is not followed
    Decode,    // the reply's body could not be read whole
    Status,    // a download answered a status other than 2xx (in status)
    Download,  // a download's own step: its file, its size, its digest, cancelled
  };
  Kind kind = Send;
  std::string text;  // "error sending request: dns lookup failed", ...
  std::uint16_t status = 0;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

// The fixed kind text a failure's text begins with ("download" for the last
// two kinds).
std::string_view http_error_kind_text(HttpError::Kind kind);

// A failure of kind with the text "<kind text>: <cause>", for code that
// refuses a request before handing it to the client.
std::unexpected<HttpError> http_fail(HttpError::Kind kind, std::string_view cause);

// Header fields in the order they are sent (or were received).
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpClientOptions {
  // From the start of the request until the body has been read, redirects
  // included; none means no limit.
  std::optional<std::chrono::milliseconds> total_timeout = kDefaultRequestTimeout;
  // Zero: libcurl's own connect time-out (still bounded by total_timeout).
  std::chrono::milliseconds connect_timeout{0};
  std::size_t max_body_bytes = kMaxResponseBodyBytes;
  int max_redirects = 10;
};

// Thread-safe; one client may serve several requests at once. Its pooled
// connections live as long as the client.
class HttpClient;

// Loads libcurl and runs its global initialisation (and OpenSSL's below
// it), once. libcurl requires that no other thread runs then, so the
// program calls this at start, before it starts any; later calls (and the
// first request, should nothing have called it) do nothing more.
void http_global_init();

// The client of every provider object: 45 s total time-out per request.
// Without a trust, the system store.
std::shared_ptr<HttpClient> new_http_client();
std::shared_ptr<HttpClient> new_http_client(const HttpClientOptions& options);
std::shared_ptr<HttpClient> new_http_client(const NetworkTrust& trust, const HttpClientOptions& options = {});

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
};

struct HttpResponse {
  std::uint16_t status = 0;
  HttpHeaders headers;  // of the last reply when redirects were followed
  std::string body;
  // The status line arrived but the body could not be read whole (cut short,
  // timed out, too large): kind Decode, "error decoding response body: ...".
  std::optional<HttpError> body_error;
};

// One request. Fails (before any reply) with kind Builder, Send, TimedOut or
// Redirect.
HttpResult<HttpResponse> http_send(const HttpClient& client, const HttpRequest& request);

// Streams a GET to a file. The bytes go to "<destination>.part", are checked
// against expected_sha256 when given, synced, and the part file is renamed to
// destination only then; on any failure the part file is removed and
// destination is left as it was. The initial address and every redirect
// target must be https, except that a loopback http address may redirect
// within its own origin (tests).
struct DownloadRequest {
  std::string url;
  std::filesystem::path destination;
  std::optional<std::string> expected_sha256;  // lower-case hex
  std::chrono::milliseconds connect_timeout{30'000};
  std::optional<std::chrono::milliseconds> total_timeout;  // none: no limit
  // Fails when no byte arrives for this long.
  std::chrono::milliseconds stall_timeout{60'000};
  int max_redirects = 10;
  std::uint64_t max_bytes = 1024ull * 1024ull * 1024ull;
  // Called as bytes arrive (total when the server announced it); returning
  // false cancels the download.
  std::function<bool(std::uint64_t received, std::optional<std::uint64_t> total)> progress;
};

struct DownloadInfo {
  std::uint64_t bytes = 0;
  std::string sha256;  // lower-case hex of what was written
};

// Only the client's trust and connection pool are used; the download
// has its own time-outs and no size cap other than max_bytes. Fails with any
// kind: Decode when a 2xx body was cut short, Status for another reply,
// Download ("download: ...") for its own steps.
HttpResult<DownloadInfo> http_download(const HttpClient& client, const DownloadRequest& request);

// The standard reason phrase of a status code, none for an unknown code.
std::optional<std::string_view> http_reason_phrase(std::uint16_t code);
// "502 Bad Gateway", or "599 <unknown status code>".
std::string http_status_text(std::uint16_t code);

struct UrlOrigin {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  std::uint16_t port = 0;
};
Result<UrlOrigin> url_origin(std::string_view url);
// localhost, 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

}  // namespace qarn
