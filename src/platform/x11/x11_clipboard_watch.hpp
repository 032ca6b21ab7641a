#pragma once
// Clipboard changes on X11: XFixes tells us whenever the CLIPBOARD
// selection gets a new owner, which is what every copy does.
#include <memory>

#include "platform/clipboard_ext.hpp"
#include "util/result.hpp"

namespace qarn::platform::x11 {

// A watch on a connection of its own. Errors read "{step} failed: {cause}".
Result<std::unique_ptr<ClipboardWatch>> open_xfixes_clipboard_watch(const char* display_name = nullptr);

}  // namespace qarn::platform::x11
