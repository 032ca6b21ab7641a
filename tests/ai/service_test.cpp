// Provider choice: the key of the inputs, which provider each input set
// gets, when the cached provider is rebuilt, and that every call stays on
// the provider built from its own inputs.
#include <gtest/gtest.h>

#include <barrier>
#include <thread>

#include <fmt/format.h>

#include "ai/chat_providers.hpp"
#include "ai/direct_provider.hpp"
#include "ai/gemini.hpp"
#include "ai/service_state.hpp"
#include "ai/supabase_proxy.hpp"
#include "service_test_app.hpp"

namespace qarn {
namespace {

using testing::ServiceTestApp;
using testing::Wire;

// Fills the aggregate in field order. A nullopt or {} argument stays absent, which is not the same
// as an empty string: the rows below tell an absent switch from false, and an empty key from a
// missing one.
ByokChoice byok(std::optional<bool> on, std::optional<std::string> provider, std::optional<std::string> key,
                std::optional<std::string> model = std::nullopt) {
  return {on, std::move(provider), std::move(key), std::move(model)};
}

// The fields go in a fixed order: active model, session token, base URL, public key, then the four
// own-key fields as switch, provider id, key and model.
TEST(ServiceState, ConfigKeyJoinsTheEightFields) {
  EXPECT_EQ(provider_config_key("m", "tok", "https://b", "anon", byok(true, "openai", "sk", "gpt")),
            "m|tok|https://b|anon|true|openai|sk|gpt");
  // An empty provider id and an absent key or model all join as empty text; of the own-key fields
  // here, just the switch leaves something to read.
  EXPECT_EQ(provider_config_key("m", "", "", "", byok(false, "", std::nullopt)), "m||||false|||");
  // Eight empty fields still leave seven separators, so an input set with nothing in it also has a
  // key that is not empty.
  EXPECT_EQ(provider_config_key("", "", "", "", {}), "|||||||");
  // Absent and false differ, so switching between them rebuilds.
  EXPECT_NE(provider_config_key("m", "", "", "", {}), provider_config_key("m", "", "", "", byok(false, {}, {})));
  // No escaping: a "|" inside a field stays as it is.
  EXPECT_EQ(provider_config_key("a|b", "", "", "", {}), "a|b|||||||");
}

// Ids match by exact case: "OpenAI" misses the "openai" row and, like the empty id, falls back to
// the Gemini model. The fallback concerns the model alone; the provider for an unknown id is
// settled separately.
TEST(ServiceState, DefaultModelPerProvider) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"groq", "llama-3.1-8b-instant"},
      {"zhipu", "glm-5.2"},
      {"gemini", "gemini-2.0-flash"},
      {"openai", "gpt-4o-mini"},
      {"mistral", "mistral-small-latest"},
      {"deepseek", "deepseek-chat"},
      {"openrouter", "google/gemini-2.0-flash-exp:free"},
      {"OpenAI", "gemini-2.0-flash"},
      {"", "gemini-2.0-flash"},
  };
  for (const auto& [id, model] : cases) EXPECT_EQ(default_model_for(id), model) << id;
}

TEST(ServiceState, SetupStateIsAnUnusedBackendProvider) {
  ServiceTestApp t;
  EXPECT_EQ(t.state().config_key, "");
  // The cast gives null for another provider type, so the assertion has to come before the
  // getters.
  auto backend = std::dynamic_pointer_cast<BackendProxyClient>(t.current());
  ASSERT_TRUE(backend);
  EXPECT_EQ(backend->model_id(), "default");
  EXPECT_EQ(backend->base_url(), "");
  EXPECT_EQ(backend->public_key(), "");
  EXPECT_EQ(backend->session_token(), "");
  // Placed once: a second call hands back the same state.
  EXPECT_EQ(create_ai_service_state(t.app()).get(), &t.state());
  // The state is also registered with the application, which is how the second create call can
  // find it instead of building another.
  EXPECT_EQ(t.app().state<AiServiceState>().get(), &t.state());
}

