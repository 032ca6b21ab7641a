#pragma once
// What the program's TLS connections trust. One setting of the whole
// application, placed under its management: the program places none and
// trusts the system store (ca-certificates); a test that serves HTTPS on
// loopback places its throwaway CA once, and every client the application
// makes trusts that bundle instead.
#include <filesystem>

namespace qarn {

struct NetworkTrust {
  // A PEM bundle trusted instead of the system store; empty: the system store.
  std::filesystem::path ca_file;
};

}  // namespace qarn
