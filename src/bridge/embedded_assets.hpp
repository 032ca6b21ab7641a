#pragma once
// The interface embedded in the program, as the page server reads it.
// Included by the program and by the desktop shell benchmark's driver,
// which starts the same way.
#include <string>
#include <vector>

#include "bridge/assets.hpp"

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

}  // namespace qarn
