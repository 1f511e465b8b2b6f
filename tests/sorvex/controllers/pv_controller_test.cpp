/*
 * Tests how the PV controller passes an inverter's power limit to the device. pv2 offers the
 * export-limit interface and pv1 the production-limit one. When a limit is present, each pass
 * first writes the switch for that interface and then the limit value; when there is none, it
 * writes only the switch off. An inverter offering both interfaces gets the export limit only, and
 * one offering neither gets nothing. The tests also cover that every pass writes again, that
 * clean-up writes nothing, that the controller refuses non-PV devices, and that a setter error
 * propagates to the caller.
 */
#include "sorvex/controllers/pv_controller.h"

#include <gtest/gtest.h>

#include "support/ems_fixture.h"
#include "support/error_text.h"
#include "support/log_capture.h"

namespace sorvex::controllers {
namespace {

using sorvex::testing::error_text;
using sorvex::testing::LogCapture;
using Json = nlohmann::ordered_json;

class PVControllerTest : public sorvex::testing::EmsHousehold {
 protected:
  // The cast assumes the id belongs to one of the demo household's inverters.
  devices::PV& pv(const std::string& id) { return static_cast<devices::PV&>(*ems().device_manager().get_device_by_id(id)); }
  // The (state, value) of every action since the last clear.
  std::vector<std::pair<std::string, Json>> written() {
    // Unlike the heating rod tests, this takes every action without filtering by thing and does
    // not clear the books.
    std::vector<std::pair<std::string, Json>> out;
    for (const auto& action : actions()) out.emplace_back(action.state_name, action.value);
    return out;
  }
};

TEST_F(PVControllerTest, WritesTheLimitThroughTheInterfaceTheInverterOffers) {
  using Writes = std::vector<std::pair<std::string, Json>>;
  struct Case {
    const char* name;
    bool export_inverter;                                // pv2 (export limit) or pv1 (production limit)
    std::optional<std::vector<std::string>> interfaces;  // none: as nymea lists them
    std::optional<double> limit;
    Writes expected;
  };
  const Case cases[] = {
      {"export limit, switched on first", true, std::nullopt, 3000.0,
       {{"enableExportLimit", true}, {"exportLimit", 3000.0}}},
      {"export limit of 0 W", true, std::nullopt, 0.0, {{"enableExportLimit", true}, {"exportLimit", 0.0}}},
      {"no export limit", true, std::nullopt, std::nullopt, {{"enableExportLimit", false}}},
      {"both interfaces: export limit only", true,
       std::vector<std::string>{"limitgridexport", "limitableproducer"}, 1000.0,
       {{"enableExportLimit", true}, {"exportLimit", 1000.0}}},
      {"production limit, switched on first", false, std::nullopt, 4000.0,
       {{"activateLpp", true}, {"powerLimitProducer", 4000.0}}},
      {"no production limit", false, std::nullopt, std::nullopt, {{"activateLpp", false}}},
      {"neither interface", false, std::vector<std::string>{"solarinverter"}, 4000.0, {}},
  };
  update_devices();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The interfaces are saved and restored around each case, so cases that override them do not
    // leak into the cases after them.
    auto& inverter = pv(c.export_inverter ? ids().pv2 : ids().pv1);
    const auto saved_interfaces = inverter.interfaces;
    if (c.interfaces) inverter.interfaces = *c.interfaces;
    inverter.lpp_pv_limit = c.limit;
    household().clear_logs();
    {
      // The controller lives only within the block, so the writes checked are those of
      // construction, one update and destruction.
      PVController controller(inverter, ems());
      controller.update();
    }
    EXPECT_EQ(written(), c.expected);
    inverter.interfaces = saved_interfaces;
  }
}

TEST_F(PVControllerTest, WritesOnEveryPassAndLogsTheLimit) {
  update_devices();
  auto& inverter = pv(ids().pv1);
  inverter.lpp_pv_limit = 2500.0;
  PVController controller(inverter, ems());
  LogCapture logs;
  household().clear_logs();
  controller.update();
  controller.update();
  // Two writes per pass, switch and value, over two passes give 4, even though the second pass
  // writes the same values again.
  EXPECT_EQ(written().size(), 4u);  // no comparison with the inverter's values
  EXPECT_TRUE(logs.contains("sorvex.controllers.base_controller.PVController DEBUG - PV " + ids().pv1 +
                            " is limited to 2500.0 W."));
}

TEST_F(PVControllerTest, TakesPartInTheOptimisationAndRefusesOtherDevices) {
  PVController controller(pv(ids().pv2), ems());
  EXPECT_EQ(controller.is_optimization_enabled(), true);
  EXPECT_TRUE(controller.is_pv_optimization_enabled());
  // The message text is that of the exception thrown for a device that is not a PV.
  EXPECT_EQ(error_text([&] { PVController(*ems().get_battery(), ems()); }), "Device is not of class PV.");
}

TEST_F(PVControllerTest, CleanupLeavesTheLastLimitOnTheInverter) {
  update_devices();
  auto& inverter = pv(ids().pv2);
  inverter.lpp_pv_limit = 3000.0;
  PVController controller(inverter, ems());
  controller.update();
  household().clear_logs();
  controller.cleanup();
  EXPECT_TRUE(written().empty());
  EXPECT_TRUE(household().writes().empty());
  // After clean-up, the device's limit field and the inverter's export states both still hold the
  // last written 3000 W.
  EXPECT_EQ(inverter.lpp_pv_limit, 3000.0);
  EXPECT_EQ(household().state_value(ids().pv2, "enableExportLimit"), true);
  EXPECT_EQ(household().state_value(ids().pv2, "exportLimit"), 3000.0);
}

TEST_F(PVControllerTest, ASetterErrorReachesTheCaller) {
  auto& inverter = pv(ids().pv2);
  inverter.interfaces = {"limitgridexport"};  // as after a synchronisation, but no states loaded
  inverter.lpp_pv_limit = 100.0;
  PVController controller(inverter, ems());
  // The setter's exception leaves update unhandled and reaches the test.
  EXPECT_THROW(controller.update(), Error);
}

}  // namespace
}  // namespace sorvex::controllers
