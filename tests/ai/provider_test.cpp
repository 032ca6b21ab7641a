// The seven own-key providers against a loopback HTTPS fake that speaks
// their wire formats: the exact request each one sends, and the reply and
// error texts it makes of what comes back.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai/chat_providers.hpp"
#include "ai/direct_chat.hpp"
#include "ai/direct_provider.hpp"
#include "ai/errors.hpp"
#include "ai/prompts.hpp"
#include "ai/service_state.hpp"
#include "provider_fake.hpp"

namespace qarn {
namespace {

using fakes::Fault;
using fakes::ScriptedReply;
using testing::empty_reply;
using testing::error_reply;
using testing::model_reply;
using testing::ProviderFake;
using testing::Wire;
using testing::wire_of;

// One row per provider, holding what differs between them on the wire. The looping tests build
// their expected request and error texts from it, so a wrong cell fails under that provider's id.
struct ProviderCase {
  // Given to make_byok_provider as it stands, and to wire_of, which picks the generateContent
  // format for "gemini" and chat completions for the rest.
  std::string_view id;
  std::string_view name;  // {P}
  std::string_view path;  // with the model "m-1"
  // Whether the body carries "temperature":0.3 between max_tokens and response_format.
  bool temperature;
  // Whether HTTP-Referer and X-Title are sent after the two usual headers.
  bool referer;
};

// Both flags go unread for the gemini row, because expected_body and the header check branch on
// the id first. A further provider needs a row here and one in the hosts table of ProviderHosts.
const ProviderCase kCases[] = {
    {"openai", "OpenAI", "/v1/chat/completions", true, false},
    {"deepseek", "DeepSeek", "/chat/completions", true, false},
    {"groq", "Groq", "/openai/v1/chat/completions", false, false},
    {"mistral", "Mistral", "/v1/chat/completions", false, false},
    {"openrouter", "OpenRouter", "/api/v1/chat/completions", false, true},
    {"zhipu", "ZhipuAI", "/api/paas/v4/chat/completions", false, false},
    {"gemini", "Gemini", "/v1beta/models/m-1:generateContent", false, false},
};

// The default key of make(). It has to be usable as a header value, since the request test looks
// for it there verbatim.
constexpr std::string_view kKey = "sk-test-0123456789";

class ProviderWire : public ::testing::Test {
 protected:
  // The check comes first because serve() dereferences the certificates and the server, which are
  // both empty when the fake could not be built. A fatal failure here also keeps the test body
  // from running.
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    fake_.serve(app_);
  }
  // Builds a new provider on each call, from the endpoint and trust that SetUp placed in app_. The
  // default model must stay "m-1", since the gemini path in kCases and the body in expected_body
  // spell it out.
  std::shared_ptr<AiProvider> make(std::string_view id, std::string key = std::string(kKey),
                                   std::string model = "m-1") {
    return make_byok_provider(app_, id, std::move(key), std::move(model));
  }
  // For tests about the reply rather than the request: the input is fixed, and the two nullopt
  // values leave out the tone and the custom prompt.
  Result<std::string> translate(AiProvider& p) {
    return p.translate({"Hello", "auto", "French", "English", std::nullopt, std::nullopt});
  }

