/*
 * Grabs key combinations on the root window and calls their handlers when they go down and up. One
 * thread owns the connection and the registrations: public calls from elsewhere are queued as jobs
 * by run, which wakes the thread through a pipe and waits for the answer. The loop takes jobs
 * first, then key events, which dispatch matches to a registration, and then sleeps on the
 * connection and the pipe. Handlers run on that same thread, so a slow one holds up both later
 * keys and waiting callers.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib defines Status as a macro; ours is the result type.
#undef Status

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include "platform/x11/x11_hotkeys.hpp"

#include <fmt/format.h>
#include <atomic>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/scheduler.hpp"
#include "platform/x11/x11_error_trap.hpp"

namespace qarn::platform::x11 {

namespace {

// CapsLock and NumLock are left out, so a press matches its registration in whichever state they
// are.
constexpr unsigned kRelevantMods = ShiftMask | ControlMask | Mod1Mask | Mod4Mask;

unsigned x_modifiers(std::uint32_t mods) {
  unsigned x = 0;
  if (mods & kHotkeyModAlt) x |= Mod1Mask;
  if (mods & kHotkeyModControl) x |= ControlMask;
  if (mods & kHotkeyModShift) x |= ShiftMask;
  if (mods & kHotkeyModSuper) x |= Mod4Mask;
  return x;
}

// Finds which modifier bit NumLock sits on. Row m of the map stands for bit 1 << m, so NumLock in
// row 4 gives 16, which is Mod2Mask, also the answer when it is not found.
unsigned num_lock_mask(Display* d) {
  unsigned mask = Mod2Mask;
  KeyCode num = XKeysymToKeycode(d, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(d);
  if (!map) return mask;
  for (int m = 0; m < 8; ++m) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      if (num != 0 && map->modifiermap[m * map->max_keypermod + k] == num) mask = 1u << m;
    }
  }
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

struct X11HotkeyService::Impl {
  struct Registration {
    std::uint32_t id;
    std::uint32_t modifiers;
    std::uint8_t key;
    KeyCode keycode;
    unsigned xmods;
    HotkeyHandler handler;
    bool down = false;
  };

  Display* display = nullptr;
  ::Window root = 0;
  int wake[2] = {-1, -1};
  std::thread thread;
  std::atomic<bool> stopping{false};
  std::mutex jobs_mutex;
  std::deque<std::function<void()>> jobs;
  // Touched only on the service's thread.
  std::vector<Registration> registrations;
  std::vector<unsigned> lock_variants;

  ~Impl() {
    if (thread.joinable()) {
      stopping = true;
      poke();
      thread.join();
    }
    if (display) XCloseDisplay(display);
    for (int fd : wake) {
      if (fd >= 0) close(fd);
    }
  }

  void poke() {
    char c = 1;
    (void)!write(wake[1], &c, 1);
  }

  Status run(std::function<Status()> job) {
    // A handler may register or unregister from the service's thread; queued, such a call would
    // wait for itself.
    if (std::this_thread::get_id() == thread.get_id()) return job();
    auto promise = std::make_shared<std::promise<Status>>();
    auto answer = promise->get_future();
    {
      std::lock_guard lock(jobs_mutex);
      jobs.push_back([promise, job = std::move(job)] { promise->set_value(job()); });
    }
    poke();
    return answer.get();
  }

  void run_jobs() {
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard lock(jobs_mutex);
        if (jobs.empty()) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      // Run with the lock released, so that others can queue while it works.
      job();
    }
  }

  void ungrab(const Registration& r) {
    for (unsigned v : lock_variants) XUngrabKey(display, r.keycode, r.xmods | v, root);
  }

  Status do_register(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id, HotkeyHandler handler) {
    if (key < 'A' || key > 'Z') return fail("register hot key", fmt::format("unsupported key code {:#04x}", key));
    for (const auto& r : registrations) {
      if (r.id == id) return fail("register hot key", "the combination is already registered");
    }
    // Letters map by offset: 'C' is two past 'A', so it becomes XK_a + 2, which is XK_c.
    KeyCode keycode = XKeysymToKeycode(display, static_cast<KeySym>(XK_a + (key - 'A')));
    if (keycode == 0) return fail("register hot key", fmt::format("no key {} on this keyboard", char(key)));
    Registration r{id, modifiers, key, keycode, x_modifiers(modifiers), std::move(handler)};
    int code = 0;
    {
      XErrorTrap trap(display);
      for (unsigned v : lock_variants) {
        XGrabKey(display, keycode, r.xmods | v, root, False, GrabModeAsync, GrabModeAsync);
      }
      code = trap.sync();
      // Some lock variants may have been granted before one was refused; none may stay behind, or
      // the key would be taken without a registration.
      if (code != 0) ungrab(r);
    }
    // Shown to the user as is: what happened and what to do about it.
    if (code == BadAccess)
      return fail(
          fmt::format("{} is already used by another program. Choose another combination in Settings, or "
                      "free it in the program that uses it.",
                      hotkey_combination_text(modifiers, key)));
    if (code != 0) return fail("register hot key", x_error_text(display, code));
    registrations.push_back(std::move(r));
    return {};
  }

  Status do_unregister_all() {
    {
      XErrorTrap trap(display);
      for (const auto& r : registrations) ungrab(r);
      trap.sync();
    }
    registrations.clear();
    return {};
  }

  void dispatch(const XKeyEvent& ev, bool press) {
    HotkeyHandler handler;
    HotkeyEvent out;
    for (auto& r : registrations) {
      if (r.keycode != ev.keycode) continue;
      if (press) {
        // r.down drops the repeats of a held key, which come as further presses.
        if ((ev.state & kRelevantMods) != r.xmods || r.down) continue;
        r.down = true;
      } else {
        // Modifiers are not compared on release, as Ctrl may be let go before the letter; the
        // press alone decides.
        if (!r.down) continue;
        r.down = false;
      }
      // Copied out and called after the loop, because a handler that unregisters empties the
      // vector being walked.
      handler = r.handler;
      out = {r.modifiers, r.key, r.id, press ? HotkeyState::Pressed : HotkeyState::Released};
      break;
    }
    if (handler) handler(out);
  }

  void loop() {
    while (!stopping) {
      run_jobs();
      while (XPending(display) > 0) {
        XEvent ev;
        XNextEvent(display, &ev);
        if (ev.type == KeyPress || ev.type == KeyRelease) dispatch(ev.xkey, ev.type == KeyPress);
      }
      pollfd fds[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents & POLLIN) {
        char buf[64];
        // Many pokes may have piled up; the non-blocking read ends the loop when the pipe is
        // empty. The jobs are taken after this, in the next round, so none is missed.
        while (read(wake[0], buf, sizeof buf) > 0) {}
      }
    }
  }
};

Result<std::unique_ptr<X11HotkeyService>> X11HotkeyService::create(const char* display_name) {
  auto impl = std::make_unique<Impl>();
  impl->display = XOpenDisplay(display_name);
  if (!impl->display) return fail("XOpenDisplay", "cannot open the X display");
  if (pipe2(impl->wake, O_CLOEXEC | O_NONBLOCK) != 0) return fail("hot keys", "cannot create a wake-up pipe");
  impl->root = DefaultRootWindow(impl->display);
  // Held keys repeat as presses only, so a held combination is one press.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl->display, True, &supported);
  unsigned num = num_lock_mask(impl->display);
  // With NumLock on Mod2Mask these are 0, 2, 16 and 18: X matches a grab's modifiers exactly, so
  // each state needs its own.
  impl->lock_variants = {0, LockMask, num, LockMask | num};
  XSync(impl->display, False);
  Impl* raw = impl.get();
  try {
    impl->thread = named_thread("x11-hotkeys", [raw] { raw->loop(); });
  } catch (const std::system_error& e) {
    return fail("hot keys", e.what());
  }
  return std::unique_ptr<X11HotkeyService>(new X11HotkeyService(std::move(impl)));
}

X11HotkeyService::X11HotkeyService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11HotkeyService::~X11HotkeyService() = default;

Status X11HotkeyService::register_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id,
                                         HotkeyHandler handler) {
  // Capturing by reference holds because run returns only after the job has.
  return impl_->run([&] { return impl_->do_register(modifiers, key, id, std::move(handler)); });
}

Status X11HotkeyService::unregister_all_hotkeys() {
  return impl_->run([&] { return impl_->do_unregister_all(); });
}

}  // namespace qarn::platform::x11
