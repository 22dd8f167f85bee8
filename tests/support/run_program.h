// Runs a program as the command-line tests do: spawned directly, with no shell between, so
// arguments go through as they are; standard input empty; standard output and error captured.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::testing {

struct RunResult {
  int exit_code = -1;  // 128 + the signal when one ended the program; -1 when it did not start
  std::string out;
  std::string err;
};

struct RunOptions {
  std::filesystem::path cwd;       // empty: the test's own working folder
  std::vector<std::string> env;    // "NAME=value", replacing what the test inherited
  std::vector<std::string> unset;  // names left out of the inherited environment
  std::string stdout_to;           // a file standard output goes to instead of being captured
};

// A program started and not yet waited for, so a test can signal it in between.
struct StartedProgram {
  pid_t pid = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string error;  // why it did not start
};

namespace detail {

// An unnamed file the child writes into and we read back: unlike a pipe, a child that prints
// much never blocks while the test waits.
inline int CaptureFile() {
  std::string name = (std::filesystem::temp_directory_path() / "tavrin-run-XXXXXX").string();
  const int fd = ::mkstemp(name.data());
  if (fd >= 0) ::unlink(name.c_str());
  return fd;
}

inline std::string ReadBack(int fd) {
  std::string bytes;
  char buffer[65536];
  for (ssize_t n;
       fd >= 0 && (n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(bytes.size()))) > 0;) {
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

inline std::string EnvName(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

}  // namespace detail

inline StartedProgram StartProgram(const std::string& program, const std::vector<std::string>& args,
                                   const RunOptions& options = {}) {
  std::vector<std::string> argv_strings = {program};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  std::vector<std::string> dropped = options.unset;
  for (const std::string& e : options.env) dropped.push_back(detail::EnvName(e));
  std::vector<std::string> env_strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool drop = false;
    for (const std::string& name : dropped) drop = drop || detail::EnvName(entry) == name;
    if (!drop) env_strings.push_back(entry);
  }
  env_strings.insert(env_strings.end(), options.env.begin(), options.env.end());
  std::vector<char*> envp;
  for (std::string& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  StartedProgram started;
  if (options.stdout_to.empty()) started.out_fd = detail::CaptureFile();
  started.err_fd = detail::CaptureFile();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The folder first: a relative stdout_to is taken from it, as a shell would.
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.stdout_to.empty()) {
    posix_spawn_file_actions_adddup2(&actions, started.out_fd, STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_to.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_adddup2(&actions, started.err_fd, STDERR_FILENO);
  // Ctrl-C starts at its default, whatever the test runner's is.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  const int spawned =
      posix_spawnp(&started.pid, program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    started.pid = -1;
    started.error = "cannot run " + program + ": " + std::strerror(spawned);
  }
  return started;
}

// What a started program has written to stderr so far.
inline std::string ErrSoFar(const StartedProgram& started) {
  return detail::ReadBack(started.err_fd);
}

// Waits for the program and collects what it printed.
inline RunResult FinishProgram(const StartedProgram& started) {
  RunResult run;
  if (started.pid > 0) {
    int status = 0;
    ::waitpid(started.pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  run.out = detail::ReadBack(started.out_fd);
  run.err = detail::ReadBack(started.err_fd);
  if (started.out_fd >= 0) ::close(started.out_fd);
  if (started.err_fd >= 0) ::close(started.err_fd);
  if (started.pid <= 0) run.err += started.error;
  return run;
}

inline RunResult RunProgram(const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options = {}) {
  return FinishProgram(StartProgram(program, args, options));
}

// For the tests whose command lines need a shell (pipes, jobs in the background, mpirun with
// its own options in one string).
inline RunResult RunShell(const std::string& command, const RunOptions& options = {}) {
  return RunProgram("/bin/sh", {"-c", command}, options);
}

}  // namespace tavrin::testing
