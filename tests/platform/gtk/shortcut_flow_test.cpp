// The global shortcuts on the real desktop with the real interface, core and
// X hot keys, while another program holds the snipe shortcut's combination:
// main says so once it is first shown, the settings row shows it as not
// working, another shortcut can still be changed, a letter without Ctrl, Alt
// or Win is refused, and main shows a changed summon shortcut at once.
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

#include <unistd.h>

#include <cstdlib>

#include "app/startup.hpp"
#include "bridge/embedded_assets.hpp"
#include "core/app.hpp"
#include "core/logging.hpp"
#include "desktop_shell.hpp"
#include "input/clipboard_listener.hpp"
#include "platform/gtk/gtk_host.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "util/ordered_json.hpp"
#include "windows/window_commands.hpp"

#ifdef QARN_HAVE_ASSETS

namespace qarn {
namespace {

using platform::gtk::pump_until;

constexpr const char* kHeld =
    "Shortcut not working: Screen Snipe (Ctrl+Alt+S): Ctrl+Alt+S is already used by another program. Choose "
    "another combination in Settings, or free it in the program that uses it.";

// Another program's hold on Ctrl+Alt+S, from before the start.
struct OtherProgram {
  Display* d = XOpenDisplay(nullptr);
  void grab(KeySym key = XK_s) {
    XGrabKey(d, XKeysymToKeycode(d, key), ControlMask | Mod1Mask, DefaultRootWindow(d), False, GrabModeAsync,
             GrabModeAsync);
    XSync(d, False);
  }
  ~OtherProgram() {
    if (d) XCloseDisplay(d);
  }
};

class ShortcutFlow : public testing::DesktopShellTest<> {
 protected:
  void SetUp() override {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs an X display (the test command runs xvfb-run)";
    if (!testing::have_keyring()) GTEST_SKIP() << "needs the Secret Service";
    ASSERT_TRUE(other_.d);
    // The process's one hot-key service, which the desktop tests before this
    // one in the same process may have left holding our combinations.
    platform::Platform shared;
    testing::x11_services(shared);
    ASSERT_TRUE(shared.hotkeys);
    hotkeys_ = shared.hotkeys;
    (void)hotkeys_->unregister_all_hotkeys();
    other_.grab();
    testing::DesktopStart s;
    // Started with --minimized: main is first shown by the user, later.
    s.args = {"qarn", "--minimized"};
    s.assets = embedded_assets();
    s.keyring = true;
    s.services = [this](platform::Platform& p) { p.hotkeys = hotkeys_; };
    auto started = start_desktop(std::move(s));
    ASSERT_TRUE(started) << started.error().text;
  }
  void TearDown() override {
    if (hotkeys_) (void)hotkeys_->unregister_all_hotkeys();
    stop_desktop();
  }

  std::string toasts(const std::string& label) {
    return run(label, "[...document.querySelectorAll('[data-toast-message]')].map(t => t.textContent).join('|')");
  }
  // A combination pressed while a recorder listens, as the page receives it.
  void press(const std::string& key, bool ctrl, bool alt, bool shift = false) {
    run("settings", "window.dispatchEvent(new KeyboardEvent('keydown', {key: " + q(key) +
                        ", ctrlKey: " + (ctrl ? "true" : "false") + ", altKey: " + (alt ? "true" : "false") +
                        ", shiftKey: " + (shift ? "true" : "false") + ", bubbles: true, cancelable: true})); 1");
  }
  void record(const std::string& recorder) {
    run("settings", "document.querySelector('[data-recorder=\"" + recorder + "\"] button[aria-label]').click(); 1");
    ASSERT_TRUE(until("settings", "document.body.textContent.includes('Press combination...')"));
  }
  std::string stored() { return settings_text(); }

