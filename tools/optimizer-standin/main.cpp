// optimizer-standin: serves the optimizer's endpoints over HTTPS on 127.0.0.1, for tests
// and demos of sorvex. Makes a throw-away CA at start and writes its certificate (never a
// key) to the given file, for the daemon's CA file setting. See README.md.
//
//   optimizer-standin --ca-out FILE [--base-path /P/] [--user U --password P]
//                     [--misbehave trickle|silent|huge]
//
// The port is chosen by the system and printed on start.

#include "optimizer_standin.h"
#include "test_ca.h"
#include "stop_signals.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <optional>

int main(int argc, char** argv) {
  CLI::App app{"Loopback HTTPS stand-in for the cloud optimizer service"};
  std::string ca_out;
  std::string base_path = "/";
  std::optional<std::string> user;
  std::optional<std::string> password;
  app.add_option("--ca-out", ca_out, "File to write the stand-in's CA certificate to (PEM)")->required();
  app.add_option("--base-path", base_path, "Path the endpoints are served under; starts and ends with /")
      ->capture_default_str();
  auto* user_opt = app.add_option("--user", user, "User that requests must authenticate as (basic auth)");
  auto* password_opt =
      app.add_option("--password", password, "Password of that user")->envname("OPTIMIZER_STANDIN_PASSWORD");
  std::optional<std::string> misbehave;
  app.add_option("--misbehave", misbehave,
                 "Answer every path this way: trickle (a byte every 0.5 s), silent (never), huge (50 MB)")
      ->check(CLI::IsMember({"trickle", "silent", "huge"}));
  user_opt->needs(password_opt);
  password_opt->needs(user_opt);
  CLI11_PARSE(app, argc, argv);
  if (base_path.empty() || base_path.front() != '/' || base_path.back() != '/') {
    std::cerr << "optimizer-standin: --base-path must start and end with /" << std::endl;
    return 2;
  }

  // The main thread waits for the stop signals below.
  const sigset_t stop_signals = sorvex::tools::block_stop_signals();

  try {
    sorvex::test_ca::TestCa ca;
    ca.write_ca_certificate(ca_out);
    sorvex::optimizer_standin::Options options;
    options.base_path = base_path;
    if (user) options.credentials = std::make_pair(*user, *password);
    sorvex::optimizer_standin::OptimizerStandin standin(ca, options);
    if (misbehave) {
      for (const auto path : sorvex::optimizer_standin::kPaths) {
        standin.set_reply(path, *sorvex::optimizer_standin::Reply::named(*misbehave));
      }
    }
    std::cout << "optimizer-standin serving " << standin.base_url() << " (CA certificate in " << ca_out << ")"
              << std::endl;
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    std::cerr << "optimizer-standin: " << e.what() << std::endl;
    return 1;
  }
  return 0;
}
