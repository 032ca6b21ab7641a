#pragma once
// The embedded interface as the page server sees it: Brotli streams keyed by
// URL path, the scripts' policy hashes and each page's inline-script hashes.
// Nothing is read from disk; every request decodes again.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/app_config.hpp"
#include "util/result.hpp"

namespace qarn::config {

struct AssetFile {
  std::string_view path;                // absolute, begins with "/"
  std::span<const unsigned char> data;  // one Brotli stream
};

struct PageHashList {
  std::string_view path;
  std::span<const std::string_view> hashes;
};

struct AssetSource {
  std::vector<AssetFile> entries;
  std::vector<std::string_view> script_hashes;
  std::vector<PageHashList> page_hashes;
  std::string_view style_nonce_placeholder;
  std::string_view script_nonce_placeholder;
  // The program's icon as 32 x 32 RGBA, when the build drew one.
  std::span<const unsigned char> window_icon_rgba;
};

// The decoded bytes of the entry, or nothing (no entry, or a stream that
// does not decode).
std::optional<std::vector<std::uint8_t>> lookup_asset(const AssetSource& assets, std::string_view path);

// script_hashes followed by the page's own inline-script hashes.
std::vector<std::string> page_csp_hashes(const AssetSource& assets, std::string_view page);

// Decodes one complete Brotli stream; nothing when it does not decode.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const unsigned char> data);

struct ServedAsset {
  std::string path;  // the table key finally served
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> csp;  // the page's policy header
};

// A fresh random number per nonce.
using NonceSource = std::function<std::uint64_t()>;
std::uint64_t os_random_u64();

// Serves one request path of the page protocol: path fallbacks, decode,
// nonces and the policy for pages, the content type.
Result<ServedAsset> serve_asset(const AssetSource& assets, const std::vector<CspDirective>& policy,
                                std::string_view request_path, const NonceSource& nonce = os_random_u64);

// The content type by extension and file signature.
std::string asset_content_type(std::string_view path, std::span<const std::uint8_t> body);

// "%41" -> "A"; malformed escapes stay as they are.
std::string percent_decode(std::string_view s);

}  // namespace qarn::config