  OtherProgram other_;
  platform::HotkeyService* hotkeys_ = nullptr;
};

TEST_F(ShortcutFlow, AHeldShortcutIsToldAndTheOthersStillChange) {
  ASSERT_TRUE(until("main", view("main")));
  // Hidden main says nothing yet: a toast there would go unseen.
  pump_until([] { return false; }, 1500);
  EXPECT_EQ(run("main", "document.hasFocus()"), "false");
  EXPECT_EQ(toasts("main").find("Shortcut not working"), std::string::npos);

  // The user summons main, which is shown and focused as the tray and the summon shortcut do.
  ASSERT_TRUE(window("main")->show());
  ASSERT_TRUE(window("main")->set_focus());
  ASSERT_TRUE(pump_until([&] { return visible("main"); }, 20000));
  app().flags().sticky.store(true);
  ASSERT_TRUE(until("main", "document.body.textContent.includes(" + q(kHeld) + ")")) << toasts("main");

  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 20000));
  ASSERT_TRUE(until("settings", "document.querySelector('[data-recorder=\"snipe\"] [data-shortcut-refused]')"));
  EXPECT_EQ(run("settings", "document.querySelectorAll('[data-shortcut-refused]').length"), "1");

  // Translate Screen to a free combination: registered and saved, though snipe is held.
  record("translate-screen");
  press("Control", true, false);
  press("q", true, true);
  ASSERT_TRUE(pump_until(
      [&] { return stored().find("\"translate_screen_shortcut\": \"Ctrl+Alt+Q\"") != std::string::npos; }, 20000))
      << toasts("settings");
  EXPECT_EQ(toasts("settings").find("Shortcut error"), std::string::npos) << toasts("settings");

  // A letter alone is refused while recording; nothing is saved.
  record("summon");
  press("z", false, false);
  ASSERT_TRUE(until("settings", "document.body.textContent.includes('A global shortcut needs Ctrl, Alt or Win')"));
  press("y", true, false, true);
  ASSERT_TRUE(
      pump_until([&] { return stored().find("\"summon_shortcut\": \"Ctrl+Shift+Y\"") != std::string::npos; }, 20000))
      << toasts("settings");
  // Main shows the new summon shortcut without a restart.
  ASSERT_TRUE(until("main",
                    "[...document.querySelectorAll('[data-shortcut] kbd')].map(k => k.textContent).join('+') "
                    "=== 'CTRL+SHIFT+Y'"))
      << run("main", "document.querySelector('[data-shortcut]').textContent");
  // The row reads the core's word once the save is over, which can come after main's event.
  EXPECT_TRUE(until("settings", "document.querySelectorAll('[data-shortcut-refused]').length === 1"));
  app().flags().sticky.store(false);
}

// Ctrl+Alt+X held by another program and pressed from the keyboard while
// the summon recorder listens: the X never reaches the page, and once every
// key is let go the recorder holds nothing and says why nothing was taken.
TEST_F(ShortcutFlow, ACombinationAnotherProgramHoldsIsToldOnceTheKeysAreLetGo) {
  other_.grab(XK_x);
  ASSERT_TRUE(commands::open_settings_window(app()));
  ASSERT_TRUE(pump_until([&] { return visible("settings"); }, 20000));
  ASSERT_TRUE(until("settings", "document.querySelector('[data-recorder=\"summon\"]')"));
  const std::string caps = "[...document.querySelectorAll('[data-recorder=\"summon\"] kbd')].map(k => k.textContent).join('+')";
  for (int delay : {15, 120}) {
    SCOPED_TRACE(delay);
    ASSERT_NO_FATAL_FAILURE(record("summon"));
    ASSERT_EQ(testing::run_pumping({"xdotool", "search", "--sync", "--name", "^Qarn Settings$", "windowfocus", "--sync"}),
              0);
    const std::string d = std::to_string(delay);
    for (const char* step : {"keydown ctrl", "keydown alt", "keydown x", "keyup x", "keyup alt", "keyup ctrl"})
      ASSERT_EQ(testing::run_pumping({"bash", "-c", "xdotool " + std::string(step) + " && sleep 0." + (delay < 100 ? "015" : "12")}), 0);
    EXPECT_TRUE(until("settings", "document.querySelector('[data-recorder=\"summon\"]').textContent.includes("
                                  "'No key arrived with Ctrl+Alt.')"))
        << run("settings", "document.querySelector('[data-recorder=\"summon\"]').textContent");
    EXPECT_EQ(run("settings", caps), q("")) << "still shown as held";
    // Still recording, and Escape ends it with the old shortcut kept.
    EXPECT_EQ(run("settings", "document.querySelector('[data-recorder=\"summon\"]').textContent.includes('REC')"), "true");
    xdo("key Escape");
    EXPECT_TRUE(until("settings", caps + " === 'Ctrl+Alt+Z'")) << run("settings", caps);
  }
}

}  // namespace
}  // namespace qarn

#endif
