#pragma once
// What the desktop program's entry point hands to the start-up: the
// embedded interface and the desktop's services. Included by the program
// and by the desktop shell benchmark's driver, which starts the same way.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bridge/assets.hpp"
#include "platform/gtk/gtk_clipboard.hpp"
#include "platform/platform.hpp"
#include "platform/x11/x11_hotkeys.hpp"
#include "platform/x11/x11_keys.hpp"
#include "platform/secret/secret_credentials.hpp"

#ifdef QARN_HAVE_ASSETS
#include "bridge/asset_table.hpp"
#else
#include <brotli/encode.h>
#endif

namespace qarn {

inline config::AssetSource embedded_assets() {
  config::AssetSource src;
#ifdef QARN_HAVE_ASSETS
  for (const auto& e : assets::asset_entries()) src.entries.push_back({e.path, e.data});
  for (auto h : assets::script_hashes()) src.script_hashes.push_back(h);
  for (const auto& p : assets::page_hash_entries()) src.page_hashes.push_back({p.path, p.hashes});
  src.style_nonce_placeholder = assets::kStyleNoncePlaceholder;
  src.script_nonce_placeholder = assets::kScriptNoncePlaceholder;
  src.window_icon_rgba = assets::window_icon_rgba();
#else
  // A build without the web interface still opens its window and says why.
  static const std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Qarn</title></head>"
      "<body><p>The interface of this build is missing: build it with bash scripts/run.sh.</p></body></html>";
  static std::vector<unsigned char> data = [] {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(page.size()) + 16);
    std::size_t n = out.size();
    BrotliEncoderCompress(9, 22, BROTLI_MODE_TEXT, page.size(), reinterpret_cast<const uint8_t*>(page.data()), &n,
                          out.data());
    out.resize(n);
    return out;
  }();
  src.entries.push_back({"/index.html", data});
#endif
  return src;
}

// The desktop's services beside its windows, alive until the process ends;
// a service that cannot start stays absent.
inline void desktop_services(platform::Platform& p) {
  static platform::gtk::GtkClipboard clipboard;
  static SecretServiceCredentialStore credentials;
  p.clipboard = &clipboard;
  p.credentials = &credentials;
  static std::unique_ptr<platform::x11::X11HotkeyService> hotkeys;
  static std::unique_ptr<platform::x11::X11KeySimulator> keys;
  if (auto h = platform::x11::X11HotkeyService::create()) {
    hotkeys = std::move(*h);
    p.hotkeys = hotkeys.get();
  } else {
    std::fprintf(stderr, "qarn: global shortcuts unavailable: %s\n", h.error().c_str());
  }
  if (auto k = platform::x11::X11KeySimulator::create()) {
    keys = std::move(*k);
    p.keys = keys.get();
  } else {
    std::fprintf(stderr, "qarn: key simulation unavailable: %s\n", k.error().c_str());
  }
}


}  // namespace qarn
