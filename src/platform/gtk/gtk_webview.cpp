// The web view of each window: the shared web context, the page scheme, the
// document-start user script, the page's calls and the core's events, and
// the web process behind the views.
#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <vector>

#include "platform/gtk/gtk_host_impl.hpp"
#include "platform/gtk/main_context_post.hpp"
#include "util/ordered_json.hpp"

namespace qarn::platform::gtk {

namespace {

// Constant text: the event's name and payload arrive as arguments, and the
// payload is parsed as JSON, so nothing in them can ever run as code.
constexpr const char* kDeliverEvent =
    "const q = window.__QARN__;"
    "if (q && typeof q.onEvent === 'function') q.onEvent(name, JSON.parse(payload));";

bool is_our_page(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  std::string prefix = std::string(kPageOrigin) + "/";
  return u.substr(0, prefix.size()) == prefix;
}

// A GPU shows as a DRM render node. Without one, WebKit's accelerated path
// runs on Mesa's software rasterizer, which compiles its shaders on the CPU:
// on such a machine `main` took about twice as long to first paint and the
// web process held about 130 MB more than with WebKit's own CPU rendering.
bool have_gpu() {
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) return true;
  return false;
}

WebKitSettings* new_settings(WebKitHardwareAccelerationPolicy policy) {
  return WEBKIT_SETTINGS(
      g_object_new(WEBKIT_TYPE_SETTINGS, "enable-developer-extras", FALSE, "javascript-can-open-windows-automatically",
                   FALSE, "enable-page-cache", FALSE, "enable-back-forward-navigation-gestures", FALSE, "enable-webgl",
                   FALSE, "enable-webaudio", FALSE, "enable-media-stream", FALSE, "enable-site-specific-quirks", FALSE,
                   "allow-file-access-from-file-urls", FALSE, "allow-universal-access-from-file-urls", FALSE,
                   "hardware-acceleration-policy", policy, nullptr));
}

gboolean on_message_signal(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  GtkWin* w = win(data);
  w->host_->handle_message(w, value, reply);
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer data) {
  return win(data)->host_->decide_policy(d, type);
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The handlers hear it once WebKit's signal is over: one may close the
// window, which must not free the view while the view emits.
void tell_process_failure(GtkWin* w, WebProcessFailure failure) {
  std::weak_ptr<GtkWin> weak = w->host_->shared(w);
  post_to_default_context([weak, failure] {
    auto self = weak.lock();
    if (!self) return;
    // A handler may reload, and a reload may fail the process again: the
    // list is copied first.
    auto handlers = self->process_handlers_;
    for (auto& h : handlers) h(failure);
  });
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  WebProcessFailure f = WebProcessFailure::Crashed;
  if (reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT) f = WebProcessFailure::ExceededMemoryLimit;
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) f = WebProcessFailure::TerminatedByApi;
  win(data)->page_gone_ = true;
  tell_process_failure(win(data), f);
}

// A page of a new web process is there again.
void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_COMMITTED) win(data)->page_gone_ = false;
}

void on_responsive(GObject* view, GParamSpec*, gpointer data) {
  if (!webkit_web_view_get_is_web_process_responsive(WEBKIT_WEB_VIEW(view)))
    tell_process_failure(win(data), WebProcessFailure::Unresponsive);
}

// Heard before the page has it (and whether or not its process answers),
// once the press is over: a handler may put a notice in the view's place.
gboolean on_user_input(GtkWidget*, GdkEvent*, gpointer data) {
  GtkWin* w = win(data);
  if (w->input_handlers_.empty()) return FALSE;
  std::weak_ptr<GtkWin> weak = w->host_->shared(w);
  post_to_default_context([weak] {
    auto self = weak.lock();
    if (!self) return;
    auto handlers = self->input_handlers_;
    for (auto& h : handlers) h();
  });
  return FALSE;
}

void on_scheme(WebKitURISchemeRequest* request, gpointer data) { static_cast<GtkWindowHost*>(data)->serve(request); }

