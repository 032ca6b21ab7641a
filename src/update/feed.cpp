/*
 * Turns the text of an update feed into an offer for this program, or into a successful empty
 * result when there is nothing newer. The versions are compared before the release is looked up,
 * so a feed with an old version and no usable release still counts as no update. Bad feeds come
 * back as failures of kind MalformedManifest.
 */
#include "update/feed.hpp"

#include <fmt/format.h>

#include "update/version.hpp"

namespace qarn::update {
namespace {

// A missing member and one that is not a string both read as empty, so callers test only for
// empty.
std::string text_member(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::unexpected<Failure> malformed(std::string text) { return fail(FailureKind::MalformedManifest, std::move(text)); }

}  // namespace

Result<std::optional<UpdateOffer>> read_feed(std::string_view body, std::string_view current_version) {
  Json feed = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  if (feed.is_discarded()) return malformed("The update feed is not valid JSON");
  if (!feed.is_object()) return malformed("The update feed is not a JSON object");
  const std::string version_text = text_member(feed, "version");
  if (version_text.empty()) return malformed("The update feed names no version");
  auto version = parse_version(version_text);
  if (!version) {
    // Copied so that its kind can be replaced: a version that does not parse is the feed's fault
    // here.
    Failure why = version.error();
    why.kind = FailureKind::MalformedManifest;
    return fail("The update feed's version", std::move(why));
  }
  auto current = parse_version(current_version);
  if (!current) return fail("The program's version", current.error());
  // Equal versions give 0 and so no offer.
  if (compare_versions(*version, *current) <= 0) return std::optional<UpdateOffer>{};

  const Json* release = &feed;
  // Once "platforms" is present, the top-level address and signature are not used as a fallback.
  if (auto platforms = feed.find("platforms"); platforms != feed.end()) {
    auto it = platforms->is_object() ? platforms->find(kUpdatePlatform) : platforms->end();
    if (it == platforms->end() || !it->is_object())
      return malformed(fmt::format("The update feed has no release for {}", kUpdatePlatform));
    release = &*it;
  }
  UpdateOffer offer;
  offer.version = version_text;
  offer.current_version = std::string(current_version);
  offer.notes = text_member(feed, "notes");
  offer.pub_date = text_member(feed, "pub_date");
  offer.url = text_member(*release, "url");
  offer.signature = text_member(*release, "signature");
  if (offer.url.empty() || offer.signature.empty())
    return malformed(fmt::format("The update feed's release for {} lacks its address or signature", kUpdatePlatform));
  return std::optional<UpdateOffer>(std::move(offer));
}

Json offer_json(const UpdateOffer& offer) {
  Json j = Json::object();
  j["version"] = offer.version;
  j["currentVersion"] = offer.current_version;
  j["date"] = offer.pub_date.empty() ? Json(nullptr) : Json(offer.pub_date);
  j["body"] = offer.notes.empty() ? Json(nullptr) : Json(offer.notes);
  return j;
}

}  // namespace qarn::update
