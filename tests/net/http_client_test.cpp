/*
 * Drives the HTTP client, its downloads and its URL helpers end to end: each network test builds
 * requests, sends them with http_send or http_download, and compares what comes back with what a
 * loopback server in the same process recorded. Servers answer either from a script or from a
 * handler that computes each reply. A failure to send, to follow a redirect or to set up TLS
 * yields an error instead of a response, while a failure after the head yields a response whose
 * body_error is set. The TLS and download fixtures create a throwaway certificate authority in a
 * scratch folder. Two tests also run requests on several threads at once, and one puts a small
 * hand-written proxy between client and server.
 */
#include "net/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "core/runtime.hpp"
#include "fakes/loopback_server.hpp"
#include "support/scratch_dir.hpp"

#include "support/files.hpp"

namespace qarn {

// GoogleTest finds a printer by argument-dependent lookup, so this one lives in qarn itself;
// inside the unnamed namespace below it would not be found.
std::ostream& operator<<(std::ostream& out, const HttpError& e) { return out << e.text; }

namespace {

using qarn::testing::read_file;

using fakes::Fault;
using fakes::LoopbackServer;
using fakes::ScriptedReply;
using namespace std::chrono_literals;

// Keeps the order and the duplicates of the full list, not the order of the names, so comparing
// the result with the sent headers checks their order too. Names are matched exactly, including
// case.
HttpHeaders only(const HttpHeaders& all, std::initializer_list<std::string_view> names) {
  HttpHeaders out;
  for (const auto& kv : all) {
    for (auto n : names) {
      if (kv.first == n) out.push_back(kv);
    }
  }
  return out;
}

// Every failure text of the client: a fixed kind, never the address.
void expect_no_address(const std::string& text, const LoopbackServer& server) {
  // Both spellings of the loopback host are looked for, and the port separately, so an address
  // that leaks only in part is still caught.
  EXPECT_EQ(text.find("127.0.0.1"), std::string::npos) << text;
  EXPECT_EQ(text.find("localhost"), std::string::npos) << text;
  EXPECT_EQ(text.find(std::to_string(server.port())), std::string::npos) << text;
}

// A 500 counts as a successful exchange: the result holds a response, and the status is left for
// the caller to judge.
TEST(HttpClient, SendsTheRequestAsBuiltAndReadsTheWholeBodyWhateverTheStatus) {
  LoopbackServer server;
  server.script(ScriptedReply::json(500, R"({"error":"boom"})"));
  auto client = new_http_client();
  HttpRequest req;
  req.method = "POST";
  // The query has an escaped space, which must reach the server still written as %20, neither
  // decoded nor escaped a second time.
  req.url = server.base_url() + "/functions/v1/ai-proxy?x=1&y=%20";
  // X-Empty is the delicate one: libcurl takes a plain "Name:" line as an order to drop that
  // header, so an empty value needs its own form to be sent.
  req.headers = {{"apikey", "k"}, {"Content-Type", "application/json"}, {"Authorization", "Bearer t"}, {"X-Empty", ""}};
  req.body = R"({"a":1,"b":"\u00e9"})";
  auto res = http_send(*client, req);
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, R"({"error":"boom"})");
  EXPECT_FALSE(res->body_error);
  // Asserted rather than expected, because at(0) on an empty list would throw.
  ASSERT_EQ(server.requests().size(), 1u);
  const auto got = server.requests().at(0);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/functions/v1/ai-proxy?x=1&y=%20");
  EXPECT_EQ(got.body, req.body);
  // The client and libcurl add headers such as Host, so only the four set here are compared.
  EXPECT_EQ(only(got.headers, {"apikey", "Content-Type", "Authorization", "X-Empty"}), req.headers);
  // libcurl's own additions stay out of the way.
  EXPECT_FALSE(got.header("Expect"));
  EXPECT_EQ(got.header("Content-Length"), std::to_string(req.body.size()));
}

// libcurl labels a POST body application/x-www-form-urlencoded unless told otherwise; a caller who
// gave no type must not have that one sent in its name.
TEST(HttpClient, PostWithoutContentTypeSendsNoFormType) {
  LoopbackServer server;
  server.script(ScriptedReply::json(200, "{}"));
  HttpRequest req{"POST", server.base_url() + "/", {}, "x"};
  ASSERT_TRUE(http_send(*new_http_client(), req));
  EXPECT_FALSE(server.requests().at(0).header("Content-Type"));
}

// Line breaks in a value would let it start a header of its own, so such a request must fail while
// it is being built, before a byte reaches the server.
TEST(HttpClient, RefusesControlCharactersInHeadersBeforeSending) {
  LoopbackServer server;
  struct Case {
    std::string name, value;
    bool ok;
  };
  // The value rules: control characters and DEL are refused, but a tab and bytes above 0x7f pass.
  // Names are stricter: no space, no colon, not empty. The NUL case gives its length, 5, because a
  // string built from the bare literal would end at "nul".
  const Case cases[] = {
      {"X-A", "line\nInjected: 1", false},
      {"X-A", "cr\r", false},
      {"X-A", std::string("nul\0x", 5), false},
      {"X-A", "bell\x07", false},
      {"X-A", "del\x7f", false},
      {"X-A", "tab\tok", true},
      {"X-A", "caf\xc3\xa9", true},
      {"Bad Name", "v", false},
      {"X:A", "v", false},
      {"", "v", false},
  };
  auto client = new_http_client();
  std::size_t sent = 0;
  for (const auto& c : cases) {
    // A refused case leaves its reply unused. That does no harm, since the queued replies are
    // identical.
    server.script(ScriptedReply::json(200, "{}"));
    auto res = http_send(*client, HttpRequest{"GET", server.base_url() + "/", {{c.name, c.value}}, ""});
    EXPECT_EQ(res.has_value(), c.ok) << c.name << " / " << c.value;
    if (c.ok) {
      ++sent;
      EXPECT_EQ(server.requests().back().header(c.name), c.value);
    } else {
      // Only the prefix is fixed here; what follows it may differ between a bad name and a bad
      // value.
      EXPECT_EQ(res.error().kind, HttpError::Builder) << res.error().text;
      EXPECT_TRUE(res.error().text.starts_with("builder error: ")) << res.error().text;
    }
  }
  // The two accepted cases, tab and the UTF-8 value, are the only ones the server may have seen.
  EXPECT_EQ(server.requests().size(), sent);
}

TEST(HttpClient, InvalidAddressesAreBuilderErrors) {
  auto client = new_http_client();
  // In turn: empty, a path without scheme or host, a scheme that is not HTTP, no URL at all, and a
  // scheme without a host.
  for (std::string url : {"", "/functions/v1/ai-proxy", "ftp://127.0.0.1/x", "not a url", "http://"}) {
    auto res = http_send(*client, HttpRequest{"GET", url, {}, ""});
    ASSERT_FALSE(res) << url;
    EXPECT_EQ(res.error().kind, HttpError::Builder) << res.error().text;
    EXPECT_TRUE(res.error().text.starts_with("builder error: ")) << res.error().text;
  }
}

// Each case sends a POST with a body to /start and checks two things: whether the redirect is
// followed, and in what form the second request goes out.
TEST(HttpClient, FollowsRedirectsOnlyWithinTheOrigin) {
  using Where = std::function<std::string(const LoopbackServer& self, const LoopbackServer& other)>;
  // The location is a function because it needs the ports of servers that are created anew for
  // each case.
  struct Case {
    std::string what;
    int status;
    Where location;
    std::string method;  // of the followed request
    bool body_kept;
    std::string error;  // empty: followed
  };
  // The text names no target, so the same string serves for a changed host, port or scheme.
  const std::string refused = "error following redirect: redirect to another origin refused";
  // After 301, 302 and 303 the POST becomes a GET without body; 307 and 308 repeat method and
  // body. "another host" leads back to the same server and port under the name localhost: origins
  // are compared by name, not by where the name resolves.
  const std::vector<Case> cases = {
      {"relative", 302, [](auto&, auto&) { return "/next?q=1"; }, "GET", false, ""},
      {"absolute", 301, [](auto& s, auto&) { return s.base_url() + "/next?q=1"; }, "GET", false, ""},
      {"303", 303, [](auto&, auto&) { return "/next?q=1"; }, "GET", false, ""},
      {"307", 307, [](auto&, auto&) { return "/next?q=1"; }, "POST", true, ""},
      {"308", 308, [](auto&, auto&) { return "/next?q=1"; }, "POST", true, ""},
      {"another host", 302, [](auto& s, auto&) { return s.localhost_url() + "/next?q=1"; }, "", false, refused},
      {"another port", 307, [](auto&, auto& o) { return o.base_url() + "/next?q=1"; }, "", false, refused},
      {"another scheme", 302, [](auto& s, auto&) { return "https://127.0.0.1:" + std::to_string(s.port()) + "/"; }, "",
       false, refused},
  };
  auto client = new_http_client();
  for (const auto& c : cases) {
    // Fresh servers for each case, so the request counts below start at zero.
    LoopbackServer server, other;
    server.script(ScriptedReply::redirect(c.status, c.location(server, other)));
    server.script(ScriptedReply::json(200, R"("arrived")"));
    // Gives a wrongly followed redirect something to fetch, so that it shows up as a request
    // counted on this server.
    other.script(ScriptedReply::json(200, R"("elsewhere")"));
    auto res = http_send(
        *client, HttpRequest{"POST", server.base_url() + "/start", {{"Content-Type", "text/plain"}}, "payload"});
    auto reqs = server.requests();
    EXPECT_EQ(other.requests().size(), 0u) << c.what;
    if (!c.error.empty()) {
      ASSERT_FALSE(res) << c.what;
      EXPECT_EQ(res.error().kind, HttpError::Redirect) << c.what;
      EXPECT_EQ(res.error().text, c.error) << c.what;
      // The one request is the original to /start; the refusal comes before anything goes to the
      // new address.
      EXPECT_EQ(reqs.size(), 1u) << c.what;
      continue;
    }
    ASSERT_TRUE(res) << c.what << ": " << res.error().text;
    EXPECT_EQ(res->status, 200) << c.what;
    EXPECT_EQ(res->body, R"("arrived")") << c.what;
    ASSERT_EQ(reqs.size(), 2u) << c.what;
    EXPECT_EQ(reqs[1].method, c.method) << c.what;
    EXPECT_EQ(reqs[1].target, "/next?q=1") << c.what;
    EXPECT_EQ(reqs[1].body, c.body_kept ? "payload" : "") << c.what;
    // Content-Type describes the body, so it has to go when the body is dropped and stay when it
    // is repeated.
    EXPECT_EQ(reqs[1].header("Content-Type").has_value(), c.body_kept) << c.what;
  }
}

TEST(HttpClient, StopsAfterTooManyRedirects) {
  LoopbackServer server;
  // A handler instead of a script, since the loop must go on for as long as the client keeps
  // asking.
  server.set_handler([](const fakes::RecordedRequest&) { return ScriptedReply::redirect(302, "/again"); });
  HttpClientOptions opt;
  opt.max_redirects = 3;
  auto res = http_send(*new_http_client(opt), HttpRequest{"GET", server.base_url() + "/", {}, ""});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpError::Redirect);
  EXPECT_EQ(res.error().text, "error following redirect: too many redirects");
  // The first request plus three followed redirects make 4; the fourth redirect reply exceeds the
  // limit and is not followed.
  EXPECT_EQ(server.requests().size(), 4u);
}

