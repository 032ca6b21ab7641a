/*
 * Sends HTTP requests and downloads files through libcurl, following redirects itself so that
 * every new address is checked before it is contacted. Both entry points take a slot for the
 * origin, then loop: work out the time left, run one hop on a fresh easy handle, and judge the
 * result by libcurl's code and by how far the reply's head got. Handles are short-lived;
 * connections, DNS results and TLS sessions live in the client's share object, guarded by the
 * client's mutexes. Failures become an HttpError whose text starts with the wording of its kind.
 */
#include "net/http_client.hpp"

#include <curl/curl.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/core.h>

#include "util/atomic_file.hpp"
#include "util/hex.hpp"
#include "util/outside_wait.hpp"

namespace qarn {

// Can't be copied or moved, because the share object keeps a pointer to this client for its lock
// callbacks. A caller must keep the client alive until its requests have returned.
class HttpClient {
 public:
  HttpClient(NetworkTrust t, HttpClientOptions o);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // The shared connection, DNS and TLS-session cache; made on the first
  // request, so that a client made at start does not load libcurl then.
  CURLSH* shared() const;

  NetworkTrust trust;
  HttpClientOptions options;
  // One mutex for each kind of shared data, indexed by libcurl's curl_lock_data value.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

 private:
  // The share is attempted once: if it can't be made, share_ stays null and later requests on this
  // client fail as "http client unavailable".
  mutable std::once_flag share_once_;
  mutable CURLSH* share_ = nullptr;
};

// Process-wide set-up, called both by shared() and by url_origin, since either can be the first to
// use libcurl; later calls do nothing.
void http_global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // With CURLOPT_NOSIGNAL libcurl leaves SIGPIPE to us: a peer that closes
    // a TLS connection must give an error, not end the process.
    struct sigaction old {};
    // Only the default action is replaced, so a SIGPIPE handler that is already installed stays in
    // force.
    if (sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) std::signal(SIGPIPE, SIG_IGN);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (sodium_init() < 0) return;  // the digests below then still work: they need no set-up
  });
}

namespace {

using Clock = std::chrono::steady_clock;

// user is the client registered through CURLSHOPT_USERDATA. The access hint (shared or single) is
// ignored: readers take the mutex exclusively as well.
void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<HttpClient*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
  static_cast<HttpClient*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

// Changes A to Z only, whatever the locale; header names, schemes, hosts and hex digests are
// compared in this form.
std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  // Setting bit 0x20 maps 'A' (0x41) to 'a' (0x61), so one range test covers both cases.
  // Neighbours such as '[' (0x5b) become 0x7b and stay outside.
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  // strchr also finds the string's terminating zero, so a NUL byte must be excluded separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != 0;
}

bool is_token(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
}

// Control characters other than tab would split or smuggle header lines.
bool is_valid_header_value(std::string_view v) {
  return std::none_of(v.begin(), v.end(), [](char ch) {
    // Without the cast a byte from 0x80 up could be a negative char and be refused as a control
    // character; UTF-8 bytes pass.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

// Joins the kind's wording and the cause as "kind: cause". status stays 0 except for a reply
// refused because of its status code.
std::unexpected<HttpError> kind_fail(HttpError::Kind kind, std::string_view cause, std::uint16_t status = 0) {
  return std::unexpected(HttpError{kind, fmt::format("{}: {}", http_error_kind_text(kind), cause), status});
}



// Fixed texts only: libcurl's error buffer names hosts and ports.
std::string curl_cause(CURLcode rc) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return std::string(kHttpTimedOut);
    case CURLE_PARTIAL_FILE:
      return "body cut short";
    case CURLE_COULDNT_CONNECT:
      return "connection refused or unreachable";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "dns lookup failed";
    case CURLE_GOT_NOTHING:
      return "connection closed before a reply";
    case CURLE_RECV_ERROR:
      return "connection reset while receiving";
    case CURLE_SEND_ERROR:
      return "connection reset while sending";
    case CURLE_PEER_FAILED_VERIFICATION:
      return "tls certificate not trusted";
    case CURLE_SSL_CONNECT_ERROR:
      return "tls handshake failed";
    default:
      // Describes the code in general terms, without details of this transfer.
      return curl_easy_strerror(rc);
  }
}

// A proxy or a network that intercepts the connection shows as one of
// these, which the user can act on: not a connection that is down.
bool is_tls_failure(CURLcode rc) {
  switch (rc) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CRL_BADFILE:
      return true;
    default:
      return false;
  }
}

