/*
 * Drives the hosted backend client against a loopback server and checks the request it sends, the
 * text it takes from the reply and, for a failure, the message, its kind and the redacted console
 * line. The request tests run tables: a reply is set up on the server, the call usually runs
 * inside a capture of standard error, and the server's record is read afterwards. The second half
 * saves and loads the backend session on an application with its own data folder, where address
 * and public key belong in the settings file and the token in the credential store.
 */
#include "ai/supabase_proxy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ai/errors.hpp"
#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "fakes/loopback_server.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "platform/secret/secret_credentials.hpp"
#include "store/machine_id.hpp"
#include "store/settings_store.hpp"
#include "support/scratch_dir.hpp"

#include "support/file_writes.hpp"
#include "support/files.hpp"

namespace qarn {
namespace {

using qarn::testing::read_file;

using fakes::Fault;
using fakes::LoopbackServer;
using fakes::ScriptedReply;
using namespace std::chrono_literals;

// Fixed, so that expected bodies can be written out in full; it is handed to the client as the
// machine id and comes back as hardware_id.
constexpr const char* kMachine = "0a1b2c3d-0000-4000-8000-00000000abcd";
constexpr const char* kKey = "anon-public-key";

// An application on the fake desktop with its own data folder; its
// credential store the desktop's, or the one given (none for null).
struct TestApp {
  TestApp() { app = std::make_unique<App>(desktop.platform(), AppPaths{dir.path(), std::nullopt}); }
  // Copies the platform and swaps only the credential pointer; the rest still comes from the fake
  // desktop. The store is not owned, so the caller must keep it alive longer than this object.
  explicit TestApp(platform::CredentialStore* creds) {
    platform::Platform p = desktop.platform();
    p.credentials = creds;
    app = std::make_unique<App>(p, AppPaths{dir.path(), std::nullopt});
  }
  // The desktop's own store, even when the application was built with another one or with none.
  platform::fake::FakeCredentialStore& credentials() { return desktop.credentials; }
  std::filesystem::path settings_file() const { return dir.path() / kSettingsFileName; }
  // Members are destroyed in reverse order, so the application goes first, while the folder and
  // the desktop it was built on still exist.
  platform::fake::FakeDesktop desktop;
  testing::ScratchDir dir;
  std::unique_ptr<App> app;
};

// What one request wrote to standard error, and its answer.
struct Outcome {
  Result<std::string> answer;
  std::string console;
};

// The call has to run between the two capture steps, and its result is kept before the captured
// text is fetched. Google Test allows one capture of standard error at a time, so calls to this
// must not be nested.
template <class F>
Outcome capture(F&& f) {
  ::testing::internal::CaptureStderr();
  Result<std::string> r = f();
  return {std::move(r), ::testing::internal::GetCapturedStderr()};
}

// Leaves out the headers the HTTP layer adds, such as Host, but keeps order and repeats. A
// comparison with an exact list therefore also catches a header sent twice or out of turn.
fakes::HeaderList ours(const fakes::RecordedRequest& r) {
  fakes::HeaderList out;
  for (const auto& kv : r.headers) {
    if (kv.first == "apikey" || kv.first == "Content-Type" || kv.first == "Authorization") out.push_back(kv);
  }
  return out;
}

class ProxyTest : public ::testing::Test {
 protected:
  // With no HTTP client given it makes a plain one, without the application's trust settings. The
  // base URL is passed on untouched, so tests can hand in empty or malformed ones.
  std::shared_ptr<BackendProxyClient> client(std::string base, std::string token = "sess-token",
                                             std::string model = "default",
                                             std::shared_ptr<HttpClient> http = nullptr) {
    if (!http) http = new_http_client();
    return new_backend_proxy_client(*test.app, base, kKey, token, kMachine, model, std::move(http));
  }
  TestApp test;
  platform::fake::FakeCredentialStore& creds = test.credentials();
  LoopbackServer server;
};

// Bodies are compared as text, not as parsed JSON, so field order and the difference between null
// and an empty string count. An absent tone or custom prompt is sent as null, an empty one as "",
// and lookup sends neither field.
TEST_F(ProxyTest, EachOperationSendsItsExactRequest) {
  struct Case {
    std::string what;
    // Calls go through the provider interface, so the rows test the operations as the rest of the
    // program reaches them.
    std::function<Result<std::string>(AiProvider&)> call;
    std::string body;
  };
  // Each row leaves its JSON object open; this adds the machine id as last field and the closing
  // brace.
  const std::string hw = std::string(R"(,"hardware_id":")") + kMachine + "\"}";
  const std::vector<Case> cases = {
      {"translate",
       [](AiProvider& p) {
         return p.translate({"Hallo \"Welt\"", "de", "en", "fr", "casual", std::nullopt});
       },
       R"({"action":"translate","text":"Hallo \"Welt\"","sourceLang":"de","targetLang":"en","userLang":"fr","modelId":"m-1","isJson":true,"tone":"casual","customPrompt":null)" +
           hw},
      {"translate, empty optionals",
       [](AiProvider& p) {
         return p.translate({"t", "auto", "ja", "en", "", ""});
       },
       R"({"action":"translate","text":"t","sourceLang":"auto","targetLang":"ja","userLang":"en","modelId":"m-1","isJson":true,"tone":"","customPrompt":"")" +
           hw},
      {"explain",
       [](AiProvider& p) {
         return p.explain({"é", "en", "de", std::nullopt, std::nullopt, "be brief"});
       },
       R"({"action":"explain","text":"é","targetLang":"en","userLang":"de","modelId":"m-1","hazardContext":null,"isJson":true,"tone":null,"customPrompt":"be brief")" +
           hw},
      {"explain with hazard",
       [](AiProvider& p) {
         return p.explain({"x", "en", "de", "", "formal", std::nullopt});
       },
       R"({"action":"explain","text":"x","targetLang":"en","userLang":"de","modelId":"m-1","hazardContext":"","isJson":true,"tone":"formal","customPrompt":null)" +
           hw},
      {"suggest",
       [](AiProvider& p) {
         return p.suggest({"I has", "I have", "en", "es", std::nullopt, std::nullopt});
       },
       R"({"action":"suggest","text":"I has","targetText":"I have","targetLang":"en","userLang":"es","modelId":"m-1","isJson":true,"tone":null,"customPrompt":null)" +
           hw},
      {"lookup",
       [](AiProvider& p) {
         return p.lookup({"bank", "river bank", "en", "de"});
       },
       R"({"action":"lookup","text":"bank","context":"river bank","targetLang":"en","userLang":"de","modelId":"m-1","isJson":true)" +
           hw},
  };
  server.set_handler([](const fakes::RecordedRequest&) { return ScriptedReply::json(200, R"({"result":"ok"})"); });
  auto c = client(server.base_url(), "sess-token", "m-1");
  for (const auto& tc : cases) {
    // The server keeps the requests of earlier rows, so the count is compared with the one before
    // the call.
    auto before = server.requests().size();
    auto out = capture([&] { return tc.call(*c); });
    ASSERT_TRUE(out.answer) << tc.what << ": " << out.answer.error().text;
    EXPECT_EQ(*out.answer, "ok") << tc.what;
    EXPECT_EQ(out.console, "") << tc.what;
    // Must hold before back() is read; otherwise the checks below would look at the request of the
    // row before.
    ASSERT_EQ(server.requests().size(), before + 1) << tc.what;
    auto req = server.requests().back();
    EXPECT_EQ(req.method, "POST") << tc.what;
    EXPECT_EQ(req.target, "/functions/v1/ai-proxy") << tc.what;
    EXPECT_EQ(ours(req),
              (fakes::HeaderList{
                  {"apikey", kKey}, {"Content-Type", "application/json"}, {"Authorization", "Bearer sess-token"}}))
        << tc.what;
    EXPECT_EQ(req.body, tc.body) << tc.what;
  }
}

// Covers what is common to all operations: how the address is joined, which headers go out in
// which order, and where the machine id is put into the body.
TEST_F(ProxyTest, AddressHeadersAndMachineId) {
  server.set_handler([](const fakes::RecordedRequest&) { return ScriptedReply::json(200, R"({"result":"ok"})"); });
  // Every trailing slash goes.
  for (auto suffix : {"", "/", "//", "///"}) {
    ASSERT_TRUE(send_proxy_request(*client(server.base_url() + suffix), Json::object()));
    EXPECT_EQ(server.requests().back().target, "/functions/v1/ai-proxy") << suffix;
  }
  // Just the slash at the end is dropped; a path in the base URL stays in front of the function
  // path.
  ASSERT_TRUE(send_proxy_request(*client(server.base_url() + "/base/"), Json::object()));
  EXPECT_EQ(server.requests().back().target, "/base/functions/v1/ai-proxy");

  // Only the empty token and the exact word "guest" leave the Authorization header out. Other
  // values go out unchanged: " guest" keeps its space and gives two spaces after "Bearer".
  struct Token {
    std::string token;
    std::optional<std::string> header;
  };
  const Token tokens[] = {{"", std::nullopt},
                          {"guest", std::nullopt},
                          {"Guest", "Bearer Guest"},
                          {" guest", "Bearer  guest"},
                          {"eyJ.a.b", "Bearer eyJ.a.b"}};
  for (const auto& t : tokens) {
    ASSERT_TRUE(send_proxy_request(*client(server.base_url(), t.token), Json::object()));
    auto req = server.requests().back();
    // Compares optionals, so a header sent with an empty value would not pass for an absent one.
    EXPECT_EQ(req.header("Authorization"), t.header) << "token '" << t.token << "'";
    auto names = req.header_names();
    auto apikey = std::find(names.begin(), names.end(), "apikey");
    auto type = std::find(names.begin(), names.end(), "Content-Type");
    // The iterators point into the same name list, so comparing them compares positions. Both must
    // be found first, since a missing name would give the end of the list.
    ASSERT_NE(apikey, names.end());
    ASSERT_NE(type, names.end());
    EXPECT_LT(apikey, type);
    if (t.header) {
      // A missing Authorization would also compare as later, being the end of the list; the header
      // check above is what rules that out.
      EXPECT_LT(type, std::find(names.begin(), names.end(), "Authorization"));
    }
  }

  // Only an object gets the machine id. A hardware_id already there is overwritten in place, so
  // "old" becomes this machine's id and still stands before "x"; an array or a string is sent as
  // it is.
  struct Body {
    Json body;
    std::string sent;
  };
  const Body bodies[] = {
      {Json::parse(R"({"action":"translate-screen","hardware_id":"old","x":1})"),
       std::string(R"({"action":"translate-screen","hardware_id":")") + kMachine + R"(","x":1})"},
      {Json::parse(R"([1,"two"])"), R"([1,"two"])"},
      {Json("just text"), R"("just text")"},
  };
  for (const auto& b : bodies) {
    ASSERT_TRUE(send_proxy_request(*client(server.base_url()), b.body));
    EXPECT_EQ(server.requests().back().body, b.sent);
  }

  // The provider of the settings carries this machine's identity.
  auto provider = make_backend_provider(*test.app, "PRO", "", server.base_url(), kKey);
  ASSERT_TRUE(provider->lookup({"w", "c", "en", "de"}));
  auto sent = Json::parse(server.requests().back().body);
  // This provider was built without an explicit machine id, so the expected value is the real
  // device id and not the fixed one used above.
  EXPECT_EQ(sent["hardware_id"], device_id());
  EXPECT_EQ(sent["modelId"], "PRO");
}

// A string result is returned as its bare text, and other values as compact JSON with their field
// order kept, so 42 gives "42". A missing result, or a reply that is not an object, gives "null"
// and not an error. With a success status an error field beside the result is not looked at.
TEST_F(ProxyTest, SuccessfulRepliesGiveTheResultText) {
  struct Case {
    int status;
    std::string body, answer;
  };
  const Case cases[] = {
      {200, R"({"result":"{\"translation\":\"Hi\"}"})", R"({"translation":"Hi"})"},
      {200, R"({"result":{"b":1,"a":[true,null]}})", R"({"b":1,"a":[true,null]})"},
      {200, R"({"result":42})", "42"},
      {200, R"({"result":null})", "null"},
      {200, "{}", "null"},
      {200, "[1,2]", "null"},
      {200, R"({"error":"ignored","result":"fine"})", "fine"},
      {201, " \r\n{\"result\":\"created\"}\n", "created"},
  };
  auto c = client(server.base_url());
  for (const auto& tc : cases) {
    // The reply has to be in place before the call, since the server answers as soon as the
    // request arrives.
    server.script(ScriptedReply::json(tc.status, tc.body));
    auto out = capture([&] { return send_proxy_request(*c, Json::object()); });
    ASSERT_TRUE(out.answer) << tc.body << ": " << out.answer.error().text;
    EXPECT_EQ(*out.answer, tc.answer) << tc.body;
    EXPECT_EQ(out.console, "") << tc.body;
  }
}

// For each failure the user's message, the kind and the console line are checked separately,
// because they can differ: the console may keep a redacted reason while the user sees a general
// sentence.
TEST_F(ProxyTest, EveryFailureRowGivesItsTextAndRedactedLine) {
  // Long enough to be redacted by its form alone: no client here is given it as key or token, so
  // it cannot be recognized as a known secret.
  const std::string long_token(48, 'k');
  struct Case {
    std::string what;
    std::function<std::shared_ptr<BackendProxyClient>()> make;
    // Absent for rows that must fail before anything is sent; those also expect zero requests.
    std::optional<ScriptedReply> reply;
    std::string text;
    std::string console;
    std::size_t requests = 1;
    // What the page acts on, whatever the words: only a request the service
    // took and never answered is NoAnswer; a text shown as it is has no kind.
    FailureKind kind = FailureKind::Other;
  };
  auto base = [this] { return client(server.base_url()); };
  // For the time-out row alone: the server stalls, and the short limit ends the wait after 300 ms.
  HttpClientOptions quick;
  quick.total_timeout = 300ms;
  // The rows follow a request's course: refused before sending, lost on the way, reply not
  // readable as JSON, then readable replies with an error status. Statuses 401, 403, 429 and 500
  // decide the message by themselves, so a 401 whose text mentions a rate limit is still an
  // expired session. For 400 and 404 the error text decides: "TIMED OUT" in capitals counts as a
  // network failure, a plain sentence is trimmed and shown, and one with an address or a long key
  // in it gives way to "Something went wrong."
  const std::vector<Case> cases = {
      {"no base URL", [this] { return client(""); }, std::nullopt, "Supabase configuration missing in provider.", "",
       0},
      {"no public key",
       [this] {
         // Built directly, because the fixture's helper always passes the public key.
         return new_backend_proxy_client(*test.app, server.base_url(), "", "t", kMachine, "m", new_http_client());
       },
       std::nullopt, "Supabase configuration missing in provider.", "", 0},
      {"base URL of slashes only", [this] { return client("///"); }, std::nullopt, "builder error: invalid url",
       "ai-proxy send failed: builder error: invalid url\n", 0},
      {"plain http to another host", [this] { return client("http://backend.example.invalid"); }, std::nullopt,
       "builder error: insecure backend address refused",
       "ai-proxy send failed: builder error: insecure backend address refused\n", 0},
      {"control character in the token", [this] { return client(server.base_url(), "tok\r\nX-Evil: 1"); }, std::nullopt,
       "builder error: invalid header value", "ai-proxy send failed: builder error: invalid header value\n", 0},
      {"connection closed", base, ScriptedReply::faulty(Fault::close_without_reply),
       "Network error. Check your connection and try again.",
       "ai-proxy send failed: error sending request: connection closed before a reply\n", 1, FailureKind::NetworkDown},
      {"time-out", [&] { return client(server.base_url(), "t", "m", new_http_client(quick)); },
       ScriptedReply::faulty(Fault::stall_before_reply), std::string(kNoAnswerMessage),
       "ai-proxy send failed: error sending request: operation timed out\n", 1, FailureKind::NoAnswer},
      {"redirect to another host", base,
       ScriptedReply::redirect(307, server.localhost_url() + "/functions/v1/ai-proxy"),
       "error following redirect: redirect to another origin refused",
       "ai-proxy send failed: error following redirect: redirect to another origin refused\n"},
      {"HTML with 200", base, ScriptedReply::html(200, "<html>maintenance</html>"),
       "The service is temporarily unavailable. Please try again shortly.",
       "ai-proxy json parse failed: Proxy JSON Error (200 OK): error decoding response body: invalid JSON at byte 1\n", 1,
       FailureKind::ServiceDown},
      {"HTML with 502", base, ScriptedReply::html(502, "<html>Bad Gateway</html>"),
       "The service is temporarily unavailable. Please try again shortly.",
       "ai-proxy json parse failed: Proxy JSON Error (502 Bad Gateway): error decoding response body: invalid JSON at "
       "byte 1\n",
       1, FailureKind::ServiceDown},
      {"empty body", base, ScriptedReply::json(200, ""),
       "The service is temporarily unavailable. Please try again shortly.",
       "ai-proxy json parse failed: Proxy JSON Error (200 OK): error decoding response body: invalid JSON at byte 1\n", 1,
       FailureKind::ServiceDown},
      {"unknown status, not JSON", base, ScriptedReply::html(599, "oops"),
       "The service is temporarily unavailable. Please try again shortly.",
       "ai-proxy json parse failed: Proxy JSON Error (599 <unknown status code>): error decoding response body: "
       "invalid JSON at byte 1\n",
       1, FailureKind::ServiceDown},
      {"body cut short", base, ScriptedReply::faulty(Fault::cut_body, 200, R"({"result":"a long enough reply"})"),
       "The service is temporarily unavailable. Please try again shortly.",
       "ai-proxy json parse failed: Proxy JSON Error (200 OK): error decoding response body: body cut short\n", 1,
       FailureKind::ServiceDown},
      {"401", base, ScriptedReply::json(401, R"({"error":"rate limit? no: Invalid JWT"})"),
       "Session expired. Please sign in again.", "ai-proxy non-success (401): rate limit? no: Invalid JWT\n", 1,
       FailureKind::SessionExpired},
      {"403 without error", base, ScriptedReply::json(403, "{}"), "Session expired. Please sign in again.",
       "ai-proxy non-success (403): \n", 1, FailureKind::SessionExpired},
      {"429", base, ScriptedReply::json(429, R"({"error":"slow down"})"),
       "Rate limit reached. Please try again in a moment.", "ai-proxy non-success (429): slow down\n", 1,
       FailureKind::RateLimited},
      {"500", base, ScriptedReply::json(500, R"({"error":"db down"})"),
       "The service is temporarily unavailable. Please try again shortly.", "ai-proxy non-success (500): db down\n", 1,
       FailureKind::ServiceDown},
      {"400 plain sentence", base, ScriptedReply::json(400, R"({"error":"  Text is too long for the free plan.\n"})"),
       "Text is too long for the free plan.", "ai-proxy non-success (400): Text is too long for the free plan.\n"},
      {"400 error object", base, ScriptedReply::json(400, R"({"error":{"message":"x"}})"), "Something went wrong.",
       "ai-proxy non-success (400): \n", 1, FailureKind::Unexplained},
      {"404 timed out", base, ScriptedReply::json(404, R"({"error":"Upstream TIMED OUT"})"),
       "Network error. Check your connection and try again.", "ai-proxy non-success (404): Upstream TIMED OUT\n", 1,
       FailureKind::NetworkDown},
      {"400 quoting the short session token", base,
       ScriptedReply::json(400, R"({"error":"token sess-token and key anon-public-key refused"})"),
       "token [redacted] and key [redacted] refused",
       "ai-proxy non-success (400): token [redacted] and key [redacted] refused\n"},
      {"reply nested beyond the bound", base,
       ScriptedReply::json(200, "{\"result\":" + std::string(200000, '[') + std::string(200000, ']') + "}"),
       "The service is temporarily unavailable. Please try again shortly.",
       "ai-proxy json parse failed: Proxy JSON Error (200 OK): error decoding response body: nested deeper than 512 "
       "levels\n",
       1, FailureKind::ServiceDown},
      {"400 with secrets", base,
       ScriptedReply::json(
           400, R"({"error":"key )" + long_token + R"( rejected at https://abc.supabase.co/x, Bearer  eyJhbG"})"),
       "Something went wrong.",
       "ai-proxy non-success (400): key [redacted] rejected at [redacted] [redacted] [redacted]\n", 1,
       FailureKind::Unexplained},
  };
  for (const auto& tc : cases) {
    auto before = server.requests().size();
    if (tc.reply) server.script(*tc.reply);
    auto c = tc.make();
    auto out = capture([&] { return send_proxy_request(*c, Json::object()); });
    ASSERT_FALSE(out.answer) << tc.what;
    EXPECT_EQ(out.answer.error().text, tc.text) << tc.what;
    EXPECT_EQ(out.answer.error().kind, tc.kind) << tc.what;
    EXPECT_EQ(out.console, tc.console) << tc.what;
    // Also rules out a silent retry: a failed send counts as one request. In the redirect row it
    // shows that the second address was not contacted.
    EXPECT_EQ(server.requests().size(), before + tc.requests) << tc.what;
    // Neither the key, the token nor the address is ever shown or logged.
    for (const std::string& secret :
         {std::string(kKey), std::string("sess-token"), long_token, std::to_string(server.port())}) {
      // The port stands for the server's address, which could hardly be quoted without it. Some
      // rows have the server echo the key or the token, so this checks redaction of replies as
      // well as of the client's own text.
      EXPECT_EQ(out.answer.error().text.find(secret), std::string::npos) << tc.what;
      EXPECT_EQ(out.console.find(secret), std::string::npos) << tc.what;
    }
  }
}

// The same server is called twice, once with its CA made known to the application and once
// without, so the trust setting is the sole cause of the different outcome.
TEST(ProxyTls, UsesHttpsVerifiedAgainstTheTrustedCa) {
  testing::ScratchDir dir;
  auto pki = fakes::TestPki::create(dir.path());
  ASSERT_TRUE(pki);
  LoopbackServer server(pki->server);
  server.set_handler([](const fakes::RecordedRequest&) { return ScriptedReply::json(200, R"({"result":"secure"})"); });
  TestApp test;
  // Has to be registered before the client is made: with no HTTP client passed in, the proxy
  // client takes its trust from the application.
  test.app->manage(std::make_shared<NetworkTrust>(NetworkTrust{pki->ca_cert}));
  auto trusted = new_backend_proxy_client(*test.app, server.base_url(), kKey, "", kMachine, "m");
  auto r = trusted->translate({"a", "b", "c", "d", std::nullopt, std::nullopt});
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(*r, "secure");

  // The system store (a client made without the application's trust) does
  // not know the test CA.
  auto system = new_backend_proxy_client(*test.app, server.base_url(), kKey, "", kMachine, "m", new_http_client());
  auto out = capture([&] { return system->translate({"a", "b", "c", "d", std::nullopt, std::nullopt}); });
  // Said as a certificate failure, of its own kind, not as a connection that is down.
  ASSERT_FALSE(out.answer);
  EXPECT_EQ(out.answer.error().text, kTlsMessage);
  EXPECT_EQ(out.answer.error().kind, FailureKind::Tls);
  // The kind also has to survive as text in the JSON form, where "tls" can be told from a network
  // that is down.
  EXPECT_EQ(failure_json(out.answer.error())["kind"], "tls");
  EXPECT_EQ(out.console, "ai-proxy send failed: error sending request: tls certificate not trusted\n");
  // The one request is the trusted client's. The second client gave up during the handshake,
  // before sending a key or a text.
  EXPECT_EQ(server.requests().size(), 1u);
}

// --- the backend session ---

TEST(BackendSession, TokenGoesToTheCredentialStoreNeverToTheSettingsFile) {
  TestApp test;
  platform::fake::FakeCredentialStore& creds = test.credentials();
  // A token an older build kept in the settings file.
  {
    // Written straight into the settings, because saving a session would not put a token there.
    // The inner block lets go of the store handle before the save that has to replace the value.
    auto store = open_settings_store(*test.app);
    ASSERT_TRUE(store);
    store_set(*store, "supabase_session_token", Json("legacy-token"));
  }
  save_backend_session(*test.app, "https://p.supabase.co", kKey, "fresh-token");
  // Searches the raw text, so a token kept under another name would be found too.
  auto file = read_file(test.settings_file());
  EXPECT_EQ(file.find("fresh-token"), std::string::npos) << file;
  EXPECT_EQ(file.find("legacy-token"), std::string::npos) << file;
  auto json = Json::parse(file);
  EXPECT_EQ(json["supabase_url"], "https://p.supabase.co");
  EXPECT_EQ(json["supabase_anon_key"], kKey);
  // The old field is emptied and not removed, so the legacy token is gone from disk after the
  // first save.
  EXPECT_EQ(json["supabase_session_token"], "");
  EXPECT_EQ(creds.credential_get("qarn-desktop", "supabase_session_token").value(), "fresh-token");

  auto s = load_backend_session(*test.app);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->base_url, "https://p.supabase.co");
  EXPECT_EQ(s->public_key, kKey);
  EXPECT_EQ(s->session_token, "fresh-token");

  // Signing out stores the empty token, which is read back as such.
  save_backend_session(*test.app, "https://p.supabase.co", kKey, "");
  EXPECT_EQ(creds.credential_get("qarn-desktop", "supabase_session_token").value(), "");
  // An empty token still gives a session; what makes a load return none is a missing address or
  // public key.
  EXPECT_EQ(load_backend_session(*test.app)->session_token, "");
}

// Every command stores its session again: what did not change is not written again.
TEST(BackendSession, TheSameSessionAgainWritesNeitherTheFileNorTheKeyring) {
  TestApp test;
  platform::fake::FakeCredentialStore& creds = test.credentials();
  // Watches the settings file from before the first save, so the counts below can be compared with
  // one another.
  testing::FileWrites file_writes(test.settings_file());
  auto writes = [&] { return file_writes.count(); };
  save_backend_session(*test.app, "https://p.supabase.co", kKey, "t1");
  // How many writes the first save takes is left open; later steps are measured against this
  // number.
  const auto first = writes();
  EXPECT_EQ(creds.set_calls(), 1);
  save_backend_session(*test.app, "https://p.supabase.co", kKey, "t1");
  EXPECT_EQ(writes(), first);
  EXPECT_EQ(creds.set_calls(), 1);
  // A new token goes to the keyring only; a new address to the file at once.
  save_backend_session(*test.app, "https://p.supabase.co", kKey, "t2");
  EXPECT_EQ(writes(), first);
  // Token and file are handled independently: the new token costs one keyring call while the file
  // count stays where it was.
  EXPECT_EQ(creds.set_calls(), 2);
  save_backend_session(*test.app, "https://q.supabase.co", kKey, "t2");
  // A changed address costs exactly one more file write, and the key beside it does not add a
  // second.
  EXPECT_EQ(writes(), first + 1);
  EXPECT_EQ(Json::parse(read_file(test.settings_file()))["supabase_url"], "https://q.supabase.co");
  // An entry removed behind our back is written again.
  ASSERT_TRUE(creds.credential_delete("qarn-desktop", "supabase_session_token"));
  // The token is the same as in the last save, so remembering the last value saved would not be
  // enough: the save has to notice that the entry itself is gone.
  save_backend_session(*test.app, "https://q.supabase.co", kKey, "t2");
  EXPECT_EQ(load_backend_session(*test.app)->session_token, "t2");
}

// The token is looked for in order: the credential store, then the old settings field if it holds
// a string, then empty. A token that cannot be found still leaves a usable session, whereas an
// address or public key that is missing, empty or not a string means no session at all.
TEST(BackendSession, LoadFallsBackAndRefusesIncompleteSessions) {
  struct Case {
    std::string what;
    Json url, key;
    std::optional<Json> legacy;
    bool credential;  // an entry exists in the credential store
    bool store_fails;
    std::optional<std::string> token;  // none: no session at all
  };
  const Case cases[] = {
      {"credential wins", "https://u", "k", Json("legacy"), true, false, "from-keyring"},
      {"legacy token when no entry", "https://u", "k", Json("legacy"), false, false, "legacy"},
      {"legacy token when the store fails", "https://u", "k", Json("legacy"), true, true, "legacy"},
      {"no token anywhere", "https://u", "k", std::nullopt, false, false, ""},
      {"legacy not a string", "https://u", "k", Json(5), false, false, ""},
      {"empty base URL", "", "k", std::nullopt, true, false, std::nullopt},
      {"empty key", "https://u", "", std::nullopt, true, false, std::nullopt},
      {"URL not a string", Json(1), "k", std::nullopt, true, false, std::nullopt},
      {"key missing", "https://u", nullptr, std::nullopt, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    TestApp test;
    platform::fake::FakeCredentialStore& creds = test.credentials();
    // The settings are filled field by field and not through a save, which would empty the legacy
    // token and could not store a value of the wrong type.
    auto store = open_settings_store(*test.app);
    ASSERT_TRUE(store);
    store_set(*store, "supabase_url", c.url);
    // A null key in the table means the field is not written at all.
    if (!c.key.is_null()) store_set(*store, "supabase_anon_key", c.key);
    if (c.legacy) store_set(*store, "supabase_session_token", *c.legacy);
    if (c.credential) {
      ASSERT_TRUE(creds.credential_set("qarn-desktop", "supabase_session_token", "from-keyring"));
    }
    // Switched on after the entry is stored, since storing it would fail too. The row then has an
    // entry that cannot be read and must fall back to the legacy token.
    if (c.store_fails) creds.set_failure("Secret Service unavailable");
    auto s = load_backend_session(*test.app);
    // Stops the test if one side has a value and the other has none, so both can be read below.
    ASSERT_EQ(s.has_value(), c.token.has_value()) << c.what;
    if (s) {
      EXPECT_EQ(s->session_token, *c.token) << c.what;
    }
  }
}

// With no credential store the token is dropped and not written to the settings file instead.
// Address and public key are still saved, so the next load gives a session with an empty token.
TEST(BackendSession, WithoutACredentialStoreTheTokenIsNotKept) {
  TestApp test(nullptr);
  save_backend_session(*test.app, "https://u", "k", "secret-token");
  EXPECT_EQ(read_file(test.settings_file()).find("secret-token"), std::string::npos);
  auto s = load_backend_session(*test.app);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session_token, "");
}

TEST(BackendSession, NoDataFolderStoresNothing) {
  // Built by hand, since the helper above always gives the application a data folder.
  platform::fake::FakeDesktop desktop;
  platform::fake::FakeCredentialStore& creds = desktop.credentials;
  App app(desktop.platform(), AppPaths{std::nullopt, std::nullopt});
  save_backend_session(app, "https://u", "k", "t");
  // The token is held back too: without a place for the address and key, nothing goes into the
  // credential store either.
  EXPECT_EQ(creds.size(), 0u);
  EXPECT_FALSE(load_backend_session(app));
}

// The real Secret Service (the test command starts an unlocked keyring).
TEST(BackendSession, RoundTripsThroughTheSecretService) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The null test comes first, because a string view must not be built from a null pointer. An
  // address starting with "disabled:" counts as no bus.
  if (!bus || std::string_view(bus).starts_with("disabled:")) GTEST_SKIP() << "no session bus";
  // Its own namespace: other tests save the session token in the same keyring.
  SecretServiceCredentialStore secrets(std::chrono::seconds(10), "round-trip-" + std::to_string(::getpid()));
  // The store is declared before the application that points to it, so it is destroyed after it.
  TestApp test(&secrets);
  // The process id makes the token differ between runs, so an entry left by an earlier run is
  // unlikely to pass for this one.
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.session-" + std::to_string(::getpid());
  save_backend_session(*test.app, "https://p.supabase.co", kKey, token);
  auto s = load_backend_session(*test.app);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session_token, token);
  EXPECT_EQ(read_file(test.settings_file()).find(token), std::string::npos);
  // Reads the entry without going through the session code, which shows that it was stored under
  // this service and account name.
  auto direct = secrets.credential_get("qarn-desktop", "supabase_session_token");
  ASSERT_TRUE(direct) << direct.error().text;
  EXPECT_EQ(*direct, token);
  (void)secrets.credential_delete("qarn-desktop", "supabase_session_token");
}

}  // namespace
}  // namespace qarn
