#include "app/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "bridge/dispatch.hpp"
#include "platform/window.hpp"
#include "util/private_dir.hpp"

namespace qarn {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'Q', 'R', 'N', '1'};
constexpr char kAck = 'K';
constexpr const char* kLockName = "instance.lock";
constexpr const char* kSocketName = "instance.sock";
// The first instance may hold the lock a moment before its socket is bound.
constexpr int kConnectAttempts = 40;
constexpr auto kConnectPause = std::chrono::milliseconds(25);
// How long a second launch waits for the running instance to handle it.
constexpr int kAnswerTimeoutMs = 30'000;

std::string errno_text(int e) { return std::strerror(e); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool get_u32(std::string_view bytes, std::size_t& at, std::uint32_t& v) {
  if (bytes.size() - at < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  at += 4;
  return true;
}

Result<sockaddr_un> socket_address(const fs::path& dir) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = (dir / kSocketName).string();
  if (p.size() >= sizeof addr.sun_path) return fail("single instance", "socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
}

Status send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("single instance", "send: " + errno_text(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Waits for fd to become readable, or for stop_fd (when given) to be
// signalled. 1: readable, 0: timed out or stopped, -1: poll failed.
int wait_readable(int fd, int timeout_ms, int stop_fd = -1) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, stop_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) return 0;
    if (stop_fd >= 0 && fds[1].revents) return 0;
    return 1;
  }
}

// Reads until the peer's end of file, within the byte bound and the time
// bound; nothing when either is exceeded or the stop pipe fires.
std::optional<std::string> read_message(int fd, std::chrono::milliseconds timeout, int stop_fd) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf;
  char chunk[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    if (wait_readable(fd, static_cast<int>(left.count()), stop_fd) != 1) return std::nullopt;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return buf;
    if (buf.size() + static_cast<std::size_t>(n) > kHandOverMaxBytes) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

Status make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("single instance", fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
  return check_private_dir(dir);
}

}  // namespace

struct SingleInstance::State {
  Fd lock;
  Fd listener;
};

SingleInstance::SingleInstance(Role role, std::shared_ptr<State> state) : role_(role), state_(std::move(state)) {}

Result<std::string> encode_hand_over(const HandOver& h) {
  if (h.args.size() > kHandOverMaxArgs) return fail("single instance", "too many arguments");
  std::string out(kMagic, sizeof kMagic);
  put_u32(out, static_cast<std::uint32_t>(h.args.size() + 1));
  auto put_text = [&](const std::string& s) {
    put_u32(out, static_cast<std::uint32_t>(std::min<std::size_t>(s.size(), UINT32_MAX)));
    out += s;
  };
  put_text(h.working_dir);
  for (const auto& a : h.args) {
    if (a.size() > kHandOverMaxBytes) return fail("single instance", "arguments too long");
    put_text(a);
  }
  if (out.size() > kHandOverMaxBytes) return fail("single instance", "arguments too long");
  return out;
}

Result<HandOver> decode_hand_over(std::string_view bytes) {
  if (bytes.size() > kHandOverMaxBytes) return fail("hand-over", "message too long");
  if (bytes.size() < sizeof kMagic || bytes.substr(0, sizeof kMagic) != std::string_view(kMagic, sizeof kMagic))
    return fail("hand-over", "not a hand-over message");
  std::size_t at = sizeof kMagic;
  std::uint32_t count = 0;
  if (!get_u32(bytes, at, count) || count == 0 || count > kHandOverMaxArgs + 1)
    return fail("hand-over", "bad argument count");
  HandOver h;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (!get_u32(bytes, at, len) || bytes.size() - at < len) return fail("hand-over", "truncated message");
    std::string text(bytes.substr(at, len));
    at += len;
    if (i == 0) {
      h.working_dir = std::move(text);
    } else {
      h.args.push_back(std::move(text));
    }
  }
  if (at != bytes.size()) return fail("hand-over", "trailing bytes");
  return h;
}

Result<fs::path> single_instance_dir() {
  fs::path base;
  if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt == '/') {
    base = rt;
  } else {
    base = QARN_TRY(private_temp_dir());
  }
  fs::path dir = base / kAppIdentifier;
  QARN_TRY_STATUS(make_private_dir(dir));
  return dir;
}

Result<SingleInstance> acquire_single_instance(const std::vector<std::string>& args) {
  auto dir = QARN_TRY(single_instance_dir());
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return acquire_single_instance_at(dir, args, ec ? std::string() : cwd.string());
}