// With no address to go to, a status in the 3xx range, here 304, is handed to the caller like any
// other.
TEST(HttpClient, A3xxWithoutLocationIsAReply) {
  LoopbackServer server;
  server.script(ScriptedReply::json(304, ""));
  auto res = http_send(*new_http_client(), HttpRequest{"GET", server.base_url() + "/", {}, ""});
  ASSERT_TRUE(res) << res.error().text;
  EXPECT_EQ(res->status, 304);
}

// The point where the fault strikes decides the result. Before the head has arrived there is no
// response, only an error; after it, the response keeps its status and carries the fault in
// body_error.
TEST(HttpClient, FaultsBecomeFixedKindTexts) {
  struct Case {
    std::string what;
    ScriptedReply reply;
    HttpError::Kind kind;
    std::string send_error;  // empty: a reply arrives
    std::string body_error;
  };
  // The same stall gives two kinds: TimedOut before the head, Decode after it, although both texts
  // end in "operation timed out".
  const std::vector<Case> cases = {
      {"closed without reply", ScriptedReply::faulty(Fault::close_without_reply), HttpError::Send,
       "error sending request: connection closed before a reply", ""},
      {"stalled before the head", ScriptedReply::faulty(Fault::stall_before_reply), HttpError::TimedOut,
       "error sending request: operation timed out", ""},
      {"body cut short", ScriptedReply::faulty(Fault::cut_body, 200, R"({"result":"abcdefghijklmnop"})"),
       HttpError::Decode, "", "error decoding response body: body cut short"},
      {"stalled after the head", ScriptedReply::faulty(Fault::stall_after_head, 502, "{}"), HttpError::Decode, "",
       "error decoding response body: operation timed out"},
  };
  HttpClientOptions opt;
  // Bounds the two stalling cases, which would otherwise last until the client's default limit
  // runs out.
  opt.total_timeout = 300ms;
  auto client = new_http_client(opt);
  for (const auto& c : cases) {
    LoopbackServer server;
    server.script(c.reply);
    // The path must not show up in an error either; the comparison with the whole text covers
    // that, as expect_no_address looks only for host and port.
    auto res = http_send(*client, HttpRequest{"POST", server.base_url() + "/secret-path", {}, "{}"});
    if (!c.send_error.empty()) {
      ASSERT_FALSE(res) << c.what;
      EXPECT_EQ(res.error().kind, c.kind) << c.what;
      EXPECT_EQ(res.error().text, c.send_error) << c.what;
      expect_no_address(res.error().text, server);
    } else {
      ASSERT_TRUE(res) << c.what << ": " << res.error().text;
      // A fault in the body does not hide the status: the stalled 502 is still reported as 502.
      EXPECT_EQ(res->status, c.reply.status) << c.what;
      ASSERT_TRUE(res->body_error) << c.what;
      EXPECT_EQ(res->body_error->kind, c.kind) << c.what;
      EXPECT_EQ(res->body_error->text, c.body_error) << c.what;
    }
  }
}

