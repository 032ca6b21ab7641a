#pragma once
// The release feed: one JSON document (latest.json) naming the newest
// version, its notes and date, and per platform the address of the update
// archive and its minisign signature:
//
//   {"version": "0.9.0", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../qarn-0.9.0-linux-x86_64.tar.gz",
//                                   "signature": "<Base64 of the .minisig file>"}}}
//
// A feed without "platforms" may carry "url" and "signature" at the top.
#include <optional>
#include <string>
#include <string_view>

#include "util/ordered_json.hpp"
#include "util/result.hpp"

namespace qarn::update {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpdateOffer {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// The offer when the feed names a version above current_version; none when
// it names the same or a lower one. Fails when the feed is not JSON or lacks
// what an offer needs.
Result<std::optional<UpdateOffer>> read_feed(std::string_view body, std::string_view current_version);

// What the page is told of an offer: {version, currentVersion, date, body}.
Json offer_json(const UpdateOffer& offer);

}  // namespace qarn::update
