// translate_screen_batch through the harness application against the
// loopback backend: one proxy request per batch with its own client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "ai/screen_batch.hpp"
#include "ai/service_state.hpp"
#include "ai/supabase_proxy.hpp"
#include "platform/secret/secret_credentials.hpp"
#include "service_test_app.hpp"

namespace qarn {
namespace {

using fakes::ScriptedReply;
using testing::ProviderFake;

// The harness keeps the session in the real Secret Service, which the test
// command starts; without one there is nowhere to store it.
bool have_secret_service() {
  // The process id keeps the probe's namespace apart from that of another run on the same machine.
  SecretServiceCredentialStore probe(std::chrono::seconds(5), "screen-batch-probe-" + std::to_string(::getpid()));
  return probe.credential_get("qarn-desktop", "probe").has_value();
}

// Runs the whole harness application against the HTTPS fake, so a call passes through command
// dispatch, argument checks and the proxy client, as it does in use.
class ScreenBatch : public ::testing::Test {
 protected:
  // The fake is checked first because endpoints() and trust() dereference its server and
  // certificates.
  void SetUp() override {
    ASSERT_TRUE(fake_.ok());
    // The process id in the credential namespace keeps runs at the same time from sharing a stored
    // session.
    harness_ =
        std::make_unique<HarnessApp>(dir_.path() / "com.brenwick.qarn", "screen-batch-" + std::to_string(::getpid()),
                                     default_resource_dir(), fake_.endpoints(), fake_.trust());
  }
  void TearDown() override { harness_->shutdown(); }
  App& app() { return harness_->app(); }
  fakes::LoopbackServer& server() { return fake_.server(); }
  // Goes by command name with JSON arguments, so malformed input is refused by the same checks
  // that a real caller meets.
  Answer call(Json args) { return testing::call_command(app(), "translate_screen_batch", std::move(args)); }
  // The least a valid call needs. Tone and customPrompt are left out, and tests add them to the
  // returned object. Segments are pairs of id and text.
  Json args(Json segments, std::string token = "tok-1") {
    return Json{{"segments", std::move(segments)},
                {"targetLang", "French"},
                {"sourceLang", "Auto"},
                {"sessionToken", token},
                {"supabaseUrl", server().base_url()},
                {"supabaseAnonKey", "anon-1"}};
  }

