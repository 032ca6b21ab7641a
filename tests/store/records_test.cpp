// The history and ticket lists: caps, entry matching and patching, refused
// patches, lists of the wrong type, events, concurrent additions; and the
// cached user profile.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "store/records.hpp"
#include "store/settings_store.hpp"
#include "store_test_app.hpp"

namespace qarn {
namespace {

using namespace qarn::testing;

// Drives the history, ticket and cached user commands through a StoreTestApp and compares three
// things: the answer of the call, the settings file on disk and the events sent. A test seeds the
// file with store_file, write_file or an earlier command, then runs the command under test. Lists
// are kept newest first, so index 0 is the latest entry and trimming takes from the end. Failure
// cases use a data folder that cannot be resolved or written, or one replaced by a regular file
// halfway through.
Json numbered(int n) {
  Json list = Json::array();
  // The ids run from old0 to old(n-1), and old0 counts as the newest because additions go to the
  // front.
  for (int i = 0; i < n; ++i) list.push_back(Json{{"id", "old" + std::to_string(i)}});
  return list;
}

// Writes the JSON straight to disk past the commands, so a test can start from states they would
// not produce, such as 150 entries or a list of the wrong type. Callers do this before their first
// command.
void store_file(StoreTestApp& t, const Json& entries) { write_file(t.settings_file(), entries.dump()); }

// One addition to a seeded list: stored is the number of entries in the file beforehand, and
// expect_size is the smaller of stored + 1 and the cap. With a cap of 100, 99 stored gives 100,
// and 150 stored gives 100 as well.
struct CapCase {
  const char* add_command;
  const char* get_command;
  const char* key;
  int stored;
  std::size_t expect_size;
};

class RecordCaps : public ::testing::TestWithParam<CapCase> {};

// With 150 stored entries the result is new, old0 to old98: list[99] must be old98, and old99 to
// old149 are gone. An overlong list is thus cut to the cap in one addition, not by one entry at a
// time.
TEST_P(RecordCaps, NewestFirstAndCapped) {
  const CapCase& c = GetParam();
  StoreTestApp t;
  store_file(t, Json{{c.key, numbered(c.stored)}});
  ASSERT_EQ(t.call(c.add_command, {{"entry", {{"id", "new"}}}}).value(), nullptr);
  Json list = t.call(c.get_command).value();
  // Fatal on a mismatch, because list[0] is read next.
  ASSERT_EQ(list.size(), c.expect_size);
  EXPECT_EQ(list[0]["id"], "new");
  // The newest old entries stay, in order; the oldest are dropped.
  for (std::size_t i = 1; i < list.size(); ++i) EXPECT_EQ(list[i]["id"], "old" + std::to_string(i - 1));
  // The trimmed list must also be what is on disk, so the cap is not merely applied when reading.
  EXPECT_EQ(parse_json(read_file(t.settings_file())).value()[c.key], list);
  // An addition has no event of its own, unlike an update or a removal.
  EXPECT_TRUE(t.events().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, RecordCaps,
    ::testing::Values(CapCase{"add_to_local_history", "get_local_history", "translation_history", 99, 100},
                      CapCase{"add_to_local_history", "get_local_history", "translation_history", 100, 100},
                      CapCase{"add_to_local_history", "get_local_history", "translation_history", 150, 100},
                      CapCase{"add_ticket_history_entry", "get_ticket_history", "support_tickets", 49, 50},
                      CapCase{"add_ticket_history_entry", "get_ticket_history", "support_tickets", 50, 50},
                      CapCase{"add_ticket_history_entry", "get_ticket_history", "support_tickets", 99, 50}));

// Either member is enough, provided it is a string equal to the wanted id. Case and spaces count,
// and elements that are not objects do not match, even the bare string X.
TEST(HistoryMatch, ByIdOrCreatedAtExactly) {
  struct Case {
    Json element;
    bool match;
  };
  const std::vector<Case> cases = {
      {{{"id", "X"}}, true},
      {{{"created_at", "X"}}, true},
      {{{"id", "Y"}, {"created_at", "X"}}, true},
      {{{"id", "x"}}, false},
      {{{"id", " X"}}, false},
      {{{"id", 7}}, false},
      {{{"id", nullptr}, {"created_at", 1}}, false},
      {Json::array({"X"}), false},
      {Json("X"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(history_entry_matches(c.element, "X"), c.match) << c.element.dump();
  // The row with 7 above would fail against X in any case; comparing with the text 7 shows that a
  // number is not converted to a string first.
  EXPECT_FALSE(history_entry_matches(Json{{"id", 7}}, "7"));
}

TEST(HistoryUpdate, PatchesFirstMatchInPlaceAndSendsWholeEntry) {
  StoreTestApp t;
  // Both entries match X, the first by created_at and the second by id. List order decides, so a
  // matching id further down does not win over an earlier created_at.
  Json history = Json::array({Json{{"created_at", "X"}, {"text", "a"}, {"tag", 1}}, Json{{"id", "X"}, {"text", "b"}}});
  store_file(t, Json{{"translation_history", history}});
  auto r = t.call("update_local_history_entry",
                  {{"entryId", "X"}, {"patch", {{"new", true}, {"text", "A"}, {"tag", nullptr}}}});
  ASSERT_EQ(r.value(), nullptr);
  // A null in the patch is stored as null and does not remove the member, as a JSON merge patch
  // would. Existing members keep their places, and new goes last although the patch names it
  // first.
  Json expect_entry = Json{{"created_at", "X"}, {"text", "A"}, {"tag", nullptr}, {"new", true}};
  Json list = t.call("get_local_history").value();
  EXPECT_EQ(list[0].dump(), expect_entry.dump());  // member order as stored
  EXPECT_EQ(list[1], history[1]);
  EXPECT_EQ(t.events(), (std::vector<Event>{{"history-entry-updated", expect_entry}}));
}

// An empty object passes the type check that refuses other patches, and the match alone decides
// that the event goes out, even though the entry stays the same.
TEST(HistoryUpdate, EmptyPatchStillSavesAndSends) {
  StoreTestApp t;
  store_file(t, Json{{"translation_history", Json::array({Json{{"id", "a"}}})}});
  ASSERT_TRUE(t.call("update_local_history_entry", {{"entryId", "a"}, {"patch", Json::object()}}));
  EXPECT_EQ(t.events(), (std::vector<Event>{{"history-entry-updated", Json{{"id", "a"}}}}));
  EXPECT_EQ(read_file(t.settings_file()),
            settings_file_text(Json{{"translation_history", Json::array({Json{{"id", "a"}}})}}));
}

TEST(HistoryUpdate, NonObjectPatchIsRefusedBeforeTheStore) {
  // With the unresolvable folder, opening the store would answer the app_data_dir error. Getting
  // the patch error there too proves that the patch is checked before the store is opened.
  for (DataDir kind : {DataDir::Usable, DataDir::Unresolvable}) {
    for (const Json& patch : {Json::array({1}), Json("x"), Json(3), Json(true), Json(nullptr)}) {
      StoreTestApp t(kind);
      // The id matches nothing, which would be answered with null if the lookup came first.
      auto r = t.call("update_local_history_entry", {{"entryId", "nope"}, {"patch", patch}});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "patch must be a JSON object") << patch.dump();
      EXPECT_TRUE(t.events(true).empty());
    }
  }
}

TEST(HistoryRemove, RemovesEveryMatchAndSendsTheId) {
  StoreTestApp t;
  // X is found once by created_at and once by id, and both go, whereas an update stops at its
  // first match. The number 5 cannot match and must survive in its place.
  Json history = Json::array({Json{{"created_at", "X"}}, Json(5), Json{{"id", "keep"}}, Json{{"id", "X"}}});
  store_file(t, Json{{"translation_history", history}});
  ASSERT_EQ(t.call("remove_from_local_history", {{"entryId", "X"}}).value(), nullptr);
  EXPECT_EQ(t.call("get_local_history").value(), Json::array({Json(5), Json{{"id", "keep"}}}));
  // Two entries were removed, but there is one event, and it carries the requested id instead of
  // the entries.
  EXPECT_EQ(t.events(), (std::vector<Event>{{"history-removed", "X"}}));
}

TEST(HistoryChanges, NoMatchWritesNothingAndSendsNothing) {
  StoreTestApp t;
  const std::string file = Json{{"translation_history", Json::array({Json{{"id", "a"}}})}}.dump();
  write_file(t.settings_file(), file);
  // An id without a match is answered with null, just like a successful change, so the caller
  // cannot tell the two apart by the answer.
  EXPECT_EQ(t.call("update_local_history_entry", {{"entryId", "b"}, {"patch", {{"x", 1}}}}).value(), nullptr);
  EXPECT_EQ(t.call("remove_from_local_history", {{"entryId", "b"}}).value(), nullptr);
  EXPECT_TRUE(t.events(true).empty());
  // Compared as raw text, so even a rewrite with equal content but other formatting would show.
  EXPECT_EQ(read_file(t.settings_file()), file);
}

TEST(HistoryChanges, ListOfAnotherTypeReadsEmpty) {
  StoreTestApp t;
  // One list is a string and the other an object, so neither can be iterated as a list of entries.
  store_file(t, Json{{"translation_history", "not a list"}, {"support_tickets", Json{{"a", 1}}}});
  EXPECT_EQ(t.call("get_local_history").value(), Json::array());
  EXPECT_EQ(t.call("get_ticket_history").value(), Json::array());
  EXPECT_EQ(t.call("remove_from_local_history", {{"entryId", "a"}}).value(), nullptr);
  // The removal saw an empty list and found no match, so it must not replace the odd value on
  // disk.
  EXPECT_EQ(parse_json(read_file(t.settings_file())).value()["translation_history"], "not a list");
  // An addition does replace the odd value, starting a new list. The entry itself may be any JSON
  // value, here null, which gives a list of one null and not an empty list.
  ASSERT_TRUE(t.call("add_to_local_history", {{"entry", nullptr}}));
  EXPECT_EQ(t.call("get_local_history").value(), Json::array({nullptr}));
  ASSERT_TRUE(t.call("clear_local_history"));
  // Clearing stores an empty list under the key; the key itself stays.
  EXPECT_EQ(parse_json(read_file(t.settings_file())).value()["translation_history"], Json::array());
}

TEST(HistoryChanges, OpenAndSaveFailuresAreAnswered) {
  StoreTestApp none(DataDir::Unresolvable);
  // The getters are in the table too: a store that cannot be opened is an error for them, not an
  // empty list or an empty user.
  for (auto [cmd, args] :
       std::vector<std::pair<std::string, Json>>{{"add_to_local_history", {{"entry", 1}}},
                                                 {"get_local_history", Json::object()},
                                                 {"clear_local_history", Json::object()},
                                                 {"remove_from_local_history", {{"entryId", "a"}}},
                                                 {"add_ticket_history_entry", {{"entry", 1}}},
                                                 {"get_ticket_history", Json::object()},
                                                 {"save_cached_user", {{"name", "n"}, {"avatar", "a"}, {"email", "e"}}},
                                                 {"clear_cached_user", Json::object()},
                                                 {"get_cached_user", Json::object()}}) {
    auto r = none.call(cmd, args);
    ASSERT_FALSE(r) << cmd;
    EXPECT_EQ(r.error().text, "app_data_dir: the user's data folder cannot be resolved");
  }

  // A failed save is answered and leaves the lists as the file has them;
  // nothing announces a change that was not written.
  StoreTestApp t(DataDir::Unwritable);
  auto added = t.call("add_to_local_history", {{"entry", {{"id", "a"}}}});
  ASSERT_FALSE(added);
  // Just the prefix is compared, since the rest tells the cause of the failed write. The prefix
  // names the list by its key in the file.
  EXPECT_TRUE(added.error().text.starts_with("Failed to persist translation_history: ")) << added.error().text;
  EXPECT_EQ(t.call("get_local_history").value(), Json::array());
  auto ticket = t.call("add_ticket_history_entry", {{"entry", 1}});
  // The failure is tested first, so error() is not read from a successful result.
  EXPECT_TRUE(!ticket && ticket.error().text.starts_with("Failed to persist support_tickets: "));
  EXPECT_EQ(t.call("get_ticket_history").value(), Json::array());
  auto user = t.call("save_cached_user", {{"name", "n"}, {"avatar", "a"}, {"email", "e"}});
  EXPECT_TRUE(!user && user.error().text.starts_with("Failed to persist cached user: "));
  // Reading still works in this folder, so empty fields here mean that the refused user was not
  // kept in memory either.
  EXPECT_EQ(t.call("get_cached_user").value(), (Json{{"name", ""}, {"avatar", ""}, {"email", ""}}));
  EXPECT_TRUE(t.events(true).empty());
}

// The file's own list, changed where saving fails: the update and the
// removal answer the failure, keep the entry as it is and announce nothing.
TEST(HistoryChanges, AFailedSaveOfAnUpdateOrRemovalChangesNothing) {
  StoreTestApp t;
  // Saved while the folder still works, so that there is an entry which the failing commands could
  // wrongly change.
  ASSERT_TRUE(t.call("add_to_local_history", {{"entry", {{"id", "a"}}}}));
  const std::string file = read_file(t.settings_file());
  // From here every write fails: the folder is now a regular file.
  fs::rename(*t.data_dir(), t.root() / "moved");
  // With a regular file at the folder's path, nothing can be created or written beneath it.
  write_file(*t.data_dir(), "not a folder");
  // Takes out what the addition raised, so the checks in the loop see just the events of their own
  // command.
  t.events(true);
  struct Case {
    const char* cmd;
    Json args;
  } cases[] = {{"update_local_history_entry", {{"entryId", "a"}, {"patch", {{"x", 1}}}}},
               {"remove_from_local_history", {{"entryId", "a"}}},
               {"clear_local_history", Json::object()}};
  // The commands share one app, so a change wrongly kept in memory by one of them would also show
  // in the rounds after it.
  for (const auto& c : cases) {
    auto r = t.call(c.cmd, c.args);
    ASSERT_FALSE(r) << c.cmd;
    EXPECT_TRUE(r.error().text.starts_with("Failed to persist translation_history: ")) << r.error().text;
    // The settings file is no longer at its old path, so this answer must come from what the app
    // already holds.
    EXPECT_EQ(t.call("get_local_history").value(), Json::array({{{"id", "a"}}})) << c.cmd;
    EXPECT_TRUE(t.events(true).empty()) << c.cmd;
  }
  // The original file moved along with the folder and must still hold the same bytes as before the
  // failed commands.
  EXPECT_EQ(read_file(t.root() / "moved" / "mirel_focus.json"), file);
}

// Needs a list whose elements are objects with a string id; get throws for an id of another type.
std::vector<std::string> ids_of(const Json& list) {
  std::vector<std::string> ids;
  for (const auto& e : list) ids.push_back(e["id"].get<std::string>());
  return ids;
}

// Long texts in the history reach its bound: the oldest entries give way.
// The file starts one entry short of the bound, so only the crossing is
// written.
TEST(HistoryChanges, LongEntriesGiveWayAtTheHistorysBound) {
  StoreTestApp t;
  // The 64 bytes leave room for the JSON around the text. With a one-digit id that is 20 bytes, so
  // the entry stays 44 bytes below its own limit.
  const std::string text(kHistoryEntryMaxBytes - 64, 'x');
  // The division rounds down to whole entries. The result has to stay below 100, or the cap on the
  // number of entries would decide the outcome instead of the bytes.
  const std::size_t fit = kHistoryMaxBytes / Json{{"id", "1"}, {"text", text}}.dump().size();
  Json seeded = Json::array();
  std::vector<std::string> want = {"n"};
  for (std::size_t i = 0; i < fit; ++i) {
    seeded.push_back(Json{{"id", std::to_string(i)}, {"text", text}});
    want.push_back(std::to_string(i));
  }
  // The last seeded entry is the oldest and has to make room. If fit were 3, the file would hold
  // 0, 1, 2 and the expected list would be n, 0, 1.
  want.pop_back();
  store_file(t, Json{{"translation_history", seeded}});
  ASSERT_TRUE(t.call("add_to_local_history", {{"entry", {{"id", "n"}, {"text", text}}}}));
  EXPECT_EQ(ids_of(t.call("get_local_history").value()), want);
  EXPECT_EQ(ids_of(parse_json(read_file(t.settings_file())).value()["translation_history"]), want);
}

// A file at its bound still takes every other setting: the history's
// oldest entries give way to it. The bound is lowered so that crossing it
// writes little.
TEST(HistoryChanges, ANearlyFullFileStillSavesEverySetting) {
  StoreTestApp t;
  SettingsStoreOptions options;
  options.max_file_bytes = 64u << 10;
  // Registered before the first command, so that the lowered bound of 65536 bytes is in place when
  // the store is first used.
  t.app().manage(std::make_shared<SettingsStoreOptions>(options));
  // Each text is 6144 bytes. Ten take 61440 and eleven 67584, so at most ten of the sixteen
  // entries can fit below 65536.
  const std::string text(6u << 10, 'x');
  std::vector<std::string> added;
  for (int i = 0; i < 16; ++i) {
    const std::string id = std::to_string(i);
    ASSERT_TRUE(t.call("add_to_local_history", {{"entry", {{"id", id}, {"text", text}}}}));
    // Inserted at the front to mirror the newest-first order of the list.
    added.insert(added.begin(), id);
  }
  // The newest in order, as many as the file holds.
  const auto kept = ids_of(t.call("get_local_history").value());
  // Proves that entries were dropped, and keeps the range taken from added below within its end.
  ASSERT_LT(kept.size(), added.size());
  EXPECT_EQ(kept, std::vector<std::string>(added.begin(), added.begin() + static_cast<std::ptrdiff_t>(kept.size())));
  EXPECT_LE(fs::file_size(t.settings_file()), options.max_file_bytes);

  ASSERT_TRUE(t.call("save_target_lang", {{"lang", "fr"}}));
  EXPECT_EQ(t.call("get_target_lang").value(), "fr");
  // With 20000 bytes gone to the prompt, 45536 remain, enough for at most seven texts of 6144
  // bytes. The history must therefore shrink again for this save to succeed.
  const std::string prompt(20000, 'p');
  ASSERT_TRUE(t.call("save_custom_prompt", {{"prompt", prompt}}));
  EXPECT_LE(fs::file_size(t.settings_file()), options.max_file_bytes);
  const auto after = ids_of(t.call("get_local_history").value());
  EXPECT_LT(after.size(), kept.size());
  // What remains must be the front of the earlier list, so the newest entries survive and no gap
  // appears.
  EXPECT_EQ(after, std::vector<std::string>(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(after.size())));
  Json file = parse_json(read_file(t.settings_file())).value();
  EXPECT_EQ(ids_of(file["translation_history"]), after);
  EXPECT_EQ(file["target_lang"], "fr");
  EXPECT_EQ(file["custom_prompt"], prompt);
}

// Six threads add ten entries each with ids 0 to 59, for example 34 from thread 3 at step 4. Sixty
// stays below the cap of 100, so a missing id means a lost write and not trimming.
TEST(HistoryChanges, ConcurrentAdditionsLoseNothing) {
  StoreTestApp t;
  std::vector<std::thread> threads;
  for (int n = 0; n < 6; ++n)
    threads.emplace_back([&, n] {
      for (int i = 0; i < 10; ++i)
        ASSERT_TRUE(t.call("add_to_local_history", {{"entry", {{"id", std::to_string(n * 10 + i)}}}}));
    });
  // All threads must end before the file is read, and before t, which they use by reference, goes
  // away.
  for (auto& th : threads) th.join();
  Json list = parse_json(read_file(t.settings_file())).value()["translation_history"];
  // The threads interleave in no fixed order, so distinct ids are counted and positions are left
  // out.
  std::set<std::string> ids;
  for (auto& e : list) ids.insert(e["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 60u);
}

TEST(CachedUser, SaveClearAndFieldsOfAnotherType) {
  StoreTestApp t;
  // With nothing stored the three fields are still present as empty strings. Comparing the dumped
  // text also fixes their order.
  EXPECT_EQ(t.call("get_cached_user").value().dump(), R"({"name":"","avatar":"","email":""})");
  ASSERT_TRUE(t.call("save_cached_user", {{"name", "Ann"}, {"avatar", ""}, {"email", "a@b.c"}}));
  EXPECT_EQ(t.call("get_cached_user").value().dump(), R"({"name":"Ann","avatar":"","email":"a@b.c"})");
  // The email is left out. The refusal has to come before anything is written, or the name would
  // already be Bob.
  auto missing = t.call("save_cached_user", {{"name", "Bob"}, {"avatar", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(t.call("get_cached_user").value()["name"], "Ann");
  ASSERT_TRUE(t.call("clear_cached_user"));
  Json file = parse_json(read_file(t.settings_file())).value();
  // Clearing overwrites the fields with empty strings and leaves the keys in the file.
  EXPECT_EQ(file["cached_user_name"], "");
  EXPECT_EQ(file["cached_user_avatar"], "");
  EXPECT_EQ(file["cached_user_email"], "");

  StoreTestApp odd;
  // The fields are judged one by one: the numeric email reads as empty while name and avatar keep
  // their values.
  store_file(odd, Json{{"cached_user_name", "N"}, {"cached_user_avatar", "A"}, {"cached_user_email", 5}});
  EXPECT_EQ(odd.call("get_cached_user").value().dump(), R"({"name":"N","avatar":"A","email":""})");
}

}  // namespace
}  // namespace qarn
