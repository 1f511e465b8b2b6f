// nymea-standin: serves a household scenario over nymea's JSON-RPC websocket protocol
// on loopback, for tests and demos of sorvex. See README.md.
//
//   nymea-standin --port N --scenario FILE [--user U --password P] [--tls-cert FILE --tls-key FILE]
//                 [--show-actions] [--balance-every N]

#include "action_display.h"
#include "standin_household.h"
#include "standin_server.h"
#include "stop_signals.h"

#include "sorvex/logging_helpers.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <stdexcept>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Loopback stand-in for a nymea daemon, serving a household scenario"};
  int port = 0;
  std::string scenario;
  std::string address = "127.0.0.1";
  std::optional<std::string> user;
  std::optional<std::string> password;
  std::optional<std::string> tls_cert;
  std::optional<std::string> tls_key;
  bool verbose = false;
  bool show_actions = false;
  int balance_every = 0;
  app.add_option("--port", port, "Websocket port (0: any free port, printed on start)")->required()->check(CLI::Range(0, 65535));
  app.add_option("--scenario", scenario, "Household scenario file (JSON)")->required()->check(CLI::ExistingFile);
  app.add_option("--address", address, "Address to listen on")->capture_default_str();
  auto* user_opt = app.add_option("--user", user, "User that may log in; calls then need its token");
  auto* password_opt = app.add_option("--password", password, "Password of that user")->envname("NYMEA_STANDIN_PASSWORD");
  user_opt->needs(password_opt);
  password_opt->needs(user_opt);
  auto* cert_opt = app.add_option("--tls-cert", tls_cert,
                                  "Serve the websocket over TLS with this certificate (PEM; intermediate ones may follow)")
                       ->check(CLI::ExistingFile);
  auto* key_opt = app.add_option("--tls-key", tls_key, "Private key (PEM) of the --tls-cert certificate")
                      ->check(CLI::ExistingFile);
  cert_opt->needs(key_opt);
  key_opt->needs(cert_opt);
  app.add_flag("-v,--verbose", verbose, "Log every request");
  app.add_flag("--show-actions", show_actions, "Print each action that changes a state as it is booked (for demos)");
  app.add_option("--balance-every", balance_every, "Print the power balance every N s (power model on; 0: never)")
      ->check(CLI::Range(0, 86400));
  CLI11_PARSE(app, argc, argv);

  using namespace sorvex::logging_helpers;
  root_sink()->add_sink(coloured_console_sink(verbose ? Level::DEBUG : Level::INFO,
                                              "%(asctime)s,%(name)s %(levelname)s %(codemsg)s %(message)s"));

  // The main thread waits for the stop signals below.
  const sigset_t stop_signals = sorvex::tools::block_stop_signals();

  try {
    auto household = nymea_standin::Household::from_file(scenario);
    nymea_standin::ServerOptions options;
    options.address = address;
    options.port = port;
    options.user = user;
    options.password = password;
    if (tls_cert) options.tls = nymea_standin::TlsIdentity{read_file(*tls_cert), read_file(*tls_key)};
    nymea_standin::StandinServer server(household, options);
    server.start();
    std::cout << "nymea-standin listening on " << address << ":" << server.port() << std::endl;

    // While the power model is on, it advances once per second of real time, by the time
    // that really passed, so a demo shows batteries and cars filling. Once a second, too,
    // the demo's report: new actions that change a state, and the balance every
    // `balance_every` s with the count of unchanged ones.
    int signal = 0;
    if (household->model_on() || show_actions || balance_every > 0) {
      const timespec second{1, 0};
      nymea_standin::ActionDisplay display(household->roles());
      int seconds = 0;
      auto last = std::chrono::steady_clock::now();
      while ((signal = sigtimedwait(&stop_signals, nullptr, &second)) < 0) {
        auto now = std::chrono::steady_clock::now();
        if (household->model_on()) household->advance_model(std::chrono::duration<double>(now - last).count());
        last = now;
        ++seconds;
        if (show_actions) {
          for (const auto& line : display.take(household->actions())) std::cout << line << "\n";
        }
        if (balance_every > 0 && household->model_on() && seconds % balance_every == 0) {
          const auto line = nymea_standin::balance_line(household->model_balance());
          std::cout << (show_actions ? display.with_unchanged(line) : line) << "\n";
        }
        std::cout << std::flush;
      }
    } else {
      sigwait(&stop_signals, &signal);
    }
    Logger("nymea_standin").info("Stopping on signal {}", signal);
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "nymea-standin: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
