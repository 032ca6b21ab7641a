// The settings file: its exact form, loading damaged files without losing
// them, atomic private writes, the shared instance, the change event and the
// automatic save driven by a hand-moved clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include "core/logging.hpp"

#include "platform/fake/fake_desktop.hpp"
#include "store/settings_store.hpp"
#include "store_test_app.hpp"
#include "support/file_writes.hpp"

namespace qarn {
namespace {

using namespace qarn::testing;
using namespace std::chrono_literals;

TEST(SettingsFileText, ExactForm) {
  Json j = Json::object();
  j["text"] = "line\nbreak \"quoted\" back\\slash a/b tab\t \x01 \x1f caf\xc3\xa9";
  j["flag"] = false;
  j["empty_obj"] = Json::object();
  j["empty_arr"] = Json::array();
  j["list"] = Json::array({Json{{"id", "1"}, {"n", 2}}});
  EXPECT_EQ(settings_file_text(j),
            "{\n"
            "  \"text\": \"line\\nbreak \\\"quoted\\\" back\\\\slash a/b tab\\t \\u0001 \\u001f caf\xc3\xa9\",\n"
            "  \"flag\": false,\n"
            "  \"empty_obj\": {},\n"
            "  \"empty_arr\": [],\n"
            "  \"list\": [\n"
            "    {\n"
            "      \"id\": \"1\",\n"
            "      \"n\": 2\n"
            "    }\n"
            "  ]\n"
            "}");
  EXPECT_EQ(settings_file_text(Json::object()), "{}");
}

TEST(SettingsFileText, InvalidUtf8IsReplacedNotThrown) {
  Json j = Json::object();
  j["k"] = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(settings_file_text(j),
            "{\n  \"k\": \"a\xef\xbf\xbd"
            "b\"\n}");
}

struct LoadCase {
  const char* name;
  std::optional<std::string> file;  // nullopt: no file
  Json expect_loaded;               // what source_lang reads as (null: absent)
  bool kept_aside;
};

class SettingsLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SettingsLoad, DamagedFilesAreKeptAsideBeforeTheFirstSave) {
  const LoadCase& c = GetParam();
  StoreTestApp t;
  if (c.file) write_file(t.settings_file(), *c.file);
  auto store = open_settings_store(t.app()).value();
  auto v = store_get(*store, "source_lang");
  EXPECT_EQ(v.value_or(Json()), c.expect_loaded);
  // Nothing is written by opening.
  if (c.file) {
    EXPECT_EQ(read_file(t.settings_file()), *c.file);
  }

  store_set(*store, "target_lang", "German");
  ASSERT_TRUE(store_save(*store));
  auto saved = parse_json(read_file(t.settings_file())).value();
  EXPECT_EQ(saved["target_lang"], "German");

  std::vector<fs::path> aside;
  for (auto& e : fs::directory_iterator(*t.data_dir()))
    if (e.path().filename().string().starts_with("mirel_focus.json.corrupt-")) aside.push_back(e.path());
  ASSERT_EQ(aside.size(), c.kept_aside ? 1u : 0u);
  if (c.kept_aside) {
    EXPECT_EQ(read_file(aside[0]), *c.file);
  }