  // dir_ and fake_ come before harness_ and so are destroyed after it; the application keeps its
  // data directory and server to the end.
  testing::ScratchDir dir_;
  ProviderFake fake_;
  std::unique_ptr<HarnessApp> harness_;
};

TEST_F(ScreenBatch, SendsOneRequestAndAnswersTheResultUnread) {
  server().script(ScriptedReply::json(200, R"({"result":"not even JSON {","usage":1})"));
  // A repeated id and an empty text are both legal: segments are neither merged nor dropped, and
  // their order is kept.
  Json a = args(Json::array({Json::array({"s1", "Hello"}), Json::array({"s2", ""}), Json::array({"s1", "Hello"})}));
  a["tone"] = "formal";
  a["customPrompt"] = "  keep  ";
  auto answer = call(a);
  ASSERT_TRUE(answer) << answer.error().text;
  // The result is a string that is not valid JSON, and it comes back unchanged, which shows that
  // the command does not parse it.
  EXPECT_EQ(*answer, Json("not even JSON {"));

  auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/functions/v1/ai-proxy");
  EXPECT_EQ(reqs[0].header("apikey"), "anon-1");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok-1");
  Json body = Json::parse(reqs[0].body);
  // The test cannot know this value, so it checks the type and the last place in the body, then
  // removes the member before comparing the rest.
  ASSERT_TRUE(body["hardware_id"].is_string());
  EXPECT_EQ(body.back(), body["hardware_id"]);
  body.erase("hardware_id");
  // Compares dumped text, so member order counts as well. Parsing the literal first removes its
  // line breaks and indentation.
  EXPECT_EQ(body.dump(), Json::parse(R"({"action":"translate-screen","text":"",
    "segments":[{"id":"s1","text":"Hello"},{"id":"s2","text":""},{"id":"s1","text":"Hello"}],
    "sourceLang":"Auto","targetLang":"French","modelId":"PRO","isJson":true,"tone":"formal","customPrompt":"  keep  "})")
                             .dump());
}

TEST_F(ScreenBatch, OptionalValuesEmptyBatchAndGuest) {
  // One reply for each of the three calls below. The result is an object this time, and the
  // command answers it as compact JSON text in a string.
  for (int i = 0; i < 3; ++i) server().script(ScriptedReply::json(200, R"({"result":{"translations":[]}})"));
  // The three ways to give no tone or prompt: absent, null and empty. The first two also cover
  // "guest" and an empty token, neither of which may produce an Authorization header.
  Json absent = args(Json::array(), "guest");
  Json null_tone = args(Json::array(), "");
  null_tone["tone"] = nullptr;
  null_tone["customPrompt"] = nullptr;
  Json empty_tone = args(Json::array());
  empty_tone["tone"] = "";
  empty_tone["customPrompt"] = "";
  for (const Json& a : {absent, null_tone, empty_tone}) {
    auto answer = call(a);
    ASSERT_TRUE(answer) << answer.error().text;
    EXPECT_EQ(*answer, Json(R"({"translations":[]})"));
  }
  auto reqs = server().requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    Json b = Json::parse(reqs[i].body);
    EXPECT_EQ(b["segments"], Json::array());
    EXPECT_EQ(b["tone"], nullptr);
    EXPECT_EQ(b["customPrompt"], nullptr);
    EXPECT_FALSE(reqs[i].header("Authorization")) << i;
  }
  // An empty string is passed on as it is; only absent and null become null.
  EXPECT_EQ(Json::parse(reqs[2].body)["tone"], "");
  EXPECT_EQ(Json::parse(reqs[2].body)["customPrompt"], "");
}

TEST_F(ScreenBatch, AMalformedBatchSendsNothingAndSavesNothing) {
  // In order: an entry that is not a pair, a pair with one item, one with three, a numeric id, a
  // null text, and an object in place of the list.
  const Json bad[] = {
      Json::array({"s1"}),
      Json::array({Json::array({"s1"})}),
      Json::array({Json::array({"s1", "a", "b"})}),
      Json::array({Json::array({1, "a"})}),
      Json::array({Json::array({"s1", nullptr})}),
      Json::object(),
  };
  for (const Json& segments : bad) {
    auto answer = call(args(segments));
    ASSERT_FALSE(answer) << segments.dump();
    // Only the prefix is fixed, since the detail after it depends on which shape was wrong.
    EXPECT_TRUE(answer.error().text.starts_with("invalid args `segments` for command `translate_screen_batch`: "))
        << answer.error().text;
  }
  // The segments are valid here, so the refusal can only come from the missing key.
  Json no_key = args(Json::array());
  no_key.erase("supabaseAnonKey");
  EXPECT_TRUE(call(no_key).error().text.starts_with("invalid args `supabaseAnonKey` for command `translate_screen_batch`"));
  EXPECT_TRUE(server().requests().empty());
  // Arguments are checked before the session is stored, so a refused call leaves none behind,
  // although each call in the loop carried a token and an address.
  EXPECT_FALSE(load_backend_session(app()));
}

TEST_F(ScreenBatch, LeavesTheCachedProviderAloneAndStoresTheSession) {
  if (!have_secret_service()) GTEST_SKIP() << "needs the Secret Service: run through scripts/test.sh";
  auto state = app().state<AiServiceState>();
  // Kept to compare afterwards: the batch uses a client of its own and must neither replace the
  // cached provider nor set its config_key.
  auto before = state->provider;
  server().script(ScriptedReply::json(200, R"({"result":"ok"})"));
  ASSERT_TRUE(call(args(Json::array({Json::array({"a", "b"})}))));
  EXPECT_EQ(state->provider, before);
  EXPECT_EQ(state->config_key, "");
  auto s = load_backend_session(app());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->base_url, server().base_url());
  EXPECT_EQ(s->session_token, "tok-1");

  // No address: the session is still stored, and nothing is sent.
  Json a = args(Json::array());
  a["supabaseUrl"] = "";
  EXPECT_EQ(call(a).error().text, "Supabase configuration missing in provider.");
  // Still the one request from the first call; the call without an address added none.
  EXPECT_EQ(server().requests().size(), 1u);
  s = load_backend_session(app());
  EXPECT_FALSE(s);  // an empty address reads back as no session
}

