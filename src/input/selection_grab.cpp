#include "input/selection_grab.hpp"

#include <mutex>
#include <string>

#include "core/events.hpp"
#include "core/window_labels.hpp"
#include "platform/clipboard_ext.hpp"
#include "platform/keys.hpp"
#include "platform/scheduler.hpp"
#include "platform/selection.hpp"
#include "platform/window.hpp"
#include "util/utf8.hpp"
#include "windows/window_commands.hpp"

namespace qarn {

namespace {

// The application's grabs, one at a time; another handle's run beside them.
struct GrabSerial {
  std::mutex mutex;
};

constexpr std::chrono::milliseconds kAfterRelease{10};
constexpr std::chrono::milliseconds kAfterEmpty{20};
constexpr std::chrono::milliseconds kPollPause{10};
constexpr int kPolls = 20;

}  // namespace

void selection_grab_thread(App& app) {
  auto serial = app.state_or_create<GrabSerial>();
  std::lock_guard one_at_a_time(serial->mutex);
  auto sleep = [&app](std::chrono::milliseconds d) { (void)app.scheduler().sleep(d); };
  auto& p = app.platform();
  platform::KeySimulator* keys = p.keys;
  platform::ClipboardWriter* writer = p.clipboard_writer;
  auto read = [&]() -> Result<std::string> {
    if (!p.clipboard) return fail("clipboard unavailable");
    return p.clipboard->read_clipboard_text();
  };
  auto write = [&](const std::string& text) {
    if (writer) (void)writer->write_clipboard_text(text);
  };
  auto key = [&](std::uint16_t vk, platform::KeyDirection d) {
    if (keys) (void)keys->simulate_key(vk, d);
  };

  auto show_main = [&](const std::string& grabbed) {
    if (auto main = find_window(app, labels::kMain)) {
      commands::show_main_where_user_works(app, main);
      (void)emit_event(app, "ghost-shown", Json(grabbed));
    }
  };

  // Where the selection itself can be read, no key is sent and the
  // clipboard is left alone.
  if (platform::SelectionReader* selection = p.selection) {
    auto primary = selection->read_primary_selection(kPolls * kPollPause);
    if (!primary || primary->has_value()) {
      show_main(primary ? std::string(utf8::trim(**primary)) : std::string());
      return;
    }
    // Nobody owns it: only a copy can fetch the selection, and in a
    // terminal Ctrl+C would interrupt the running job instead.
    if (selection->focused_window_is_terminal()) {
      show_main("");
      return;
    }
  }

  std::string previous = read().value_or("");

  // The hot key's letter still down keeps the keyboard grabbed by us: a
  // copy sent now would come back to this process.
  if (keys) (void)keys->wait_keys_released(kGrabKeyReleaseLimit);
  using platform::KeyDirection;
  for (auto vk : {platform::kVkControl, platform::kVkAlt, platform::kVkShift, platform::kVkLeftWin}) {
    key(vk, KeyDirection::Release);
  }
  sleep(kAfterRelease);
  write("");
  sleep(kAfterEmpty);
  key(platform::kVkControl, KeyDirection::Press);
  key(platform::kVkC, KeyDirection::Click);
  key(platform::kVkControl, KeyDirection::Release);

  std::string grabbed;
  bool found = false;
  for (int i = 0; i < kPolls && !found; ++i) {
    sleep(kPollPause);
    auto text = read();
    if (!text) continue;
    auto trimmed = utf8::trim(*text);
    if (trimmed.empty()) continue;
    grabbed.assign(trimmed);
    found = true;
  }
  if (!found) write(previous);

  show_main(grabbed);
  if (keys) keys->release_held_keys();
}

}  // namespace qarn