  // Declared before app_, so it is destroyed after it: the server and the CA directory outlive the
  // application that uses them.
  ProviderFake fake_;
  App app_{platform::Platform{}, AppPaths{}};
};

// Turns text into a quoted, escaped JSON string, so a prompt with quotes or line breaks can be put
// into a hand-written body. For example, u becomes "u" with its quotes.
std::string q(std::string_view s) { return to_json_text(Json(s)); }

// Writes the body as text instead of building a Json value, so the comparison also fixes member
// order and the absence of spaces. Doubled braces are fmt's escape for a single one, and a lone {}
// is filled by q().
std::string expected_body(const ProviderCase& c, std::string_view system, std::string_view user) {
  if (c.id == "gemini") {
    return fmt::format(
        R"({{"contents":[{{"role":"user","parts":[{{"text":{}}}]}}],"systemInstruction":{{"parts":[{{"text":{}}}]}},)"
        R"("generationConfig":{{"responseMimeType":"application/json","maxOutputTokens":4096}}}})",
        q(user), q(system));
  }
  // The temperature fragment brings its own trailing comma. Leaving it out therefore still gives
  // valid JSON, with response_format directly after max_tokens.
  return fmt::format(R"({{"model":"m-1","messages":[{{"role":"system","content":{}}},{{"role":"user","content":{}}}],)"
                     R"("max_tokens":4096,{}"response_format":{{"type":"json_object"}}}})",
                     q(system), q(user), c.temperature ? R"("temperature":0.3,)" : "");
}

// Keeps the request's own order and repeats, so a header sent twice or in another place fails the
// comparison. Headers not listed here, such as those the HTTP client adds itself, are dropped.
std::vector<std::pair<std::string, std::string>> our_headers(const fakes::RecordedRequest& r) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, v] : r.headers) {
    // The match is case-sensitive: a listed header sent in another case is left out of the result
    // and so shows up as missing.
    for (std::string_view n : {"Authorization", "Content-Type", "HTTP-Referer", "X-Title", "x-goog-api-key"}) {
      if (k == n) out.emplace_back(k, v);
    }
  }
  return out;
}

TEST_F(ProviderWire, EachProviderSendsItsExactRequest) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.id));
    // Scripted before the call, in the wire format this provider reads. The content is itself JSON
    // text, which must come back as a string and not be parsed.
    fake_.server().script(model_reply(wire_of(c.id), "{\"translation\":\"Bonjour\"}"));
    auto p = make(c.id);
    // Each field is filled, including a tone, a custom prompt with outer spaces and braces in the
    // text, so that the body shows what becomes of all of them.
    auto reply = p->translate({"Hello {text}", "German", "French", "English", "formal", "  Be brief. "});
    ASSERT_TRUE(reply) << reply.error().text;
    EXPECT_EQ(*reply, "{\"translation\":\"Bonjour\"}");

    // The server keeps its requests across the loop, so this provider's is the last one. The
    // ASSERT guards back(), which is undefined on an empty list.
    auto reqs = fake_.server().requests();
    ASSERT_FALSE(reqs.empty());
    const auto& r = reqs.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, c.path);  // Gemini: no key in the address
    using H = std::vector<std::pair<std::string, std::string>>;
    // The Gemini key travels in x-goog-api-key and there is no Authorization header, which
    // comparing the whole list proves.
    if (c.id == "gemini") {
      EXPECT_EQ(our_headers(r), (H{{"Content-Type", "application/json"}, {"x-goog-api-key", std::string(kKey)}}));
    } else if (c.referer) {
      EXPECT_EQ(our_headers(r), (H{{"Authorization", "Bearer " + std::string(kKey)},
                                   {"Content-Type", "application/json"},
                                   {"HTTP-Referer", std::string(kProductWebSite)},
                                   {"X-Title", "Qarn"}}));
    } else {
      EXPECT_EQ(our_headers(r),
                (H{{"Authorization", "Bearer " + std::string(kKey)}, {"Content-Type", "application/json"}}));
    }
    // The same prompts for every provider; only the request around them differs.
    const std::string system = build_system_prompt(kTranslateSystemPrompt, "formal", "  Be brief. ");
    // The prompt builders are called here with the same inputs as the request. The test thus fixes
    // which values reach the body and where they stand, not the wording of the prompts.
    const std::string user =
        build_translation_prompt({"Hello {text}", "German", "French", "English", "formal", "  Be brief. "});
    EXPECT_EQ(r.body, expected_body(c, system, user));
  }
}