// For a transfer that failed before a complete head arrived. Timeouts and TLS failures keep their
// own kinds for the caller, though http_error_kind_text words all three alike.
std::unexpected<HttpError> send_fail(CURLcode rc) {
  const HttpError::Kind kind = rc == CURLE_OPERATION_TIMEDOUT ? HttpError::TimedOut
                               : is_tls_failure(rc)           ? HttpError::Tls
                                                              : HttpError::Send;
  return kind_fail(kind, curl_cause(rc));
}

// Owns a libcurl URL handle. h can be null when libcurl is unavailable, so users test it before
// setting an address.
struct CurlUrl {
  CURLU* h = curl_url();
  ~CurlUrl() { curl_url_cleanup(h); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK || !out) return std::nullopt;
    std::string s(out);
    // The text was allocated by libcurl and has to go back through curl_free once copied.
    curl_free(out);
    return s;
  }
};

// Resolves a Location value against the address it came from.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  CurlUrl u;
  if (!u.h) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
  if (curl_url_set(u.h, CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return u.get(CURLUPART_URL);
}

bool same_origin(const UrlOrigin& a, const UrlOrigin& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

bool is_redirect_status(long s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Takes blanks from both ends and the line break from the end: " text/html\r\n" becomes
// "text/html".
std::string trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// Names are compared without regard to case; when a header is repeated, the first value is
// returned.
std::optional<std::string> find_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (lower_ascii(k) == lower_ascii(name)) return v;
  }
  return std::nullopt;
}

// One hop of a request: the reply's head is collected, its body goes to the
// sink once the head is complete.
struct Hop {
  HttpHeaders headers;
  // Set from the status line while the transfer runs, so that a sink can tell a file's bytes from
  // a redirect's or an error page's.
  long status = 0;
  // Separates a failure to get a reply from a failure inside its body; the callers report these
  // differently.
  bool head_done = false;
  std::function<bool(const char*, std::size_t)> sink;  // false aborts
  std::function<bool(curl_off_t now, curl_off_t total)> progress;
};

// libcurl hands over one complete header line per call, including the status line and the blank
// line that ends a head.
std::size_t on_header(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply or the next hop's head.
    hop->headers.clear();
    hop->head_done = false;
    auto sp = line.find(' ');
    // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 on give 200. A line
    // without a space gives 0.
    hop->status =
        sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
  } else if (line == "\r\n" || line == "\n") {
    // The blank line after an interim reply such as 100 doesn't complete the head; the real reply
    // is still to come.
    if (hop->status >= 200) hop->head_done = true;
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    hop->headers.emplace_back(std::string(line.substr(0, colon)), trim_ows(line.substr(colon + 1)));
  }
  // Any other count would make libcurl abort the transfer.
  return size * n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* hop = static_cast<Hop*>(user);
  // Taking fewer bytes than offered makes libcurl stop with a write error. That code doesn't say
  // why, so the sinks leave the reason in flags of their own.
  if (hop->sink && !hop->sink(data, size * n)) return 0;
  return size * n;
}

int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* hop = static_cast<Hop*>(user);
  // Nothing is reported before the head is complete; a non-zero result aborts the transfer.
  if (hop->progress && hop->head_done && !hop->progress(dlnow, dltotal)) return 1;
  return 0;
}

// Owns the handle and its header list together: libcurl doesn't copy the list, so it has to last
// until the transfer is over.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

// The pointers are borrowed and must stay valid until perform_hop returns. No timeout means no
// overall limit; a zero connect timeout leaves libcurl's default, and a zero stall timeout turns
// that check off.
struct HopSetup {
  std::string_view method;
  const std::string* url;
  const HttpHeaders* headers;
  const std::string* body;
  bool loopback = false;
  std::optional<std::chrono::milliseconds> timeout;
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds stall_timeout{0};
};