void finish_call(GObject* source, GAsyncResult* res, gpointer) {
  GError* err = nullptr;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
  if (v) g_object_unref(v);
  if (err) g_error_free(err);
}

// WebKit gives every view a widget of its own as a child (a text view whose
// key bindings it reads) and never takes it back: the child, with its
// buffer, layout and style, stayed for good, about 20 KB for every view made
// and destroyed, and the overlays get a new view each time they open. The
// children a view takes while it is made are held here and let go while the
// view is destroyed, when it can still release them.
using StrayChildren = std::vector<GtkWidget*>;  // a reference of ours to each

gboolean note_new_child(GSignalInvocationHint*, guint n, const GValue* params, gpointer data) {
  if (n > 0 && G_VALUE_HOLDS_OBJECT(&params[0]))
    static_cast<std::vector<GtkWidget*>*>(data)->push_back(GTK_WIDGET(g_value_get_object(&params[0])));
  return TRUE;
}

void release_stray_children(GtkWidget* view, gpointer data) {
  auto* stray = static_cast<StrayChildren*>(data);
  for (GtkWidget* child : *stray) {
    if (gtk_widget_get_parent(child) == view) gtk_widget_unparent(child);
    g_object_unref(child);
  }
  stray->clear();
}

// Makes the view and holds what it parents to itself beside its container's
// own children, to be let go with it.
GObject* new_view_keeping_strays(const std::function<GObject*()>& make) {
  std::vector<GtkWidget*> parented;
  const guint parent_set = g_signal_lookup("parent-set", GTK_TYPE_WIDGET);
  const gulong hook = g_signal_add_emission_hook(parent_set, 0, note_new_child, &parented, nullptr);
  GObject* view = make();
  g_signal_remove_emission_hook(parent_set, hook);
  auto* stray = new StrayChildren;
  GList* own = gtk_container_get_children(GTK_CONTAINER(view));
  for (GtkWidget* child : parented)
    if (gtk_widget_get_parent(child) == GTK_WIDGET(view) && !g_list_find(own, child) &&
        std::find(stray->begin(), stray->end(), child) == stray->end())
      stray->push_back(GTK_WIDGET(g_object_ref(child)));
  g_list_free(own);
  g_signal_connect_data(
      view, "destroy", G_CALLBACK(release_stray_children), stray,
      [](gpointer data, GClosure*) {
        auto* s = static_cast<StrayChildren*>(data);
        for (GtkWidget* child : *s) g_object_unref(child);
        delete s;
      },
      GConnectFlags{});
  return view;
}

std::string user_script(const std::string& label, int scale, const std::string& globals) {
  Json init = Json::object();
  // The core's values first, so that they cannot replace the window's own.
  Json given = Json::parse(globals, nullptr, false);
  if (given.is_object())
    for (auto it = given.begin(); it != given.end(); ++it) init[it.key()] = it.value();
  init["label"] = label;
  init["scaleFactor"] = scale;
  // The values are written by the JSON writer, so they are data in the page.
  return "window.__QARN__ = Object.assign(window.__QARN__ || {}, " + to_json_text(init) + ");";
}

}  // namespace

Status GtkWindowHost::init() {
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", options_.data_dir.c_str(), "base-cache-directory", options_.cache_dir.c_str(), nullptr);
  // Idle memory: caches kept small and given back under pressure.
  WebKitMemoryPressureSettings* mps = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(mps, 512);
  webkit_memory_pressure_settings_set_conservative_threshold(mps, 0.25);
  webkit_memory_pressure_settings_set_strict_threshold(mps, 0.4);
  webkit_memory_pressure_settings_set_poll_interval(mps, 10);
  context_ = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data, "memory-pressure-settings", mps, nullptr));
  webkit_memory_pressure_settings_free(mps);
  g_object_unref(data);
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  webkit_web_context_register_uri_scheme(context_, kPageScheme, on_scheme, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, kPageScheme);

  settings_ = new_settings(options_.acceleration_off || !have_gpu() ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                                                                    : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  return {};
}