// Runs 14 replies against each of the 7 providers, 98 calls in all, so that each provider reads
// answers and failures alike. The trace names the provider and the reply.
TEST_F(ProviderWire, RepliesAndErrorsOfEveryProvider) {
  struct ReplyCase {
    std::string_view what;
    // Takes the wire because a success body is shaped differently in each format. The error
    // replies ignore it.
    std::function<ScriptedReply(Wire)> reply;
    std::string_view want;  // "{P}" stands for the provider's name
    // Chooses what is compared: the text alone on success, or the error's text, kind and subjects.
    // The last two fields are not read when this is true.
    bool ok;
    // What the page acts on, from the status whatever the words: a refused
    // key (and its status), a sign-in, the rate, the service.
    FailureKind kind = FailureKind::Other;
    // Holds the status as text for a refused key, 401 or 403, and stays empty for the other
    // failures.
    std::vector<std::string> subjects = {};
  };
  // Two rules run through the rows. Missing or non-string content in a well-formed success is an
  // empty answer, not an error. For failures, a body that does not parse gives "JSON Error"
  // whatever the status, while one that parses under an error status gives "API Error" with
  // error.message, or "Unknown {P} Error" when that is not a string. The kind follows the status
  // even if the body is unreadable: 502 with HTML is still ServiceDown.
  const ReplyCase cases[] = {
      {"fenced reply", [](Wire w) { return model_reply(w, "```json\n{\"a\":\"x```y\"}\n```\n"); }, "{\"a\":\"xy\"}",
       true},
      {"upper-case fence keeps the word", [](Wire w) { return model_reply(w, "```JSON\n{}\n```"); }, "JSON\n{}", true},
      {"empty choices", [](Wire w) { return empty_reply(w); }, "", true},
      {"null content", [](Wire w) { return model_reply(w, nullptr); }, "", true},
      {"content as an array", [](Wire w) { return model_reply(w, Json::array({"a"})); }, "", true},
      {"429 with a message", [](Wire) { return error_reply(429, "Slow down, key sk-abc"); },
       "{P} API Error (429 Too Many Requests): Slow down, key sk-abc", false, FailureKind::RateLimited},
      {"502 HTML page", [](Wire) { return ScriptedReply::html(502, "<html><body>Bad gateway</body></html>"); },
       "{P} JSON Error (502 Bad Gateway): error decoding response body", false, FailureKind::ServiceDown},
      {"200 that is not JSON", [](Wire) { return ScriptedReply::text(200, "text/plain", "hello"); },
       "{P} JSON Error (200 OK): error decoding response body", false},
      {"empty 500 body", [](Wire) { return ScriptedReply::text(500, "application/json", ""); },
       "{P} JSON Error (500 Internal Server Error): error decoding response body", false, FailureKind::ServiceDown},
      {"status without a phrase", [](Wire) { return error_reply(529, "overloaded"); },
       "{P} API Error (529 <unknown status code>): overloaded", false, FailureKind::ServiceDown},
      {"error body is an array", [](Wire) { return ScriptedReply::json(400, "[1,2]"); },
       "{P} API Error (400 Bad Request): Unknown {P} Error", false},
      {"error is not an object", [](Wire) { return ScriptedReply::json(401, R"({"error":"bad key"})"); },
       "{P} API Error (401 Unauthorized): Unknown {P} Error", false, FailureKind::KeyRefused, {"401"}},
      {"error.message is a number", [](Wire) { return ScriptedReply::json(403, R"({"error":{"message":7}})"); },
       "{P} API Error (403 Forbidden): Unknown {P} Error", false, FailureKind::KeyRefused, {"403"}},
      {"body cut short",
       [](Wire w) {
         // An ordinary 200 reply whose body stops early. The status line has already arrived by
         // then, which is why the expected text still says 200 OK.
         auto r = model_reply(w, "x");
         r.fault = Fault::cut_body;
         return r;
       },
       "{P} JSON Error (200 OK): error decoding response body", false},
  };
  for (const auto& c : kCases) {
    for (const auto& rc : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", c.id, rc.what));
      fake_.server().script(rc.reply(wire_of(c.id)));
      // The temporary pointer lives until the end of the full expression, so the provider outlasts
      // the call made on it.
      auto reply = translate(*make(c.id));
      std::string want(rc.want);
      // Searches again after each replacement because "{P}" can occur twice: for gemini, "{P} API
      // Error (400 Bad Request): Unknown {P} Error" becomes "Gemini API Error (400 Bad Request):
      // Unknown Gemini Error". The loop ends because no provider name contains the marker.
      for (auto at = want.find("{P}"); at != std::string::npos; at = want.find("{P}")) want.replace(at, 3, c.name);
      if (rc.ok) {
        ASSERT_TRUE(reply) << reply.error().text;
        EXPECT_EQ(*reply, want);
      } else {
        ASSERT_FALSE(reply) << *reply;
        EXPECT_EQ(reply.error().text, want);
        EXPECT_EQ(reply.error().kind, rc.kind);
        EXPECT_EQ(reply.error().subjects, rc.subjects);
      }
    }
  }
}

