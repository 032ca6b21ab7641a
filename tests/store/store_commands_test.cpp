// Machine identity, clipboard grab and the recent-log tail.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

#include "core/logging.hpp"
#include "store/machine_id.hpp"
#include "store/recent_logs.hpp"
#include "store_test_app.hpp"
#include "support/fifo.hpp"

namespace qarn {
namespace {

using namespace qarn::testing;

// Surrounding whitespace must not change the id: the same 32 digits with and without a final
// newline give one GUID, the first 32 hex digits of the hash grouped 8-4-4-4-12. An empty, blank
// or missing file falls back to kGenericMachineId.
TEST(MachineId, HashOfMachineIdAsGuid) {
  ScratchDir dir("mid");
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string expect;
  };
  // HMAC-SHA256("com.brenwick.qarn", id) = 22d62410dbfe4c1f0beafe52633d9ea1...
  const std::string known = "22d62410-dbfe-4c1f-0bea-fe52633d9ea1";
  for (const Case& c :
       {Case{"plain", "0123456789abcdef0123456789abcdef\n", known},
        Case{"no_newline", "0123456789abcdef0123456789abcdef", known}, Case{"empty", "", kGenericMachineId},
        Case{"blank", " \n", kGenericMachineId}, Case{"missing", std::nullopt, kGenericMachineId}}) {
    fs::path file = dir / c.name;
    if (c.content) write_file(file, *c.content);
    EXPECT_EQ(device_id_from(file), c.expect) << c.name;
  }

  // Through the command the answer depends on the machine running the test, so either the generic
  // id or any lowercase GUID shape passes.
  StoreTestApp t;
  std::string id = t.call("get_hardware_id").value().get<std::string>();
  EXPECT_TRUE(id == kGenericMachineId ||
              std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
      << id;
}

// The text comes back untrimmed, and an empty clipboard text is an answer, not an error. Only a
// failed read is refused, with the clipboard's own message after the prefix.
TEST(GrabSelection, AnswersTextOrTheClipboardError) {
  StoreTestApp t;
  t.clipboard().set_text("  selected \n");
  EXPECT_EQ(t.call("grab_selection").value(), "  selected \n");
  t.clipboard().set_text("");
  EXPECT_EQ(t.call("grab_selection").value(), "");
  t.clipboard().set_non_text("no text on the clipboard");
  EXPECT_EQ(t.call("grab_selection").error().text, "Failed to read clipboard: no text on the clipboard");
}

TEST(TailAtCharBoundary, CutsNeverInsideACharacter) {
  struct Case {
    std::string text;
    // Counted in bytes, not characters; the tail may be shorter than this but never longer.
    std::size_t limit;
    std::string expect;
  };
  const std::string e_acute = "\xc3\xa9", euro = "\xe2\x82\xac", emoji = "\xf0\x9f\x98\x80";
  // A start that lands on a continuation byte moves forward to the next character. For the 4 bytes
  // of "aéb" and limit 2, the start is byte 2, the second half of é, so it moves to byte 3 and
  // leaves "b".
  for (const Case& c : {Case{"abc", 3, "abc"}, Case{"abcd", 3, "bcd"}, Case{"", 0, ""},
                        Case{"a" + e_acute + "b", 2, "b"},  // would start inside é
                        Case{"a" + e_acute + "b", 3, e_acute + "b"}, Case{euro + euro, 5, euro},  // two bytes fewer
                        Case{emoji + "z", 4, "z"},                                                // three bytes fewer
                        Case{emoji + "z", 5, emoji + "z"}}) {
    EXPECT_EQ(tail_at_char_boundary(c.text, c.limit), c.expect) << c.text << " " << c.limit;
  }
}

TEST(RecentLogs, JoinsYesterdayAndTodayAndCutsTheTail) {
  const auto now =
      std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::minutes(3);  // just after midnight
  const std::string today = "qarn.2026-03-01.log", yesterday = "qarn.2026-02-28.log";
  // The files below are written under these names, so every case would miss them if the naming
  // gave another day.
  ASSERT_EQ(log_file_name(now), today);
  struct Case {
    const char* name;
    // No value means no such file, which differs from an empty one: with "A" from yesterday, a
    // missing today gives "A" but an empty today gives "A\n", since the separator is still added.
    std::optional<std::string> y, t;
    std::string expect;
  };
  const std::string big(200'000, 'x');
  const std::string multibyte = "\xc3\xa9" + std::string(153'599, 'b');  // the cut falls inside é
  // Read from its end, the file is cut inside a character; the tail is not.
  std::string emoji_big;
  for (int i = 0; i < 50'000; ++i) emoji_big += "\xf0\x9f\x98\x80";
  // The limit is 153,600 bytes of the joined text. In the last case 200,000 bytes and the
  // separator make 200,001, so the cut falls at 46,401, one byte into an emoji, and moves to
  // 46,404. That leaves 153,596 bytes of emoji and the newline.
  for (const Case& c : {Case{"only_today", std::nullopt, "B", "B"}, Case{"only_yesterday", "A", std::nullopt, "A"},
                        Case{"today_empty", "A", "", "A\n"}, Case{"yesterday_empty", "", "B", "B"},
                        Case{"both", "A\n", "B\n", "A\n\nB\n"}, Case{"neither", std::nullopt, std::nullopt, ""},
                        Case{"invalid_utf8_skipped", "bad\xff", "B", "B"},
                        Case{"exact_limit", std::string(153'600, 'y'), std::nullopt, std::string(153'600, 'y')},
                        Case{"long", big, std::nullopt, big.substr(200'000 - 153'600)},
                        Case{"multibyte", multibyte, std::nullopt, std::string(153'599, 'b')},
                        Case{"long_multibyte", emoji_big, "", emoji_big.substr(200'000 - 153'596) + "\n"}}) {
    ScratchDir dir("logs");
    if (c.y) write_file(dir / yesterday, *c.y);
    if (c.t) write_file(dir / today, *c.t);
    std::string got = recent_logs_text(dir.path(), now);
    // Sizes are compared first and the texts only as a bool, so a failure doesn't print strings of
    // 150 KB.
    EXPECT_EQ(got.size(), c.expect.size()) << c.name;
    EXPECT_TRUE(got == c.expect) << c.name;
  }
}

TEST(RecentLogs, SpecialFilesAmongTheLogsAreLeftOutWithoutBlocking) {
  // One instant names both files and is passed to the reader, so midnight passing during the test
  // can't shift the days.
  const auto now = std::chrono::system_clock::now();
  ScratchDir dir("logs-special");
  // Today's file a FIFO nobody writes, yesterday's a link to an endless device.
  ASSERT_EQ(::mkfifo((dir / log_file_name(now)).c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / log_file_name(now - std::chrono::hours(24)));
  // A starting value other than the expected empty text shows that the call really finished and
  // assigned its result.
  std::string got = "unset";
  EXPECT_TRUE(returns_despite_fifo(dir / log_file_name(now), [&] { got = recent_logs_text(dir.path(), now); }));
  EXPECT_EQ(got, "");
}

TEST(RecentLogs, CommandReadsTheAppLogFolder) {
  StoreTestApp t;
  write_file(log_dir(t.app()) / log_file_name(std::chrono::system_clock::now()), "today's line\n");
  EXPECT_EQ(t.call("read_recent_logs").value(), "today's line\n");
}

}  // namespace
}  // namespace qarn