void GtkWindowHost::attach_view(GtkWin& win_ref, const WindowConfig& config) {
  GtkWin* w = &win_ref;
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new(
      user_script(config.label, gtk_widget_get_scale_factor(w->window_), options_.page_globals).c_str(),
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "invoke", nullptr);
  g_signal_connect(ucm, "script-message-with-reply-received::invoke", G_CALLBACK(on_message_signal), w);

  // One web process for every view: later views are related to an open one.
  WebKitWebView* related = nullptr;
  {
    std::lock_guard lock(list_mutex_);
    for (auto& other : windows_)
      if (other->view_) {
        related = other->view_;
        break;
      }
  }
  // Drawn without acceleration, a transparent view lays each frame over the
  // one before: under a compositor whatever the page stopped drawing stays
  // on the screen (the chooser's buttons under the running overlay). Its
  // view is accelerated then, unless the user turned acceleration off.
  WebKitSettings* settings = settings_;
  if (config.transparent && !options_.acceleration_off &&
      webkit_settings_get_hardware_acceleration_policy(settings_) == WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER &&
      gdk_screen_is_composited(gtk_widget_get_screen(w->window_))) {
    if (!accelerated_settings_) accelerated_settings_ = new_settings(WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    settings = accelerated_settings_;
  }
  GObject* view_obj = new_view_keeping_strays([&] {
    return related ? G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                           "user-content-manager", ucm, nullptr))
                   : G_OBJECT(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings,
                                           "user-content-manager", ucm, nullptr));
  });
  g_object_unref(ucm);
  WebKitWebView* view = WEBKIT_WEB_VIEW(view_obj);
  w->view_ = view;
  if (config.transparent || config.background_color) {
    GdkRGBA bg{0, 0, 0, 0};
    if (config.background_color) {
      const auto& c = *config.background_color;
      bg = {c[0] / 255.0, c[1] / 255.0, c[2] / 255.0, c[3] / 255.0};
    }
    webkit_web_view_set_background_color(view, &bg);
  }
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), w);
  g_signal_connect(view, "create", G_CALLBACK(on_create), w);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), w);
  g_signal_connect(view, "notify::is-web-process-responsive", G_CALLBACK(on_responsive), w);
  // Keys reach the window first, which hands them to the view.
  g_signal_connect(view, "button-press-event", G_CALLBACK(on_user_input), w);
  g_signal_connect(w->window_, "key-press-event", G_CALLBACK(on_user_input), w);
  gtk_widget_show(GTK_WIDGET(view));
  if (config.visible) {
    gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(view));
  } else {
    w->offscreen_ = gtk_offscreen_window_new();
    // One pixel taller than the window: moving the view into the window
    // then resizes it, and the resize makes the page draw a new frame into
    // the new window (a static page would otherwise stay blank).
    gtk_window_set_default_size(GTK_WINDOW(w->offscreen_), static_cast<int>(std::lround(config.width)),
                                static_cast<int>(std::lround(config.height)) + 1);
    gtk_container_add(GTK_CONTAINER(w->offscreen_), GTK_WIDGET(view));
    gtk_widget_show(w->offscreen_);
  }
}

void GtkWindowHost::load_page(GtkWin& w, std::string url) {
  if (!url.empty() && url.front() == '/') url.erase(0, 1);
  webkit_web_view_load_uri(w.view_, (std::string(kPageOrigin) + "/" + url).c_str());
}

Status GtkWindowHost::watch_web_process(const std::shared_ptr<Window>& window, WebProcessHandler on_failure) {
  auto w = window ? shared(static_cast<GtkWin*>(window.get())) : nullptr;
  if (!w || !w->view_) return fail("watch web process: the window has no web view");
  w->process_handlers_.push_back(std::move(on_failure));
  return {};
}