  // Only the first overwrite keeps the file aside.
  ASSERT_TRUE(store_save(*store));
  std::size_t n = 0;
  for (auto& e : fs::directory_iterator(*t.data_dir()))
    n += e.path().filename().string().find(".corrupt-") != std::string::npos;
  EXPECT_EQ(n, aside.size());
}

INSTANTIATE_TEST_SUITE_P(
    Files, SettingsLoad,
    ::testing::Values(LoadCase{"missing", std::nullopt, Json(), false}, LoadCase{"array", "[]", Json(), true},
                      LoadCase{"truncated", "{\"source_lang\": \"Ger", Json(), true},
                      LoadCase{"bom_accepted", "\xef\xbb\xbf{\"source_lang\": \"Auto\"}", Json("Auto"), false},
                      LoadCase{"number_kept", "{\"source_lang\": 42}", Json(42), false},
                      LoadCase{"invalid_utf8_replaced", "{\"source_lang\": \"a\xff\"}", Json("a\xef\xbf\xbd"), false},
                      // Parsed, it would crash every later save.
                      LoadCase{"nested_beyond_the_bound",
                               "{\"h\": " + std::string(200000, '[') + std::string(200000, ']') + "}", Json(), true}),
    [](const ::testing::TestParamInfo<LoadCase>& p) { return std::string(p.param.name); });

TEST(SettingsStore, ANonRegularFileIsRefusedWithoutHanging) {
  StoreTestApp t;
  fs::create_directories(*t.data_dir());
  ASSERT_EQ(::mkfifo(t.settings_file().c_str(), 0600), 0);
  auto s = open_settings_store(t.app());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "settings: " + t.settings_file().string() + " is not a regular file");
  // Once the path holds a file again, the store opens.
  fs::remove(t.settings_file());
  write_file(t.settings_file(), "{\"k\": 1}");
  auto again = open_settings_store(t.app());
  ASSERT_TRUE(again) << again.error().text;
  EXPECT_EQ(store_get(**again, "k").value(), 1);
}

TEST(SettingsStore, AFileAboveTheBoundIsKeptAsideAndLoggedAndNeverWritten) {
  StoreTestApp t;
  SettingsStoreOptions options;
  options.max_file_bytes = 4u << 20;
  // Parsed whole, this would take the place of the settings.
  const std::string huge = "{\"source_lang\": \"German\"}" + std::string(options.max_file_bytes, ' ');
  write_file(t.settings_file(), huge);
  const fs::path logs = t.root() / "logs";
  const LogHandle log_handle = init_logging_in(logs);
  ASSERT_TRUE(log_handle);
  auto store = make_settings_store(t.app(), t.settings_file(), options);
  EXPECT_FALSE(store_get(*store, "source_lang"));
  store_set(*store, "target_lang", "German");
  ASSERT_TRUE(store_save(*store));
  EXPECT_EQ(read_file(t.settings_file()), "{\n  \"target_lang\": \"German\"\n}");
  std::size_t aside = 0;
  for (auto& e : fs::directory_iterator(*t.data_dir()))
    if (e.path().filename().string().starts_with("mirel_focus.json.corrupt-")) aside += fs::file_size(e.path());
  EXPECT_EQ(aside, huge.size());
  log_handle.writer->flush();
  std::string log;
  for (auto& e : fs::directory_iterator(logs)) log += read_file(e.path());
  EXPECT_NE(log.find(" WARN qarn::store: the settings file is larger than 4 MiB"), std::string::npos) << log;

  // A save that would write such a file fails and leaves the last one.
  store_set(*store, "history", std::string(options.max_file_bytes, 'h'));
  auto saved = store_save(*store);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().text.rfind("settings file too large: ", 0), 0u) << saved.error().text;
  EXPECT_EQ(read_file(t.settings_file()), "{\n  \"target_lang\": \"German\"\n}");
}

