// Process handling: stop signals, the interruptible sleeper, detaching and main.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <thread>

#include "sorvex/ems/error_trace.h"
#include "sorvex/sorvexd.h"

namespace sorvex::sorvexd {

// ---- stopping --------------------------------------------------------------------------

namespace {

// volatile sig_atomic_t is the type a signal handler may portably write. The handler and
// request_stop set it, and clear_stop resets it.
volatile std::sig_atomic_t stop_flag = 0;
// Monotonic end of the hand-back time, in steady-clock ticks; 0: none given.
std::atomic<std::chrono::steady_clock::rep> hand_back_until{0};

// The handler only sets the flag; the stop takes effect when running code calls check_stop and
// Interrupted is thrown.
extern "C" void on_stop_signal(int) { stop_flag = 1; }

class InterruptibleSleeper final : public Sleeper {
 public:
  // The sleeper checks before sleeping, so a pending stop throws even for zero seconds. It then
  // sleeps in slices of at most 100 ms: sleep(0.25) sleeps 100, 100 and 50 ms, checking after
  // each.
  void sleep(double seconds) override {
    using namespace std::chrono;
    const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    check_stop();
    for (auto now = steady_clock::now(); now < until; now = steady_clock::now()) {
      std::this_thread::sleep_for(std::min<steady_clock::duration>(until - now, milliseconds(100)));
      check_stop();
    }
  }
};

}  // namespace

void install_stop_handlers() {
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  // Without SA_RESTART, a blocking system call interrupted by one of these signals may fail with
  // EINTR instead of resuming.
  action.sa_flags = 0;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigaction(SIGHUP, &action, nullptr);
}

bool stop_requested() { return stop_flag != 0; }

void request_stop() { stop_flag = 1; }

void clear_stop() {
  stop_flag = 0;
  hand_back_until = 0;
}

void allow_hand_back(double seconds) {
  using namespace std::chrono;
  const auto until = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
  hand_back_until = until.time_since_epoch().count();
}

// During a hand-back window a requested stop is not yet due. After allow_hand_back(5), check_stop
// stays silent for five seconds and throws only after that.
bool stop_due() {
  if (!stop_requested()) return false;
  const auto until = hand_back_until.load();
  return until == 0 || std::chrono::steady_clock::now().time_since_epoch().count() >= until;
}

void check_stop() {
  if (stop_due()) throw Interrupted{};
}

Sleeper& interruptible_sleeper() {
  static InterruptibleSleeper sleeper;
  return sleeper;
}

// ---- detaching -------------------------------------------------------------------------

void make_paths_absolute(Options& options) {
  // Relative paths are resolved against the starting directory, because daemonize then changes to
  // "/".
  auto absolute = [](std::string& path) {
    if (!path.empty() && std::filesystem::path(path).is_relative()) path = std::filesystem::absolute(path).string();
  };
  if (options.config) absolute(*options.config);
  absolute(options.forecast_file);
  if (options.ca_file) absolute(*options.ca_file);
  if (options.nymea_ca_file) absolute(*options.nymea_ca_file);
}

void daemonize() {
  auto fork_or_throw = [] {
    const pid_t pid = ::fork();
    if (pid < 0) throw RuntimeError(std::string("Cannot fork: ") + std::strerror(errno));
    return pid;
  };
  // Nothing buffered may be written twice, by parent and child.
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  // _Exit ends the parent without running exit handlers or flushing streams again. The second
  // fork, after setsid, leaves a process that is not a session leader.
  if (fork_or_throw() > 0) std::_Exit(0);
  if (::setsid() < 0) throw RuntimeError(std::string("Cannot start a session: ") + std::strerror(errno));
  if (fork_or_throw() > 0) std::_Exit(0);
  ::umask(022);
  if (::chdir("/") != 0) throw RuntimeError(std::string("Cannot change to /: ") + std::strerror(errno));
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) throw RuntimeError(std::string("Cannot open /dev/null: ") + std::strerror(errno));
  ::dup2(null, STDIN_FILENO);
  ::dup2(null, STDOUT_FILENO);
  ::dup2(null, STDERR_FILENO);
  // If open returned 0, 1 or 2, that descriptor is now one of the standard streams and must stay
  // open.
  if (null > STDERR_FILENO) ::close(null);
}

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_options(args, process_parse_environment());
  // Masking happens after parse_options, which works on a copy of the arguments, so parsing still
  // sees the real values.
  hide_secrets_in_argv(argc, argv);
  if (!parsed.options) {
    std::cout << parsed.out << std::flush;
    std::cerr << parsed.err << std::flush;
    return parsed.exit_code;
  }
  Options options = std::move(*parsed.options);
  if (options.print_version) {
    print_version(std::cout);
    return 0;
  }
  try {
    auto sink = prepare_logger(options, std::cout);
    // Nothing below the daemon's level is even formatted.
    logging_helpers::root_sink()->set_level(sink->level());
  } catch (const ExitRequest& exit) {
    return exit.code;
  }
  // Handlers are installed before detaching and before the runner, so a signal at any later point
  // is seen by check_stop.
  install_stop_handlers();
  return exit_status_of([&] {
    if (!options.no_daemon) {
      make_paths_absolute(options);
      daemonize();
      log_to_syslog(options);
    }
    runner(options, RunnerEnvironment{daemon_ems_environment(options)});
  });
}

// Maps how the daemon ended to an exit status: Interrupted gives 0, an ExitRequest gives its own
// code, and any other std::exception is logged as critical with its trace and gives 1.
int exit_status_of(const std::function<void()>& daemon) {
  try {
    daemon();
  } catch (const Interrupted&) {
    log().info("Interrupted by user. Exiting gracefully...");
    return 0;
  } catch (const ExitRequest& exit) {
    return exit.code;
  } catch (const std::exception& e) {
    log().critical(Code{67}, "{}", ems_detail::with_trace("Exiting on an error.", e));
    return 1;
  }
  return 0;
}

}  // namespace sorvex::sorvexd