// The order is error.message, then message, then detail. In the second row both of the first two
// are present and "first" wins; in the last, detail is an array and not a string, so the generic
// text is used.
TEST_F(ProviderWire, MistralTakesMessageThenDetail) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"message":"Unauthorized key"})", "Mistral API Error (401 Unauthorized): Unauthorized key"},
      {R"({"error":{"message":"first"},"message":"second"})", "Mistral API Error (401 Unauthorized): first"},
      {R"({"detail":"from detail"})", "Mistral API Error (401 Unauthorized): from detail"},
      {R"({"detail":[{"loc":["body"],"msg":"x"}]})", "Mistral API Error (401 Unauthorized): Unknown Mistral Error"},
  };
  for (const auto& [body, want] : cases) {
    fake_.server().script(ScriptedReply::json(401, std::string(body)));
    auto reply = translate(*make("mistral"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, want);
  }
  // Only Mistral looks beyond error.message.
  fake_.server().script(ScriptedReply::json(401, R"({"message":"Unauthorized key"})"));
  // The body that gave Mistral its own words gives OpenAI only the generic text.
  EXPECT_EQ(translate(*make("openai")).error().text, "OpenAI API Error (401 Unauthorized): Unknown OpenAI Error");
}

// A line break is not allowed in a header value, so building the request fails before anything is
// sent. This covers both ways of carrying the key, the Bearer header and x-goog-api-key.
TEST_F(ProviderWire, AKeyWithALineBreakSendsNothing) {
  for (const auto& c : kCases) {
    auto reply = translate(*make(c.id, "sk-line-break\n"));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, fmt::format("{} Network Error: builder error", c.name));
  }
  // Checked once after the loop, which covers all the providers because the server keeps its
  // requests.
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(ProviderWire, NoResponseIsANetworkErrorWithoutAddressOrKey) {
  for (const auto& c : kCases) {
    fake_.server().script(ScriptedReply::faulty(Fault::close_without_reply));
    auto reply = translate(*make(c.id));
    ASSERT_FALSE(reply);
    // Full equality, not a search, is what shows that neither the address nor the key has been
    // added to the text.
    EXPECT_EQ(reply.error().text, fmt::format("{} Network Error: error sending request", c.name));
    EXPECT_EQ(reply.error().kind, FailureKind::NetworkDown);
  }
  // A server whose certificate the test CA did not sign is refused, and said
  // as a certificate failure of its own kind, not as a connection that is down.
  auto pki_dir = std::make_unique<testing::ScratchDir>();
  // A second set of certificates in a directory of its own, so its servers have no tie to the CA
  // that fake_ uses.
  auto pki = fakes::TestPki::create(pki_dir->path());
  ASSERT_TRUE(pki);
  fakes::LoopbackServer untrusted(pki->untrusted_server);
  // A separate application, since app_ already points at fake_. It trusts the CA of fake_ but is
  // sent to the other server, and the trust is placed before the AI state, in the same order as
  // ProviderFake::serve.
  App app{platform::Platform{}, AppPaths{}};
  app.manage(std::make_shared<NetworkTrust>(fake_.trust()));
  create_ai_service_state(app, AiEndpoints{untrusted.base_url()});
  auto reply = translate(*make_byok_provider(app, "gemini", std::string(kKey), "m-1"));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text, "Gemini: " + std::string(kTlsMessage));
  EXPECT_EQ(reply.error().kind, FailureKind::Tls);
  // The handshake fails before any HTTP is exchanged, so the request and the key in its header
  // never reach this server.
  EXPECT_TRUE(untrusted.requests().empty());
}

