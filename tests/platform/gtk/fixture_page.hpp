#pragma once
// A small page of our own for the desktop tests, its view marked as the
// interface marks its views (data-view): it reports through the
// bridge what it sees, so a test can follow it without reading the screen.
#include <brotli/encode.h>

#include <string>
#include <vector>

#include "bridge/assets.hpp"

namespace qarn::testing {

inline const char* kFixturePage =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>fixture</title>"
    "<style nonce=\"@STYLE@\">html,body{margin:0;height:100%;background:#1f6feb;color:#fff;font:40px sans-serif}"
    "</style><link rel=\"stylesheet\" href=\"/assets/fixture.css\">"
    "<script type=\"module\" src=\"/assets/fixture.js\"></script></head>"
    "<body><div id=\"box\" data-view>Qarn fixture</div></body></html>";

// Reports every step as an event "fixture-report" {label, step, ...} through
// plugin:event|emit, answers events it hears, and tries eval, which the
// policy must refuse.
inline const char* kFixtureScript = R"JS(
const q = window.__QARN__ || {};
const label = q.label;
const call = (cmd, args = {}) => window.webkit.messageHandlers.invoke.postMessage({ cmd, args }).then((text) => JSON.parse(text));
const report = (step, extra = {}) => call('plugin:event|emit', { event: 'fixture-report', payload: Object.assign({ label, step }, extra) });
window.__QARN__.onEvent = (name, payload) => {
  if (name === 'fixture-ping') report('heard', { name, payload, payloadType: typeof payload });
};
let evalBlocked = false;
try { (0, eval)('1 + 1'); } catch (e) { evalBlocked = true; }
report('loaded', { evalBlocked, scale: q.scaleFactor, visibility: document.visibilityState,
                  sheetColor: getComputedStyle(document.getElementById('box')).color });
call('plugin:app|version').then((v) => report('version', { value: v }), (e) => report('version-error', { error: String(e) }));
call('no_such_command').then(() => report('unexpected'), (e) => report('unknown-command', { error: e && e.message ? e.message : String(e) }));
requestAnimationFrame(() => requestAnimationFrame(() => {
  report('painted');
  if (label === 'main') call('show_main_window').then(() => report('show-answered'));
}));
)JS";

struct FixtureAssets {
  std::vector<std::vector<unsigned char>> blobs;
  config::AssetSource source;
  FixtureAssets() {
    blobs.reserve(8);
    add("/index.html", kFixturePage);
    add("/assets/fixture.js", kFixtureScript);
    add("/assets/fixture.css", "#box{color:rgb(1, 2, 3)}");
    source.style_nonce_placeholder = "@STYLE@";
    source.script_nonce_placeholder = "@SCRIPT@";
  }
  void add(std::string_view path, std::string_view text) {
    std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t n = out.size();
    BrotliEncoderCompress(5, 22, BROTLI_MODE_TEXT, text.size(), reinterpret_cast<const std::uint8_t*>(text.data()), &n,
                          out.data());
    out.resize(n);
    blobs.push_back(std::move(out));
    source.entries.push_back({path, blobs.back()});
  }
};

}  // namespace qarn::testing