TEST(HttpClient, NoServerIsASendError) {
  std::string url;
  {
    // The block ends this server's life before the request is made, which leaves a well-formed
    // loopback address with nobody listening.
    LoopbackServer gone;
    url = gone.base_url() + "/";
  }
  auto res = http_send(*new_http_client(), HttpRequest{"GET", url, {}, ""});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, HttpError::Send);
  EXPECT_EQ(res.error().text, "error sending request: connection refused or unreachable");
}

// The limit is inclusive: a body of exactly kMaxResponseBodyBytes passes, and one byte more is an
// error.
TEST(HttpClient, CapsTheBodyAt32MiB) {
  LoopbackServer server;
  server.script(ScriptedReply::text(200, "application/octet-stream", std::string(kMaxResponseBodyBytes, 'a')));
  server.script(ScriptedReply::text(200, "application/octet-stream", std::string(kMaxResponseBodyBytes + 1, 'a')));
  auto client = new_http_client();
  auto fits = http_send(*client, HttpRequest{"GET", server.base_url() + "/", {}, ""});
  ASSERT_TRUE(fits) << fits.error().text;
  EXPECT_FALSE(fits->body_error);
  EXPECT_EQ(fits->body.size(), kMaxResponseBodyBytes);
  auto over = http_send(*client, HttpRequest{"GET", server.base_url() + "/", {}, ""});
  // Too large a body is a body error, not a send error, so the response itself still exists.
  ASSERT_TRUE(over) << over.error().text;
  ASSERT_TRUE(over->body_error);
  EXPECT_EQ(over->body_error->kind, HttpError::Decode);
  EXPECT_EQ(over->body_error->text, "error decoding response body: response body too large");
  // Only an upper bound: how much of an oversized body is kept is not promised.
  EXPECT_LE(over->body.size(), kMaxResponseBodyBytes);
}

