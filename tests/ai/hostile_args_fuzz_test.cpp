// Generated hostile input through every command of the table, read the way
// the page bridge reads it (bounded JSON text, then the argument readers and
// bodies), and through the provider reply reader: wrong types, huge and
// deep values, invalid UTF-8. Every call must answer once; the sanitizers
// of the test build catch the rest. A fixed seed and a fixed number of
// rounds keep it repeatable.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <random>
#include <set>
#include <utility>

#include "ai/direct_chat.hpp"
#include "bridge/command_table.hpp"
#include "service_test_app.hpp"
#include "util/utf8.hpp"

namespace qarn {
namespace {

constexpr std::string_view kKeys[] = {"text",
                                      "sourceLang",
                                      "targetLang",
                                      "userLang",
                                      "sessionToken",
                                      "supabaseUrl",
                                      "supabaseAnonKey",
                                      "characterLimit",
                                      "tone",
                                      "customPrompt",
                                      "byokEnabled",
                                      "byokProvider",
                                      "byokApiKey",
                                      "byokModel",
                                      "insightLang",
                                      "targetText",
                                      "word",
                                      "context",
                                      "hazardContext",
                                      "segments",
                                      "provider",
                                      "apiKey",
                                      "model",
                                      "entry",
                                      "entryId",
                                      "patch",
                                      "key",
                                      "value",
                                      "name",
                                      "avatar",
                                      "email",
                                      "x",
                                      "y",
                                      "width",
                                      "height",
                                      "payload",
                                      "enabled",
                                      "mode",
                                      "shortcut",
                                      "lang",
                                      "validated",
                                      "features",
                                      "models",
                                      "prompt",
                                      "summon",
                                      "snipe",
                                      "translateScreen"};

class Gen {
 public:
  explicit Gen(std::uint32_t seed) : rng_(seed) {}
  std::size_t below(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  // Raw text, invalid UTF-8 and control characters included.
  std::string bytes(std::size_t max) {
    std::string s(below(max + 1), 'a');
    for (auto& c : s) {
      switch (below(6)) {
        case 0:
          c = static_cast<char>(below(256));
          break;
        case 1:
          c = static_cast<char>(below(32));
          break;
        case 2:
          c = "{}[]\"\\"[below(6)];
          break;
        default:
          c = static_cast<char>('a' + below(26));
      }
    }
    return s;
  }

  // 1 MiB of such text: one random piece repeated, as big to every reader
  // as fresh bytes and far cheaper to make.
  std::string huge_bytes() {
    const std::string piece = bytes(4096) + 'x';
    std::string s;
    while (s.size() < (1u << 20)) s += piece;
    return s;
  }

  // Values that spoil the whole text: a raw string (invalid UTF-8, control
  // characters) or nesting at and past the bound.
  std::string spoiler() {
    if (chance(0.5)) return "\"" + bytes(16) + "\"";
    return std::string(kMaxJsonDepth - 2 + below(5), '[') + std::string(kMaxJsonDepth + 3, ']');
  }

  // JSON text of one value.
  std::string value(int depth = 0) {
    switch (below(depth > 3 ? 5 : 7)) {
      case 0:
        return "null";
      case 1:
        return chance(0.5) ? "true" : "false";
      case 2: {
        static constexpr const char* nums[] = {"0",     "-1",   "4294967296",           "-2147483649",
                                               "1e308", "-0.5", "18446744073709551615", "99999999999999999999999",
                                               "3"};
        return nums[below(std::size(nums))];
      }
      case 3:
      case 4:
        return to_json_text(Json(utf8::sanitize(bytes(24))));
      case 5: {
        std::string s = "[";
        for (std::size_t i = 0, n = below(4); i < n; ++i) s += (i ? "," : "") + value(depth + 1);
        return s + "]";
      }
      default: {
        std::string s = "{";
        for (std::size_t i = 0, n = below(4); i < n; ++i)
          s += fmt::format("{}{}:{}", i ? "," : "", to_json_text(Json(std::string(kKeys[below(std::size(kKeys))]))),
                           value(depth + 1));
        return s + "}";
      }
    }
  }

  // The arguments of one call as JSON text. Most reach the argument
  // readers; a few are not an object, are cut short or are spoilt by one
  // value, and a few carry one huge string.
  std::string args() {
    if (chance(0.05)) return value();
    const bool spoilt = chance(0.05);
    bool huge = !spoilt && chance(0.03);
    std::string s = "{";
    bool first = true;
    for (std::string_view key : kKeys) {
      if (!chance(0.4)) continue;
      std::string v = value();
      if (spoilt && chance(0.2)) v = spoiler();
      if (std::exchange(huge, false)) {
        v = to_json_text(Json(utf8::sanitize(huge_bytes())));
        ++huge_values;
      }
      // Nothing may leave the machine: the backend stays on a closed
      // loopback port; the providers go to the test's loopback fake.
      if (key == "supabaseUrl") v = chance(0.5) ? "\"\"" : "\"https://127.0.0.1:1\"";
      s += fmt::format("{}\"{}\":{}", first ? "" : ",", key, v);
      first = false;
    }
    return s + (chance(0.02) ? "" : "}");
  }

  std::size_t huge_values = 0;

 private:
  std::mt19937 rng_;
};

TEST(HostileArgs, EveryCommandAnswersOnceWhateverItsArguments) {
  testing::ServiceTestApp t;
  ASSERT_TRUE(t.fake().ok());
  t.server().set_handler([](const fakes::RecordedRequest&) { return fakes::ScriptedReply::json(500, "{}"); });
  // restart_app would end the test process; everything else runs.
  const std::set<std::string_view> skip = {"restart_app"};
  Gen gen(20261215);
  std::size_t calls = 0, refused_text = 0;
  for (int round = 0; round < 5; ++round) {
    for (std::string_view name : command_names()) {
      if (skip.contains(name)) continue;
      SCOPED_TRACE(fmt::format("round {} command {}", round, name));
      auto doc = read_json(gen.args());
      if (!doc) {
        ++refused_text;
        continue;
      }
      Answer a = t.call(std::string(name), std::move(*doc));
      if (!a) {
        EXPECT_FALSE(a.error().text.empty());
      }
      ++calls;
    }
  }
  // Every shape was drawn: most calls reached the commands, some texts
  // were refused, some calls carried a huge string.
  EXPECT_GT(calls, 380u);
  EXPECT_GT(refused_text, 0u);
  EXPECT_GT(gen.huge_values, 3u);
}

TEST(HostileArgs, TheProviderReplyReaderTakesAnyBody) {
  Gen gen(7);
  for (int i = 0; i < 1500; ++i) {
    HttpResponse res;
    res.status = static_cast<std::uint16_t>(gen.chance(0.5) ? 200 : 100 + gen.below(500));
    res.body = gen.chance(0.5) ? gen.value() : gen.bytes(64);
    if (gen.chance(0.02)) res.body = gen.spoiler();
    if (gen.chance(0.01)) res.body = gen.huge_bytes();
    if (gen.chance(0.3)) res.body = R"({"choices":[{"message":{"content":)" + gen.value() + "}}]}";
    if (gen.chance(0.2)) res.body = R"({"error":{"message":)" + gen.value() + "}}";
    auto r = read_provider_reply("P", HttpResult<HttpResponse>(res), {"choices", std::size_t{0}, "message", "content"},
                                 gen.chance(0.5));
    if (!r) {
      EXPECT_EQ(r.error().text.rfind("P ", 0), 0u) << r.error().text;
    }
  }
}

}  // namespace
}  // namespace qarn