Status GtkWindowHost::watch_user_input(const std::shared_ptr<Window>& window, std::function<void()> on_input) {
  auto w = window ? shared(static_cast<GtkWin*>(window.get())) : nullptr;
  if (!w || !w->view_) return fail("watch user input: the window has no web view");
  w->input_handlers_.push_back(std::move(on_input));
  return {};
}

Status GtkWindowHost::reload_web_view(const std::shared_ptr<Window>& window) {
  auto w = window ? shared(static_cast<GtkWin*>(window.get())) : nullptr;
  if (!w || !w->view_) return fail("reload: the window has no web view");
  clear_page_notice(window);
  webkit_web_view_reload(w->view_);
  return {};
}

bool GtkWindowHost::page_gone(const std::shared_ptr<Window>& window) {
  auto w = window ? shared(static_cast<GtkWin*>(window.get())) : nullptr;
  return w && w->view_ && w->page_gone_;
}

namespace {

// The notice is drawn by the desktop: it has to show when no page can.
void style_notices(GtkWidget* any) {
  static bool done = false;
  if (done) return;
  done = true;
  GtkCssProvider* css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(css,
                                  "#qarn-page-notice { background-color: #0f172a; padding: 24px; }"
                                  "#qarn-page-notice > label { color: #e2e8f0; font-size: 14px; }"
                                  "#qarn-page-notice button { background: #4f46e5; border: none; padding: 6px 18px; }"
                                  "#qarn-page-notice button label { color: #ffffff; font-weight: bold; }",
                                  -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(any), GTK_STYLE_PROVIDER(css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(css);
}

void on_notice_button(GtkButton*, gpointer data) {
  // The action takes the notice (and this button) away: it runs once the
  // click is over.
  std::weak_ptr<GtkWin> weak = win(data)->host_->shared(win(data));
  post_to_default_context([weak] {
    auto self = weak.lock();
    if (!self || !self->notice_ || !self->notice_action_) return;
    auto action = self->notice_action_;
    action();
  });
}

}  // namespace

void GtkWindowHost::show_page_notice(const std::shared_ptr<Window>& window, const std::string& text,
                                     const std::string& button, std::function<void()> on_button) {
  auto w = window ? shared(static_cast<GtkWin*>(window.get())) : nullptr;
  if (!w || !w->window_ || !w->view_) return;
  w->notice_action_ = std::move(on_button);
  if (!w->notice_) {
    // A view never shown sits in its offscreen window: it comes into the
    // window first, so that it can go back there.
    w->adopt_view();
    style_notices(w->window_);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
    gtk_widget_set_name(box, "qarn-page-notice");
    gtk_widget_set_valign(box, GTK_ALIGN_FILL);
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
    gtk_widget_set_valign(label, GTK_ALIGN_END);
    gtk_widget_set_vexpand(label, TRUE);
    GtkWidget* press = gtk_button_new();
    gtk_widget_set_halign(press, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(press, GTK_ALIGN_START);
    gtk_widget_set_vexpand(press, TRUE);
    g_signal_connect(press, "clicked", G_CALLBACK(on_notice_button), w.get());
    gtk_box_pack_start(GTK_BOX(box), label, TRUE, TRUE, 0);
    gtk_box_pack_start(GTK_BOX(box), press, TRUE, TRUE, 0);
    g_object_ref(w->view_);
    gtk_container_remove(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));
    gtk_container_add(GTK_CONTAINER(w->window_), box);
    gtk_widget_show_all(box);
    w->notice_ = box;
    w->notice_text_ = label;
    w->notice_button_ = press;
  }
  gtk_label_set_text(GTK_LABEL(w->notice_text_), text.c_str());
  gtk_button_set_label(GTK_BUTTON(w->notice_button_), button.c_str());
  gtk_widget_grab_focus(w->notice_button_);
}

void GtkWindowHost::clear_page_notice(const std::shared_ptr<Window>& window) {
  auto w = window ? shared(static_cast<GtkWin*>(window.get())) : nullptr;
  if (!w || !w->notice_) return;
  w->notice_action_ = nullptr;
  gtk_widget_destroy(std::exchange(w->notice_, nullptr));
  w->notice_text_ = w->notice_button_ = nullptr;
  if (w->window_ && w->view_) {
    gtk_container_add(GTK_CONTAINER(w->window_), GTK_WIDGET(w->view_));
    gtk_widget_grab_focus(GTK_WIDGET(w->view_));
  }
  if (w->view_) g_object_unref(w->view_);
}

bool GtkWindowHost::web_process_responsive(const std::shared_ptr<Window>& window) {
  auto w = window ? shared(static_cast<GtkWin*>(window.get())) : nullptr;
  return !w || !w->view_ || webkit_web_view_get_is_web_process_responsive(w->view_);
}

Status GtkWindowHost::terminate_web_process(const std::shared_ptr<Window>& window) {
  auto w = window ? shared(static_cast<GtkWin*>(window.get())) : nullptr;
  if (!w || !w->view_) return fail("terminate: the window has no web view");
  // Killed, so a stopped process goes as surely as a busy one.
  webkit_web_view_terminate_web_process(w->view_);
  return {};
}

std::shared_ptr<GBytes> event_arguments(const std::string& name, const std::string& payload) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "name", g_variant_new_string(name.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload.c_str()));
  GVariant* v = g_variant_ref_sink(g_variant_builder_end(&b));
  GBytes* bytes = g_variant_get_data_as_bytes(v);
  g_variant_unref(v);
  return std::shared_ptr<GBytes>(bytes, g_bytes_unref);
}

