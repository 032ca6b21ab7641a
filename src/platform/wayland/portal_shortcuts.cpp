/*
 * Binds global hotkeys through the desktop's GlobalShortcuts portal over D-Bus, and grabs a
 * combination on X11 where the portal leaves it without a trigger. Each hotkey gets a session of
 * its own: bind creates it, asks for one shortcut in it, checks the trigger that comes back and
 * only then stores a registration. Presses and releases arrive as signals on a thread that create
 * starts, and on_signal finds the handler by session and name. The registrations are shared
 * between that thread and the callers, so the mutex guards them; handlers run outside it.
 */
#include "platform/wayland/portal_shortcuts.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/wayland/portal.hpp"

namespace qarn::platform::wayland {

namespace {

constexpr const char* kInterface = "org.freedesktop.portal.GlobalShortcuts";

// The casts to unsigned char matter: isspace and toupper are undefined for negative values, which
// a plain char holds for non-ASCII bytes where it is signed.
std::string upper_trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// A session handle comes as an object path or, as documented, a string.
std::string session_of(GVariant* results) {
  // Looked up without an expected type, because either of two types is accepted below.
  GVariant* v = results ? g_variant_lookup_value(results, "session_handle", nullptr) : nullptr;
  if (!v) return {};
  std::string out;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  // The handle later serves as an object path in close_session, so text that is no valid path
  // counts as no session. An empty result is what create_session takes for failure.
  return g_variant_is_object_path(out.c_str()) ? out : std::string{};
}

// The trigger description the desktop gave the shortcut with this name;
// nothing when it left the shortcut out.
std::optional<std::string> bound_trigger(GVariant* results, std::string_view name) {
  // A list of another type also comes back null, and so reads as a shortcut left out.
  GVariant* list = results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
  if (!list) return std::nullopt;
  std::optional<std::string> out;
  GVariantIter it;
  g_variant_iter_init(&it, list);
  const gchar* id = nullptr;
  GVariant* props = nullptr;
  while (g_variant_iter_loop(&it, "(&s@a{sv})", &id, &props)) {
    // The first match wins, but the loop runs on to its end: g_variant_iter_loop frees props on
    // its next step, so a break here would leak it.
    if (out || name != id) continue;
    const gchar* trigger = nullptr;
    // A shortcut that is listed without a description gives an empty string, not nullopt. The text
    // is copied here, before the next step frees props.
    out = g_variant_lookup(props, "trigger_description", "&s", &trigger) && trigger ? trigger : "";
  }
  g_variant_unref(list);
  return out;
}

}  // namespace

// Control and Shift with key 'S' give "CTRL+SHIFT+s": modifiers in a fixed order, then the key in
// lower case.
std::string portal_trigger(std::uint32_t mods, std::uint8_t key) {
  std::string out;
  if (mods & kHotkeyModControl) out += "CTRL+";
  if (mods & kHotkeyModAlt) out += "ALT+";
  if (mods & kHotkeyModShift) out += "SHIFT+";
  if (mods & kHotkeyModSuper) out += "LOGO+";
  return out + static_cast<char>(std::tolower(key));
}

// Reads text such as "Ctrl+Shift+s" part by part, whatever its case or the spaces around each
// part, into modifiers and an upper-case key. One part it does not know makes the whole text
// unreadable, so nullopt means "cannot tell", not "no trigger"; bind relies on that difference.
std::optional<Combination> read_trigger_description(std::string_view text) {
  Combination c;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    // The last part has no '+' after it; ending it at size() puts start past the end and stops the
    // loop. With "Ctrl+", start equals size() once more, the part is empty and the text is
    // unreadable.
    if (plus == std::string_view::npos) plus = text.size();
    const std::string part = upper_trimmed(text.substr(start, plus - start));
    start = plus + 1;
    if (part == "CTRL" || part == "CONTROL" || part == "PRIMARY") {
      c.modifiers |= kHotkeyModControl;
    } else if (part == "ALT") {
      c.modifiers |= kHotkeyModAlt;
    } else if (part == "SHIFT") {
      c.modifiers |= kHotkeyModShift;
    } else if (part == "LOGO" || part == "SUPER" || part == "META" || part == "WIN") {
      c.modifiers |= kHotkeyModSuper;
    } else if (part.size() == 1 && part[0] >= 'A' && part[0] <= 'Z' && c.key == 0) {
      // Taken only while no key is set, so the second letter of "A+B" falls through to the
      // unreadable case.
      c.key = static_cast<std::uint8_t>(part[0]);
    } else {
      return std::nullopt;
    }
  }
  // Modifiers alone, as in "Ctrl+Alt", are no combination.
  if (c.key == 0) return std::nullopt;
  return c;
}