// The lists are capped in number, not in bytes: near the bound, their
// oldest entries give way so that any other key still saves, and only an
// entry that cannot fit even alone is refused, leaving everything as it was.
TEST(SettingsStore, TheListsGiveWaySoThatTheFileStaysWithinItsBound) {
  const std::string kb(1000, 'x');
  auto entry = [&](const char* id) { return Json{{"id", id}, {"text", kb}}; };
  const Json history = Json::array({entry("h3"), entry("h2"), entry("h1")});
  const Json tickets = Json::array({entry("t2"), entry("t1")});
  auto ids = [](const std::optional<Json>& list) {
    std::vector<std::string> out;
    for (const auto& e : list.value_or(Json::array())) out.push_back(e["id"].get<std::string>());
    return out;
  };
  using Ids = std::vector<std::string>;
  struct Case {
    const char* what;
    std::string key;
    Json value;
    std::string error;  // the start of the refusal; empty: saved
    Ids history, tickets;
  } cases[] = {
      {"a setting that fits", "target_lang", "German", "", {"h3", "h2", "h1"}, {"t2", "t1"}},
      {"a setting that needs the oldest entry's room",
       "custom_prompt",
       std::string(900, 'p'),
       "",
       {"h3", "h2"},
       {"t2", "t1"}},
      {"a setting that needs all of the history and a ticket", "custom_prompt", std::string(3900, 'p'), "", {}, {"t2"}},
      {"a new history entry",
       "translation_history",
       Json::array({entry("new"), entry("h3"), entry("h2"), entry("h1")}),
       "",
       {"new", "h3", "h2"},
       {"t2", "t1"}},
      {"a history entry that cannot fit alone",
       "translation_history",
       Json::array({Json{{"id", "huge"}, {"text", std::string(7000, 'y')}}, entry("h3"), entry("h2"), entry("h1")}),
       "settings file too large: the new translation_history entry does not fit even with every older entry "
       "dropped",
       {"h3", "h2", "h1"},
       {"t2", "t1"}},
      {"a setting larger than the file",
       "custom_prompt",
       std::string(7000, 'p'),
       "settings file too large: ",
       {"h3", "h2", "h1"},
       {"t2", "t1"}},
  };
  for (const auto& c : cases) {
    StoreTestApp t;
    SettingsStoreOptions options;
    options.max_file_bytes = 6000;
    const Json before = {{"translation_history", history}, {"support_tickets", tickets}, {"keep_open", true}};
    write_file(t.settings_file(), settings_file_text(before));
    auto store = make_settings_store(t.app(), t.settings_file(), options);
    auto put = store_put(*store, c.key, c.value);
    if (c.error.empty()) {
      ASSERT_TRUE(put) << c.what << ": " << put.error().text;
      const Json got = store_get(*store, c.key).value();
      EXPECT_EQ(c.value.is_array() ? got[0] : got, c.value.is_array() ? c.value[0] : c.value) << c.what;
    } else {
      ASSERT_FALSE(put) << c.what;
      EXPECT_TRUE(put.error().text.starts_with(c.error)) << c.what << ": " << put.error().text;
      EXPECT_TRUE(t.events(true).empty()) << c.what;
    }
    EXPECT_EQ(ids(store_get(*store, "translation_history")), c.history) << c.what;
    EXPECT_EQ(ids(store_get(*store, "support_tickets")), c.tickets) << c.what;
    // What the file holds is what the store answers, within the bound.
    const std::string file = read_file(t.settings_file());
    EXPECT_LE(file.size(), options.max_file_bytes) << c.what;
    Json on_disk = parse_json(file).value();
    EXPECT_EQ(ids(on_disk["translation_history"]), c.history) << c.what;
    EXPECT_EQ(ids(on_disk["support_tickets"]), c.tickets) << c.what;
    EXPECT_EQ(on_disk["keep_open"], true) << c.what;
  }
}

