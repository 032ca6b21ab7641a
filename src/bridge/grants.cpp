/*
 * Decides whether a page may call a framework plug-in command and whether the opener may open an
 * address. A fixed list of families is expanded into a table of keys such as
 * "plugin:window|title", each granted to the same set of windows. check_plugin_call looks a key up
 * in that table by binary search, so the entries must stay sorted, and uses the family list again
 * to choose between the "not found" and "not allowed" errors. Window labels and opener addresses
 * go through the same glob matcher.
 */
#include "bridge/grants.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/window_labels.hpp"
#include "util/utf8.hpp"

namespace qarn::config {

namespace {

// Each grant built below carries this whole list. A window whose label matches none of these is
// refused every plug-in command, so a new window needs its label here.
const std::vector<std::string> kWindows = {std::string(labels::kFlyout),   std::string(labels::kHistory),
                                           std::string(labels::kMain),     std::string(labels::kScreenTranslate),
                                           std::string(labels::kSettings), std::string(labels::kSniper),
                                           std::string(labels::kUpdater)};

struct Family {
  std::string_view name;
  // Each name here becomes a key in the grant table, open to all of kWindows.
  std::vector<std::string_view> granted;
  std::vector<std::string_view> not_granted;  // known commands the pages may not call
};

// The order of families and names is free, since build_grant_table sorts the keys. Moving a name
// from the second list to the first opens it to the pages; leaving it out of both changes the
// refusal to "not found".
const std::vector<Family>& families() {
  static const std::vector<Family> f = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "version", "framework_version"},
       {"app_hide", "app_show", "set_app_theme", "default_window_icon", "fetch_data_store_identifiers",
        "remove_data_store"}},
      {"autostart", {"disable", "enable", "is_enabled"}, {}},
      {"clipboard-manager", {}, {"read_text", "write_text", "read_image", "write_image", "write_html", "clear"}},
      {"deep-link", {}, {"get_current", "register", "unregister", "is_registered"}},
      {"dialog", {"ask", "confirm", "message", "open", "save"}, {}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, {}},
      {"fs",
       {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "scope-app-index", "scope-app-recursive", "write_text_file"},
       {"remove", "rename", "copy_file", "watch", "unwatch", "write_file", "truncate", "create", "open", "stat",
        "lstat", "fstat", "ftruncate", "read", "write", "seek", "size"}},
      {"global-shortcut", {}, {"register", "register_all", "unregister", "unregister_all", "is_registered"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {}},
      {"opener", {"open_url", "reveal_item_in_dir"}, {"open_path"}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {}},
      {"process", {"restart"}, {"exit"}},
      {"resources", {"close"}, {}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset", "save",
        "set", "values"},
       {}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"},
       {}},
      {"updater", {"check", "download", "download_and_install", "install"}, {}},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       {"create_webview", "create_webview_window", "set_webview_size", "set_webview_position", "set_webview_focus",
        "set_webview_zoom", "webview_close", "reparent", "clear_all_browsing_data", "set_webview_background_color"}},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "set_size",
        "theme",
        "title"},
       {"show",
        "hide",
        "close",
        "destroy",
        "minimize",
        "unminimize",
        "maximize",
        "unmaximize",
        "toggle_maximize",
        "set_position",
        "set_focus",
        "set_always_on_top",
        "set_always_on_bottom",
        "start_dragging",
        "start_resize_dragging",
        "set_size_constraints",
        "set_min_size",
        "set_max_size",
        "set_title",
        "set_decorations",
        "set_fullscreen",
        "set_resizable",
        "set_skip_taskbar",
        "set_shadow",
        "set_icon",
        "set_cursor_position",
        "set_ignore_cursor_events",
        "set_content_protected",
        "center",
        "request_user_attention",
        "create",
        "set_enabled",
        "set_focusable",
        "set_theme"}},
  };
  return f;
}

// The pointer leads into the static list and stays valid. Null means there is no such family.
const Family* find_family(std::string_view name) {
  for (const auto& f : families())
    if (f.name == name) return &f;
  return nullptr;
}

}  // namespace

