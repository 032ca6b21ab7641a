#include "app/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "core/app.hpp"
#include "core/dispatch.hpp"
#include "platform/scheduler.hpp"
#include "platform/system_scheduler.hpp"
#include "platform/window.hpp"
#include "util/fd.hpp"
#include "util/private_dir.hpp"
#include "util/xdg_dirs.hpp"
#include "windows/restart.hpp"
#include "windows/window_commands.hpp"

namespace qarn {

namespace fs = std::filesystem;

namespace {

constexpr char kMagic[4] = {'Q', 'R', 'N', '1'};
// After the message: the instance asks whether the launch still waits
// (kQuery) just before it acts, the launch says go on (kGo) unless it has
// given up, and the instance answers kAck once it has acted. A launch that
// gave up is thus never acted on later.
constexpr char kQuery = 'Q';
constexpr char kGo = 'G';
constexpr char kAck = 'K';
// How long the instance waits for the launch's go; the launch is waiting
// on its socket and answers at once.
constexpr int kGoTimeoutMs = 2000;
// How long a launch that said go waits for the instance to have acted; it
// is acting on the event loop right then.
constexpr int kActedTimeoutMs = 10'000;
constexpr const char* kLockName = "instance.lock";
// The socket name of instance_socket_path.
constexpr std::size_t kSocketNameMax = sizeof "qarn-ffffffffffffffff.sock" - 1;
// Between two tries of a second launch: the first instance may hold the
// lock a moment before its socket is bound, or be handing both over.
constexpr auto kRetryPause = std::chrono::milliseconds(25);
// Peers read at the same time; more wait in the socket's backlog.
constexpr std::size_t kMaxPendingPeers = 64;

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

bool get_u32(std::string_view bytes, std::size_t& at, std::uint32_t& v) {
  if (at > bytes.size() || bytes.size() - at < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  at += 4;
  return true;
}

Result<sockaddr_un> socket_address(const std::string& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (p.empty() || p.size() >= sizeof addr.sun_path) return fail("single instance", "socket path too long: " + p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// The socket path the holder of the lock wrote into it; empty while it has
// not yet (it binds after taking the lock) or when the file holds none.
std::string named_socket(int lock_fd) {
  char buf[sizeof(sockaddr_un{}.sun_path) + 1];
  ssize_t n;
  do n = ::pread(lock_fd, buf, sizeof buf, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 1 || static_cast<std::size_t>(n) > sizeof buf - 1 || buf[n - 1] != '\n') return {};
  std::string path(buf, static_cast<std::size_t>(n - 1));
  if (path.front() != '/' || path.find('\0') != std::string::npos) return {};
  return path;
}

// Tells later launches where this holder listens: the path and a newline.
// A lock that already says so is left unwritten, and a new text goes over
// the old one before the rest is cut, so that a full disk (which has no
// block to give) or a read-only data folder still starts: later launches
// also try their own socket path, which is this one whenever they share
// the holder's places.
Status name_socket(int lock_fd, const std::string& path) {
  if (named_socket(lock_fd) == path) return {};
  if ((::fcntl(lock_fd, F_GETFL) & O_ACCMODE) == O_RDONLY)
    return fail("single instance", "cannot write the lock file: it opens for reading only here");
  const std::string text = path + "\n";
  if (::pwrite(lock_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()) ||
      ::ftruncate(lock_fd, static_cast<off_t>(text.size())) != 0)
    return fail("single instance", "cannot write the lock file: " + errno_text(errno));
  return {};
}

// The lock file, made when missing. Locking needs no write: on a full disk
// or a read-only data folder the existing file is opened for reading, and
// where none can be made, fallback (beside the socket) holds the lock.
Result<UniqueFd> open_lock(const fs::path& lock_path, const fs::path& fallback) {
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock) return lock;
  const int made = errno;
  const bool unwritable = made == EROFS || made == EACCES || made == EPERM || made == ENOSPC || made == EDQUOT;
  if (!unwritable) return fail("single instance", fmt::format("cannot open the lock file: {}", errno_text(made)));
  lock.reset(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (lock || errno != ENOENT || fallback.empty()) {
    if (!lock) return fail("single instance", fmt::format("cannot open the lock file: {}", errno_text(made)));
    return lock;
  }
  lock.reset(::open(fallback.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock)
    return fail("single instance", fmt::format("cannot open the lock file ({}) nor {}: {}", errno_text(made),
                                               fallback.string(), errno_text(errno)));
  return lock;
}

bool peer_is_us(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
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

Status make_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("single instance", fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
  return check_private_dir(dir);
}

}  // namespace

struct SingleInstance::State {
  UniqueFd lock;
  UniqueFd listener;
};

SingleInstance::SingleInstance(Role role, std::shared_ptr<State> state, std::size_t left_behind)
    : role_(role), state_(std::move(state)), left_behind_(left_behind) {}

HandOver fitting_hand_over(const HandOver& h, std::size_t* left_behind) {
  // The wire form's own bytes: magic, count, a length per text.
  constexpr std::size_t kFixed = sizeof kMagic + 4;
  HandOver out;
  if (kFixed + 4 + h.working_dir.size() <= kHandOverMaxBytes) out.working_dir = h.working_dir;
  std::size_t bytes = kFixed + 4 + out.working_dir.size();
  for (const auto& a : h.args) {
    if (out.args.size() == kHandOverMaxArgs || bytes + 4 + a.size() > kHandOverMaxBytes) break;
    bytes += 4 + a.size();
    out.args.push_back(a);
  }
  if (left_behind) *left_behind = h.args.size() - out.args.size();
  return out;
}

int end_second_launch(const SingleInstance& instance, std::size_t argument_count) {
  if (instance.role() == SingleInstance::Role::Busy) {
    std::fprintf(stderr, "qarn: another instance is running but does not answer; not starting a second one\n");
    return 1;
  }
  if (instance.left_behind() == 0) return 0;
  std::fprintf(stderr,
               "qarn: another instance is running; %zu of the %zu arguments were not handed over to it (it takes "
               "at most %zu arguments of at most %zu bytes in all); not starting a second one\n",
               instance.left_behind(), argument_count, kHandOverMaxArgs, kHandOverMaxBytes);
  return 1;
}

int end_unchecked_launch(std::string_view why) {
  std::fprintf(stderr, "qarn: cannot tell whether another instance is running (%.*s); not starting\n",
               static_cast<int>(why.size()), why.data());
  return 1;
}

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

HandOverBytes hand_over_bytes(std::string_view bytes) {
  if (bytes.size() > kHandOverMaxBytes) return HandOverBytes::Broken;
  const std::size_t magic = std::min(bytes.size(), sizeof kMagic);
  if (bytes.substr(0, magic) != std::string_view(kMagic, magic)) return HandOverBytes::Broken;
  std::size_t at = sizeof kMagic;
  std::uint32_t count = 0;
  if (!get_u32(bytes, at, count)) return HandOverBytes::Partial;
  if (count == 0 || count > kHandOverMaxArgs + 1) return HandOverBytes::Broken;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t len = 0;
    if (!get_u32(bytes, at, len) || bytes.size() - at < len) return HandOverBytes::Partial;
    at += len;
  }
  return at == bytes.size() ? HandOverBytes::Whole : HandOverBytes::Broken;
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

namespace {

// A folder of ours (created 0700 when missing) where every socket name fits.
Result<fs::path> usable_dir(const fs::path& dir) {
  QARN_TRY_STATUS(make_private_dir(dir));
  QARN_TRY(socket_address((dir / std::string(kSocketNameMax, 'x')).string()));
  return dir;
}

}  // namespace

Result<fs::path> single_instance_dir() {
  const XdgDirs xdg = xdg_dirs_from_env();
  std::string refusals;
  auto refused = [&](const std::string& why) { refusals += (refusals.empty() ? "" : "; ") + why; };
  if (xdg.runtime_dir) {
    auto dir = usable_dir(*xdg.runtime_dir / kAppIdentifier);
    if (dir) return dir;
    refused(dir.error().text);
  }
  if (auto tmp = private_temp_dir(); !tmp) {
    refused(tmp.error().text);
  } else if (auto dir = usable_dir(*tmp / kAppIdentifier); !dir) {
    refused(dir.error().text);
  } else {
    return dir;
  }
  // Another local user may make the temporary folder's name first; nobody
  // else can make ours under the cache. Its parents are left as they are:
  // the web engine keeps its cache beside it.
  if (!xdg.cache_home) {
    refused("no cache folder (neither XDG_CACHE_HOME nor HOME is an absolute path)");
  } else if (auto made = make_private_dirs(*xdg.cache_home / kAppIdentifier); !made) {
    refused(made.error().text);
  } else if (auto dir = usable_dir(*xdg.cache_home / kAppIdentifier / "instance"); !dir) {
    refused(dir.error().text);
  } else {
    return dir;
  }
  return fail("single instance", "no private folder to hand over in: " + refusals);
}

Result<fs::path> instance_socket_path(const InstancePlaces& places) {
  struct stat st {};
  if (::stat(places.lock_dir.c_str(), &st) != 0)
    return fail("single instance", fmt::format("cannot read {}: {}", places.lock_dir.string(), errno_text(errno)));
  // The folder's identity, not its spelling: a link to it is the same folder.
  // FNV-1a over both numbers keeps the name short enough for sun_path.
  std::uint64_t h = 14695981039346656037ull;
  for (std::uint64_t v : {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)})
    for (int i = 0; i < 8; ++i) h = (h ^ ((v >> (8 * i)) & 0xff)) * 1099511628211ull;
  return places.socket_dir / fmt::format("qarn-{:016x}.sock", h);
}

Result<SingleInstance> acquire_single_instance(const std::vector<std::string>& args) {
  InstancePlaces places;
  places.socket_dir = QARN_TRY(single_instance_dir());
  places.lock_dir = places.socket_dir;
  // Without a data folder there is no settings file to share: the socket's
  // folder holds the lock too. One that cannot be made (a read-only home)
  // has none either; one that another user owns or may write is refused.
  if (auto data = default_app_data_dir()) {
    std::error_code ec;
    if (auto usable = make_private_data_dir(*data); usable) {
      places.lock_dir = *data;
    } else if (fs::exists(*data, ec)) {
      return std::unexpected(std::move(usable).error());
    }
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return acquire_single_instance_at(places, args, ec ? std::string() : cwd.string());
}

namespace {

SingleInstance first_instance(UniqueFd lock, UniqueFd listener) {
  auto state = std::make_shared<SingleInstance::State>();
  state->lock = std::move(lock);
  state->listener = std::move(listener);
  return SingleInstance(SingleInstance::Role::First, std::move(state));
}

// The lock and socket a restarting predecessor left open for us, when the
// variable names them and they are what it says: the lock file of this
// folder, locked by us, and a socket listening at this folder's address.
std::optional<SingleInstance> adopt_inherited(const fs::path& lock_path) {
  const char* var = std::getenv(kInheritedInstanceVar);
  if (!var) return std::nullopt;
  const std::string value = var;
  // Not for the programs this one starts.
  ::unsetenv(kInheritedInstanceVar);
  int lock_fd = -1, sock_fd = -1;
  char tail = 0;
  if (std::sscanf(value.c_str(), "%d:%d%c", &lock_fd, &sock_fd, &tail) != 2 || lock_fd < 0 || sock_fd < 0 ||
      lock_fd == sock_fd)
    return std::nullopt;

  struct stat held {
  }, named{};
  if (::fstat(lock_fd, &held) != 0 || !S_ISREG(held.st_mode) || ::lstat(lock_path.c_str(), &named) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino)
    return std::nullopt;
  // The lock belongs to the open file that we share with the predecessor,
  // so this succeeds at once; anyone else's lock would make it fail.
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  const auto addr = socket_address(named_socket(lock_fd));
  if (!addr) return std::nullopt;

  int listening = 0;
  socklen_t len = sizeof listening;
  sockaddr_un bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockopt(sock_fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening ||
      ::getsockname(sock_fd, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0 || bound.sun_family != AF_UNIX ||
      std::strncmp(bound.sun_path, addr->sun_path, sizeof bound.sun_path) != 0)
    return std::nullopt;
  ::fcntl(lock_fd, F_SETFD, FD_CLOEXEC);
  ::fcntl(sock_fd, F_SETFD, FD_CLOEXEC);
  return first_instance(UniqueFd(lock_fd), UniqueFd(sock_fd));
}

enum class Attempt { Answered, Retry };

// The next byte from fd within timeout_ms; none at the end of the stream,
// on an error or when the time is up.
std::optional<char> read_byte(int fd, int timeout_ms) {
  char c = 0;
  if (timeout_ms > 0 && wait_readable(fd, timeout_ms) == 1 && ::recv(fd, &c, 1, MSG_DONTWAIT) == 1) return c;
  return std::nullopt;
}

// One hand-over to whoever listens at addr; Retry when nobody does yet, the
// listener went away without acting (it was restarting or ending) or the
// deadline passed before it was about to act.
Result<Attempt> try_hand_over(const sockaddr_un& addr, const std::string& message,
                              std::chrono::steady_clock::time_point deadline,
                              const std::function<std::chrono::steady_clock::time_point()>& now) {
  using namespace std::chrono;
  auto left_ms = [&] { return static_cast<int>(duration_cast<milliseconds>(deadline - now()).count()); };
  UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return fail("single instance", "socket: " + errno_text(errno));
  // A connect to a full backlog and a send to an instance that reads
  // nothing wait at most until the deadline.
  const int patience = std::max(left_ms(), 1);
  const timeval send_timeout{patience / 1000, (patience % 1000) * 1000};
  (void)::setsockopt(sock.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) return Attempt::Retry;
  if (!peer_is_us(sock.get())) return fail("single instance", "the listening process belongs to another user");
  // The socket stays open both ways: the message says where it ends, and
  // the go below travels after it.
  if (!send_all(sock.get(), message)) return Attempt::Retry;
  const auto asked = read_byte(sock.get(), left_ms());
  if (asked == kAck) return Attempt::Answered;
  // Past the deadline the launch has given up: it says nothing, and the
  // instance, which waits for a go, leaves the message alone.
  if (asked != kQuery || left_ms() <= 0 || !send_all(sock.get(), std::string_view(&kGo, 1))) return Attempt::Retry;
  // The instance acts now. Without its answer in time it is still taken
  // as done, since it may have acted; only a closed socket says it did not.
  const auto acted = read_byte(sock.get(), kActedTimeoutMs);
  if (!acted && wait_readable(sock.get(), 0) == 1) return Attempt::Retry;
  return Attempt::Answered;
}

}  // namespace

Result<SingleInstance> acquire_single_instance_at(const InstancePlaces& places, const std::vector<std::string>& args,
                                                  const std::string& working_dir, AcquireOptions options) {
  QARN_TRY_STATUS(check_private_dir(places.socket_dir));
  const std::string own_socket = QARN_TRY(instance_socket_path(places)).string();
  const auto addr = QARN_TRY(socket_address(own_socket));
  const fs::path lock_path = places.lock_dir / kLockName;
  if (auto adopted = adopt_inherited(lock_path)) return std::move(*adopted);
  // Beside the socket, named after it, where the data folder can hold no lock file.
  fs::path fallback = fs::path(own_socket).replace_extension(".lock");
  if (places.socket_dir == places.lock_dir) fallback.clear();
  UniqueFd lock = QARN_TRY(open_lock(lock_path, fallback));
  // What it names is trusted: only we may write it.
  struct stat lock_st {};
  if (::fstat(lock.get(), &lock_st) != 0 || !S_ISREG(lock_st.st_mode) || lock_st.st_uid != ::geteuid())
    return fail("single instance", lock_path.string() + " is not a file of ours");
  // A launch with more than the bounds allow still hands over what fits,
  // and never runs beside a running instance.
  std::size_t left_behind = 0;
  const std::string message = QARN_TRY(encode_hand_over(fitting_hand_over(HandOver{args, working_dir}, &left_behind)));

  // The program's start has no scheduler of the application yet: a plain
  // one with the real clocks.
  std::unique_ptr<platform::SystemScheduler> own_scheduler;
  platform::Scheduler* scheduler = options.scheduler;
  if (!scheduler) scheduler = (own_scheduler = std::make_unique<platform::SystemScheduler>(nullptr, nullptr)).get();
  auto now = [scheduler] { return scheduler->steady_now(); };

  // Until the deadline: take the lock when its holder has gone, or hand
  // over to whoever holds it. A holder that is starting, restarting or
  // going away is retried, never run beside.
  const auto deadline = now() + options.answer_timeout;
  for (bool first_try = true;; first_try = false) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      // The lock dies with its holder, so a socket file still here is a
      // crashed instance's and may go.
      ::unlink(addr.sun_path);
      UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      if (sock.get() < 0) return fail("single instance", "socket: " + errno_text(errno));
      if (::bind(sock.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
        return fail("single instance", "bind: " + errno_text(errno));
      if (::listen(sock.get(), 16) != 0) return fail("single instance", "listen: " + errno_text(errno));
      // Unnamed, later launches still find it at their own socket path.
      if (auto named = name_socket(lock.get(), own_socket); !named)
        std::fprintf(stderr, "qarn: %s; launches with other runtime folders will not find this instance\n",
                     named.error().text.c_str());
      return first_instance(std::move(lock), std::move(sock));
    }
    if (errno != EWOULDBLOCK) return fail("single instance", "lock: " + errno_text(errno));
    // No message is left behind once the launch has given up: each would be
    // one more for the instance to ask about.
    if (!first_try && now() >= deadline) return SingleInstance(SingleInstance::Role::Busy, nullptr);
    // The holder's socket, wherever its start found a place for it (none
    // yet while it is binding), then ours, where a holder that could not
    // write the lock file listens when it shares our places.
    std::string named = named_socket(lock.get());
    for (const std::string& path : {named, named == own_socket ? std::string() : own_socket}) {
      const auto holder = socket_address(path);
      if (holder && QARN_TRY(try_hand_over(*holder, message, deadline, now)) == Attempt::Answered)
        return SingleInstance(SingleInstance::Role::HandedOver, nullptr, left_behind);
    }
    if (now() >= deadline || !scheduler->sleep(kRetryPause)) return SingleInstance(SingleInstance::Role::Busy, nullptr);
  }
}

namespace {

// The accept loop of a first instance, kept in the managed state; stops
// (and joins) when the application goes, and pauses for a restart.
class HandOverListener : public RestartParticipant {
 public:
  HandOverListener(std::shared_ptr<SingleInstance::State> state, App& app, ListenOptions options)
      : state_(std::move(state)), app_(app), options_(options) {}

  Status start() {
    std::lock_guard lock(control_);
    return start_locked();
  }

  // Stops the loop and waits for it, and hands the lock and the socket on.
  // The socket stays open, so launches queue on it meanwhile; a hand-over
  // cut short is not answered, and its sender tries again.
  platform::RestartHandOff prepare_restart() override {
    {
      std::lock_guard lock(control_);
      stop_locked();
    }
    const int lock_fd = state_->lock.get(), sock_fd = state_->listener.get();
    platform::RestartHandOff hand_off;
    hand_off.fds = {lock_fd, sock_fd};
    hand_off.env = {{kInheritedInstanceVar, fmt::format("{}:{}", lock_fd, sock_fd)}};
    return hand_off;
  }

  void restart_failed() override {
    std::lock_guard lock(control_);
    if (!thread_.joinable()) (void)start_locked();
  }

  ~HandOverListener() {
    std::lock_guard lock(control_);
    stop_locked();
  }

 private:
  struct Sync {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopping = false;
    std::uint64_t handled = 0;
  };

  Status start_locked() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail("single instance", "pipe: " + errno_text(errno));
    stop_read_ = UniqueFd(p[0]);
    stop_write_ = UniqueFd(p[1]);
    // A fresh one per run: a callback still queued from a stopped run finds
    // its own marked stopping and does nothing.
    sync_ = std::make_shared<Sync>();
    thread_ =
        platform::named_thread("single-instance", [this, sync = sync_, stop = stop_read_.get()] { loop(sync, stop); });
    return {};
  }

  void stop_locked() {
    if (!sync_) return;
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
    stop_read_.reset();
    stop_write_.reset();
  }

  // A connected peer whose message is still arriving.
  struct Pending {
    UniqueFd fd;
    std::string bytes;
    std::chrono::steady_clock::time_point deadline;
  };

  // Reads every connected peer at once, each within its own time-out, so a
  // peer that connects and stays silent holds up nobody else. Messages are
  // handled in the order they complete.
  void loop(const std::shared_ptr<Sync>& sync, int stop_fd) {
    using Clock = std::chrono::steady_clock;
    const int lfd = state_->listener.get();
    std::uint64_t seq = 0;
    std::vector<Pending> pending;
    std::vector<pollfd> fds;
    char chunk[16384];
    for (;;) {
      // Past the cap, new peers wait in the socket's backlog.
      const bool accepting = pending.size() < kMaxPendingPeers;
      fds.clear();
      fds.push_back({stop_fd, POLLIN, 0});
      fds.push_back({accepting ? lfd : -1, POLLIN, 0});
      for (const auto& p : pending) fds.push_back({p.fd.get(), POLLIN, 0});
      int timeout_ms = -1;
      if (!pending.empty()) {
        auto first = std::min_element(pending.begin(), pending.end(),
                                      [](const Pending& a, const Pending& b) { return a.deadline < b.deadline; });
        auto left = std::chrono::ceil<std::chrono::milliseconds>(first->deadline - Clock::now()).count();
        timeout_ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      }
      int n = ::poll(fds.data(), fds.size(), timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[0].revents) return;

      std::vector<Pending> complete;
      const auto now = Clock::now();
      std::size_t kept = 0;
      for (std::size_t i = 0; i < pending.size(); ++i) {
        Pending& p = pending[i];
        bool drop = false;
        if (fds[i + 2].revents) {
          ssize_t got = ::recv(p.fd.get(), chunk, sizeof chunk, MSG_DONTWAIT);
          if (got == 0) {
            drop = true;  // gone before its message was whole
          } else if (got < 0) {
            drop = errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK;
          } else {
            p.bytes.append(chunk, static_cast<std::size_t>(got));
            const auto state = hand_over_bytes(p.bytes);
            if (state == HandOverBytes::Whole) {
              // The peer waits for the question before the answer.
              complete.push_back(std::move(p));
              continue;
            }
            drop = state == HandOverBytes::Broken;
          }
        }
        if (!drop && now >= p.deadline) drop = true;
        if (!drop) {
          if (kept != i) pending[kept] = std::move(p);
          ++kept;
        }
      }
      pending.resize(kept);

      if (accepting && fds[1].revents) {
        UniqueFd peer(::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() >= 0 && peer_is_us(peer.get()))
          pending.push_back(Pending{std::move(peer), {}, Clock::now() + options_.read_timeout});
      }

      for (auto& done : complete) {
        auto message = decode_hand_over(done.bytes);
        if (!message) continue;
        const auto acted = deliver(sync, std::move(*message), done.fd.get(), ++seq);
        if (!acted) return;
        if (*acted) (void)send_all(done.fd.get(), std::string_view(&kAck, 1));
      }
    }
  }

  // True when the launch on peer still waits: asked just before acting, so
  // that one which gave up meanwhile (its event loop was busy) is left
  // alone.
  static bool launch_still_waits(int peer) {
    if (::send(peer, &kQuery, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) return false;
    return read_byte(peer, kGoTimeoutMs) == kGo;
  }

  // Runs the callback on the event-loop thread and waits for it: whether it
  // acted on the message, none when the listener stops first.
  std::optional<bool> deliver(const std::shared_ptr<Sync>& sync, HandOver message, int peer, std::uint64_t seq) {
    App* app = &app_;
    auto acted = std::make_shared<bool>(false);
    auto run = [sync, app, seq, peer, acted, message = std::move(message)] {
      {
        std::lock_guard lock(sync->mutex);
        if (sync->stopping) return;
      }
      if (launch_still_waits(peer)) {
        handle_second_instance(*app, message.args, message.working_dir);
        *acted = true;
      }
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
    if (sync->handled < seq) return std::nullopt;
    return *acted;
  }

  std::shared_ptr<SingleInstance::State> state_;
  App& app_;
  ListenOptions options_;
  std::mutex control_;  // start, pause, resume and the end, one at a time
  std::shared_ptr<Sync> sync_;
  UniqueFd stop_read_, stop_write_;
  std::thread thread_;
};

}  // namespace

Status start_listening(SingleInstance instance, App& app, ListenOptions options) {
  if (instance.role() != SingleInstance::Role::First || !instance.state()) return {};
  auto listener = std::make_shared<HandOverListener>(instance.state(), app, options);
  QARN_TRY_STATUS(listener->start());
  if (!app.manage(listener)) return fail("single instance", "already listening");
  (void)app.manage(std::static_pointer_cast<RestartParticipant>(listener));
  return {};
}

bool is_auth_return_link(std::string_view arg) {
  constexpr std::string_view kReturnLink = "qarn://auth-callback";
  if (!arg.starts_with(kReturnLink)) return false;
  std::string_view rest = arg.substr(kReturnLink.size());
  if (rest.starts_with('/')) rest.remove_prefix(1);
  return rest.empty() || rest.front() == '?' || rest.front() == '#';
}

void handle_second_instance(App& app, const std::vector<std::string>& args, const std::string& working_dir) {
  (void)working_dir;
  std::fprintf(stdout, "DEBUG: Single Instance triggered with args: %zu\n", args.size());
  std::fflush(stdout);
  commands::show_main_for_launch(app);
  for (const auto& arg : args) {
    // Any other program can hand us an argument: one that merely names the
    // return link would reach the page's sign-in as if it were ours.
    if (arg.find("auth-callback") != std::string::npos && !is_auth_return_link(arg)) continue;
    (void)emit_event(app, "deep-link-received", Json(arg));
  }
}

}  // namespace qarn
