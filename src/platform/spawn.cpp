/*
 * Starts a program with posix_spawn from an environment and argument list built beforehand, and
 * reports failures as a Status without keeping the child's pid.
 */
#include "platform/spawn.hpp"

#include <spawn.h>
#include <sys/types.h>

#include <cstring>

extern char** environ;

namespace qarn::platform {

Status spawn_with_hand_off(const std::vector<std::string>& argv, const RestartHandOff& hand_off) {
  if (argv.empty()) return fail("spawn", "no program");
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The '=' check makes the whole name match: PATH replaces "PATH=/bin" but leaves "PATHX=1"
    // alone.
    for (const auto& [name, value] : hand_off.env)
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [name, value] : hand_off.env) env.push_back(name + "=" + value);

  std::vector<std::string> args = argv;
  std::vector<char*> c_args, c_env;
  // These pointers lead into the strings of args and env, so neither vector may change until
  // posix_spawn returns.
  for (auto& a : args) c_args.push_back(a.data());
  c_args.push_back(nullptr);
  for (auto& e : env) c_env.push_back(e.data());
  c_env.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return fail("spawn", std::strerror(e));
  // A descriptor duplicated onto itself loses close-on-exec in the new
  // process only: other programs that this one starts meanwhile never get it.
  int err = 0;
  for (int fd : hand_off.fds)
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions, fd, fd);
  pid_t pid = 0;
  // No PATH search happens here: argv[0] has to be a usable path. Errors come back as the return
  // value, not through errno.
  if (err == 0) err = posix_spawn(&pid, c_args[0], &actions, nullptr, c_args.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (err != 0) return fail("spawn", std::strerror(err));
  return {};
}

}  // namespace qarn::platform