// Runs a single request without following redirects and fills hop through the callbacks. The
// handle is thrown away afterwards; connections are reused through the client's share. Both
// callers read CURLE_FAILED_INIT as a client that can't be used.
CURLcode perform_hop(const HttpClient& client, const HopSetup& s, Hop& hop) {
  Easy e;
  if (!e.h) return CURLE_FAILED_INIT;
  CURL* h = e.h;
  curl_easy_setopt(h, CURLOPT_SHARE, client.shared());
  // Idle connections the shared pool keeps (libcurl's default of 5 would
  // close most of them after a burst of parallel requests).
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 32L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, s.url->c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // http_send and http_download check the target's origin or scheme themselves, which libcurl's
  // own following would bypass.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.trust.ca_file.empty()) {
    curl_easy_setopt(h, CURLOPT_CAINFO, client.trust.ca_file.c_str());
    // Clears the default certificate directory, so that the given file alone decides which
    // authorities are accepted.
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  }
  // A loopback address never goes through a proxy of the environment.
  if (s.loopback) curl_easy_setopt(h, CURLOPT_PROXY, "");
  // libcurl takes 0 as "no limit", hence at least 1 ms.
  if (s.timeout)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, s.timeout->count())));
  if (s.connect_timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.connect_timeout.count()));
  if (s.stall_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl counts whole seconds, so the limit is rounded up: 1500 ms gives (1500 + 999) / 1000
    // = 2. Less than one byte per second for that long ends the transfer as timed out.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME,
                     static_cast<long>(std::max<std::int64_t>(1, (s.stall_timeout.count() + 999) / 1000)));
  }

  if (s.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (s.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // A POST comes here even with an empty body, which makes it a real POST of length 0. Other
    // methods do so only when they have something to send; a DELETE without a body gets just its
    // name, further down.
    if (s.method == "POST" || !s.body->empty()) {
      // libcurl keeps this pointer rather than a copy, so the body must outlive the transfer. The
      // explicit size lets it contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, s.body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(s.body->size()));
    }
  }
  // A string_view need not end in a zero byte, which libcurl's option needs.
  std::string custom_method(s.method);
  if (s.method != "GET" && s.method != "HEAD" && s.method != "POST") {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, custom_method.c_str());
  }

  bool has_content_type = false;
  for (const auto& [k, v] : *s.headers) {
    if (lower_ascii(k) == "content-type") has_content_type = true;
    // "Name;" is libcurl's form of a header with an empty value.
    std::string line = v.empty() ? k + ";" : k + ": " + v;
    e.headers = curl_slist_append(e.headers, line.c_str());
  }
  // libcurl would add a form content type and a 100-continue wait of its own.
  if (!has_content_type && s.method == "POST") e.headers = curl_slist_append(e.headers, "Content-Type:");
  e.headers = curl_slist_append(e.headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, e.headers);

  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  // A proxy's answer to CONNECT is not the server's reply: were its head
  // taken for one, a TLS failure after it would read as a 200 response.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  if (hop.progress) {
    // libcurl's progress callback is off unless this is set to 0.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);
  }
  CURLcode rc;
  {
    OutsideWait wait;
    rc = curl_easy_perform(h);
  }
  long code = 0;
  // libcurl's own code replaces the parsed one, unless it is 0 because no reply came.
  if (curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code) hop.status = code;
  return rc;
}

// Runs before anything is sent. Names must be HTTP tokens, so one that is empty or contains a
// space or colon is refused.
HttpResult<void> check_request(const HttpRequest& r) {
  if (!is_token(r.method)) return kind_fail(HttpError::Builder, "invalid method");
  for (const auto& [k, v] : r.headers) {
    if (!is_token(k)) return kind_fail(HttpError::Builder, "invalid header name");
    if (!is_valid_header_value(v)) return kind_fail(HttpError::Builder, "invalid header value");
  }
  return {};
}