Result<SingleInstance> acquire_single_instance_at(const fs::path& dir, const std::vector<std::string>& args,
                                                  const std::string& working_dir) {
  QARN_TRY_STATUS(check_private_dir(dir));
  const auto addr = QARN_TRY(socket_address(dir));
  const fs::path lock_path = dir / kLockName;
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail("single instance", fmt::format("cannot open the lock file: {}", errno_text(errno)));

  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    // The lock dies with its holder, so a socket file still here is a
    // crashed instance's and may go.
    ::unlink(addr.sun_path);
    Fd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return fail("single instance", "socket: " + errno_text(errno));
    if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
      return fail("single instance", "bind: " + errno_text(errno));
    if (::listen(sock.get(), 16) != 0) return fail("single instance", "listen: " + errno_text(errno));
    auto state = std::make_shared<SingleInstance::State>();
    state->lock = std::move(lock);
    state->listener = std::move(sock);
    return SingleInstance(SingleInstance::Role::First, std::move(state));
  }
  if (errno != EWOULDBLOCK) return fail("single instance", "lock: " + errno_text(errno));

  const std::string message = QARN_TRY(encode_hand_over(HandOver{args, working_dir}));
  Fd sock;
  int last_error = 0;
  for (int attempt = 0; attempt < kConnectAttempts; ++attempt) {
    sock = Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return fail("single instance", "socket: " + errno_text(errno));
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    last_error = errno;
    sock.reset();
    std::this_thread::sleep_for(kConnectPause);
  }
  if (sock.get() < 0)
    return fail("single instance", "the running instance cannot be reached: " + errno_text(last_error));
  if (!peer_is_us(sock.get())) return fail("single instance", "the listening process belongs to another user");
  QARN_TRY_STATUS(send_all(sock.get(), message));
  ::shutdown(sock.get(), SHUT_WR);
  char answer = 0;
  if (wait_readable(sock.get(), kAnswerTimeoutMs) != 1 || ::recv(sock.get(), &answer, 1, 0) != 1 || answer != kAck)
    return fail("single instance", "the running instance did not answer");
  return SingleInstance(SingleInstance::Role::HandedOver, nullptr);
}

namespace {

// The accept loop of a first instance, kept in the managed state; stops
// (and joins) when the application goes.
class HandOverListener {
 public:
  HandOverListener(std::shared_ptr<SingleInstance::State> state, App& app, ListenOptions options)
      : state_(std::move(state)), app_(app), options_(options), sync_(std::make_shared<Sync>()) {}

  Status start() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail("single instance", "pipe: " + errno_text(errno));
    stop_read_ = Fd(p[0]);
    stop_write_ = Fd(p[1]);
    thread_ = std::thread([this] { loop(); });
    return {};
  }

  ~HandOverListener() {
    {
      std::lock_guard lock(sync_->mutex);
      sync_->stopping = true;
    }
    sync_->cv.notify_all();
    if (stop_write_.get() >= 0) {
      char c = 0;
      (void)!::write(stop_write_.get(), &c, 1);
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Sync {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    std::uint64_t handled = 0;
  };

  void loop() {
    const int lfd = state_->listener.get();
    std::uint64_t seq = 0;
    for (;;) {
      if (wait_readable(lfd, -1, stop_read_.get()) != 1) return;
      Fd peer(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
      if (peer.get() < 0) continue;
      if (!peer_is_us(peer.get())) continue;
      auto bytes = read_message(peer.get(), options_.read_timeout, stop_read_.get());
      if (!bytes) continue;
      auto message = decode_hand_over(*bytes);
      if (!message) continue;
      if (!deliver(std::move(*message), ++seq)) return;
      (void)send_all(peer.get(), std::string_view(&kAck, 1));
    }
  }

  // Runs the callback on the event-loop thread and waits for it; false when
  // the listener stops first.
  bool deliver(HandOver message, std::uint64_t seq) {
    auto sync = sync_;
    App* app = &app_;
    auto run = [sync, app, seq, message = std::move(message)] {
      {
        std::lock_guard lock(sync->mutex);
        if (sync->stopping) return;
      }
      handle_second_instance(*app, message.args, message.working_dir);
      {
        std::lock_guard lock(sync->mutex);
        sync->handled = seq;
      }
      sync->cv.notify_all();
    };
    if (auto* host = app_.platform().windows) {
      host->post_to_main(std::move(run));
    } else {
      run();
    }
    std::unique_lock lock(sync->mutex);
    sync->cv.wait(lock, [&] { return sync->stopping || sync->handled >= seq; });
    return sync->handled >= seq;
  }

  std::shared_ptr<SingleInstance::State> state_;
  App& app_;
  ListenOptions options_;
  std::shared_ptr<Sync> sync_;
  Fd stop_read_, stop_write_;
  std::thread thread_;
};

}  // namespace

Status start_listening(SingleInstance instance, App& app, ListenOptions options) {
  if (instance.role() != SingleInstance::Role::First || !instance.state()) return {};
  auto listener = std::make_shared<HandOverListener>(instance.state(), app, options);
  QARN_TRY_STATUS(listener->start());
  if (!app.manage(listener)) return fail("single instance", "already listening");
  return {};
}

void handle_second_instance(App& app, const std::vector<std::string>& args, const std::string& working_dir) {
  (void)working_dir;
  std::fprintf(stdout, "DEBUG: Single Instance triggered with args: %zu\n", args.size());
  std::fflush(stdout);
  if (auto* host = app.platform().windows) {
    if (auto main = host->get_window("main")) {
      (void)main->show();
      (void)main->set_focus();
    }
  }
  for (const auto& arg : args) (void)emit_event(app, "deep-link-received", Json(arg));
}

}  // namespace qarn
