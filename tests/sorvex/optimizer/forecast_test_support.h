#pragma once
// Test support of the optimizer client's forecasts: the demo household's EMS with its
// client pointed at in-process stand-ins of the public PV forecast service and of the
// optimizer service over HTTPS (a CA made for the test), record files in a fresh folder.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "optimizer_standin.h"
#include "pv_forecast_standin.h"
#include "sorvex/datetime.h"
#include "sorvex/ems.h"
#include "sorvex/optimizer.h"
#include "support/ems_fixture.h"
#include "support/temp_dir.h"
#include "test_ca.h"

namespace sorvex::optimizer::testing {

class ForecastHousehold : public sorvex::testing::EmsHousehold {
 protected:
  ForecastHousehold() : pv_service(ca, clock, "/pv/"), optimizer_service(ca, {"/opti/", std::nullopt}) {
    ca.write_ca_certificate(dir.file("ca.pem"));
  }
  void SetUp() override {
    EmsHousehold::SetUp();
    plenar().base_url = optimizer_service.base_url();
    plenar().pv_forecast_base_url = pv_service.base_url();
    plenar().https_client = client_trusting(dir.file("ca.pem"));
    plenar().files_dir = dir.path();
    plenar().veltrano_config = &ems().veltrano_config();
  }

  Plenar& plenar() { return ems().plenar(); }

  static std::shared_ptr<HttpsClient> client_trusting(const std::string& ca_file) {
    HttpsSettings settings;
    settings.ca_file = ca_file;
    settings.connect_timeout = std::chrono::seconds(2);
    settings.low_speed_time = std::chrono::seconds(2);
    return std::make_shared<CurlHttpsClient>(settings);
  }

  // Starts the period of `count` slots of 900 s from `start` on the hub and hands it to
  // the client, as a rescheduling does before the refresh.
  void start_period(const DateTime& start, std::size_t count = 96) {
    ems()._set_new_period(start);
    std::vector<DateTime> slots = ems()._gen_slots(start);
    slots.resize(std::min(slots.size(), count));
    ems()._set_slots(slots);
    plenar().set_forecast_start(start);
    plenar().gen_slots();
  }
  // A period whose slots are exactly these local times.
  void start_period_with(std::vector<DateTime> slots) {
    ems()._set_new_period(slots.front());
    ems()._set_slots(slots);
    plenar().set_forecast_start(slots.front());
    plenar().gen_slots();
  }

  // The demo's two PV arrays as the configuration handler holds them.
  Json demo_arrays() { return ems().veltrano_config().pv_configs(); }

  // Requests to the optimizer stand-in on one of its paths.
  std::vector<optimizer_standin::RecordedRequest> optimizer_requests(std::string_view path) const {
    std::vector<optimizer_standin::RecordedRequest> out;
    for (const auto& request : optimizer_service.requests()) {
      if (request.path == "/opti/" + std::string(path)) out.push_back(request);
    }
    return out;
  }

  sorvex::testing::TempDir dir;
  test_ca::TestCa ca;
  pv_forecast_standin::PvForecastStandin pv_service;
  optimizer_standin::OptimizerStandin optimizer_service;
};

}  // namespace sorvex::optimizer::testing