// One request's place among those in progress to its origin; none when the
// origin has kMaxRequestsPerOrigin already.
class OriginSlot {
 public:
  static std::optional<OriginSlot> take(const UrlOrigin& o) {
    std::string key = fmt::format("{}://[{}]:{}", o.scheme, o.host, o.port);
    std::lock_guard lock(mutex());
    std::size_t& n = counts()[key];
    if (n >= kMaxRequestsPerOrigin) return std::nullopt;
    ++n;
    return OriginSlot(std::move(key));
  }
  // Moving a std::optional leaves the source engaged, so the key is exchanged for nullopt;
  // otherwise both objects would give the slot back.
  OriginSlot(OriginSlot&& other) noexcept : key_(std::exchange(other.key_, std::nullopt)) {}
  OriginSlot& operator=(OriginSlot&&) = delete;
  ~OriginSlot() {
    if (!key_) return;
    std::lock_guard lock(mutex());
    auto it = counts().find(*key_);
    // Entries are erased at zero, which keeps the table down to origins in use.
    if (--it->second == 0) counts().erase(it);
  }

 private:
  explicit OriginSlot(std::string key) : key_(std::move(key)) {}
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  // Access only with mutex() held.
  static std::map<std::string, std::size_t>& counts() {
    static std::map<std::string, std::size_t> c;
    return c;
  }
  std::optional<std::string> key_;
};

std::optional<std::chrono::milliseconds> remaining(std::optional<Clock::time_point> deadline) {
  if (!deadline) return std::nullopt;
  // May be zero or negative once the deadline has passed. Fractions of a millisecond are cut, so
  // 0.9 ms left reads as 0 and the callers treat it as timed out.
  return std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
}

}  // namespace

HttpClient::HttpClient(NetworkTrust t, HttpClientOptions o) : trust(std::move(t)), options(std::move(o)) {}

CURLSH* HttpClient::shared() const {
  std::call_once(share_once_, [this] {
    // libcurl must be set up before the share is made, and the lock callbacks with their user
    // pointer must be in place before any data is shared.
    http_global_init();
    CURLSH* s = curl_share_init();
    if (!s) return;
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &share_lock);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &share_unlock);
    curl_share_setopt(s, CURLSHOPT_USERDATA, const_cast<HttpClient*>(this));
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    share_ = s;
  });
  return share_;
}

HttpClient::~HttpClient() {
  // The mutexes are still alive here, as members are destroyed after this body; libcurl can call
  // the lock callbacks during the clean-up.
  if (share_) curl_share_cleanup(share_);
}

std::shared_ptr<HttpClient> new_http_client() { return new_http_client(HttpClientOptions{}); }

std::shared_ptr<HttpClient> new_http_client(const HttpClientOptions& options) {
  return new_http_client(NetworkTrust{}, options);
}

std::shared_ptr<HttpClient> new_http_client(const NetworkTrust& trust, const HttpClientOptions& options) {
  // Makes no libcurl call; that waits for the first request.
  return std::make_shared<HttpClient>(trust, options);
}

Result<UrlOrigin> url_origin(std::string_view url) {
  http_global_init();
  CurlUrl u;
  if (!u.h) return fail("invalid url");
  std::string s(url);
  if (curl_url_set(u.h, CURLUPART_URL, s.c_str(), 0) != CURLUE_OK) return fail("invalid url");
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  // The flag yields the scheme's usual port where the address names none.
  auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port || host->empty()) return fail("invalid url");
  UrlOrigin o;
  o.scheme = lower_ascii(*scheme);
  o.host = lower_ascii(*host);
  // libcurl returns an IPv6 host in brackets; "[::1]" is stored as "::1".
  if (o.host.size() >= 2 && o.host.front() == '[' && o.host.back() == ']') o.host = o.host.substr(1, o.host.size() - 2);
  o.port = static_cast<std::uint16_t>(std::strtoul(port->c_str(), nullptr, 10));
  return o;
}