TEST(HttpClient, ReusesItsConnections) {
  LoopbackServer server;
  server.set_handler([](const fakes::RecordedRequest&) { return ScriptedReply::json(200, "{}"); });
  auto client = new_http_client();
  // The requests run one after another, so each can take over the connection that the one before
  // it has finished with.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(http_send(*client, HttpRequest{"POST", server.base_url() + "/", {}, "{}"}));
  EXPECT_EQ(server.requests().size(), 3u);
  EXPECT_EQ(server.connections_accepted(), 1u);
  // A second client has its own pool.
  ASSERT_TRUE(http_send(*new_http_client(), HttpRequest{"GET", server.base_url() + "/", {}, ""}));
  EXPECT_EQ(server.connections_accepted(), 2u);
}

// The server echoes the body and each request has its own, so a reply handed to the wrong thread
// would not match.
TEST(HttpClient, OneClientServesSeveralThreadsAtOnce) {
  LoopbackServer server;
  server.set_handler([](const fakes::RecordedRequest& r) { return ScriptedReply::json(200, r.body); });
  auto client = new_http_client();
  constexpr int kThreads = 8, kEach = 5;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Unique as long as kEach stays below 100: thread 2 sends 200 to 204, thread 3 sends 300
        // to 304.
        std::string body = std::to_string(t * 100 + i);
        auto res = http_send(*client, HttpRequest{"POST", server.base_url() + "/", {}, body});
        // The threads only count successes; the check is made once, after they have been joined.
        if (res && res->status == 200 && res->body == body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), kThreads * kEach);
  // A thread has one request open at a time, so there is never need for more than 8 connections.
  // Fewer are fine, when threads take turns on one.
  EXPECT_LE(server.connections_accepted(), static_cast<std::size_t>(kThreads));
}

// Polls until done() holds, for a minute at most.
template <class Done>
bool eventually(Done&& done) {
  // Uses the steady clock, so a change of the system time neither shortens nor lengthens the wait.
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
    if (done()) return true;
    std::this_thread::sleep_for(5ms);
  }
  // One last look, for a condition that came true during the final sleep.
  return done();
}

