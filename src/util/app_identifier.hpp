#pragma once
// The program's identifier: the name of its folders under the user's XDG
// base folders and of its desktop entries. Here rather than with the
// application handle, so that the desktop backends below it can name it.

namespace qarn {

inline constexpr const char* kAppIdentifier = "com.brenwick.qarn";

}  // namespace qarn
