// The small shared pieces: descriptors, hexadecimal text, XDG folders.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "util/fd.hpp"
#include "util/hex.hpp"
#include "util/xdg_dirs.hpp"

namespace qarn {
namespace {

TEST(Fd, WriteAllReachesThePipeAndTheHolderCloses) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  UniqueFd in(p[0]);
  int raw = -1;
  {
    UniqueFd out(p[1]);
    // The bare number is kept so that the kernel can be asked about it after the holder is gone.
    raw = out.get();
    UniqueFd moved = std::move(out);
    // A moved-from holder must give up the descriptor, or two destructors would close the same
    // number.
    EXPECT_FALSE(out.valid());
    ASSERT_TRUE(write_all(moved.get(), "hello"));
  }
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed when its holder went";
  // Zero-filled and larger than the five bytes expected, so the text read is terminated when it
  // becomes a string.
  char buf[16] = {};
  EXPECT_EQ(::read(in.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "hello");
  EXPECT_EQ(write_all(in.get(), "x").error().text, errno_text(EBADF)) << "the read end takes no writes";
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
}

TEST(Fd, SendAllToAPeerThatHasGoneIsAnErrorNotASignal) {
  int p[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
  UniqueFd mine(p[0]);
  {
    UniqueFd peer(p[1]);
    ASSERT_TRUE(send_all(mine.get(), "hello"));
    // The peer reads everything before it closes, because on Linux a Unix socket closed with
    // unread data can report a connection reset instead of EPIPE.
    char buf[8] = {};
    EXPECT_EQ(::read(peer.get(), buf, sizeof buf), 5);
  }
  // SIGPIPE would end the test program here.
  EXPECT_EQ(send_all(mine.get(), "x").error().text, errno_text(EPIPE));
}

TEST(Hex, LowerCaseTwoDigitsAByte) {
  // The length is given because the bytes start with a zero, where a plain C string would end.
  EXPECT_EQ(hex_lower(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hex_lower(std::string_view()), "");
}

// Sets the variables of a case (nullptr unsets) for the life of the object.
struct Env {
  explicit Env(std::initializer_list<std::pair<const char*, const char*>> vars) {
    for (auto [k, v] : vars) {
      const char* old = std::getenv(k);
      // The old value is copied before the change, since setenv may invalidate the pointer getenv
      // returned.
      saved.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
      if (v) ::setenv(k, v, 1);
      else ::unsetenv(k);
    }
  }
  ~Env() {
    for (auto& [k, v] : saved) {
      if (v) ::setenv(k, v->c_str(), 1);
      else ::unsetenv(k);
    }
  }
  // Holds the name pointers as given, so the names must outlive the object; nullopt marks a
  // variable that was unset and is unset again.
  std::vector<std::pair<const char*, std::optional<std::string>>> saved;
};

TEST(XdgDirs, AbsoluteVariablesFirstThenHome) {
  using P = std::optional<std::filesystem::path>;
  // A relative or empty variable falls back to the folder under HOME, so "d" gives
  // /h/.local/share. The runtime folder has no such fallback, and a relative HOME gives none
  // either: with "h" and "/c" just the config folder is known.
  struct Case {
    const char* what;
    const char* home;
    const char* data;
    const char* config;
    const char* cache;
    const char* runtime;
    XdgDirs want;
  } cases[] = {
      {"all set", "/h", "/d", "/c", "/k", "/r", {P("/d"), P("/c"), P("/k"), P("/r")}},
      {"home only",
       "/h",
       nullptr,
       nullptr,
       nullptr,
       nullptr,
       {P("/h/.local/share"), P("/h/.config"), P("/h/.cache"), std::nullopt}},
      {"relative values count as unset",
       "/h",
       "d",
       "",
       "k",
       "r",
       {P("/h/.local/share"), P("/h/.config"), P("/h/.cache"), std::nullopt}},
      {"relative home", "h", nullptr, "/c", nullptr, nullptr, {std::nullopt, P("/c"), std::nullopt, std::nullopt}},
      {"nothing", nullptr, nullptr, nullptr, nullptr, nullptr, {}},
  };
  for (const auto& c : cases) {
    // All five variables are set or unset for each row, so the environment of whoever runs the
    // tests cannot leak in.
    Env env{{"HOME", c.home},
            {"XDG_DATA_HOME", c.data},
            {"XDG_CONFIG_HOME", c.config},
            {"XDG_CACHE_HOME", c.cache},
            {"XDG_RUNTIME_DIR", c.runtime}};
    const XdgDirs got = xdg_dirs_from_env();
    EXPECT_EQ(got.data_home, c.want.data_home) << c.what;
    EXPECT_EQ(got.config_home, c.want.config_home) << c.what;
    EXPECT_EQ(got.cache_home, c.want.cache_home) << c.what;
    EXPECT_EQ(got.runtime_dir, c.want.runtime_dir) << c.what;
  }
}

}  // namespace
}  // namespace qarn