// Fills one origin's limit with requests that hang, then checks in turn that another origin is
// still served, that one more request to the full origin is refused, and that the places come back
// once the server stops.
TEST(HttpClient, AServerThatNeverAnswersHoldsOnlyItsOwnRequests) {
  LoopbackServer hung, healthy;
  hung.set_handler([](const fakes::RecordedRequest&) { return ScriptedReply::faulty(Fault::stall_before_reply); });
  healthy.set_handler([](const fakes::RecordedRequest&) { return ScriptedReply::json(200, R"({"ok":true})"); });
  // Longer than the test takes: the hung requests end when their server
  // stops. A request that waited for one of them would end only with it.
  HttpClientOptions options;
  options.total_timeout = 30s;
  auto client = new_http_client(options);
  const HttpRequest to_hung{"POST", hung.base_url() + "/v1/chat", {}, "{}"};
  const HttpRequest to_healthy{"POST", healthy.base_url() + "/v1/chat", {}, "{}"};

  Runtime runtime;
  // Stays at zero until hung.stop(). The checks on it below prove that the other requests finished
  // without any hung one ending first.
  std::atomic<std::size_t> hung_done{0};
  // As many as the blocking pool has threads.
  for (std::size_t i = 0; i < kMaxRequestsPerOrigin; ++i) {
    runtime.spawn_blocking([&] {
      (void)http_send(*client, to_hung);
      ++hung_done;
    });
  }
  // The limit has to be used up before the next steps mean anything, so this waits until the
  // server has seen the requests rather than merely until they are queued.
  ASSERT_TRUE(eventually([&] { return hung.requests().size() == kMaxRequestsPerOrigin; }));

  // Another server's request runs on the same pool meanwhile.
  auto answer = std::make_shared<std::promise<HttpResult<HttpResponse>>>();
  auto answered = answer->get_future();
  // The task holds its own share of the promise, because get() below can return while set_value is
  // still finishing on the pool thread.
  runtime.spawn_blocking([&, answer] { answer->set_value(http_send(*client, to_healthy)); });
  auto reply = answered.get();
  EXPECT_EQ(hung_done.load(), 0u);
  ASSERT_TRUE(reply) << reply.error().text;
  EXPECT_EQ(reply->status, 200);

  // One more to the server that never answers is refused at once; the
  // same server under another name is another origin, and waits.
  auto more = http_send(*client, to_hung);
  // This call runs on the test's own thread and has to return by itself: the refusal is immediate,
  // with no waiting for a free place.
  ASSERT_FALSE(more);
  EXPECT_EQ(more.error().kind, HttpError::Send);
  EXPECT_EQ(more.error().text, "error sending request: too many requests to this server at once");
  auto other_name = std::make_shared<std::promise<HttpResult<HttpResponse>>>();
  auto other_done = other_name->get_future();
  runtime.spawn_blocking([&, other_name] {
    other_name->set_value(http_send(*client, HttpRequest{"POST", hung.localhost_url() + "/v1/chat", {}, "{}"}));
  });
  // The extra arrival is the localhost request. The same server now holds one more than the limit,
  // which shows that the count is kept for each origin as written in the URL.
  EXPECT_TRUE(eventually([&] { return hung.requests().size() == kMaxRequestsPerOrigin + 1; }));
  EXPECT_EQ(hung_done.load(), 0u);

  // Ends the stalled connections, and with them the requests waiting on them.
  hung.stop();
  EXPECT_TRUE(eventually([&] { return hung_done.load() == kMaxRequestsPerOrigin; }));
  EXPECT_FALSE(other_done.get());
  // Their places are free again: the server is merely gone now.
  auto after = http_send(*client, to_hung);
  ASSERT_FALSE(after);
  // Any other text will do: it shows that the request got a place and failed at connecting
  // instead.
  EXPECT_NE(after.error().text, more.error().text);
}

class HttpClientTls : public ::testing::Test {
 protected:
  // The certificates are made here and not in a constructor because ASSERT_TRUE needs a function
  // returning void; if it fails, GoogleTest skips the test body.
  void SetUp() override {
    auto p = fakes::TestPki::create(dir.path());
    ASSERT_TRUE(p);
    pki = *p;
  }
  testing::ScratchDir dir;
  fakes::TestPki pki;
};

// Crosses two clients, one trusting the test CA and one the system store, with two servers whose
// certificates come from different CAs. Only the test CA's client with the test CA's server may
// succeed.
TEST_F(HttpClientTls, TrustsTheTestCaOnlyThroughItsTrust) {
  LoopbackServer trusted(pki.server), untrusted(pki.untrusted_server);
  trusted.set_handler([](const fakes::RecordedRequest&) { return ScriptedReply::json(200, R"({"ok":true})"); });
  untrusted.set_handler([](const fakes::RecordedRequest&) { return ScriptedReply::json(200, R"({"ok":true})"); });
  auto test_client = new_http_client(NetworkTrust{pki.ca_cert});
  auto system_client = new_http_client();

  // The same server by number and by name, so its certificate has to be valid for both.
  for (auto url : {trusted.base_url() + "/x", trusted.localhost_url() + "/x"}) {
    auto ok = http_send(*test_client, HttpRequest{"GET", url, {}, ""});
    ASSERT_TRUE(ok) << ok.error().text;
    EXPECT_EQ(ok->body, R"({"ok":true})");
  }
  struct Case {
    std::string what;
    std::shared_ptr<HttpClient> client;
    std::string url;
  };
  const Case refused[] = {
      {"system store, test CA's server", system_client, trusted.base_url() + "/x"},
      {"test CA, another CA's server", test_client, untrusted.base_url() + "/x"},
      {"system store, another CA's server", system_client, untrusted.base_url() + "/x"},
  };
  for (const auto& c : refused) {
    auto res = http_send(*c.client, HttpRequest{"GET", c.url, {}, ""});
    ASSERT_FALSE(res) << c.what;
    EXPECT_EQ(res.error().kind, HttpError::Tls) << c.what;
    EXPECT_TRUE(res.error().text.starts_with("error sending request: tls")) << c.what << ": " << res.error().text;
    expect_no_address(res.error().text, trusted);
  }
  // The two requests are those of the accepted loop. A refused handshake ends before any HTTP is
  // sent, so the other cases add none.
  EXPECT_EQ(trusted.requests().size(), 2u);
  EXPECT_EQ(untrusted.requests().size(), 0u);
}

