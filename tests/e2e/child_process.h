/*
 * Runs a program as a child process for tests. The constructor builds its environment from this
 * process's own with overrides, sends stdin to /dev/null, and writes stdout and stderr to fresh
 * files. wait_for polls for the exit and caches the status, and wait_for_err polls the stderr file
 * for a text. The destructor kills and reaps a child that has not been seen to end, so a test
 * never leaves one running.
 */
#pragma once
// Test support for process-level tests: a child program with its output in files, real
// time, killed when the object goes.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace sorvex::testing {

class ChildProcess {
 public:
  // Starts `argv` with the environment of this process, `env` replacing or adding
  // variables (an empty value removes one), stdout and stderr into the two files.
  ChildProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               std::string out_path, std::string err_path)
      : out_path_(std::move(out_path)), err_path_(std::move(err_path)) {
    // The environment is rebuilt as a sorted map so an override replaces the inherited entry
    // instead of duplicating it.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry = *e;
      const auto eq = entry.find('=');
      if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [name, value] : env) {
      if (value.empty()) {
        merged.erase(name);
      } else {
        merged[name] = value;
      }
    }
    std::vector<std::string> env_texts;
    for (const auto& [name, value] : merged) env_texts.push_back(name + "=" + value);
    std::vector<char*> c_argv, c_env;
    // The arguments are copied so data() gives the mutable char pointers that posix_spawn takes.
    std::vector<std::string> args = argv;
    for (auto& a : args) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env_texts) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // O_TRUNC starts each run's files empty, so earlier output cannot satisfy wait_for_err.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // posix_spawn takes c_argv[0] as a path and does not search PATH. When spawning fails, pid_ is
    // -1 and the destructor does nothing.
    if (posix_spawn(&pid_, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    // A reaped child has a cached status_ and is not killed or waited for again.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const { ::kill(pid_, sig); }

  // The exit status once the child ended within `timeout` (128 + n for a signal n).
  std::optional<int> wait_for(std::chrono::milliseconds timeout) {
    // The status is cached because a child can be reaped only once.
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        // A child killed by SIGKILL (9) reports 137.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return status_;
      }
      if (std::chrono::steady_clock::now() >= until) return std::nullopt;
      // Polls every 20 ms, so a result can arrive up to that much after the exit.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // Waits until the child's stderr holds `text`; false after `timeout`.
  bool wait_for_err(const std::string& text, std::chrono::milliseconds timeout) const {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (err().find(text) == std::string::npos) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  std::string out() const { return read(out_path_); }
  std::string err() const { return read(err_path_); }

  // Rereads the whole file on each call, so it shows whatever the child has written so far.
  static std::string read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string out_path_;
  std::string err_path_;
};

}  // namespace sorvex::testing
