// EMS construction, the connection to nymea and the EPEX data source.

#include <exception>
#include <random>
#include <utility>

#include "sorvex/devices/epex_data_source.h"
#include "sorvex/ems.h"
#include "sorvex/ems/nymea_reads.h"
#include "sorvex/optimizer.h"
#include "sorvex/py_format.h"

#ifndef SORVEX_OPTI_BASE_URL
#error "SORVEX_OPTI_BASE_URL comes from the build (CMake cache variable of that name)"
#endif

namespace sorvex {

// The value comes from the build; the #error above stops compilation when it is not defined.
const std::string_view opti_base_url = SORVEX_OPTI_BASE_URL;

namespace {

// An absent text and an empty one are treated alike.
bool has_text(const std::optional<std::string>& text) { return text.has_value() && !text->empty(); }

}  // namespace

// The engine is seeded once from std::random_device and shared through shared_ptr by every copy of
// the returned function. uniform_int_distribution includes both bounds, so (2, 4) yields 2, 3 or
// 4.
RandInt default_randint() {
  auto engine = std::make_shared<std::mt19937>(std::random_device{}());
  return [engine](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(*engine); };
}

EMS::EMS(std::string host_, std::optional<int> port_, std::optional<std::string> nymea_user,
         std::optional<std::string> nymea_pass, std::optional<std::string> opti_user_,
         std::optional<std::string> opti_pass_, bool test_forecast_, std::string test_forecast_file_,
         bool init_interpreter_, EmsEnvironment environment)
    : clock_(environment.clock),
      sleeper_(environment.sleeper),
      randint_(std::move(environment.randint)),
      client_options_(environment.client_options),
      log_("sorvex.ems"),
      host(std::move(host_)),
      user(std::move(nymea_user)),
      password(std::move(nymea_pass)),
      port(port_),
      init_interpreter(init_interpreter_),
      opti_user(std::move(opti_user_)),
      opti_pass(std::move(opti_pass_)),
      test_forecast(test_forecast_),
      test_forecast_file(std::move(test_forecast_file_)),
      opti_base_url(std::move(environment.opti_base_url)) {
  // This blocks until nymea answers and the first read succeeds. It creates veltrano_config_,
  // which the device-change filter connected at the end compares senders against.
  _connect_and_read_first();
  slot_length = 900;
  update_interval = 0.5;
  _should_trigger_rescheduling = false;
  // Setting the last scheduling an hour back makes it lie in the past from the start.
  last_schedule_update = now() - 3600;
  use_cases_changed = false;
  use_cases.clear();
  plenar_ = std::make_unique<optimizer::Plenar>(opti_base_url, opti_user, opti_pass, slot_length, *this, test_forecast,
                                                test_forecast_file, std::move(environment.opti_https_client));
  if (environment.pv_forecast_base_url) plenar_->pv_forecast_base_url = *environment.pv_forecast_base_url;
  // 90000 s is 25 hours after now.
  next_schedule_update_ts = now() + 90000;
  next_health_report_time = 0;
  health_report_interval = 300;
  slots.clear();
  _set_new_period(helpers::round_time(clock_, 3600, "down"));
  // The hour is 2 to 4 and the minute 0 to 59, both inclusive, so the regular rescheduling falls
  // between 02:00 and 04:59 local time.
  reschedule_at.hour = randint_(2, 4);
  reschedule_at.minute = randint_(0, 59);
  next_regular_schedule_update_time =
      helpers::next_timestamp(clock_.local_now(), reschedule_at.hour, {.minute = reschedule_at.minute});
  regular_rescheduling_enabled = false;
  energy_logs.clear();
  initialized = false;
  _current_slot.reset();
  sorvex_state_handler.reset();
  loop_duration_monitor = helpers::MeanAggregator();
  _connect_device_change_receiver();
}

// pop_back destroys controllers in reverse order of addition. The state handler follows, still
// before any member of EMS is destroyed.
EMS::~EMS() {
  // Controllers first, newest first, while the devices and the client they use still exist.
  while (!controllers.empty()) controllers.pop_back();
  sorvex_state_handler.reset();
}

void EMS::_connect() {
  initialized = false;
  // A user without a password, or a password without a user, is rejected before any attempt and is
  // not retried.
  if (has_text(user) != has_text(password)) {
    throw ValueError(has_text(user) ? "A nymea user needs a password: give both or neither"
                                    : "A nymea password needs a user: give both or neither");
  }
  while (true) {
    log_.debug("Connecting to nymea server {} port {}", host, py_str(port));
    try {
      std::unique_ptr<NymeaClient> client;
      if (has_text(user) && has_text(password)) {
        // Both are given here, because the mismatched case was rejected above; the else branch
        // therefore means neither was given.
        client = std::make_unique<NymeaClient>(host, port, user, password, client_options_);
      } else {
        log_.debug("Connecting to nymea without authentication");
        client = std::make_unique<NymeaClient>(host, port, std::nullopt, std::nullopt, client_options_);
      }
      client->handshake();
      // nycli_ is replaced only after a successful handshake.
      nycli_ = std::move(client);
      break;
    } catch (const TlsHandshakeError& e) {
      // nymea's TLS listener is not the one trusted (or speaks no TLS): nothing was sent.
      log_.error(Code{144}, "{}", e.what());
    } catch (const ConnectionRefused&) {
      log_.error(Code{6}, "Connection Refused. Is the nymea deamon running? ");
    } catch (const std::exception& e) {
      // _report_failed_connection waits 5 s itself, and continue skips the shared wait below, so
      // each failure waits only once.
      _report_failed_connection(e);
      continue;
    }
    log_.info("Trying to reconnect in 5s.");
    sleeper_.sleep(5);
  }
  log_.info("Connection to nymea sucessful.");
}

void EMS::_report_failed_connection(const std::exception& error) {
  log_.error(Code{7}, "An unexpected error occured while trying to connect to nymea: {} ", error.what());
  log_.info("Trying to reconnect in 5s.");
  sleeper_.sleep(5);
}

void EMS::_connect_and_read_first() {
  for (;;) {
    _connect();
    try {
      // Other exceptions leave the constructor. A NymeaLinkError resets whatever was built, in
      // reverse order of creation, waits 5 s and connects anew.
      ems_detail::read_like_a_pass([&] {
        device_manager_ = std::make_unique<DeviceManager>(*nycli_);
        veltrano_config_ = std::make_unique<VeltranoEnergyConfigHandler>(*nycli_, clock_);
        // The id is cleared so _set_epex_datasource registers the source with the new device
        // manager instead of taking it for already registered.
        _epex_datasource_thing_id.reset();
        _set_epex_datasource();
      });
      return;
    } catch (const NymeaLinkError& e) {
      // nymea went away right after the greeting, or answered a first read in a way that
      // cannot be used: connect anew, as after a failed connection.
      veltrano_config_.reset();
      device_manager_.reset();
      _report_failed_connection(e);
    }
  }
}

// A null or empty reply forgets the id and warns with 20. In an object reply, a string under
// "epexdatasource" is the id, null or a missing key means none, and any other type throws
// NymeaReplyError. A non-empty reply that is not an object yields no id.
void EMS::_set_epex_datasource() {
  const auto datasource_plugins = nycli().get_datasource_plugins();
  if (datasource_plugins.is_null() || datasource_plugins.empty()) {
    log_.warning(Code{20}, "No datasource plugins found.");
    _epex_datasource_thing_id.reset();
    return;
  }
  std::optional<std::string> epex_datasource_thing_id;
  if (datasource_plugins.is_object()) {
    auto it = datasource_plugins.find("epexdatasource");
    if (it != datasource_plugins.end() && !it->is_null()) {
      if (!it->is_string()) {
        throw NymeaReplyError("Data source plugin entry 'epexdatasource' is not a thing id: " + it->dump());
      }
      epex_datasource_thing_id = it->get<std::string>();
    }
  }
  log_.debug("Found EPEX Data Source plugin: {}", py_str(epex_datasource_thing_id));
  // Two empty ids also compare equal, so with no source before and none now this returns without
  // warning 21.
  if (epex_datasource_thing_id == _epex_datasource_thing_id) {
    log_.debug("EPEX Data Source plugin already registered.");
    return;
  }
  // An empty string counts as no id. A changed id registers the new source; the source registered
  // earlier is not removed here.
  if (has_text(epex_datasource_thing_id)) {
    device_manager().add_device(std::make_unique<devices::EPEXDataSource>(*epex_datasource_thing_id));
    _epex_datasource_thing_id = epex_datasource_thing_id;
    log_.info("Registered EPEX Data Source plugin {}", *epex_datasource_thing_id);
  } else {
    log_.warning(Code{21}, "EPEX Data Source plugin not found in nymea.");
    _epex_datasource_thing_id.reset();
  }
}

}  // namespace sorvex