// A proxy of the environment (https_proxy) that answers CONNECT with 200 and
// then passes the bytes to a server whose certificate is not trusted: the
// failure is the TLS one, never a 200 reply of the proxy's head.
TEST_F(HttpClientTls, ATlsFailureBehindAProxysConnectIsATlsFailure) {
  LoopbackServer untrusted(pki.untrusted_server);
  untrusted.set_handler([](const fakes::RecordedRequest&) { return ScriptedReply::json(200, R"({"ok":true})"); });
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, so the kernel picks a free one at bind; getsockname below writes it back
  // into addr for the proxy URL.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Listening starts before the thread and the request do, so the client can connect even if
  // accept4 has not been reached yet.
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::atomic<int> connects{0};
  // One tunnel: the CONNECT head read and answered, then both ways piped.
  std::thread proxy([&] {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    std::string head;
    // Read byte by byte, so that nothing after the blank line is swallowed: those bytes belong to
    // the TLS handshake and must go through the tunnel.
    char c = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &c, 1, 0) == 1) head += c;
    if (head.starts_with("CONNECT ")) connects++;
    // This is the 200 that must not end up as the status of the response.
    const std::string ok = "HTTP/1.1 200 Connection established\r\nProxy-Agent: test\r\n\r\n";
    (void)::send(client, ok.data(), ok.size(), MSG_NOSIGNAL);
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The tunnel ends at the untrusted server whatever host the CONNECT names, so the made-up host
    // in the request is never looked up by the proxy.
    to.sin_port = htons(untrusted.port());
    if (::connect(server, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[16384];
      // Stops after ten seconds without traffic, or as soon as one side closes, fails or takes
      // less than it was given.
      for (bool open = true; open && ::poll(fds, 2, 10'000) > 0;) {
        for (int i = 0; i < 2 && open; ++i) {
          // Hang-ups and errors are let through as well; recv then returns 0 or less, which ends
          // the loop.
          if (!fds[i].revents) continue;
          const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          // 1 - i is the opposite end: what is read from the client goes to the server and the
          // other way round.
          open = n > 0 && ::send(fds[1 - i].fd, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
        }
      }
    }
    ::close(server);
    ::close(client);
  });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // Restores the variables when it goes out of scope, also when an assertion leaves the test
  // early, so later tests in the process see the environment they would have had.
  struct EnvSet {
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    // Remembers the old value, or that there was none, before the change. A null value removes the
    // variable.
    void set(const char* name, const char* value) {
      const char* old = std::getenv(name);
      saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~EnvSet() {
      // Restores in the order of saving, which is enough because each name is set once.
      for (auto& [n, v] : saved) v ? ::setenv(n.c_str(), v->c_str(), 1) : ::unsetenv(n.c_str());
    }
  } env;
  env.set("https_proxy", proxy_url.c_str());
  // Cleared along with the no_proxy variables, so that settings of the machine running the test
  // can neither name another proxy nor bypass this one.
  env.set("HTTPS_PROXY", nullptr);
  env.set("no_proxy", nullptr);
  env.set("NO_PROXY", nullptr);
  // Created once the variables are in place, since they are what leads it to the proxy.
  auto client = new_http_client();
  auto res = http_send(*client, HttpRequest{"POST", "https://api.provider.test/v1/chat", {}, "{}"});
  // Joined before the first assertion that can leave the test: destroying a thread that is still
  // joinable would terminate the program.
  proxy.join();
  ::close(listener);
  EXPECT_EQ(connects.load(), 1) << "the request went through the proxy";
  ASSERT_FALSE(res) << "answered as status " << res->status;
  EXPECT_EQ(res.error().text, "error sending request: tls certificate not trusted");
  EXPECT_EQ(res.error().kind, HttpError::Tls);
  // The client gave up during the handshake, so the request with its body was never handed to the
  // untrusted server.
  EXPECT_EQ(untrusted.requests().size(), 0u);
}

TEST(HttpStatusText, UsesOurOwnTable) {
  struct Case {
    std::uint16_t code;
    std::string text;
  };
  // Codes without an entry keep their number and get a fixed phrase, even in a known class such as
  // 299, or for 0, which is no HTTP status.
  const Case cases[] = {{200, "200 OK"},
                        {401, "401 Unauthorized"},
                        {404, "404 Not Found"},
                        {429, "429 Too Many Requests"},
                        {500, "500 Internal Server Error"},
                        {502, "502 Bad Gateway"},
                        {503, "503 Service Unavailable"},
                        {599, "599 <unknown status code>"},
                        {299, "299 <unknown status code>"},
                        {0, "0 <unknown status code>"}};
  for (const auto& c : cases) EXPECT_EQ(http_status_text(c.code), c.text);
}

TEST(UrlOrigin, SplitsSchemeHostAndPort) {
  struct Case {
    std::string url, scheme, host;
    std::uint16_t port;
    bool loopback;
  };
  // The host comes out in lower case and without IPv6 brackets, and a missing port becomes 443 or
  // 80 by scheme. Loopback means the whole 127.x.x.x range, ::1 and localhost, compared as
  // complete hosts: 127.0.0.1.evil.test merely begins like one.
  const Case cases[] = {
      {"https://Proj.Example.co/x", "https", "proj.example.co", 443, false},
      {"http://127.0.0.1:8080/a?b", "http", "127.0.0.1", 8080, true},
      {"http://localhost/", "http", "localhost", 80, true},
      {"http://[::1]:9/", "http", "::1", 9, true},
      {"http://127.5.6.7/", "http", "127.5.6.7", 80, true},
      {"http://127.0.0.1.evil.test/", "http", "127.0.0.1.evil.test", 80, false},
      {"http://localhost.evil.test/", "http", "localhost.evil.test", 80, false},
      {"http://128.0.0.1/", "http", "128.0.0.1", 80, false},
  };
  for (const auto& c : cases) {
    auto o = url_origin(c.url);
    ASSERT_TRUE(o) << c.url;
    EXPECT_EQ(o->scheme, c.scheme) << c.url;
    EXPECT_EQ(o->host, c.host) << c.url;
    EXPECT_EQ(o->port, c.port) << c.url;
    EXPECT_EQ(is_loopback_host(o->host), c.loopback) << c.url;
  }
  // Without a scheme there is no origin, and the result is empty rather than a guess.
  EXPECT_FALSE(url_origin("/functions/v1/ai-proxy"));
}

// --- downloads ---

class HttpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = fakes::TestPki::create(dir.path());
    ASSERT_TRUE(p);
    pki = *p;
    // The tests' https servers use certificates of this CA, which the system store does not know.
    client = new_http_client(NetworkTrust{pki.ca_cert});
  }
  std::filesystem::path dest() const { return dir.path() / "model.onnx"; }
  // Must match the name the client builds itself, the destination plus ".part"; otherwise the
  // checks that it is gone would pass without testing anything.
  std::filesystem::path part() const { return dir.path() / "model.onnx.part"; }
  testing::ScratchDir dir;
  fakes::TestPki pki;
  std::shared_ptr<HttpClient> client;
};