TEST_F(ProviderWire, JsonModeOffAndAnEmptySystemPrompt) {
  // A handler instead of a script, because the two providers need different formats. The request's
  // path tells which one is asking.
  fake_.server().set_handler([](const fakes::RecordedRequest& r) {
    return model_reply(
        r.target.find("generateContent") != std::string::npos ? Wire::generate_content : Wire::chat_completions, "ok");
  });
  // The cast reaches chat_completion, whose last argument switches JSON mode. The ASSERT below
  // stops the test if either provider is of another type.
  auto openai = std::dynamic_pointer_cast<DirectProvider>(make("openai"));
  auto gemini = std::dynamic_pointer_cast<DirectProvider>(make("gemini"));
  ASSERT_TRUE(openai && gemini);
  // An error turns into "?", so a failed call is reported as a mismatch and no absent value is
  // read.
  EXPECT_EQ(openai->chat_completion("", "u", false).value_or("?"), "ok");
  EXPECT_EQ(gemini->chat_completion("", "u", false).value_or("?"), "ok");
  auto reqs = fake_.server().requests();
  ASSERT_EQ(reqs.size(), 2u);
  // Chat completions keep the system message even when it is empty. With JSON mode off only
  // response_format goes; the temperature stays.
  EXPECT_EQ(reqs[0].body, R"({"model":"m-1","messages":[{"role":"system","content":""},{"role":"user","content":"u"}],)"
                          R"("max_tokens":4096,"temperature":0.3})");
  // Gemini leaves out systemInstruction altogether when the prompt is empty, and responseMimeType
  // when JSON mode is off.
  EXPECT_EQ(reqs[1].body,
            R"({"contents":[{"role":"user","parts":[{"text":"u"}]}],"generationConfig":{"maxOutputTokens":4096}})");
}

// Slash, colon, space, question mark and equals sign become %2F, %3A, %20, %3F and %3D. Unescaped,
// the slashes would add path segments and the question mark would start a query. The colon before
// generateContent is part of the address and stays as it is.
TEST_F(ProviderWire, GeminiModelIsOnePercentEncodedPathSegment) {
  fake_.server().script(model_reply(Wire::generate_content, "ok"));
  ASSERT_TRUE(translate(*make("gemini", std::string(kKey), "../a/b:c d?key=x")));
  EXPECT_EQ(fake_.server().requests().at(0).target, "/v1beta/models/..%2Fa%2Fb%3Ac%20d%3Fkey%3Dx:generateContent");
}

TEST_F(ProviderWire, AQuotedKeyNeverLeavesTheRequest) {
  // Whatever its length or shape, the key the request carried is cut from
  // the error text the provider's message makes.
  for (std::string key : {std::string(kKey), std::string("k3y9"), std::string("AIza-short"), std::string(60, 'z')}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(fmt::format("{} with key {}", c.id, key));
      // The key occurs twice, once before a space and once in brackets, so cutting only the first
      // occurrence would fail.
      fake_.server().script(error_reply(401, "Invalid key " + key + " (" + key + ")"));
      auto reply = translate(*make(c.id, key));
      ASSERT_FALSE(reply);
      // The first check shows that the key is gone, the second that the words around it are kept.
      EXPECT_EQ(reply.error().text.find(key), std::string::npos);
      EXPECT_NE(reply.error().text.find("Invalid key [redacted] ([redacted])"), std::string::npos);
    }
  }
}

