#pragma once
// Release versions as the update feed and the program write them: semantic
// versions, MAJOR.MINOR.PATCH with an optional pre-release after "-" and
// build data after "+"; a leading "v" is accepted.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qarn::update {

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated identifiers; empty: a release
};

Result<Version> parse_version(std::string_view text);

// Semantic-version precedence: negative, zero or positive; build data is
// ignored, and a pre-release sorts before its release.
int compare_versions(const Version& a, const Version& b);

}  // namespace qarn::update
