#pragma once
// The system clipboard as the core reads it.
#include <string>

#include "util/result.hpp"

namespace qarn::platform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The clipboard's text; an error text when it holds none (an image, nothing).
  virtual Result<std::string> read_clipboard_text() = 0;
};

}  // namespace qarn::platform