TEST_F(ProviderWire, AKeyEchoedMaskedOrRecasedIsCutToo) {
  // 32 characters, as providers echo them: the first 28 and a mask, or
  // upper-cased. No run of 8 of them reaches the answer.
  const std::string key = "sk-proj-a1B2c3D4e5F6g7H8i9J0k1L2";
  std::string upper = key;
  // The cast to unsigned char is required: std::toupper is undefined for negative values other
  // than EOF.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.id));
    fake_.server().script(error_reply(401, "Incorrect API key provided: " + key.substr(0, 28) + "****. Also " + upper));
    auto reply = translate(*make(c.id, key));
    ASSERT_FALSE(reply);
    // The four asterisks are not part of the key and remain after the marker. The upper-cased copy
    // is matched without regard to case.
    EXPECT_NE(reply.error().text.find("Incorrect API key provided: [redacted]****. Also [redacted]"), std::string::npos)
        << reply.error().text;
  }
}

TEST_F(ProviderWire, AReplyNestedBeyondTheBoundIsAJsonErrorNotACrash) {
  // The brackets balance, so this is well-formed JSON and only its depth of 200000 can make it
  // fail. The expected result is the same error as for a body that does not parse.
  const std::string deep = "{\"choices\":" + std::string(200000, '[') + std::string(200000, ']') + "}";
  for (const auto& c : kCases) {
    fake_.server().script(ScriptedReply::json(200, deep));
    auto reply = translate(*make(c.id));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().text, fmt::format("{} JSON Error (200 OK): error decoding response body", c.name));
  }
}

TEST_F(ProviderWire, AnUnsupportedIdIsQuotedShortly) {
  // 10 << 20 is 10485760 characters, while the whole error text must stay under 200 bytes.
  const std::string huge(10 << 20, 'x');
  auto reply = translate(*make(huge));
  ASSERT_FALSE(reply);
  EXPECT_LT(reply.error().text.size(), 200u);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(reply.error().text.rfind("Unsupported provider: xxx", 0), 0u);
}

// Ids are matched exactly: another case, a trailing space and the empty string are all unknown.
// make() still returns an object, and each of its four operations answers with the same error.
TEST_F(ProviderWire, UnknownProviderIdSendsNothing) {
  for (std::string_view id : {"OpenAI", "gemini ", "anthropic", ""}) {
    auto p = make(id);
    const std::string want = fmt::format("Unsupported provider: {}", id);
    EXPECT_EQ(translate(*p).error().text, want);
    EXPECT_EQ(p->explain({"t", "French", "English", {}, {}, {}}).error().text, want);
    EXPECT_EQ(p->suggest({"t", "u", "French", "English", {}, {}}).error().text, want);
    EXPECT_EQ(p->lookup({"w", "c", "French", "English"}).error().text, want);
  }
  EXPECT_TRUE(fake_.server().requests().empty());
}