TEST(SettingsStore, ALinkedFileIsWrittenWhereItLivesAndStaysLinked) {
  struct Case {
    const char* what;
    // Makes the settings path a link into dotfiles; answers the file it leads to.
    std::function<fs::path(const fs::path& settings, const fs::path& dotfiles)> link;
    const char* content;  // of that file before, none when it does not exist
  } cases[] = {
      {"absolute",
       [](const fs::path& settings, const fs::path& dotfiles) {
         fs::create_symlink(dotfiles / "qarn.json", settings);
         return dotfiles / "qarn.json";
       },
       "{\"k\": 1}"},
      {"relative, through a second link",
       [](const fs::path& settings, const fs::path& dotfiles) {
         fs::create_symlink("qarn.json", dotfiles / "current.json");
         fs::create_symlink(fs::relative(dotfiles / "current.json", settings.parent_path()), settings);
         return dotfiles / "qarn.json";
       },
       "{\"k\": 1}"},
      {"dangling",
       [](const fs::path& settings, const fs::path& dotfiles) {
         fs::create_symlink(dotfiles / "qarn.json", settings);
         return dotfiles / "qarn.json";
       },
       nullptr},
      {"damaged",
       [](const fs::path& settings, const fs::path& dotfiles) {
         fs::create_symlink(dotfiles / "qarn.json", settings);
         return dotfiles / "qarn.json";
       },
       "{\"k\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StoreTestApp t;
    const fs::path dotfiles = t.root() / "dotfiles";
    fs::create_directories(dotfiles);
    fs::create_directories(*t.data_dir());
    const fs::path target = c.link(t.settings_file(), dotfiles);
    if (c.content) write_file(target, c.content);
    auto store = open_settings_store(t.app()).value();
    store_set(*store, "target_lang", "German");
    ASSERT_TRUE(store_save(*store));
    EXPECT_TRUE(fs::is_symlink(t.settings_file()));
    auto saved = parse_json(read_file(target)).value();
    EXPECT_EQ(saved["target_lang"], "German");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Nothing but the link in the data folder; a damaged file is kept
    // aside beside what it was.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(*t.data_dir())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"mirel_focus.json"});
    std::size_t aside = 0;
    for (auto& e : fs::directory_iterator(dotfiles))
      aside += e.path().filename().string().find(".corrupt-") != std::string::npos;
    EXPECT_EQ(aside, std::string_view(c.what) == "damaged" ? 1u : 0u);
  }
}

TEST(SettingsStore, TemporariesOfAKilledSaveAreRemovedAtOpen) {
  StoreTestApp t;
  fs::create_directories(*t.data_dir());
  const fs::path stale = *t.data_dir() / ".mirel_focus.json.tmp-a1B2c3";
  const std::vector<fs::path> kept = {*t.data_dir() / ".mirel_focus.json.tmp-toolong7",
                                      *t.data_dir() / "notes.tmp-a1B2c3",
                                      *t.data_dir() / "mirel_focus.json.corrupt-20260101T000000Z"};
  write_file(stale, "{\"half\": ");
  for (const auto& k : kept) write_file(k, "x");
  ASSERT_TRUE(open_settings_store(t.app()));
  EXPECT_FALSE(fs::exists(stale));
  for (const auto& k : kept) EXPECT_TRUE(fs::exists(k)) << k;
}

TEST(SettingsStore, ForeignValuesAreWrittenBackUnchanged) {
  StoreTestApp t;
  write_file(t.settings_file(), "{\"source_lang\": 42, \"other\": {\"a\": [1, 2]}}");
  auto store = open_settings_store(t.app()).value();
  store_set(*store, "x", true);
  ASSERT_TRUE(store_save(*store));
  EXPECT_EQ(
      read_file(t.settings_file()),
      "{\n  \"source_lang\": 42,\n  \"other\": {\n    \"a\": [\n      1,\n      2\n    ]\n  },\n  \"x\": true\n}");
}

TEST(SettingsStore, FirstSaveCreatesPrivateFolderAndFile) {
  StoreTestApp t;
  ScratchDir nested("nested");
  StoreTestApp deep(DataDir::Usable, nested / "a" / "b" / "com.brenwick.qarn");
  for (StoreTestApp* app : {&t, &deep}) {
    auto store = open_settings_store(app->app()).value();
    EXPECT_FALSE(fs::exists(app->settings_file()));
    store_set(*store, "k", "v");
    ASSERT_TRUE(store_save(*store));
    struct stat st {};
    ASSERT_EQ(::stat(app->data_dir()->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(app->settings_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // No temporary file is left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] auto& e : fs::directory_iterator(*app->data_dir())) ++entries;
    EXPECT_EQ(entries, 1u);
  }
}

// The file and instance a store's change events name.
std::pair<std::string, Json> named_in_changes(StoreTestApp& t, SettingsStore& store) {
  t.events(true);
  store_set(store, "probe", true);
  auto ev = t.events(true);
  if (ev.size() != 1) return {};
  return {ev[0].payload["path"].get<std::string>(), ev[0].payload["resourceId"]};
}

TEST(SettingsStore, OneSharedInstancePerFileAndApp) {
  StoreTestApp t;
  auto a = open_settings_store(t.app()).value();
  auto b = open_settings_store(t.app()).value();
  EXPECT_EQ(a.get(), b.get());
  // A change made to the file after the first open is not seen.
  write_file(t.settings_file(), "{\"k\": 1}");
  EXPECT_FALSE(store_get(*open_settings_store(t.app()).value(), "k"));
  // Instance ids are counted per application: another one starts again at 1.
  StoreTestApp other;
  EXPECT_EQ(named_in_changes(t, *a), std::make_pair(t.settings_file().string(), Json(1)));
  EXPECT_EQ(named_in_changes(other, *open_settings_store(other.app()).value()),
            std::make_pair(other.settings_file().string(), Json(1)));
  // A store of its own for the same file is another instance.
  EXPECT_EQ(named_in_changes(t, *make_settings_store(t.app(), t.settings_file())).second, Json(2));
}

TEST(SettingsStore, OpenFailsWithoutDataFolder) {
  StoreTestApp t(DataDir::Unresolvable);
  auto s = open_settings_store(t.app());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "app_data_dir: the user's data folder cannot be resolved");
}

TEST(SettingsStore, SaveFailureLeavesMapAndReportsError) {
  StoreTestApp t(DataDir::Unwritable);
  auto store = open_settings_store(t.app()).value();
  store_set(*store, "k", "v");
  auto saved = store_save(*store);
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().text.find("cannot create folder"), std::string::npos) << saved.error().text;
  EXPECT_EQ(store_get(*store, "k").value(), "v");
}

// A put is all or none: a write that fails leaves every key as it was
// (absent ones absent) and sends no change event.
TEST(SettingsStore, AFailedPutLeavesEveryKeyAsItWas) {
  StoreTestApp t(DataDir::Unwritable);
  auto store = open_settings_store(t.app()).value();
  store_set(*store, "kept", "old");
  t.events(true);
  std::vector<std::pair<std::string, Json>> values = {{"kept", "new"}, {"fresh", 1}};
  auto put = store_put(*store, std::move(values));
  ASSERT_FALSE(put);
  EXPECT_NE(put.error().text.find("cannot create folder"), std::string::npos) << put.error().text;
  EXPECT_EQ(store_get(*store, "kept").value(), "old");
  EXPECT_FALSE(store_get(*store, "fresh"));
  EXPECT_TRUE(t.events(true).empty());
}

TEST(SettingsStore, EverySetSendsChangeEventEvenForEqualValues) {
  StoreTestApp t;
  FileWrites writes(t.settings_file());
  auto store = open_settings_store(t.app()).value();
  store_set(*store, "k", "same");
  store_set(*store, "k", "same");
  auto ev = t.events(true);
  ASSERT_EQ(ev.size(), 2u);
  for (auto& e : ev) {
    EXPECT_EQ(e.name, "store://change");
    EXPECT_EQ(e.payload.dump(), Json({{"path", t.settings_file().string()},
                                      {"resourceId", 1},
                                      {"key", "k"},
                                      {"value", "same"},
                                      {"exists", true}})
                                    .dump());
  }
  ASSERT_TRUE(store_save(*store));
  const int before = writes.count();
  ASSERT_TRUE(store_save(*store));  // saving an unchanged store still rewrites
  EXPECT_EQ(writes.count(), before + 1);
}

// ---- automatic save on a hand-moved clock ----------------------------------

// A store of the application's file whose automatic save runs on the fake
// scheduler's clock; its writes counted as the file is put in place.
struct AutoSaveStore {
  StoreTestApp t;
  platform::fake::FakeScheduler& clock = t.clock();
  FileWrites writes{t.settings_file()};
  std::shared_ptr<SettingsStore> store;
  AutoSaveStore() {
    t.app().platform().scheduler = &clock;
    store = open_settings_store(t.app()).value();
  }
};

TEST(AutoSave, BurstIsWrittenOnce100msAfterTheLastSet) {
  AutoSaveStore a;
  for (int i = 0; i < 10; ++i) {
    store_set(*a.store, "k" + std::to_string(i), i);
    a.clock.advance(5ms);
    EXPECT_EQ(a.writes.count(), 0);
  }
  a.clock.advance(94ms);  // 99 ms after the last set
  EXPECT_EQ(a.writes.count(), 0);
  a.clock.advance(1ms);
  EXPECT_EQ(a.writes.count(), 1);
  EXPECT_EQ(parse_json(read_file(a.t.settings_file()))->size(), 10u);
  a.clock.advance(1s);
  EXPECT_EQ(a.writes.count(), 1);
  // Nothing is left waiting once the burst is saved.
  EXPECT_EQ(a.clock.pending_later(), 0u);
}

TEST(AutoSave, ExplicitSaveCancelsThePendingOne) {
  AutoSaveStore a;
  store_set(*a.store, "k", 1);
  ASSERT_TRUE(store_save(*a.store));
  a.clock.advance(1s);
  EXPECT_EQ(a.writes.count(), 1);
  EXPECT_EQ(a.clock.pending_later(), 0u);
}

TEST(AutoSave, SteadyStreamIsStillSavedWithinASecond) {
  AutoSaveStore a;
  int writes_by_1s = -1;
  for (int ms = 0; ms <= 3000; ms += 50) {
    store_set(*a.store, "k", ms);
    if (ms == 1000) writes_by_1s = a.writes.count();
    a.clock.advance(50ms);
  }
  EXPECT_EQ(writes_by_1s, 1);
  // At 1000, 2000 and 3000 ms: a second after the first change each saves.
  EXPECT_EQ(a.writes.count(), 3);
  EXPECT_EQ(parse_json(read_file(a.t.settings_file())).value()["k"], 2950);
  a.clock.advance(50ms);  // 100 ms after the last set
  EXPECT_EQ(a.writes.count(), 4);
  EXPECT_EQ(parse_json(read_file(a.t.settings_file())).value()["k"], 3000);
}

// Without a thread to wait for it, a change waits for the next set (or an
// explicit or the exit save); nothing is lost.
TEST(AutoSave, AWakeThatCannotBeHadIsAskedForByTheNextSet) {
  AutoSaveStore a;
  a.clock.refuse_threads("Resource temporarily unavailable");
  store_set(*a.store, "k", 1);
  a.clock.refuse_threads("");
  a.clock.advance(1s);
  EXPECT_EQ(a.writes.count(), 0);
  store_set(*a.store, "k", 2);
  a.clock.advance(100ms);
  EXPECT_EQ(a.writes.count(), 1);
  EXPECT_EQ(parse_json(read_file(a.t.settings_file())).value()["k"], 2);
}

// A wake that comes after its store or its application has gone does nothing.
TEST(AutoSave, AWakeOutlivingItsStoreOrApplicationWritesNothing) {
  for (const bool app_goes : {false, true}) {
    SCOPED_TRACE(app_goes);
    platform::fake::FakeDesktop desktop;
    platform::fake::FakeScheduler& clock = desktop.clock;
    ScratchDir dir("outlived");
    const fs::path file = dir / "mirel_focus.json";
    FileWrites writes(file);
    auto app = std::make_unique<App>(desktop.platform(platform::fake::FakeDesktop::Clock::Fake), AppPaths{});
    auto store = make_settings_store(*app, file);
    store_set(*store, "k", 1);
    if (app_goes) {
      app.reset();
    } else {
      store.reset();
    }
    ASSERT_EQ(clock.pending_later(), 1u);
    clock.advance(1s);
    EXPECT_EQ(writes.count(), 0);
  }
}

// An automatic save that fails is said once in the log and tried again on
// the scheduler, later each time, until it is written; nothing waits for
// the next change.
TEST(AutoSave, AFailedSaveIsLoggedOnceAndTriedAgainUntilWritten) {
  StoreTestApp t(DataDir::Unwritable);
  platform::fake::FakeScheduler& clock = t.clock();
  t.app().platform().scheduler = &clock;
  const fs::path logs = t.root() / "logs";
  const LogHandle log_handle = init_logging_in(logs);
  ASSERT_TRUE(log_handle);
  auto store = open_settings_store(t.app()).value();
  store_set(*store, "k", "kept");
  clock.advance(100ms);  // the save, which fails
  clock.advance(1s);     // and its tries again: 1 s, then 2 s later
  clock.advance(2s);
  EXPECT_EQ(clock.pending_later(), 1u);
  auto log_text = [&] {
    log_handle.writer->flush();
    std::string text;
    for (auto& e : fs::directory_iterator(logs)) text += read_file(e.path());
    return text;
  };
  const std::string log = log_text();
  const std::string line = " WARN qarn::store: the settings could not be saved and are tried again: ";
  const auto first = log.find(line);
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(line, first + 1), std::string::npos) << log;

  // The folder can be made now: the next try writes, and nothing is left waiting.
  fs::remove(t.root() / "blocker");
  fs::create_directories(t.root() / "blocker");
  clock.advance(4s);
  EXPECT_EQ(parse_json(read_file(*t.data_dir() / "mirel_focus.json")).value()["k"], "kept");
  EXPECT_EQ(clock.pending_later(), 0u);
  EXPECT_NE(log_text().find("INFO qarn::store: the settings are saved again"), std::string::npos);
}

TEST(AutoSave, TimerWritesAfterABurst) {
  // The real scheduler writes on its own, a handful of times at most for
  // the whole burst (the test waits for the write, not for a fixed time).
  StoreTestApp t;
  FileWrites writes(t.settings_file());
  auto store = open_settings_store(t.app()).value();
  for (int i = 0; i < 20; ++i) store_set(*store, "k", i);
  auto written = [&] {
    auto j = parse_json(read_file(t.settings_file()));
    return j && j->is_object() && j->value("k", -1) == 19 && writes.count() >= 1;
  };
  for (int spins = 0; spins < 1000 && !written(); ++spins) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(written());
  EXPECT_LE(writes.count(), 3);
}

TEST(SettingsStore, ConcurrentSettersLoseNothing) {
  StoreTestApp t;
  auto store = open_settings_store(t.app()).value();
  std::vector<std::thread> threads;
  for (int n = 0; n < 8; ++n)
    threads.emplace_back([&, n] {
      for (int i = 0; i < 25; ++i) {
        store_set(*store, "t" + std::to_string(n) + "_" + std::to_string(i), i);
        (void)store_save(*store);
      }
    });
  for (auto& th : threads) th.join();
  auto file = parse_json(read_file(t.settings_file())).value();
  EXPECT_EQ(file.size(), 200u);
}

TEST(SettingsStore, ExitSaveWritesEveryOpenStore) {
  StoreTestApp t;
  auto store = open_settings_store(t.app()).value();
  store_set(*store, "k", "v");
  save_all_settings_stores(t.app());
  EXPECT_EQ(parse_json(read_file(t.settings_file())).value()["k"], "v");
}

}  // namespace
}  // namespace qarn
