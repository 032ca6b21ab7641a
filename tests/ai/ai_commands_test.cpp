// The AI text commands through the harness application (the real
// dispatcher, settings file and Secret Service) against the loopback fake,
// which serves as the hosted backend and as every own-key provider.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "ai/prompts.hpp"
#include "ai/service_state.hpp"
#include "ai/supabase_proxy.hpp"
#include "core/dispatch.hpp"
#include "service_test_app.hpp"
#include "store/settings.hpp"

namespace qarn {
namespace {

using fakes::ScriptedReply;
using testing::model_reply;
using testing::ProviderFake;
using testing::Wire;

// Gives each test its own scratch directory, fake server and application. Tests send commands with
// call(), then inspect the answer and what the fake recorded. Replies are scripted before the call
// that consumes them.
class AiCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here skips the test body but still runs TearDown, with harness_ not yet
    // created.
    ASSERT_TRUE(fake_.ok());
    // Its own keyring namespace: other tests save the session token too.
    harness_ =
        std::make_unique<HarnessApp>(dir_.path() / "com.brenwick.qarn", "ai-commands-" + std::to_string(::getpid()),
                                     default_resource_dir(), fake_.endpoints(), fake_.trust());
  }
  void TearDown() override {
    // Null when SetUp stopped at its assertion.
    if (harness_) harness_->shutdown();
  }
  App& app() { return harness_->app(); }
  fakes::LoopbackServer& server() { return fake_.server(); }
  Answer call(const std::string& cmd, Json args) { return testing::call_command(app(), cmd, std::move(args)); }
  // Returns the list by value, so a caller that wants to keep one request must copy it, not hold a
  // reference into the temporary.
  std::vector<fakes::RecordedRequest> requests() { return server().requests(); }

  // The backend part every AI text command carries.
  Json with_backend(Json args, std::string token = "tok-1") {
    // args is a copy, so the case tables that pass their arguments in stay unchanged.
    args["sessionToken"] = token;
    // The added slash checks the joining of the address: the tests still expect the target
    // `/functions/v1/ai-proxy` with a single slash in front.
    args["supabaseUrl"] = server().base_url() + "/";
    args["supabaseAnonKey"] = "anon-1";
    return args;
  }
  static Json proxy_result(std::string_view text) { return Json{{"result", text}}; }
  // The text travels as a string inside a JSON object. A text that is JSON itself is therefore
  // escaped once more, and the command must hand it back as a string.
  void backend_answers(std::string_view text) {
    server().script(ScriptedReply::json(200, to_json_text(proxy_result(text))));
  }
  // Copies the pointer under the lock that guards it. The copy keeps the provider alive, so a
  // later comparison of two pointers cannot be fooled by a new provider at a freed address.
  std::shared_ptr<AiProvider> current() {
    auto s = app().state<AiServiceState>();
    std::lock_guard lock(s->provider_lock);
    return s->provider;
  }

  // Members are destroyed in reverse order: the application goes first, then the server and the
  // directory it was using.
  testing::ScratchDir dir_;
  ProviderFake fake_;
  std::unique_ptr<HarnessApp> harness_;
};

// The body without "hardware_id", which send_proxy_request appends last.
Json body_without_hardware_id(const fakes::RecordedRequest& r) {
  Json body = Json::parse(r.body);
  // Comparing the last member with the named one checks the position. If the field were missing,
  // operator[] would add it as null, which is why the string check follows.
  EXPECT_EQ(body.back(), body["hardware_id"]);
  EXPECT_TRUE(body["hardware_id"].is_string());
  // The value is not fixed by the test, so it is taken out before the rest is compared with a
  // fixed body.
  body.erase("hardware_id");
  return body;
}