TEST_F(ProviderWire, OperationsSendTheirPrompts) {
  // The same empty object answers each call, since only the requests matter here. Groq uses the
  // chat format, where message 0 is the system prompt and message 1 the user's.
  fake_.server().set_handler([](const fakes::RecordedRequest&) { return model_reply(Wire::chat_completions, "{}"); });
  auto p = make("groq");
  ASSERT_TRUE(p->explain({"Der Text", "German", "English", "hazard!", "casual", "Short.\n"}));
  // Differs from the call before it only in the missing hazard context; the equal bodies below
  // show that the context is not sent.
  ASSERT_TRUE(p->explain({"Der Text", "German", "English", std::nullopt, "casual", "Short.\n"}));
  ASSERT_TRUE(p->suggest({"Hund", "dog", "German", "English", "learner", std::nullopt}));
  ASSERT_TRUE(p->lookup({"Bank", "Ich sitze auf der Bank.", "German", "Spanish"}));
  ASSERT_TRUE(p->lookup({"Bank", "", "German", "Spanish"}));
  auto reqs = fake_.server().requests();
  ASSERT_EQ(reqs.size(), 5u);
  auto messages = [&](std::size_t i) { return Json::parse(reqs[i].body)["messages"]; };

  // Tone and custom prompt change the system prompt only; the hazard context nothing.
  EXPECT_EQ(reqs[0].body, reqs[1].body);
  // The call passed "Short." with a line break after it, so this also shows that the break does
  // not reach the prompt.
  EXPECT_EQ(messages(0)[0]["content"], build_system_prompt(kExplainSystemPrompt, "casual", "Short."));
  EXPECT_EQ(messages(0)[1]["content"], build_explain_user_prompt({"Der Text", "German", "English"}));
  EXPECT_EQ(messages(2)[0]["content"], build_system_prompt(kSuggestSystemPrompt, "learner", std::nullopt));
  EXPECT_EQ(messages(2)[1]["content"], build_suggest_user_prompt({"Hund", "dog", "German", "English"}));
  // A look-up: the bare explain prompt, the user's language as the insight language.
  EXPECT_EQ(messages(3)[0]["content"], std::string(kExplainSystemPrompt));
  // The sentence turns the word into a question about its use there. With an empty context, as in
  // request 4, the word is sent alone.
  EXPECT_EQ(messages(3)[1]["content"],
            build_explain_user_prompt(
                {"Explain the meaning and nuance of the word/phrase \"Bank\" as it is used in this sentence: Ich sitze "
                 "auf der Bank.",
                 "German", "Spanish"}));
  EXPECT_EQ(messages(4)[1]["content"], build_explain_user_prompt({"Bank", "German", "Spanish"}));
}

TEST(ProviderHosts, ProductionHostsUnlessALoopbackTestOriginIsPlaced) {
  const std::pair<std::string_view, std::string_view> hosts[] = {
      {"openai", "https://api.openai.com"},
      {"deepseek", "https://api.deepseek.com"},
      {"groq", "https://api.groq.com"},
      {"mistral", "https://api.mistral.ai"},
      {"openrouter", "https://openrouter.ai"},
      {"zhipu", "https://open.bigmodel.cn"},
      {"gemini", "https://generativelanguage.googleapis.com"},
  };
  // One application has no AI state at all, the other an endpoint that is not loopback. Both must
  // fall back to the production origin. Only the endpoint is read, so nothing goes over the
  // network.
  App plain{platform::Platform{}, AppPaths{}};
  App elsewhere{platform::Platform{}, AppPaths{}};
  create_ai_service_state(elsewhere, AiEndpoints{"https://evil.example.com"});
  for (const auto& [id, origin] : hosts) {
    for (App* app : {&plain, &elsewhere}) {
      auto p = std::dynamic_pointer_cast<DirectProvider>(make_byok_provider(*app, id, "k", "m"));
      ASSERT_TRUE(p);
      EXPECT_EQ(p->endpoint().origin, origin);
    }
    // The overload without an application has no setting to consult, and it must give the same
    // origin and keep key and model as passed.
    auto p = std::dynamic_pointer_cast<DirectProvider>(make_byok_provider(id, "k", "m"));
    EXPECT_EQ(p->endpoint().origin, origin);
    EXPECT_EQ(p->api_key(), "k");
    EXPECT_EQ(p->model(), "m");
  }
}

// The fence word is matched in lower case only, so "```JSON" loses its back-ticks and keeps the
// word. Back-ticks go in threes, inside strings as well: of four one is left, and two are not
// touched. The trim covers Unicode white space such as U+3000 and U+2029.
TEST(StripJsonFences, RemovesOpeningFencesThenBackTicksThenTrims) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  {\"a\":\"```json in```side\"} \n", "{\"a\":\" inside\"}"},
      {"```JSON\n{}\n```", "JSON\n{}"},
      {"````", "`"},
      {"``json", "``json"},
      {"\u3000\n{}\u2029", "{}"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(strip_json_fences(in), want) << in;
}

}  // namespace
}  // namespace qarn