struct PortalShortcutService::Impl {
  // One bound hotkey. The session and name together identify it in a signal; id, modifiers and key
  // are handed back to the handler in its event.
  struct Registration {
    std::string session;
    std::string name;
    std::uint32_t id = 0;
    std::uint32_t modifiers = 0;
    std::uint8_t key = 0;
    HotkeyHandler handler;
  };

  Bus bus;
  // Bounds each portal request separately; one bind makes up to two.
  std::chrono::milliseconds limit{kBindLimit};
  // Private to the service's thread, so signals do not depend on the program running a main loop
  // of its own.
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  // Zero means not subscribed, which the destructor checks.
  guint activated = 0, deactivated = 0;
  // Guards registrations only. It is not held during portal calls or handlers.
  std::mutex mutex;
  std::vector<Registration> registrations;

  // Also cleans up an Impl that create gave up on halfway, hence the check on each member. The
  // join comes before the unrefs because the thread uses the loop and context until it ends. A
  // thread cannot join itself, so this must not run from a handler.
  ~Impl() {
    if (activated) g_dbus_connection_signal_unsubscribe(bus.get(), activated);
    if (deactivated) g_dbus_connection_signal_unsubscribe(bus.get(), deactivated);
    if (loop) g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
    if (loop) g_main_loop_unref(loop);
    if (ctx) g_main_context_unref(ctx);
  }

  // On the service's own thread.
  static void on_signal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                        GVariant* params, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // g_variant_get needs a format that fits the value, so a signal of another shape is dropped
    // first.
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* shortcut = nullptr;
    // Both strings point into params and hold only during this call; the timestamp and options are
    // skipped.
    g_variant_get(params, "(&o&sta{sv})", &session, &shortcut, nullptr, nullptr);
    // The handler is copied out and called after the lock is released, so one that registers or
    // unregisters hotkeys does not deadlock on the mutex.
    HotkeyHandler handler;
    HotkeyEvent ev;
    {
      std::lock_guard lock(self->mutex);
      for (const auto& r : self->registrations) {
        if (r.session != session || r.name != shortcut) continue;
        handler = r.handler;
        // Only two signals are subscribed, so whatever is not Activated is Deactivated.
        ev = {r.modifiers, r.key, r.id,
              std::string_view(signal) == "Activated" ? HotkeyState::Pressed : HotkeyState::Released};
      }
    }
    // Empty when nothing matched, as for a signal that arrives after its hotkey was unregistered.
    if (handler) handler(ev);
  }

  // Blocks the caller for at most 2000 ms. A failure is ignored, since the caller has dropped the
  // session either way.
  void close_session(const std::string& session) {
    if (session.empty()) return;
    GVariant* r =
        g_dbus_connection_call_sync(bus.get(), kPortalName, session.c_str(), "org.freedesktop.portal.Session", "Close",
                                    nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (r) g_variant_unref(r);
  }

  std::string no_answer_text(const PortalError& e) const {
    if (e.kind == PortalFailure::Absent) return "the desktop's shortcut portal is gone";
    if (e.kind == PortalFailure::NoAnswer)
      return fmt::format("the desktop's shortcut portal did not answer within {} seconds", limit.count() / 1000);
    return "the desktop's shortcut portal refused: " + e.text;
  }

  // `refused`: the portal answered that it makes no session.
  Result<std::string> create_session(bool* refused = nullptr) {
    // One token names the request, the other the session. The request's token goes both into the
    // options and to portal_request, and the two must agree.
    const std::string token = portal_token(), session_token = portal_token();
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(session_token.c_str()));
    auto answer =
        portal_request(bus.get(), kInterface, "CreateSession", g_variant_new("(a{sv})", &options), token, limit);
    if (!answer) return fail(no_answer_text(answer.error()));
    if (answer->response != 0) {
      // Set only for an answer that says no. A timeout or an answer without a handle leaves it
      // false, so these do not lead to an X11 grab.
      if (refused) *refused = true;
      return fail("the desktop refused a shortcut session");
    }
    std::string session = session_of(answer->results.get());
    if (session.empty()) return fail("the desktop's shortcut portal answered no session");
    return session;
  }

  // Runs on the caller's thread and waits for both portal requests. `unbound` turns true only
  // where the portal made no session or gave no trigger, the cases in which PortalAndX11Hotkeys
  // may grab the combination itself.
  Status bind(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id, HotkeyHandler handler, std::string_view name,
              std::string_view description, bool* unbound = nullptr) {
    // Same range as read_trigger_description accepts, so the key asked for and the key given can
    // be compared.
    if (key < 'A' || key > 'Z') return fail("register hot key", fmt::format("unsupported key code {:#04x}", key));
    const std::string combo = hotkey_combination_text(modifiers, key);
    {
      std::lock_guard lock(mutex);
      for (const auto& r : registrations)
        if (r.id == id || r.name == name) return fail("register hot key", "the combination is already registered");
    }
    // xdg-desktop-portal offers the interface where some back end's file
    // names it, whether that back end serves it or not (KDE's, installed
    // beside GNOME's, refuses every session there): nothing is bound.
    bool no_session = false;
    auto session = create_session(&no_session);
    if (!session) {
      if (unbound) *unbound = no_session;
      return fail(fmt::format("{} could not be bound: {}", combo, session.error().text));
    }
    const std::string token = portal_token(), trigger = portal_trigger(modifiers, key);
    GVariantBuilder shortcut;
    g_variant_builder_init(&shortcut, G_VARIANT_TYPE_VARDICT);
    // A string_view need not end in a null byte, so it is copied into a string first; the variant
    // then keeps its own copy.
    g_variant_builder_add(&shortcut, "{sv}", "description", g_variant_new_string(std::string(description).c_str()));
    g_variant_builder_add(&shortcut, "{sv}", "preferred_trigger", g_variant_new_string(trigger.c_str()));
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
    // Adding the inner builder ends and consumes it, as g_variant_new does below with the list and
    // options, so none is cleared by hand.
    g_variant_builder_add(&list, "(sa{sv})", std::string(name).c_str(), &shortcut);
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    auto answer =
        portal_request(bus.get(), kInterface, "BindShortcuts",
                       g_variant_new("(oa(sa{sv})sa{sv})", session->c_str(), &list, "", &options), token, limit);
    // Shown to the user as is, like a combination another program holds.
    auto refused = [&](std::string why) -> Status {
      // No registration holds this session yet, so unregister_all_hotkeys would not find it; each
      // failure from here on has to close it.
      close_session(*session);
      return fail(std::move(why));
    };
    if (!answer) return refused(fmt::format("{} could not be bound: {}", combo, no_answer_text(answer.error())));
    if (answer->response != 0)
      return refused(
          fmt::format("The desktop refused {}. Choose another combination in Settings, or allow it in the "
                      "desktop's shortcut settings.",
                      combo));
    auto bound = bound_trigger(answer->results.get(), name);
    // Left out of the list and listed with an empty trigger count the same: no key press would
    // reach the program.
    if (unbound) *unbound = !bound || bound->empty();
    if (!bound || bound->empty())
      return refused(
          fmt::format("The desktop did not bind {}. Choose another combination in Settings, or set it in "
                      "the desktop's shortcut settings.",
                      combo));
    // Asked for Ctrl+Shift+S and told "Ctrl+Alt+S", the two differ and the binding is given up,
    // with `unbound` still false. A description that cannot be read, such as one in words, is
    // accepted as it stands.
    if (auto given = read_trigger_description(*bound); given && !(*given == Combination{modifiers, key}))
      return refused(
          fmt::format("The desktop offered {} instead of {}, so it is not used. Choose another combination "
                      "in Settings, or free {} in the desktop's shortcut settings.",
                      *bound, combo, combo));
    // From here on on_signal can find the hotkey, and its session stays open until it is
    // unregistered.
    std::lock_guard lock(mutex);
    registrations.push_back({*session, std::string(name), id, modifiers, key, std::move(handler)});
    return {};
  }
};