bool is_loopback_host(std::string_view host) {
  std::string h = lower_ascii(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost" || h == "::1") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (!h.starts_with("127.")) return false;
  int parts = 0;
  std::size_t i = 0;
  // The <= gives a trailing dot one more, empty part, so "127.0.0.1." is refused.
  while (i <= h.size()) {
    std::size_t j = h.find('.', i);
    if (j == std::string::npos) j = h.size();
    std::string_view p(h.data() + i, j - i);
    // The length and digit tests come first and short-circuit, so stoi can neither throw nor
    // overflow.
    if (p.empty() || p.size() > 3 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        std::stoi(std::string(p)) > 255)
      return false;
    ++parts;
    i = j + 1;
  }
  return parts == 4;
}

// A complete head makes this a success, whatever its status: a 404 is a response, and a body that
// then breaks off comes back with body_error set beside the bytes received. Without a complete
// head the result is an HttpError.
HttpResult<HttpResponse> http_send(const HttpClient& client, const HttpRequest& request) {
  if (auto checked = check_request(request); !checked) return std::unexpected(std::move(checked).error());
  if (!client.shared()) return kind_fail(HttpError::Builder, "http client unavailable");
  auto origin = url_origin(request.url);
  if (!origin || (origin->scheme != "http" && origin->scheme != "https")) {
    return kind_fail(HttpError::Builder, "invalid url");
  }
  // Held until the function returns. Redirects stay on this origin, so one slot covers the whole
  // chain.
  auto slot = OriginSlot::take(*origin);
  if (!slot) return kind_fail(HttpError::Send, kHttpTooManyRequests);
  const auto& opt = client.options;
  std::optional<Clock::time_point> deadline;
  // One deadline for all hops; each gets the time that is left.
  if (opt.total_timeout) deadline = Clock::now() + *opt.total_timeout;

  // Working copies, because a redirect can change the address, method, headers and body.
  std::string url = request.url;
  std::string method = request.method;
  HttpHeaders headers = request.headers;
  std::string body = request.body;
  for (int hops = 0;; ++hops) {
    auto left = remaining(deadline);
    if (left && left->count() <= 0) return kind_fail(HttpError::TimedOut, kHttpTimedOut);
    // Made anew for each hop, so the body of a followed redirect is dropped and doesn't count
    // towards the next one's limit.
    HttpResponse response;
    bool too_large = false;
    Hop hop;
    hop.sink = [&](const char* p, std::size_t n) {
      // A chunk that would pass the limit is refused whole; a body of exactly max_body_bytes is
      // accepted.
      if (response.body.size() + n > opt.max_body_bytes) {
        too_large = true;
        return false;
      }
      response.body.append(p, n);
      return true;
    };
    HopSetup setup{method, &url, &headers, &body, is_loopback_host(origin->host), left, opt.connect_timeout, {}};
    CURLcode rc = perform_hop(client, setup, hop);
    if (rc == CURLE_FAILED_INIT) return kind_fail(HttpError::Builder, "http client unavailable");
    if (rc != CURLE_OK && !hop.head_done) return send_fail(rc);
    response.status = static_cast<std::uint16_t>(hop.status);
    response.headers = std::move(hop.headers);
    if (rc != CURLE_OK) {
      // After a refused chunk libcurl reports a mere write error, so the flag supplies the real
      // cause.
      response.body_error =
          kind_fail(HttpError::Decode, too_large ? "response body too large" : curl_cause(rc)).error();
      return response;
    }
    auto location = find_header(response.headers, "location");
    if (!is_redirect_status(hop.status) || !location) return response;

    // hops counts the redirects already followed: with a limit of 3 the fourth is refused, after
    // four requests.
    if (hops >= opt.max_redirects) return kind_fail(HttpError::Redirect, "too many redirects");
    auto next = resolve_location(url, *location);
    if (!next) return kind_fail(HttpError::Redirect, "invalid redirect address");
    auto next_origin = url_origin(*next);
    // The caller's headers are sent again on every hop, so following to another origin would hand
    // over, for example, an Authorization header.
    if (!next_origin || !same_origin(*origin, *next_origin)) {
      return kind_fail(HttpError::Redirect, "redirect to another origin refused");
    }
    // 303, and 301/302 after a POST, continue as a GET without the body.
    if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && method == "POST")) {
      // A HEAD request stays HEAD. 307 and 308 skip this block and repeat the method and body
      // unchanged.
      if (method != "HEAD") method = "GET";
      body.clear();
      // These describe the body that was just dropped.
      std::erase_if(headers, [](const auto& kv) {
        auto k = lower_ascii(kv.first);
        return k == "content-type" || k == "content-length";
      });
    }
    url = std::move(*next);
  }
}

