#pragma once
// The program's identifier: the name of its folders under the user's XDG
// base folders and of its desktop entries. Here rather than with the
// application handle, so that the desktop backends below it can name it.

// The literal, for names built from it at compile time.
#define QARN_APP_IDENTIFIER "com.brenwick.qarn"

namespace qarn {

inline constexpr const char* kAppIdentifier = QARN_APP_IDENTIFIER;

}  // namespace qarn