// Fails before any thread exists if the bus or the portal interface is missing. The order matters:
// context and loop, then the subscriptions, then the thread that serves them.
Result<std::unique_ptr<PortalShortcutService>> PortalShortcutService::create(const char* bus_address,
                                                                             std::chrono::milliseconds limit) {
  auto impl = std::make_unique<Impl>();
  impl->bus = QARN_TRY(open_portal_bus(bus_address));
  impl->limit = limit;
  if (!portal_offers(impl->bus.get(), kInterface)) return fail("the desktop offers no GlobalShortcuts portal");
  impl->ctx = g_main_context_new();
  impl->loop = g_main_loop_new(impl->ctx, FALSE);
  // Subscribed with the service's context as the thread's default, so the
  // signals are heard on the service's thread.
  g_main_context_push_thread_default(impl->ctx);
  // The signals carry a raw pointer to Impl. It stays valid because only the unique_ptr moves, not
  // the object, and ~Impl unsubscribes.
  for (auto [signal, slot] : {std::pair{"Activated", &impl->activated}, std::pair{"Deactivated", &impl->deactivated}})
    *slot = g_dbus_connection_signal_subscribe(impl->bus.get(), kPortalName, kInterface, signal, kPortalPath, nullptr,
                                               G_DBUS_SIGNAL_FLAGS_NONE, &Impl::on_signal, impl.get(), nullptr);
  g_main_context_pop_thread_default(impl->ctx);
  GMainLoop* loop = impl->loop;
  try {
    impl->thread = std::thread([loop] { g_main_loop_run(loop); });
  } catch (const std::system_error& e) {
    return fail("shortcut thread", e.what());
  }
  return std::unique_ptr<PortalShortcutService>(new PortalShortcutService(std::move(impl)));
}