// Own keys take effect when the switch is true and both the provider id and the key are non-empty.
// Failing one of these, the call goes to the backend with the active model of the settings,
// whatever own-key model was given.
TEST(ServiceState, WhichProviderEachInputSetGets) {
  struct Case {
    std::string_view what;
    ByokChoice choice;
    std::string_view kind;  // "backend", or the provider's model
    std::string_view model;
  };
  const Case cases[] = {
      {"own keys absent", byok({}, "openai", "sk"), "backend", "gemini-3-flash-preview"},
      {"own keys off", byok(false, "openai", "sk"), "backend", "gemini-3-flash-preview"},
      {"no key", byok(true, "openai", ""), "backend", "gemini-3-flash-preview"},
      {"key absent", byok(true, "openai", {}), "backend", "gemini-3-flash-preview"},
      {"no provider id", byok(true, "", "sk"), "backend", "gemini-3-flash-preview"},
      {"default model", byok(true, "openai", "sk"), "openai", "gpt-4o-mini"},
      {"empty model", byok(true, "openai", "sk", ""), "openai", "gpt-4o-mini"},
      {"own model", byok(true, "mistral", "sk", "mistral-large"), "mistral", "mistral-large"},
      {"gemini", byok(true, "gemini", "sk"), "gemini", "gemini-2.0-flash"},
      {"unknown id", byok(true, "OpenAI", "sk"), "unsupported", ""},
  };
  // A new application for each row, so that no provider cached by an earlier row can satisfy a
  // later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.what));
    ServiceTestApp t;
    auto p = ensure_ai_provider(t.app(), t.state(), "tok", t.server().base_url(), "anon", c.choice);
    ASSERT_TRUE(p) << p.error().text;
    // The provider handed to the caller must be the very object placed in the cache, not an equal
    // copy.
    EXPECT_EQ(p->get(), t.current().get());
    if (c.kind == "backend") {
      auto b = std::dynamic_pointer_cast<BackendProxyClient>(*p);
      ASSERT_TRUE(b);
      EXPECT_EQ(b->model_id(), c.model);
      EXPECT_EQ(b->session_token(), "tok");
      EXPECT_EQ(b->public_key(), "anon");
    } else if (c.kind == "unsupported") {
      EXPECT_FALSE(std::dynamic_pointer_cast<DirectProvider>(*p));
      // An unknown id does not fail when the provider is built. It gives a provider whose
      // operations return the error, here shown with translate, and the message quotes the id as
      // it was given.
      EXPECT_EQ((*p)->translate({"x", "", "", "", {}, {}}).error().text, "Unsupported provider: OpenAI");
    } else {
      auto d = std::dynamic_pointer_cast<DirectProvider>(*p);
      ASSERT_TRUE(d);
      EXPECT_EQ(d->model(), c.model);
      EXPECT_EQ(d->api_key(), "sk");
      auto chat = std::dynamic_pointer_cast<ChatCompletionsProvider>(*p);
      // Gemini is not a ChatCompletionsProvider, so a null cast here stands for it; the next check
      // confirms the type both ways.
      EXPECT_EQ(chat ? chat->info().id : "gemini", c.kind);
      EXPECT_EQ(c.kind == "gemini", std::dynamic_pointer_cast<GeminiProvider>(*p) != nullptr);
    }
  }
}

TEST(ServiceState, RebuildsOnlyWhenAnInputChanges) {
  ServiceTestApp t;
  const std::string url = t.server().base_url();
  std::size_t rebuilds = 0;
  // Holding the shared pointer keeps the previous provider alive, so a rebuilt one cannot land on
  // the same address and pass for unchanged.
  std::shared_ptr<AiProvider> last = t.current();
  // ASSERT_TRUE returns from this lambda alone. After a failed step the test goes on, and the
  // rebuild count shows the miss.
  auto step = [&](std::string_view token, const ByokChoice& b) {
    auto p = ensure_ai_provider(t.app(), t.state(), token, url, "anon", b);
    ASSERT_TRUE(p) << p.error().text;
    if (p->get() != last.get()) ++rebuilds;
    last = *p;
  };
  step("tok", {});
  EXPECT_EQ(rebuilds, 1u);  // the start-up provider is always replaced
  step("tok", {});
  EXPECT_EQ(rebuilds, 1u);  // unchanged inputs keep it
  step("tok", byok(false, {}, {}));
  EXPECT_EQ(rebuilds, 2u);  // absent -> false
  step("other", byok(false, {}, {}));
  EXPECT_EQ(rebuilds, 3u);  // session token
  step("other", byok(true, "openai", "sk"));
  EXPECT_EQ(rebuilds, 4u);
  step("other", byok(true, "openai", "sk"));
  EXPECT_EQ(rebuilds, 4u);
  step("other", byok(true, "openai", "sk", "gpt-4o"));
  EXPECT_EQ(rebuilds, 5u);  // only the own-key model
  // Saved through the command, not passed to step: the next call has to read the settings again to
  // notice it, although its own arguments are the same as before.
  ASSERT_TRUE(t.call("save_active_model", {{"model", "PRO"}}));
  step("other", byok(true, "openai", "sk", "gpt-4o"));
  EXPECT_EQ(rebuilds, 6u);  // only the active model in the settings
  EXPECT_EQ(t.state().config_key, "PRO|other|" + url + "|anon|true|openai|sk|gpt-4o");
  // Building or replacing a provider sends nothing over the network.
  EXPECT_TRUE(t.server().requests().empty());
}