// The backend's own words, "slow down", do not appear; the status and the kind of failure choose
// the text.
TEST_F(ScreenBatch, FailuresAreTheProxysUserFacingTexts) {
  server().script(ScriptedReply::json(429, R"({"error":"slow down"})"));
  EXPECT_EQ(call(args(Json::array())).error().text, "Rate limit reached. Please try again in a moment.");
  server().script(ScriptedReply::faulty(fakes::Fault::close_without_reply));
  EXPECT_EQ(call(args(Json::array())).error().text, "Network error. Check your connection and try again.");
}

// The harness binary, as a person would run it: the backend address of each
// call points at a plain-HTTP loopback fake.
TEST(ScreenBatchHarness, TheHarnessRunsTheBackendCommandsAgainstTheFake) {
  // Built without certificates, unlike the server in ProviderFake, so it speaks plain HTTP.
  fakes::LoopbackServer backend;
  backend.set_handler([](const fakes::RecordedRequest& r) {
    Json body = Json::parse(r.body);
    // Echoes the action, so each answer shows which one the command sent: translate_text, for
    // example, comes back as "translate done".
    return ScriptedReply::json(200, to_json_text(Json{{"result", body["action"].get<std::string>() + " done"}}));
  });
  testing::ScratchDir dir;
  const Json b{{"sessionToken", "guest"}, {"supabaseUrl", backend.base_url()}, {"supabaseAnonKey", "anon"}};
  // Takes the arguments by value and merges the shared session fields into them, then writes one
  // JSON object per line, the form the harness reads.
  auto line = [&](std::string cmd, Json a) {
    a.update(b);
    return to_json_text(Json{{"cmd", cmd}, {"args", a}}) + "\n";
  };
  // Five lines: three valid backend commands, one translate_text without sourceLang, and
  // get_available_models, which gets no session fields.
  std::string input =
      line("translate_screen_batch",
           {{"segments", Json::array({Json::array({"1", "Hi"})})}, {"targetLang", "French"}, {"sourceLang", "Auto"}}) +
      line("translate_text", {{"text", "Hi"},
                              {"sourceLang", "Auto"},
                              {"targetLang", "French"},
                              {"userLang", "English"},
                              {"characterLimit", 10}}) +
      line("lookup_word", {{"word", "Hi"}, {"context", ""}, {"targetLang", "French"}, {"userLang", "English"}}) +
      line("translate_text", {{"text", "Hi"}}) + to_json_text(Json{{"cmd", "get_available_models"}}) + "\n";
  { std::ofstream(dir.path() / "in.jsonl") << input; }
  const std::string cmd = "timeout 60 '" + std::string(QARN_BINARY_DIR) +
                          "/tools/qarn-harness' --credential-namespace 'screen-batch-" + std::to_string(::getpid()) +
                          "' --data-dir '" + (dir.path() / "data").string() + "' < '" +
                          (dir.path() / "in.jsonl").string() + "' > '" + (dir.path() / "out.jsonl").string() + "'";
  // timeout ends a hanging harness after 60 seconds with a non-zero status, so a hang fails here
  // and does not block the run.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream out(dir.path() / "out.jsonl");
  std::vector<Json> answers;
  for (std::string l; std::getline(out, l);) {
    Json j = Json::parse(l);
    // Event lines are mixed in with the answers and are skipped. The remaining lines must match
    // the commands in number and order.
    if (!j.contains("event")) answers.push_back(j);
  }
  ASSERT_EQ(answers.size(), 5u);
  EXPECT_EQ(answers[0], Json({{"answer", "translate-screen done"}}));
  EXPECT_EQ(answers[1], Json({{"answer", "translate done"}}));
  EXPECT_EQ(answers[2], Json({{"answer", "lookup done"}}));
  // The bad command gets an error line of its own and does not end the run, since the fifth
  // command is still answered.
  EXPECT_EQ(answers[3], Json({{"error",
                               "invalid args `sourceLang` for command `translate_text`: command translate_text "
                               "missing required key sourceLang"}}));
  EXPECT_EQ(answers[4], Json({{"answer", Json::array()}}));
  // Only the three valid backend commands reach the server; the refused one and the model list
  // send nothing.
  EXPECT_EQ(backend.requests().size(), 3u);
}

}  // namespace
}  // namespace qarn