namespace {

std::unexpected<HttpError> download_fail(std::string_view cause) { return kind_fail(HttpError::Download, cause); }

}  // namespace

// Streams the file into "<destination>.part" while hashing the same bytes, and moves it into place
// once the size limit and any expected digest have been met. Every return before the commit leaves
// the destination as it was.
HttpResult<DownloadInfo> http_download(const HttpClient& client, const DownloadRequest& request) {
  if (!client.shared()) return kind_fail(HttpError::Builder, "http client unavailable");
  auto origin = url_origin(request.url);
  if (!origin) return kind_fail(HttpError::Builder, "invalid url");
  bool loopback = is_loopback_host(origin->host);
  // Plain http is accepted for this machine's own addresses alone.
  if (origin->scheme != "https" && !(origin->scheme == "http" && loopback)) {
    return kind_fail(HttpError::Builder, "downloads need an https address");
  }
  auto slot = OriginSlot::take(*origin);
  if (!slot) return kind_fail(HttpError::Send, kHttpTooManyRequests);

  std::filesystem::path part_path = request.destination;
  // += extends the file name, "a.bin" to "a.bin.part"; the / operator would add a path component
  // instead.
  part_path += ".part";
  // Removed again unless it replaced the destination.
  auto part = AtomicFile::create(request.destination, {.mode = 0600, .temp_path = part_path});
  if (!part) return download_fail(part.error().text);

  // The hash and the byte count run across hops, but the sink feeds them from 2xx replies only, so
  // redirect pages don't enter.
  crypto_hash_sha256_state sha;
  crypto_hash_sha256_init(&sha);
  std::uint64_t written = 0;
  std::optional<std::string> write_error;
  bool too_large = false;
  bool cancelled = false;

  std::optional<Clock::time_point> deadline;
  if (request.total_timeout) deadline = Clock::now() + *request.total_timeout;
  std::string url = request.url;
  const HttpHeaders no_headers;
  const std::string no_body;
  for (int hops = 0;; ++hops) {
    auto left = remaining(deadline);
    if (left && left->count() <= 0) return kind_fail(HttpError::TimedOut, kHttpTimedOut);
    Hop hop;
    std::size_t discarded = 0;
    hop.sink = [&](const char* p, std::size_t n) {
      if (hop.status < 200 || hop.status > 299) {
        // The body of a redirect or an error reply is not the file.
        discarded += n;
        // Reads up to 65,536 bytes of such a body and then aborts the hop. The redirect or status
        // is still handled below, because an error from a non-2xx body is passed over.
        return discarded <= 64 * 1024;
      }
      // Tested before writing, so the partial file doesn't grow past max_bytes.
      if (written + n > request.max_bytes) {
        too_large = true;
        return false;
      }
      if (auto w = part->write(std::string_view(p, n)); !w) {
        write_error = w.error().text;
        return false;
      }
      crypto_hash_sha256_update(&sha, reinterpret_cast<const unsigned char*>(p), n);
      written += n;
      return true;
    };
    if (request.progress) {
      hop.progress = [&](curl_off_t now, curl_off_t total) {
        if (hop.status < 200 || hop.status > 299 || now <= 0) return true;
        std::optional<std::uint64_t> t;
        // libcurl gives 0 when the reply states no length; the callback then gets no total.
        if (total > 0) t = static_cast<std::uint64_t>(total);
        if (!request.progress(static_cast<std::uint64_t>(now), t)) {
          cancelled = true;
          return false;
        }
        return true;
      };
    }
    HopSetup setup{"GET",
                   &url,
                   &no_headers,
                   &no_body,
                   is_loopback_host(origin->host),
                   left,
                   request.connect_timeout,
                   request.stall_timeout};
    CURLcode rc = perform_hop(client, setup, hop);
    if (rc == CURLE_FAILED_INIT) return kind_fail(HttpError::Builder, "http client unavailable");
    // Our own reasons are tested before libcurl's code, which would show them as a general write
    // or abort error.
    if (cancelled) return download_fail("cancelled");
    if (write_error) return download_fail(*write_error);
    if (too_large) return download_fail("file larger than allowed");
    if (rc != CURLE_OK && !hop.head_done) return send_fail(rc);
    // The file itself was cut off. Without this test a short file could pass as complete when no
    // digest is expected.
    if (rc != CURLE_OK && hop.status >= 200 && hop.status <= 299) return kind_fail(HttpError::Decode, curl_cause(rc));

    auto location = find_header(hop.headers, "location");
    if (is_redirect_status(hop.status) && location) {
      if (hops >= request.max_redirects) return kind_fail(HttpError::Redirect, "too many redirects");
      auto next = resolve_location(url, *location);
      if (!next) return kind_fail(HttpError::Redirect, "invalid redirect address");
      auto next_origin = url_origin(*next);
      // Any https address will do, as the download sends no caller's headers. Plain http is
      // followed only within the current origin, so a chain that has reached https can't fall back
      // to http.
      if (!next_origin || !(next_origin->scheme == "https" || same_origin(*origin, *next_origin))) {
        return kind_fail(HttpError::Redirect, "redirect to a non-https address refused");
      }
      url = std::move(*next);
      // The next hop's redirect check and loopback test go by the new origin.
      origin = std::move(next_origin);
      continue;
    }
    // A redirect status without a Location header ends here as well.
    if (hop.status < 200 || hop.status > 299) {
      const auto status = static_cast<std::uint16_t>(hop.status);
      return kind_fail(HttpError::Status, fmt::format("unexpected status {}", http_status_text(status)), status);
    }
    break;
  }

  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&sha, digest);
  DownloadInfo info;
  info.bytes = written;
  info.sha256 = hex_lower(digest, sizeof digest);
  // The expected digest may be in either case; without one, no comparison is made.
  if (request.expected_sha256 && lower_ascii(*request.expected_sha256) != info.sha256) {
    return download_fail(
        fmt::format("SHA-256 mismatch (expected {}, got {})", lower_ascii(*request.expected_sha256), info.sha256));
  }
  // Comes last, so a file with the wrong digest doesn't replace the destination.
  if (auto c = part->commit(); !c) return download_fail(c.error().text);
  return info;
}