// sha256("hello world")
constexpr const char* kHelloSha = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

TEST_F(HttpDownload, WritesThroughAPartFileAndChecksTheDigest) {
  LoopbackServer server(pki.server), cdn(pki.server);
  // Unlike http_send, a download may move to another origin as long as the target is https. The
  // query has to survive, as the check at the end shows.
  server.script(ScriptedReply::redirect(302, cdn.localhost_url() + "/blob?sig=abc"));
  cdn.script(ScriptedReply::text(200, "application/octet-stream", "hello world"));
  std::vector<std::uint64_t> seen;
  DownloadRequest req;
  req.url = server.base_url() + "/release/model.onnx";
  req.destination = dest();
  req.expected_sha256 = std::string(kHelloSha);
  req.progress = [&](std::uint64_t got, std::optional<std::uint64_t> total) {
    seen.push_back(got);
    // The total is known from the start: "hello world" is 11 bytes.
    EXPECT_EQ(total, 11u);
    return true;
  };
  auto info = http_download(*client, req);
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(info->bytes, 11u);
  EXPECT_EQ(info->sha256, kHelloSha);
  EXPECT_EQ(read_file(dest()), "hello world");
  EXPECT_FALSE(std::filesystem::exists(part()));
  ASSERT_FALSE(seen.empty());
  // How often progress is called is left open; what counts is that the last call reports the full
  // size.
  EXPECT_EQ(seen.back(), 11u);
  EXPECT_EQ(cdn.requests().at(0).target, "/blob?sig=abc");
}

