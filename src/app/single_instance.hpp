#pragma once
// One instance per settings file: the first launch holds a lock beside the
// settings file and listens on a Unix socket whose path it writes into the
// lock; a later launch hands its arguments and working folder over and
// ends. The socket lives in a 0700 folder of ours
// ($XDG_RUNTIME_DIR/com.brenwick.qarn, or the private temporary folder),
// the peer's uid is checked, messages are size-bounded, and arguments are
// never logged: sign-in links carry codes.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace qarn {

class App;
namespace platform {
class Scheduler;
}

inline constexpr std::size_t kHandOverMaxBytes = 1u << 20;
inline constexpr std::size_t kHandOverMaxArgs = 4096;

struct HandOver {
  std::vector<std::string> args;  // argument 0 (the program) first
  std::string working_dir;
  bool operator==(const HandOver&) const = default;
};

// The wire form: "QRN1", the count of texts (u32, little endian), then each
// text as its byte length (u32) and its bytes: the working folder first,
// then the arguments. Refused above the bounds. Then, on the same
// connection, the instance asks "Q" just before it acts, the launch
// answers "G" unless it has given up, and the instance says "K" once done.
Result<std::string> encode_hand_over(const HandOver& h);
Result<HandOver> decode_hand_over(std::string_view bytes);

// What the bytes received so far are: the start of a message, one whole
// message and nothing more, or not a message within the bounds.
enum class HandOverBytes { Partial, Whole, Broken };
HandOverBytes hand_over_bytes(std::string_view bytes);

// The first of these that is ours: $XDG_RUNTIME_DIR/com.brenwick.qarn
// (when XDG_RUNTIME_DIR is an absolute path), com.brenwick.qarn in the
// private temporary folder, com.brenwick.qarn/instance in the cache folder.
// Each is created 0700 and checked to be ours: a folder owned by another
// user, open to others or a link is never used. The error says why each was
// refused.
Result<std::filesystem::path> single_instance_dir();

struct AcquireOptions {
  // How long a second launch keeps trying to reach the instance that holds
  // the lock (one that is restarting or going away lets go of it, or its
  // successor answers) before it gives up.
  std::chrono::milliseconds answer_timeout{30'000};
  // The clock and the pause between tries; null: the real ones.
  platform::Scheduler* scheduler = nullptr;
};

struct ListenOptions {
  // How long one connected peer may take to send its message.
  std::chrono::milliseconds read_timeout{5000};
};

// The arguments that fit the bounds, in order (argument 0 first), and how
// many of the rest had to stay behind. A working folder beyond the bound is
// left empty.
HandOver fitting_hand_over(const HandOver& h, std::size_t* left_behind);

// What a launch is. First: this process holds the lock and its socket is
// bound (peers queue until start_listening). HandedOver: a running instance
// has handled our arguments (those that fit the bounds: left_behind() says
// how many did not); the process ends. Busy: a running instance holds the
// lock but never took our arguments; the process ends too, since a second
// instance must not run beside it.
class SingleInstance {
 public:
  enum class Role { First, HandedOver, Busy };
  struct State;

  SingleInstance(Role role, std::shared_ptr<State> state, std::size_t left_behind = 0);
  Role role() const { return role_; }
  bool handed_over() const { return role_ == Role::HandedOver; }
  std::size_t left_behind() const { return left_behind_; }
  const std::shared_ptr<State>& state() const { return state_; }

 private:
  Role role_;
  std::shared_ptr<State> state_;
  std::size_t left_behind_ = 0;
};

// How a launch that is not the first ends: the exit code, after a line on
// standard error when not everything was handed over (0 when it was; 1
// otherwise). Never call it for the first instance.
int end_second_launch(const SingleInstance& instance, std::size_t argument_count);

// How a launch ends whose look for a running instance failed (the error of
// acquire_single_instance): a line on standard error that says why, and 1.
// It cannot rule out a running instance, so it never starts beside one.
int end_unchecked_launch(std::string_view why);

// A restarted process finds the lock and the socket of its predecessor
// open under these numbers ("LOCK:SOCKET") and takes them over.
inline constexpr const char* kInheritedInstanceVar = "QARN_INSTANCE_FDS";

// Where a launch decides and where it listens. The lock decides, so it sits
// with what two programs must never share, the settings file; where the
// socket goes depends on what the launch finds at that moment, and the lock
// names it for the launches after.
struct InstancePlaces {
  std::filesystem::path lock_dir;    // the data folder; the socket's own folder when there is none
  std::filesystem::path socket_dir;  // single_instance_dir()
};

// Where the holder of places' lock listens: a name of its own per lock
// folder, so that programs of two data folders never take each other's.
Result<std::filesystem::path> instance_socket_path(const InstancePlaces& places);

// An error means no folder, lock file or socket is usable: the launch then
// ends through end_unchecked_launch.
Result<SingleInstance> acquire_single_instance(const std::vector<std::string>& args);
Result<SingleInstance> acquire_single_instance_at(const InstancePlaces& places,
                                                  const std::vector<std::string>& args, const std::string& working_dir,
                                                  AcquireOptions options = {});

// Starts the accept loop of a first instance on its own thread; each
// hand-over is passed to handle_second_instance on the event-loop thread and
// answered once it returns. The loop lives in the application's managed
// state and stops with it. Does nothing for a handed-over launch.
Status start_listening(SingleInstance instance, App& app, ListenOptions options = {});

// True for the sign-in return link: "qarn://auth-callback" exactly, then
// nothing, or "?" or "#" (after an optional "/") and its parameters.
bool is_auth_return_link(std::string_view arg);

// Shows and focuses `main` as a start shows it (where the user works, once
// its page has drawn), then sends "deep-link-received" once per
// argument, argument 0 included, except an argument that names
// "auth-callback" without being the return link; the working folder is
// dropped.
void handle_second_instance(App& app, const std::vector<std::string>& args, const std::string& working_dir);

}  // namespace qarn