// Tells a refused command from one that does not exist. For example, "process" with "exit" is
// known though not granted, while "process" with "stop" is unknown.
bool plugin_command_known(std::string_view family, std::string_view command) {
  const Family* f = find_family(family);
  if (!f) return false;
  return std::find(f->granted.begin(), f->granted.end(), command) != f->granted.end() ||
         std::find(f->not_granted.begin(), f->not_granted.end(), command) != f->not_granted.end();
}

// Collects grants in a map, so that several grants for one key share an entry and the entries come
// out in key order.
GrantTable build_grant_table() {
  std::map<std::string, std::vector<Grant>> allowed;
  const Grant grant{true, kWindows};
  for (const auto& f : families())
    for (auto c : f.granted) allowed[fmt::format("plugin:{}|{}", f.name, c)].push_back(grant);
  // Granted a second time on their own; the second grant changes nothing.
  for (const char* key : {"plugin:dialog|save", "plugin:updater|check", "plugin:updater|download_and_install"})
    allowed[key].push_back(grant);
  GrantTable t;
  // Walking the map yields ascending, distinct keys, which the lower_bound in check_plugin_call
  // depends on. Appending entries afterwards would break that search.
  for (auto& [k, g] : allowed) t.allowed.push_back({k, std::move(g)});
  t.opener_allow = {"mailto:*", "tel:*", "http://*", "https://*"};
  return t;
}

// Matches without recursion by remembering only the latest star. With pattern "a*bc" and text
// "abbc", the star first takes nothing, "b" matches, then "c" fails against the second "b". The
// star widens to take the first "b", and "bc" matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star starts by matching nothing; mark is where the text after it begins. An earlier
      // star need not be tried again, since the latest one can absorb whatever text follows.
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Let the latest star take one more character and retry the pattern just after it.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Trailing stars may match nothing, so "tel:*" accepts "tel:" itself. Literal characters left
  // over in the pattern mean no match.
  return p == pattern.size();
}

// The order of the tests decides which error a page sees: prefix, family, denial, grant, and last
// whether the command is known at all. An empty Status means the call is allowed.
Status check_plugin_call(const GrantTable& table, std::string_view key, std::string_view window_label, bool local) {
  constexpr std::string_view prefix = "plugin:";
  if (key.substr(0, prefix.size()) != prefix) return fail(fmt::format("Command {} not found", utf8::excerpt(key)));
  std::string_view rest = key.substr(prefix.size());
  std::size_t bar = rest.find('|');
  // Without a bar, the whole remainder counts as the family.
  std::string_view family = rest.substr(0, bar);
  if (!find_family(family)) return fail(fmt::format("plugin {} not found", utf8::excerpt(family)));
  // A key such as "plugin:event" gets an empty command, which no family lists, so it ends as "not
  // found".
  std::string_view command = bar == std::string_view::npos ? std::string_view{} : rest.substr(bar + 1);
  // Tested before the grants, so a denial wins over a grant for the same key.
  if (std::find(table.denied.begin(), table.denied.end(), key) != table.denied.end())
    return fail(fmt::format("Command {} not allowed by ACL", key));
  // Finds the first entry not below the key. It may be a different, larger key, hence the equality
  // test that follows.
  auto it = std::lower_bound(table.allowed.begin(), table.allowed.end(), key,
                             [](const GrantEntry& e, std::string_view k) { return e.key < k; });
  if (it != table.allowed.end() && it->key == key) {
    for (const auto& g : it->grants) {
      // A local-only grant does not count for a page from elsewhere, but a later grant of the same
      // entry still may.
      if (g.local_only && !local) continue;
      for (const auto& w : g.windows)
        if (glob_match(w, window_label)) return {};
    }
    // The command exists and is granted, just not to this window or origin.
    return fail(fmt::format("Command {} not allowed by ACL", key));
  }
  if (!plugin_command_known(family, command)) return fail(fmt::format("Command {} not found", utf8::excerpt(key)));
  return fail(fmt::format("Command {} not allowed by ACL", key));
}

bool opener_allows(const GrantTable& table, std::string_view url) {
  // A line break or other control character could smuggle a second address
  // past the patterns.
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7f) return false;
  // One matching pattern is enough; with an empty list every address is refused.
  for (const auto& p : table.opener_allow)
    if (glob_match(p, url)) return true;
  return false;
}

}  // namespace qarn::config