// Each case starts with an older file at the destination and must leave it as it was, with no part
// file beside it.
TEST_F(HttpDownload, FailuresLeaveNeitherFileNorPartFile) {
  LoopbackServer tls(pki.server), plain, plain_other;
  struct Case {
    std::string what;
    // Run just before the download, so that the queued reply is taken by the case it belongs to.
    std::function<void()> arrange;
    std::string url;
    std::optional<std::string> sha;
    HttpError::Kind kind;
    std::string error;
  };
  // "hello worle" is as long as the expected text, so only the digest can tell them apart. Plain
  // http is accepted for loopback addresses alone, and even there a redirect to another origin is
  // refused. The last case arranges nothing, because it fails before anything is sent.
  const std::vector<Case> cases = {
      {"digest mismatch", [&] { tls.script(ScriptedReply::text(200, "application/octet-stream", "hello worle")); },
       tls.base_url() + "/f", std::string(kHelloSha), HttpError::Download,
       "download: SHA-256 mismatch (expected " + std::string(kHelloSha) +
           ", got 0fc30e735a0228a31cbbb969988b4f50e02e737f979f091d7d224b765443f5d4)"},
      {"404", [&] { tls.script(ScriptedReply::html(404, "<html>nope</html>")); }, tls.base_url() + "/f", std::nullopt,
       HttpError::Status, "download: unexpected status 404 Not Found"},
      {"cut short", [&] { tls.script(ScriptedReply::faulty(Fault::cut_body, 200, "hello world hello world")); },
       tls.base_url() + "/f", std::nullopt, HttpError::Decode, "error decoding response body: body cut short"},
      {"redirect to plain http elsewhere", [&] { tls.script(ScriptedReply::redirect(302, plain.base_url() + "/f")); },
       tls.base_url() + "/f", std::nullopt, HttpError::Redirect, "error following redirect: redirect to a non-https address refused"},
      {"loopback http to another origin",
       [&] { plain.script(ScriptedReply::redirect(302, plain_other.base_url() + "/f")); }, plain.base_url() + "/f",
       std::nullopt, HttpError::Redirect, "error following redirect: redirect to a non-https address refused"},
      {"plain http address", [] {}, "http://example.invalid/f", std::nullopt, HttpError::Builder,
       "builder error: downloads need an https address"},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the download starts.
    std::ofstream(dest()) << "old";
    c.arrange();
    DownloadRequest req;
    req.url = c.url;
    req.destination = dest();
    req.expected_sha256 = c.sha;
    auto info = http_download(*client, req);
    ASSERT_FALSE(info) << c.what;
    EXPECT_EQ(info.error().kind, c.kind) << c.what;
    EXPECT_EQ(info.error().text, c.error) << c.what;
    if (c.kind == HttpError::Status) {
      // The number is carried beside the text, so a caller can act on 404 without parsing the
      // message.
      EXPECT_EQ(info.error().status, 404) << c.what;
    }
    EXPECT_EQ(read_file(dest()), "old") << c.what;
    EXPECT_FALSE(std::filesystem::exists(part())) << c.what;
  }
  EXPECT_EQ(plain_other.requests().size(), 0u);
}

// The counterpart to the refusals above: a relative redirect stays on the same loopback origin, so
// plain http is allowed throughout. No digest is given, so none is compared.
TEST_F(HttpDownload, LoopbackHttpMayRedirectWithinItsOrigin) {
  LoopbackServer plain;
  plain.script(ScriptedReply::redirect(301, "/real"));
  plain.script(ScriptedReply::text(200, "application/octet-stream", "hello world"));
  auto info = http_download(*client, DownloadRequest{.url = plain.base_url() + "/f", .destination = dest()});
  ASSERT_TRUE(info) << info.error().text;
  EXPECT_EQ(read_file(dest()), "hello world");
}

TEST_F(HttpDownload, ProgressCanCancel) {
  LoopbackServer server(pki.server);
  server.script(ScriptedReply::text(200, "application/octet-stream", std::string(1 << 20, 'x')));
  DownloadRequest req;
  req.url = server.base_url() + "/f";
  req.destination = dest();
  // Returning false at the first call cancels the download, which must then remove what it had
  // already written.
  req.progress = [](std::uint64_t, std::optional<std::uint64_t>) { return false; };
  auto info = http_download(*client, req);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, HttpError::Download);
  EXPECT_EQ(info.error().text, "download: cancelled");
  EXPECT_FALSE(std::filesystem::exists(dest()));
  EXPECT_FALSE(std::filesystem::exists(part()));
}

TEST_F(HttpDownload, StopsAtMaxBytes) {
  LoopbackServer server(pki.server);
  server.script(ScriptedReply::text(200, "application/octet-stream", std::string(100000, 'x')));
  DownloadRequest req;
  req.url = server.base_url() + "/f";
  req.destination = dest();
  // The reply is 100 times this limit, so the download has to end with an error rather than keep a
  // shortened file.
  req.max_bytes = 1000;
  auto info = http_download(*client, req);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, HttpError::Download);
  EXPECT_EQ(info.error().text, "download: file larger than allowed");
  EXPECT_FALSE(std::filesystem::exists(part()));
}

}  // namespace
}  // namespace qarn