void GtkWindowHost::deliver_to(GtkWin& w, const std::shared_ptr<GBytes>& event) {
  if (!w.view_) return;
  // The window's value reads the event's one serialised copy and keeps it
  // until the value goes.
  auto* keep = new std::shared_ptr<GBytes>(event);
  gsize size = 0;
  const void* data = g_bytes_get_data(event.get(), &size);
  GBytes* view = g_bytes_new_with_free_func(
      data, size, [](gpointer p) { delete static_cast<std::shared_ptr<GBytes>*>(p); }, keep);
  // The view reads the arguments but never takes their floating reference:
  // without ours every event stayed with the program.
  GVariant* args = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, view, TRUE));
  g_bytes_unref(view);
  webkit_web_view_call_async_javascript_function(w.view_, kDeliverEvent, -1, args, nullptr, nullptr, nullptr,
                                                 finish_call, nullptr);
  g_variant_unref(args);
}

Status GtkWindowHost::deliver_event(std::string_view name, const std::string& payload_json) {
  post_to_main([this, name = std::string(name), payload_json] {
    const auto event = event_arguments(name, payload_json);
    for (auto& w : windows()) deliver_to(static_cast<GtkWin&>(*w), event);
  });
  return {};
}

Status GtkWindowHost::deliver_event_to(std::string_view label, std::string_view name, const std::string& payload_json) {
  post_to_main([this, label = std::string(label), name = std::string(name), payload_json] {
    const auto event = event_arguments(name, payload_json);
    for (auto& w : windows())
      if (w->label() == label) deliver_to(static_cast<GtkWin&>(*w), event);
  });
  return {};
}

