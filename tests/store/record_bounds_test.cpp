// Every value the page or the backend hands in has a bound of its own: one
// over it is refused with a text that says it is too long, nothing is kept,
// and no list gives way for it. The history's own bytes have a bound too,
// and its oldest entries give way to new ones.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ai/supabase_proxy.hpp"
#include "store/records.hpp"
#include "store/settings_store.hpp"
#include "store_test_app.hpp"

namespace qarn {
namespace {

using namespace qarn::testing;

std::vector<std::string> history_ids(StoreTestApp& t) {
  std::vector<std::string> ids;
  const Json list = t.call("get_local_history").value();
  for (const auto& e : list) ids.push_back(e["id"].get<std::string>());
  return ids;
}

TEST(RecordBounds, AValueOverItsBoundIsRefusedAsTooLongAndCostsNoEntry) {
  const std::string mib(1u << 20, 'a');
  struct Case {
    const char* what;
    const char* cmd;
    Json args;
    std::string error;
  } cases[] = {
      {"a 1 MiB avatar", "save_cached_user", {{"name", "Ann"}, {"avatar", mib}, {"email", "a@b.c"}},
       "The avatar address is too long (1048576 bytes, at most 8192)"},
      {"a long name", "save_cached_user", {{"name", std::string(1025, 'n')}, {"avatar", ""}, {"email", ""}},
       "The user's name is too long (1025 bytes, at most 1024)"},
      {"a long e-mail address", "save_cached_user", {{"name", ""}, {"avatar", ""}, {"email", std::string(321, 'e')}},
       "The e-mail address is too long (321 bytes, at most 320)"},
      {"a history entry", "add_to_local_history", {{"entry", {{"id", "big"}, {"text", std::string(1100000, 'x')}}}},
       "History entry is too long (1100022 bytes, at most 1048576)"},
      {"a patch", "update_local_history_entry",
       {{"entryId", "e3"}, {"patch", {{"explanation", std::string(1100000, 'x')}}}},
       "The patched history entry is too long (1101062 bytes, at most 1048576)"},
      {"a support ticket", "add_ticket_history_entry", {{"entry", {{"id", "t"}, {"text", std::string(70000, 'x')}}}},
       "Support ticket is too long (70020 bytes, at most 65536)"},
      {"a setting", "save_custom_prompt", {{"prompt", std::string(70000, 'p')}},
       "custom_prompt is too long (70000 bytes, at most 65536)"},
      {"a secure token", "save_secure_token", {{"key", "k"}, {"value", std::string(65537, 's')}},
       "The token is too long (65537 bytes, at most 65536)"},
      {"a secure token's name", "save_secure_token", {{"key", std::string(257, 'k')}, {"value", "s"}},
       "The token's name is too long (257 bytes, at most 256)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreTestApp t;
    // A history of 20 entries, and a profile.
    std::vector<std::string> ids;
    Json history = Json::array();
    for (int i = 0; i < 20; ++i) {
      ids.push_back("e" + std::to_string(i));
      history.push_back({{"id", ids.back()}, {"text", std::string(1024, 'h')}});
    }
    write_file(t.settings_file(), Json{{"translation_history", history},
                                       {"cached_user_name", "Kept"},
                                       {"cached_user_avatar", "https://a/k.png"},
                                       {"cached_user_email", "k@a"}}
                                      .dump());
    const std::string before = read_file(t.settings_file());

    auto answer = t.call(c.cmd, c.args);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().text, c.error);
    EXPECT_EQ(history_ids(t), ids);
    EXPECT_EQ(t.call("get_cached_user").value().dump(),
              R"({"name":"Kept","avatar":"https://a/k.png","email":"k@a"})");
    EXPECT_EQ(read_file(t.settings_file()), before);
    EXPECT_FALSE(t.credentials().credential_get("qarn-desktop", "k").value());
  }
}

TEST(RecordBounds, TheBackendsSessionFieldsAreBoundedToo) {
  struct Case {
    const char* what;
    std::string url, key, token, error;
  } cases[] = {
      {"address", "https://" + std::string(2041, 'u'), "k", "t",
       "The backend address is too long (2049 bytes, at most 2048)"},
      {"key", "https://u", std::string(8193, 'k'), "t", "The backend key is too long (8193 bytes, at most 8192)"},
      {"token", "https://u", "k", std::string(16385, 't'),
       "The session token is too long (16385 bytes, at most 16384)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreTestApp t;
    auto saved = save_backend_session(t.app(), c.url, c.key, c.token);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().text, c.error);
    auto store = open_settings_store(t.app()).value();
    EXPECT_FALSE(store_get(*store, "supabase_url"));
    EXPECT_FALSE(store_get(*store, "supabase_anon_key"));
  }
}

// The longest translation the interface lets a user make is kept: the input
// at its limit in CJK (three bytes a character), a reply as long, and a
// keyword for every few characters; with older entries there, and with its
// insight added afterwards.
TEST(RecordBounds, TheLongestTranslationAUserCanMakeIsKept) {
  std::string source, reply;
  for (std::size_t i = 0; i < kTranslationInputMaxUnits; ++i) {
    source += "\u6f22";  // 漢
    reply += "\u8a9e";   // 語
  }
  Json keywords = Json::array();
  for (int i = 0; i < 2000; ++i)
    keywords.push_back({{"word", "\u6f22\u5b57"},
                        {"translation", "\u304b\u3093\u3058"},
                        {"reading", "kanji"},
                        {"synonyms", {"\u6587\u5b57", "\u5b57"}}});
  const Json entry = {{"id", "long"},
                      {"source_text", source},
                      {"translated_text", reply},
                      {"target_lang", "Japanese"},
                      {"tone", "natural"},
                      {"model", "mirel-1"},
                      {"keywords", keywords},
                      {"created_at", "2026-12-17T20:00:00.000Z"}};
  StoreTestApp t;
  ASSERT_TRUE(t.call("add_to_local_history", {{"entry", {{"id", "older"}, {"text", std::string(100u << 10, 'o')}}}}));
  auto added = t.call("add_to_local_history", {{"entry", entry}});
  ASSERT_TRUE(added) << added.error().text;
  EXPECT_EQ(history_ids(t), (std::vector<std::string>{"long", "older"}));
  ASSERT_TRUE(t.call("update_local_history_entry",
                     {{"entryId", "long"}, {"patch", {{"explanation", std::string(20000, 'e')}}}}));
  const Json list = t.call("get_local_history").value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["source_text"], source);
  EXPECT_EQ(list[0]["translated_text"], reply);
  EXPECT_EQ(list[0]["keywords"].size(), 2000u);
  // On disk too, for the next start.
  EXPECT_NE(read_file(t.settings_file()).find(reply), std::string::npos);
}

// The history's bytes are bounded on their own: new entries push the
// oldest out, newest first, and the file stays small.
TEST(RecordBounds, TheHistoryKeepsItsNewestEntriesWithinItsBytes) {
  StoreTestApp t;
  const std::string text(100u << 10, 'x');
  // 29 entries, as an older build could leave them, then one more.
  Json history = Json::array();
  for (int i = 28; i >= 0; --i) history.push_back({{"id", std::to_string(i)}, {"text", text}});
  write_file(t.settings_file(), Json{{"translation_history", history}}.dump());
  ASSERT_TRUE(t.call("add_to_local_history", {{"entry", {{"id", "29"}, {"text", text}}}}));
  const std::size_t entry = Json{{"id", "10"}, {"text", text}}.dump().size();
  const std::size_t kept = kHistoryMaxBytes / entry;
  std::vector<std::string> want;
  for (std::size_t i = 0; i < kept; ++i) want.push_back(std::to_string(29 - i));
  EXPECT_EQ(history_ids(t), want);
  EXPECT_LE(fs::file_size(t.settings_file()), kHistoryMaxBytes + (64u << 10));
  // A patch that grows an entry keeps it and lets older ones go.
  ASSERT_TRUE(t.call("update_local_history_entry", {{"entryId", want.back()}, {"patch", {{"more", text}}}}));
  const auto after = history_ids(t);
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(after.back(), want.back());
  EXPECT_EQ(after.size(), kept - 1);
}

}  // namespace
}  // namespace qarn