// Pins the exact request each command sends to the backend, headers and body, and that the reply
// text comes back unchanged.
TEST_F(AiCommands, BackendRequestsOfTheFourCommands) {
  struct Case {
    std::string cmd;
    Json args;
    Json body;
  };
  // The limits cut `Hello world` to 5 characters, `Bonjour tout` to 7 and `Hund und Katze` to 4,
  // while targetText stays whole. lookup_word ignores its limit of 1. insightLang leaves as
  // userLang, and an absent customPrompt leaves as null, except in a lookup, whose body has
  // neither tone nor customPrompt.
  const Case cases[] = {
      {"translate_text",
       {{"text", "Hello world"},
        {"sourceLang", "Auto"},
        {"targetLang", "French"},
        {"userLang", "English"},
        {"characterLimit", 5},
        {"tone", ""}},
       Json::parse(R"({"action":"translate","text":"Hello","sourceLang":"Auto","targetLang":"French",
         "userLang":"English","modelId":"gemini-3-flash-preview","isJson":true,"tone":"","customPrompt":null})")},
      {"explain_text",
       {{"text", "Bonjour tout"},
        {"targetLang", "French"},
        {"insightLang", "German"},
        {"characterLimit", 7},
        {"hazardContext", "slang"},
        {"tone", nullptr},
        {"customPrompt", "Short"}},
       Json::parse(R"({"action":"explain","text":"Bonjour","targetLang":"French","userLang":"German",
         "modelId":"gemini-3-flash-preview","hazardContext":"slang","isJson":true,"tone":null,"customPrompt":"Short"})")},
      {"generate_suggestions",
       {{"text", "Hund und Katze"},
        {"targetText", "dog and cat, uncut"},
        {"targetLang", "German"},
        {"insightLang", "English"},
        {"characterLimit", 4},
        {"tone", "casual"}},
       Json::parse(R"({"action":"suggest","text":"Hund","targetText":"dog and cat, uncut","targetLang":"German",
         "userLang":"English","modelId":"gemini-3-flash-preview","isJson":true,"tone":"casual","customPrompt":null})")},
      {"lookup_word",
       {{"word", "Bank, not cut"},
        {"context", "Ich sitze auf der Bank."},
        {"targetLang", "German"},
        {"userLang", "English"},
        {"characterLimit", 1}},
       Json::parse(R"({"action":"lookup","text":"Bank, not cut","context":"Ich sitze auf der Bank.",
         "targetLang":"German","userLang":"English","modelId":"gemini-3-flash-preview","isJson":true})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    // The command's name is part of the reply, so an answer left over from an earlier case would
    // not match.
    backend_answers("{\"reply\":\"" + c.cmd + "\"}");
    auto answer = call(c.cmd, with_backend(c.args));
    ASSERT_TRUE(answer) << answer.error().text;
    // The expected value is a JSON string holding the text, not the parsed object.
    EXPECT_EQ(*answer, Json("{\"reply\":\"" + c.cmd + "\"}"));
    const auto r = requests().back();
    EXPECT_EQ(r.target, "/functions/v1/ai-proxy");
    EXPECT_EQ(r.header("apikey"), "anon-1");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok-1");
    // Comparing the serialised texts checks the order of the keys as well as their values.
    EXPECT_EQ(body_without_hardware_id(r).dump(), c.body.dump());
  }
  // One request per command: no retries and no extra calls.
  EXPECT_EQ(requests().size(), 4u);
}

