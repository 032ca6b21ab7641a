// The embedded web interface: every file of the built page as one Brotli stream, keyed by URL
// path, with the policy hashes of its scripts. The table's source is generated at build time
// from the built interface (web/scripts/generate-assets.mjs); nothing is read from disk at run time.
#pragma once

#include <span>
#include <string_view>

namespace qarn::assets {

struct AssetEntry {
  std::string_view path;                // absolute URL path, beginning with "/"
  std::span<const unsigned char> data;  // one complete Brotli stream (22-bit window)
};

struct PageHashes {
  std::string_view path;                     // an HTML page of the table
  std::span<const std::string_view> hashes;  // its inline scripts' policy hashes
};

// Written as the nonce attribute of each inline style (or script) element of a stored page;
// the page server replaces every occurrence with a fresh number per response.
inline constexpr std::string_view kStyleNoncePlaceholder = "__QARN_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__QARN_SCRIPT_NONCE__";

// All entries, sorted by path.
std::span<const AssetEntry> asset_entries();

// "'sha256-<base64>'" (53 characters) of each script file's decoded bytes, entry module first.
std::span<const std::string_view> script_hashes();

// Every HTML page with its inline-script hashes.
std::span<const PageHashes> page_hash_entries();

// The program's icon, 32 x 32 RGBA, rows top down, for its windows and the tray (rendered from
// web/art/qarn-icon.svg); empty when the build drew none.
std::span<const unsigned char> window_icon_rgba();

// The inline-script hashes of one page; empty for a page without any or an unknown path.
std::span<const std::string_view> page_hashes(std::string_view page);

}  // namespace qarn::assets