PortalShortcutService::PortalShortcutService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Sessions are closed while the bus is still open; impl_ is destroyed afterwards and stops the
// thread.
PortalShortcutService::~PortalShortcutService() { (void)unregister_all_hotkeys(); }

Status PortalShortcutService::register_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id,
                                              HotkeyHandler handler) {
  // The name follows from the id, so id 26 gives "shortcut-0000001a" each time.
  const std::string name = fmt::format("shortcut-{:08x}", id);
  return impl_->bind(modifiers, key, id, std::move(handler), name, hotkey_combination_text(modifiers, key));
}

Status PortalShortcutService::register_named_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id,
                                                    HotkeyHandler handler, std::string_view name,
                                                    std::string_view description) {
  return impl_->bind(modifiers, key, id, std::move(handler), name, description);
}

Status PortalShortcutService::bind_named_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id,
                                                HotkeyHandler handler, std::string_view name,
                                                std::string_view description, bool& unbound) {
  // Reset first, because bind leaves the flag untouched on several of its failure paths.
  unbound = false;
  return impl_->bind(modifiers, key, id, std::move(handler), name, description, &unbound);
}

std::string x11_grab_text(std::uint32_t modifiers, std::uint8_t key) {
  return fmt::format(
      "The desktop's shortcut portal did not bind {}, so Qarn grabs it itself: it reaches Qarn only while an X11 "
      "window has the focus. Set it in the desktop's shortcut settings to have it everywhere.",
      hotkey_combination_text(modifiers, key));
}

// x11 may be null; then the portal's answer is final.
PortalAndX11Hotkeys::PortalAndX11Hotkeys(std::unique_ptr<PortalShortcutService> portal,
                                         std::unique_ptr<HotkeyService> x11)
    : portal_(std::move(portal)), x11_(std::move(x11)) {}

Status PortalAndX11Hotkeys::register_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id,
                                            HotkeyHandler handler) {
  return register_named_hotkey(modifiers, key, id, std::move(handler), fmt::format("shortcut-{:08x}", id),
                               hotkey_combination_text(modifiers, key));
}

Status PortalAndX11Hotkeys::register_named_hotkey(std::uint32_t modifiers, std::uint8_t key, std::uint32_t id,
                                                  HotkeyHandler handler, std::string_view name,
                                                  std::string_view description) {
  bool unbound = false;
  // The handler is passed as a copy because the X11 grab below may still need it.
  auto bound = portal_->bind_named_hotkey(modifiers, key, id, handler, name, description, unbound);
  // What the desktop refused or moved stays the user's to settle there;
  // only what it left without a trigger (or had no session for) is
  // grabbed, and its session is closed by then, so a press reaches the
  // program one way only.
  if (bound || !unbound || !x11_) return bound;
  auto grabbed = x11_->register_hotkey(modifiers, key, id, std::move(handler));
  if (!grabbed) return grabbed;
  std::lock_guard lock(mutex_);
  // Kept by id for reach_limit_of, and only once the grab has succeeded.
  grabbed_[id] = x11_grab_text(modifiers, key);
  return {};
}

// Both services are cleared even if the portal reports a failure; that failure is returned ahead
// of one from X11.
Status PortalAndX11Hotkeys::unregister_all_hotkeys() {
  auto portal = portal_->unregister_all_hotkeys();
  auto grabs = x11_ ? x11_->unregister_all_hotkeys() : Status{};
  std::lock_guard lock(mutex_);
  grabbed_.clear();
  if (!portal) return portal;
  return grabs;
}

// Gives nothing for an id the portal bound itself, nor for one that is unknown.
std::optional<std::string> PortalAndX11Hotkeys::reach_limit_of(std::uint32_t id) const {
  std::lock_guard lock(mutex_);
  if (auto it = grabbed_.find(id); it != grabbed_.end()) return it->second;
  return std::nullopt;
}

// The list is swapped out under the lock and the sessions are closed without it: each close may
// block, and on_signal needs the mutex meanwhile. From the swap on no new signal finds a handler,
// though one already copied may still run.
Status PortalShortcutService::unregister_all_hotkeys() {
  std::vector<Impl::Registration> gone;
  {
    std::lock_guard lock(impl_->mutex);
    gone.swap(impl_->registrations);
  }
  for (const auto& r : gone) impl_->close_session(r.session);
  return {};
}

}  // namespace qarn::platform::wayland