TEST(ServiceState, EveryCallSavesTheBackendSession) {
  ServiceTestApp t;
  ASSERT_TRUE(ensure_ai_provider(t.app(), t.state(), "tok-1", "https://one.example", "anon-1", {}));
  // Overwrites what the first call saved, so the later checks can pass only if the second call
  // stores its session again.
  save_backend_session(t.app(), "https://elsewhere.example", "x", "y");
  // Unchanged inputs: no rebuild, but the session is stored again.
  auto before = t.current();
  ASSERT_TRUE(ensure_ai_provider(t.app(), t.state(), "tok-1", "https://one.example", "anon-1", {}));
  EXPECT_EQ(t.current(), before);
  auto s = load_backend_session(t.app());
  ASSERT_TRUE(s);
  EXPECT_EQ(s->base_url, "https://one.example");
  EXPECT_EQ(s->public_key, "anon-1");
  EXPECT_EQ(s->session_token, "tok-1");
}

// Without a data folder the settings cannot be read, and the active model is part of the key. The
// call therefore fails even with complete own-key inputs, and leaves both the cached provider and
// its key as they were.
TEST(ServiceState, UnreadableSettingsFailAndKeepTheProvider) {
  ServiceTestApp t(/*with_data_dir=*/false);
  auto before = t.current();
  auto p = ensure_ai_provider(t.app(), t.state(), "tok", "https://b.example", "anon", byok(true, "openai", "sk"));
  ASSERT_FALSE(p);
  EXPECT_FALSE(p.error().text.empty());
  EXPECT_EQ(t.current(), before);
  EXPECT_EQ(t.state().config_key, "");
}

TEST(ServiceState, ACallKeepsTheProviderItEnsured) {
  ServiceTestApp t;
  t.server().set_handler(
      [](const fakes::RecordedRequest&) { return testing::model_reply(Wire::chat_completions, "ok"); });
  auto first = ensure_ai_provider(t.app(), t.state(), "", "", "", byok(true, "groq", "key-A"));
  ASSERT_TRUE(first);
  // Another call replaces the cache before the first one sends.
  auto second = ensure_ai_provider(t.app(), t.state(), "", "", "", byok(true, "groq", "key-B"));
  ASSERT_TRUE(second);
  // Same provider id, different key: that alone must give a separate object.
  EXPECT_NE(first->get(), second->get());
  // Sends through the pointer returned by the first call. Taking the provider from the shared
  // state at this point would send key-B.
  ASSERT_TRUE((*first)->translate({"x", "", "French", "English", {}, {}}));
  EXPECT_EQ(t.server().requests().at(0).header("Authorization"), "Bearer key-A");
}

// Each thread uses its key both as API key and as text to translate, so a request sent through
// another thread's provider shows up as a mismatch between header and body.
TEST(ServiceState, ConcurrentCallsWithDifferentInputsEachUseTheirOwnProvider) {
  ServiceTestApp t;
  t.server().set_handler(
      [](const fakes::RecordedRequest&) { return testing::model_reply(Wire::chat_completions, "ok"); });
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::barrier sync(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      const std::string key = fmt::format("key-{}", i);
      for (int r = 0; r < kRounds; ++r) {
        // Lines up all eight threads before each round, so their calls compete for the cache and
        // replace one another's provider between ensure and translate.
        sync.arrive_and_wait();
        auto p = ensure_ai_provider(t.app(), t.state(), "", "", "", byok(true, "openai", key));
        // Counts the failure and goes on. A thread that left the loop early would leave the others
        // waiting at the barrier.
        if (!p || !(*p)->translate({key, "", "French", "English", {}, {}})) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto reqs = t.server().requests();
  ASSERT_EQ(reqs.size(), static_cast<std::size_t>(kThreads * kRounds));
  for (const auto& r : reqs) {
    // The text sent is the caller's key: each request carries its own caller's key.
    auto user = Json::parse(r.body)["messages"][1]["content"].get<std::string>();
    // Requests arrive in no fixed order, so each one is checked against itself and not against a
    // thread number.
    auto auth = r.header("Authorization").value_or("");
    ASSERT_TRUE(auth.starts_with("Bearer key-"));
    // "Bearer " is seven characters, so substr(7) turns "Bearer key-3" into "key-3". The fence
    // lines around it make the match cover the whole text.
    EXPECT_NE(user.find("\n```\n" + auth.substr(7) + "\n```"), std::string::npos) << auth;
  }
}

}  // namespace
}  // namespace qarn