std::unexpected<HttpError> http_fail(HttpError::Kind kind, std::string_view cause) { return kind_fail(kind, cause); }

// The start of an error's text. Status and Download leave the switch and share "download".
std::string_view http_error_kind_text(HttpError::Kind kind) {
  switch (kind) {
    case HttpError::Builder:
      return kHttpBuilderError;
    case HttpError::Send:
    case HttpError::Tls:
    case HttpError::TimedOut:
      return kHttpSendError;
    case HttpError::Redirect:
      return kHttpRedirectError;
    case HttpError::Decode:
      return kHttpDecodeError;
    case HttpError::Status:
    case HttpError::Download:
      break;
  }
  return "download";
}

// Looks the code up in a fixed table; nullopt for codes not listed, such as 299. The returned view
// refers to a literal and stays valid for the whole run.
std::optional<std::string_view> http_reason_phrase(std::uint16_t code) {
  struct Phrase {
    std::uint16_t code;
    std::string_view text;
  };
  static constexpr Phrase kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& p : kPhrases) {
    if (p.code == code) return p.text;
  }
  return std::nullopt;
}

// 404 gives "404 Not Found"; an unlisted 299 gives "299 <unknown status code>".
std::string http_status_text(std::uint16_t code) {
  auto phrase = http_reason_phrase(code);
  return fmt::format("{} {}", code, phrase ? *phrase : std::string_view("<unknown status code>"));
}

}  // namespace qarn
