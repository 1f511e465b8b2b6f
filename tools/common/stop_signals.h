#pragma once
// The stand-ins' executables stop on SIGINT and SIGTERM: the signals are blocked in every
// thread and the main thread waits for them (sigwait), so no handler runs inside a server.

#include <csignal>

namespace sorvex::tools {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread it starts later;
// returns the set to wait for. Call before the first thread starts.
inline sigset_t block_stop_signals() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  return stop_signals;
}

}  // namespace sorvex::tools
