// The pages' unsaved edits: only the pages that hold some are asked for
// them, the wait ends with their answers (or with a page saying it holds
// none any more), a page that never answers costs the bound and no more, and
// the event loop's own thread never waits for the answers it must bring.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "core/app.hpp"
#include "platform/fake/fake_desktop.hpp"
#include "store/unsaved_edits.hpp"
#include "util/ordered_json.hpp"

namespace qarn {
namespace {

using namespace std::chrono_literals;

struct EditsApp {
  platform::fake::FakeDesktop desktop;
  platform::fake::FakeWindowHost& host = desktop.windows;
  std::unique_ptr<App> app;
  EditsApp() {
    // The caller is never the event loop's thread, as for a command or a
    // signal.
    host.set_on_main_thread(false);
    app = std::make_unique<App>(desktop.platform(), AppPaths{});
    for (const char* label : {"main", "settings", "history"}) host.add_window(label);
  }
  // The labels asked for their edits so far, and the round of the last.
  std::vector<std::string> asked(std::uint64_t* round = nullptr) {
    std::vector<std::string> out;
    for (const auto& e : host.take_events()) {
      if (e.name != kSaveEditsEvent) continue;
      out.push_back(e.target);
      if (round) *round = parse_json(e.payload_json).value()["round"].get<std::uint64_t>();
    }
    return out;
  }
};

// Waits (bounded) until the fake host has recorded the request.
std::vector<std::string> await_asked(EditsApp& a, std::uint64_t& round) {
  for (int i = 0; i < 3000; ++i) {
    auto got = a.asked(&round);
    if (!got.empty()) return got;
    std::this_thread::sleep_for(1ms);
  }
  return {};
}

TEST(UnsavedEdits, OnlyThePagesHoldingSomeAreAskedAndTheirAnswerEndsTheWait) {
  EditsApp a;
  // Nothing held: nothing asked, no wait.
  EXPECT_FALSE(any_unsaved_edits(*a.app));
  EXPECT_TRUE(save_unsaved_edits(*a.app, 30s));
  EXPECT_TRUE(a.asked().empty());

  note_unsaved_edits(*a.app, "settings", true);
  note_unsaved_edits(*a.app, "main", true);
  EXPECT_TRUE(any_unsaved_edits(*a.app));
  // The caller's own page is left out.
  auto saved = std::async(std::launch::async, [&] { return save_unsaved_edits(*a.app, 30s, "main"); });
  std::uint64_t round = 0;
  EXPECT_EQ(await_asked(a, round), std::vector<std::string>{"settings"});
  EXPECT_EQ(saved.wait_for(50ms), std::future_status::timeout);
  unsaved_edits_saved(*a.app, "settings", round);
  EXPECT_TRUE(saved.get());

  // A page that says it holds none any more ends the wait too.
  saved = std::async(std::launch::async, [&] { return save_unsaved_edits(*a.app, 30s); });
  auto second = await_asked(a, round);
  std::sort(second.begin(), second.end());
  EXPECT_EQ(second, (std::vector<std::string>{"main", "settings"}));
  note_unsaved_edits(*a.app, "main", false);
  unsaved_edits_saved(*a.app, "settings", round);
  EXPECT_TRUE(saved.get());
}

TEST(UnsavedEdits, APageThatNeverAnswersCostsTheBoundAndAGoneOneNothing) {
  EditsApp a;
  note_unsaved_edits(*a.app, "history", true);
  note_unsaved_edits(*a.app, "settings", true);
  a.host.remove_window("history");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(save_unsaved_edits(*a.app, 200ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_EQ(a.asked(), std::vector<std::string>{"settings"});

  // The event loop's thread brings the answers: it never waits for them.
  a.host.set_on_main_thread(true);
  EXPECT_FALSE(save_unsaved_edits(*a.app, 30s));
  EXPECT_TRUE(a.asked().empty());
}

}  // namespace
}  // namespace qarn