// With an own key enabled, the commands must call the provider's endpoint with that key, although
// the arguments still carry a full set of backend values.
TEST_F(AiCommands, OwnKeyCommandsGoStraightToTheProvider) {
  // A handler answers every request alike. The model's text is wrapped in a code fence so that the
  // test also covers its removal.
  server().set_handler(
      [](const fakes::RecordedRequest&) { return model_reply(Wire::chat_completions, "```json\n{\"ok\":true}\n```"); });
  // The null model makes the service choose its default, checked below as gpt-4o-mini.
  const Json own{{"byokEnabled", true}, {"byokProvider", "openai"}, {"byokApiKey", "sk-own"}, {"byokModel", nullptr}};
  // update() puts the own-key members on top of the backend ones, so both routes are possible and
  // the command has to choose.
  auto args = [&](Json a) {
    a = with_backend(std::move(a));
    a.update(own);
    return a;
  };
  struct Case {
    std::string cmd;
    Json args;
    std::string system;
    std::string user;
  };
  // The expected prompts come from the real builders, so a change of wording does not break the
  // test. `naïve text` is cut to `naïve`, five characters in six bytes, and ` Be brief ` reaches
  // the prompt trimmed. lookup_word uses the explain prompts, with the word as the text.
  const Case cases[] = {
      {"translate_text",
       args({{"text", "naïve text"},
             {"sourceLang", "auto"},
             {"targetLang", "French"},
             {"userLang", "English"},
             {"characterLimit", 5},
             {"tone", "formal"},
             {"customPrompt", " Be brief "}}),
       build_system_prompt(kTranslateSystemPrompt, "formal", "Be brief"),
       build_translation_prompt({"naïve", "auto", "French", "English", "formal", "Be brief"})},
      {"explain_text",
       args({{"text", "Der Text"}, {"targetLang", "German"}, {"insightLang", "English"}, {"characterLimit", 100}}),
       std::string(kExplainSystemPrompt), build_explain_user_prompt({"Der Text", "German", "English"})},
      {"generate_suggestions",
       args({{"text", "Hund"},
             {"targetText", "dog"},
             {"targetLang", "German"},
             {"insightLang", "English"},
             {"characterLimit", 100},
             {"tone", "learner"}}),
       build_system_prompt(kSuggestSystemPrompt, "learner", std::nullopt),
       build_suggest_user_prompt({"Hund", "dog", "German", "English"})},
      {"lookup_word", args({{"word", "Bank"}, {"context", ""}, {"targetLang", "German"}, {"userLang", "Spanish"}}),
       std::string(kExplainSystemPrompt), build_explain_user_prompt({"Bank", "German", "Spanish"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    auto answer = call(c.cmd, c.args);
    ASSERT_TRUE(answer) << answer.error().text;
    // The fence and its language tag are gone; only the JSON between them is returned, still as a
    // string.
    EXPECT_EQ(*answer, Json("{\"ok\":true}"));
    const auto r = requests().back();
    EXPECT_EQ(r.target, "/v1/chat/completions");
    // The own key is sent, not the session token `tok-1`.
    EXPECT_EQ(r.header("Authorization"), "Bearer sk-own");
    Json body = Json::parse(r.body);
    EXPECT_EQ(body["model"], "gpt-4o-mini");
    EXPECT_EQ(body["messages"][0]["content"], c.system);
    EXPECT_EQ(body["messages"][1]["content"], c.user);
  }
  // One provider for all four calls: the inputs did not change.
  EXPECT_EQ(requests().size(), 4u);
}

// Shows that the limit counts Unicode code points, not bytes and not visible letters.
TEST_F(AiCommands, TextIsCutToTheCharacterLimit) {
  // The emoji takes four bytes but counts as one, so a limit of 1 keeps it whole. The largest
  // 64-bit limit is there to catch an overflow or a narrowing to a signed type.
  const std::tuple<std::string, std::uint64_t, std::string> cases[] = {
      {"naïve and more", 5, "naïve"},
      {"\xF0\x9F\x98\x80 smile", 1, "\xF0\x9F\x98\x80"},
      {"e\xCC\x81tude", 1, "e"},  // a letter and its combining accent are two characters
      {"e\xCC\x81tude", 2, "e\xCC\x81"},
      {"anything", 0, ""},
      {"short", 5, "short"},
      {"short", 18446744073709551615ull, "short"},
      {"", 3, ""},
  };
  for (const auto& [text, limit, want] : cases) {
    backend_answers("ok");
    auto answer = call("translate_text", with_backend({{"text", text},
                                                       {"sourceLang", ""},
                                                       {"targetLang", "French"},
                                                       {"userLang", "English"},
                                                       {"characterLimit", limit}}));
    ASSERT_TRUE(answer) << answer.error().text;
    // Reads the text from the recorded request, since the scripted reply is the same for all the
    // cases.
    EXPECT_EQ(Json::parse(requests().back().body)["text"], want) << text << " / " << limit;
  }
}

// Each case spoils one or two arguments of a call. The error must name the argument that is read
// first, and the check must end before any state is changed or any request is sent.
TEST_F(AiCommands, AWrongArgumentAnswersTheArgumentErrorAndSendsNothing) {
  const Json translate = with_backend({{"text", "t"},
                                       {"sourceLang", "Auto"},
                                       {"targetLang", "French"},
                                       {"userLang", "English"},
                                       {"characterLimit", 5}});
  // A discarded value stands for removing the key. Null cannot serve for that, because a key that
  // is present with null is a case of its own.
  auto with = [&](Json base, std::string_view key, Json value) {
    if (value.is_discarded()) {
      base.erase(std::string(key));
    } else {
      base[std::string(key)] = std::move(value);
    }
    return base;
  };
  const Json missing(Json::value_t::discarded);
  struct Case {
    std::string cmd;
    Json args;
    std::string prefix;
  };
  // `1e3` is a whole number but parses as a floating-point value, so it is refused like 10.5. Rows
  // with two faults pin the reading order: in translate_screen_batch the wrong customPrompt is
  // reported before the missing sessionToken.
  const Case cases[] = {
      {"translate_text", with(translate, "characterLimit", -1),
       "invalid args `characterLimit` for command `translate_text`: "},
      {"translate_text", with(translate, "characterLimit", 10.5),
       "invalid args `characterLimit` for command `translate_text`: "},
      {"translate_text", with(translate, "characterLimit", Json::parse("1e3")),
       "invalid args `characterLimit` for command `translate_text`: "},
      {"translate_text", with(translate, "characterLimit", "5"),
       "invalid args `characterLimit` for command `translate_text`: "},
      {"translate_text", with(translate, "characterLimit", nullptr),
       "invalid args `characterLimit` for command `translate_text`: "},
      {"translate_text", with(translate, "characterLimit", missing),
       "invalid args `characterLimit` for command `translate_text`: command translate_text missing required key "
       "characterLimit"},
      {"translate_text", with(translate, "text", 3), "invalid args `text` for command `translate_text`: "},
      {"translate_text", with(translate, "tone", true), "invalid args `tone` for command `translate_text`: "},
      {"translate_text", with(translate, "byokEnabled", "yes"),
       "invalid args `byokEnabled` for command `translate_text`: "},
      {"translate_text", with(translate, "sessionToken", nullptr),
       "invalid args `sessionToken` for command `translate_text`: "},
      {"explain_text", with(with(translate, "insightLang", "English"), "characterLimit", missing),
       "invalid args `characterLimit` for command `explain_text`: "},
      // The hazard context comes after the limit and before the tone.
      {"explain_text", with(with(with(translate, "insightLang", "English"), "hazardContext", 5), "tone", true),
       "invalid args `hazardContext` for command `explain_text`: "},
      {"translate_screen_batch",
       with(with(with_backend({{"segments", Json::array()}, {"targetLang", "French"}, {"sourceLang", "Auto"}}),
                 "customPrompt", 1),
            "sessionToken", missing),
       "invalid args `customPrompt` for command `translate_screen_batch`: "},
      {"generate_suggestions", with(translate, "targetText", missing),
       "invalid args `targetText` for command `generate_suggestions`: "},
      {"lookup_word", with_backend({{"word", "w"}, {"targetLang", "French"}, {"userLang", "English"}}),
       "invalid args `context` for command `lookup_word`: "},
      {"test_byok_key", Json{{"provider", "openai"}}, "invalid args `apiKey` for command `test_byok_key`: "},
      {"test_byok_key", Json{{"provider", "openai"}, {"apiKey", "k"}, {"model", 4}},
       "invalid args `model` for command `test_byok_key`: "},
  };
  for (const auto& c : cases) {
    auto answer = call(c.cmd, c.args);
    // ASSERT ends the test here, as error() may be read only when the answer holds no value.
    ASSERT_FALSE(answer) << c.cmd << " " << c.args.dump();
    // Only the start is compared; for most rows the wording after the argument and command is left
    // open.
    EXPECT_TRUE(answer.error().text.starts_with(c.prefix)) << answer.error().text;
  }
  // Checked once after the loop, so it covers all the cases together.
  EXPECT_TRUE(requests().empty());
  // ensure_ai_provider never ran: no session was stored.
  EXPECT_FALSE(load_backend_session(app()));
  EXPECT_EQ(app().state<AiServiceState>()->config_key, "");
}

// Covers both routes: backend failures become fixed texts for the user, while provider failures
// keep the status and the provider's own message.
TEST_F(AiCommands, FailuresAnswerTheirTextsUnchanged) {
  const Json translate = with_backend({{"text", "t"},
                                       {"sourceLang", "Auto"},
                                       {"targetLang", "French"},
                                       {"userLang", "English"},
                                       {"characterLimit", 5}});
  // Copies the backend arguments and adds an own key, with the provider's name left to the caller.
  auto own = [&](std::string provider) {
    Json a = translate;
    a.update(Json{{"byokEnabled", true}, {"byokProvider", provider}, {"byokApiKey", "sk-own"}});
    return a;
  };
  // The backend's own words, `JWT expired`, do not reach the answer; the status 401 decides the
  // text.
  server().script(ScriptedReply::json(401, R"({"error":"JWT expired"})"));
  EXPECT_EQ(call("translate_text", translate).error().text, "Session expired. Please sign in again.");
  // The body is HTML, so the error text cannot depend on parsing it as JSON.
  server().script(ScriptedReply::html(502, "<html>Bad gateway</html>"));
  EXPECT_EQ(call("translate_text", translate).error().text,
            "The service is temporarily unavailable. Please try again shortly.");
  server().script(testing::error_reply(429, "Rate limit reached for gpt-4o-mini"));
  EXPECT_EQ(call("translate_text", own("openai")).error().text,
            "OpenAI API Error (429 Too Many Requests): Rate limit reached for gpt-4o-mini");
  const auto sent = requests().size();
  // Provider names are case-sensitive: `openai` works and `OpenAI` is unknown. The request count
  // taken before shows that the refusal comes before anything is sent.
  EXPECT_EQ(call("translate_text", own("OpenAI")).error().text, "Unsupported provider: OpenAI");
  EXPECT_EQ(requests().size(), sent);
}

// Runs calls that fail and calls that succeed while the output is captured, then searches it for
// the key, the token and the user's texts.
TEST_F(AiCommands, NoKeyTokenOrPromptReachesTheConsole) {
  const std::string token = "tok-SECRET-session";
  const std::string key = "sk-SECRET-own-key";
  // The distinctive values make a match in the output unambiguous.
  Json base{{"text", "PRIVATE-USER-TEXT"}, {"sourceLang", "Auto"},  {"targetLang", "French"},
            {"userLang", "English"},       {"characterLimit", 100}, {"customPrompt", "PRIVATE-INSTRUCTION"}};
  Json own = with_backend(base, token);
  own.update(Json{{"byokEnabled", true}, {"byokProvider", "groq"}, {"byokApiKey", key}});
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  // Four paths follow, each with one scripted reply: a backend error, a provider error with an
  // HTML body, a provider success and a refused key test.
  server().script(ScriptedReply::json(500, R"({"error":"boom"})"));
  (void)call("translate_text", with_backend(base, token));
  server().script(ScriptedReply::html(502, "<html></html>"));
  (void)call("translate_text", own);
  server().script(model_reply(Wire::chat_completions, "fine"));
  (void)call("translate_text", own);
  server().script(ScriptedReply::json(401, R"({"error":{"message":"bad key"}})"));
  (void)call("test_byok_key", {{"provider", "groq"}, {"apiKey", key}});
  // The capture ends before the checks, so that their own failure messages reach the console.
  const std::string out = ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  // The last entry is a fixed phrase, not an input of this test.
  for (const std::string& secret : {token, key, std::string("PRIVATE-USER-TEXT"), std::string("PRIVATE-INSTRUCTION"),
                                    std::string("high-precision, strict JSON")}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret << " in:\n" << out;
  }
  // All four calls reached the fake, so the quiet output does not come from commands that stopped
  // early.
  EXPECT_EQ(requests().size(), 4u);
}

// A key test must build a separate provider from its own arguments and leave the one cached for
// the text commands alone.
TEST_F(AiCommands, KeyTestTranslatesHelloWithAProviderOfItsOwn) {
  // A cached provider of a text command, whatever the backend answered.
  (void)call("translate_text", with_backend({{"text", "t"},
                                             {"sourceLang", ""},
                                             {"targetLang", "French"},
                                             {"userLang", "English"},
                                             {"characterLimit", 5}}));
  // Remembers the cached provider and its key; the end of the test compares both with the state
  // after all the key tests.
  const auto cached = current();
  const auto key = app().state<AiServiceState>()->config_key;

  server().script(model_reply(Wire::chat_completions, "whatever"));
  // On failure value_or gives null, which fails the comparison with a readable message instead of
  // throwing. The reply text `whatever` shows that its content does not matter.
  EXPECT_EQ(call("test_byok_key", {{"provider", "mistral"}, {"apiKey", "sk-m"}, {"model", nullptr}}).value_or(Json()),
            Json("API key is valid."));
  auto r = requests().back();
  EXPECT_EQ(r.target, "/v1/chat/completions");
  EXPECT_EQ(r.header("Authorization"), "Bearer sk-m");
  Json body = Json::parse(r.body);
  EXPECT_EQ(body["model"], "mistral-small-latest");
  EXPECT_EQ(body["messages"][0]["content"], std::string(kTranslateSystemPrompt));
  // The probe is a translation of `hello` from Auto to French, without tone or custom prompt.
  EXPECT_EQ(body["messages"][1]["content"], build_translation_prompt({"hello", "Auto", "French", "English", {}, {}}));

  server().script(model_reply(Wire::generate_content, ""));
  EXPECT_TRUE(call("test_byok_key", {{"provider", "gemini"}, {"apiKey", "g"}, {"model", ""}}));
  // Gemini has another wire format: the model is part of the path, not a member of the body.
  EXPECT_EQ(requests().back().target, "/v1beta/models/gemini-2.0-flash:generateContent");
  server().script(model_reply(Wire::chat_completions, "x"));
  EXPECT_TRUE(call("test_byok_key", {{"provider", "groq"}, {"apiKey", "g"}, {"model", "llama-x"}}));
  // A model that the caller names is sent as it stands, in place of the provider's default.
  EXPECT_EQ(Json::parse(requests().back().body)["model"], "llama-x");

  server().script(ScriptedReply::json(401, R"({"message":"Unauthorized"})"));
  // The page reads the refusal from the answer's kind, kept through the wrap.
  EXPECT_EQ(failure_json(call("test_byok_key", {{"provider", "mistral"}, {"apiKey", ""}}).error()),
            (Json{{"error", "Key validation failed: Mistral API Error (401 Unauthorized): Unauthorized"},
                  {"kind", "key-refused"},
                  {"subjects", {"401"}}}));
  const auto sent = requests().size();
  // An unknown provider gets the same `Key validation failed` prefix as a refusal by the service,
  // though no request goes out.
  EXPECT_EQ(call("test_byok_key", {{"provider", "anthropic"}, {"apiKey", "k"}}).error().text,
            "Key validation failed: Unsupported provider: anthropic");
  EXPECT_EQ(requests().size(), sent);
  // The cached provider and its key are untouched.
  EXPECT_EQ(current(), cached);
  EXPECT_EQ(app().state<AiServiceState>()->config_key, key);
}

TEST_F(AiCommands, RefreshAndModelsAnswerAtOnce) {
  const auto cached = current();
  // The fallback `?` differs from the expected null, so a failed call cannot pass as a successful
  // one.
  EXPECT_EQ(call("refresh_ai_service", Json::object()).value_or(Json("?")), Json(nullptr));
  // Here null serves as the fallback, since success is an empty array.
  EXPECT_EQ(call("get_available_models", Json::object()).value_or(Json()), Json::array());
  EXPECT_EQ(current(), cached);
  EXPECT_TRUE(requests().empty());
}

// Without a settings store, a text command must fail even when the call brings its own key and
// provider.
TEST(AiCommandsWithoutSettings, EveryTextCommandFailsWithTheStoreError) {
  ProviderFake fake;
  // nullopt takes the place of the data directory that the fixture passes, so this application has
  // no settings file to open.
  HarnessApp harness(std::nullopt, "ai-commands-" + std::to_string(::getpid()), default_resource_dir(),
                     fake.endpoints(), fake.trust());
  const Json own{{"sessionToken", ""},       {"supabaseUrl", fake.server().base_url()},
                 {"supabaseAnonKey", "a"},   {"byokEnabled", true},
                 {"byokProvider", "openai"}, {"byokApiKey", "sk"}};
  Json args = own;
  args.update(Json{{"word", "w"}, {"context", "c"}, {"targetLang", "French"}, {"userLang", "English"}});
  auto answer = testing::call_command(harness.app(), "lookup_word", args);
  ASSERT_FALSE(answer);
  // The expected text is taken from get_active_model itself, which ties the command's error to the
  // store's error without repeating its wording.
  EXPECT_EQ(answer.error().text, get_active_model(harness.app()).error().text);
  // The store is consulted before the provider, so nothing has been sent when the command fails.
  EXPECT_TRUE(fake.server().requests().empty());
}

}  // namespace
}  // namespace qarn
