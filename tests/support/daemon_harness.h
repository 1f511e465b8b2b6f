#pragma once
// Test support: the daemon's runner, in process, on the nymea stand-in with the demo
// household and its power model. Time is a FakeClock; the runner's sleeper advances it,
// advances the power model by the same time, plays the timeline's steps that are due and
// ends the runner with `Interrupted` once the timeline's end is reached.
//
//   DaemonHarness daemon;
//   daemon.at(10, [&] { daemon.household().set_model_input(std::nullopt, {{"pvProfile", ...}}); });
//   daemon.run_for(60);                      // 60 s of fake time, about 120 passes
//   EXPECT_THAT(daemon.household().actions(), ...);
//
// A stop signal at a chosen sleep, the end of the process as `main` makes it:
//
//   int status = daemon.run_until_stop(30, [](double seconds) { return seconds == 0.1; });

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sorvex/sorvexd.h"
#include "standin_household.h"
#include "standin_server.h"
#include "support/ems_fixture.h"
#include "support/fake_clock.h"
#include "support/standin_fixture.h"

namespace sorvex::testing {

class DaemonHarness {
 public:
  // `nymea` are the stand-in's options (its port aside), for example a TLS identity.
  explicit DaemonHarness(const std::string& scenario = demo_household_model_path(),
                         nymea_standin::ServerOptions nymea = {})
      : server_options(std::move(nymea)),
        household_(nymea_standin::Household::from_file(scenario)),
        ids_(demo_household_ids(*household_)) {
    household_->set_clock([this] { return clock.time(); });
    start_nymea();
  }
  ~DaemonHarness() { stop_nymea(); }

  nymea_standin::Household& household() { return *household_; }
  const DemoHouseholdIds& ids() const { return ids_; }
  int port() const { return port_; }

  // The stand-in goes away (connections closed, nothing listens) / comes back on the
  // same port.
  void stop_nymea() {
    if (server_) server_->stop();
    server_.reset();
  }
  void start_nymea() {
    nymea_standin::ServerOptions options = server_options;
    options.port = port_;
    server_ = std::make_unique<nymea_standin::StandinServer>(household_, options);
    server_->start();
    port_ = server_->port();
  }

  // Runs `step` inside the first sleep that reaches `seconds` after the start.
  void at(double seconds, std::function<void()> step) { timeline_.emplace(seconds, std::move(step)); }
  // Runs `check` after every sleep (with the fake seconds since the start).
  void after_each_sleep(std::function<void(double)> check) { checks_.push_back(std::move(check)); }

  // Runs the runner for `seconds` of fake time; returns when it ended with Interrupted.
  // Other ends (an error, an exit request) pass on.
  void run_for(double seconds) {
    end_ = start_ + seconds;
    try {
      sorvexd::runner(options(), sorvexd::RunnerEnvironment{environment()});
    } catch (const Interrupted&) {
    }
  }

  // A stop signal arrives at the first sleep for which `stop_at(seconds)` holds: the
  // daemon's sleeper raises Interrupted there, as the stop is due. Runs the runner as
  // `main` does (`sorvexd::exit_status_of`) until it ends, at the latest after `seconds`
  // of fake time; returns the exit status. The stop is forgotten afterwards.
  int run_until_stop(double seconds, std::function<bool(double)> stop_at) {
    end_ = start_ + seconds;
    stop_at_ = std::move(stop_at);
    struct ForgetStop {
      ~ForgetStop() { sorvexd::clear_stop(); }
    } forget_stop;
    return sorvexd::exit_status_of([&] { sorvexd::runner(options(), sorvexd::RunnerEnvironment{environment()}); });
  }
  // Seconds of fake time since the start at which the stop of `run_until_stop` arrived;
  // none when it never came.
  std::optional<double> stopped_at() const { return stopped_at_; }

  // Seconds of fake time since the start.
  double elapsed() const { return clock.time() - start_; }
  // Sleeps of the runner so far, in s.
  const std::vector<double>& sleeps() const { return sleeper_.sleeps; }

  FakeClock clock{kDemoStartTime};
  // The options of the runner's nymea clients (TLS settings, ...).
  nymea_plugin_interface::ClientOptions client_options;
  // The stand-in's options for its next start (the port aside, which stays).
  nymea_standin::ServerOptions server_options;

 private:
  sorvexd::Options options() const {
    sorvexd::Options o;
    o.host = "127.0.0.1";
    o.port = port_;
    return o;
  }
  // The daemon's environment on fake time: a nymea call ends once a stop is due.
  EmsEnvironment environment() {
    EmsEnvironment e{.clock = clock,
                     .sleeper = sleeper_,
                     .randint = [](int lo, int) { return lo; },
                     .opti_base_url = "https://optimizer.test/",
                     .client_options = client_options};
    e.client_options.interrupt_requested = [] { return sorvexd::stop_due(); };
    return e;
  }

  class TimelineSleeper : public Sleeper {
   public:
    explicit TimelineSleeper(DaemonHarness& harness) : h_(harness) {}
    void sleep(double seconds) override {
      sleeps.push_back(seconds);
      h_.clock.advance(seconds);
      if (h_.household_->model_on()) h_.household_->advance_model(seconds);
      while (!h_.timeline_.empty() && h_.timeline_.begin()->first <= h_.elapsed()) {
        auto step = std::move(h_.timeline_.begin()->second);
        h_.timeline_.erase(h_.timeline_.begin());
        step();
      }
      for (auto& check : h_.checks_) check(h_.elapsed());
      if (h_.stop_at_ && h_.stop_at_(seconds)) {
        h_.stop_at_ = nullptr;
        h_.stopped_at_ = h_.elapsed();
        sorvexd::request_stop();
        sorvexd::check_stop();  // no hand-back time yet: raises Interrupted
      }
      if (h_.clock.time() >= h_.end_) throw Interrupted{};
    }
    std::vector<double> sleeps;

   private:
    DaemonHarness& h_;
  };

  std::shared_ptr<nymea_standin::Household> household_;
  DemoHouseholdIds ids_;
  std::unique_ptr<nymea_standin::StandinServer> server_;
  int port_ = 0;
  double start_ = kDemoStartTime;
  double end_ = kDemoStartTime;
  std::multimap<double, std::function<void()>> timeline_;
  std::vector<std::function<void(double)>> checks_;
  std::function<bool(double)> stop_at_;
  std::optional<double> stopped_at_;
  TimelineSleeper sleeper_{*this};
};

}  // namespace sorvex::testing