void GtkWindowHost::handle_message(GtkWin* w, JSCValue* value, WebKitScriptMessageReply* reply) {
  PageMessage msg;
  msg.window = shared(w);
  char* json = jsc_value_to_json(value, 0);
  msg.message_json = json ? json : "null";
  g_free(json);
  msg.local = w->view_ && is_our_page(webkit_web_view_get_uri(w->view_));
  JSCContext* ctx = jsc_value_get_context(value);
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  auto once = std::make_shared<std::once_flag>();
  msg.reply = [this, ctx, reply, once](bool ok, std::string text) {
    std::call_once(*once, [&] {
      post_to_main([ctx, reply, ok, text = std::move(text)] {
        if (ok) {
          // The answer goes as its JSON text, which the page parses: a structured value is
          // copied into the page an object at a time, most of a second of its thread for a
          // History of thousands of keywords, where parsing the text takes milliseconds.
          JSCValue* v = jsc_value_new_string(ctx, text.empty() ? "null" : text.c_str());
          webkit_script_message_reply_return_value(reply, v);
          g_object_unref(v);
        } else {
          webkit_script_message_reply_return_error_message(reply, text.c_str());
        }
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
    });
  };
  if (!options_.on_message) {
    msg.reply(false, "no command receiver");
    return;
  }
  options_.on_message(std::move(msg));
}

gboolean GtkWindowHost::decide_policy(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  WebKitNavigationAction* a =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_our_page(uri)) return FALSE;
  // Other origins never load in our views; a link the user followed goes
  // to the system browser if the opener allows it.
  bool followed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                  webkit_navigation_action_get_navigation_type(a) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (followed && uri && !is_our_page(uri) && options_.open_link) options_.open_link(uri);
  webkit_policy_decision_ignore(d);
  return TRUE;
}

void GtkWindowHost::serve(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  if (!is_our_page(uri) && !(uri && std::string_view(uri) == kPageOrigin)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not our page");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  Result<ServedPage> page = options_.serve ? options_.serve(path ? path : "/") : fail("no page server");
  if (!page) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, page.error().text.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::vector<std::uint8_t>(std::move(page->body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, page->content_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // With headers of its own the response's type is read from them.
  soup_message_headers_append(headers, "Content-Type", page->content_type.c_str());
  if (page->csp) soup_message_headers_append(headers, "Content-Security-Policy", page->csp->c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkWindowHost::evaluate(const std::string& label, const std::string& script,
                             std::function<void(bool, std::string)> done) {
  auto w = find(label);
  if (!w || !w->view_) {
    done(false, "no such window");
    return;
  }
  auto* cb = new std::function<void(bool, std::string)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      w->view_, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool, std::string)>> f(
            static_cast<std::function<void(bool, std::string)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), res, &err);
        if (!v) {
          std::string m = err ? err->message : "failed";
          if (err) g_error_free(err);
          (*f)(false, m);
          return;
        }
        char* json = jsc_value_to_json(v, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(v);
        (*f)(true, out);
      },
      cb);
}

void GtkWindowHost::probe_view(const std::shared_ptr<Window>& window, std::function<void(bool)> done) {
  // A fixed script: every view marks its root with data-view once it is drawn.
  evaluate(window->label(), "!!document.querySelector('[data-view]')",
           [done = std::move(done)](bool ok, const std::string& value) { done(ok && value == "true"); });
}

namespace {

// A fixed function body: the view is in the document, then two frames go by,
// so the first frame with the view has been drawn.
constexpr const char* kViewDrawn =
    "if (!document.querySelector('[data-view]')) return false;"
    "return new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))));";

}  // namespace

void GtkWindowHost::probe_drawn(const std::shared_ptr<Window>& window, std::function<void(bool)> done) {
  auto w = window ? shared(static_cast<GtkWin*>(window.get())) : nullptr;
  // Only a view that has never been shown draws frames while its window is
  // hidden (in its offscreen window); one shown before keeps its last frame.
  if (!w || !w->view_ || !w->offscreen_) {
    probe_view(window, std::move(done));
    return;
  }
  auto* cb = new std::function<void(bool)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view_, kViewDrawn, -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* res, gpointer data) {
        std::unique_ptr<std::function<void(bool)>> f(static_cast<std::function<void(bool)>*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &err);
        const bool drawn = v && jsc_value_is_boolean(v) && jsc_value_to_boolean(v);
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        (*f)(drawn);
      },
      cb);
}

}  // namespace qarn::platform::gtk
