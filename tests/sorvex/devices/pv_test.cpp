/*
 * Checks the PV device's set-point methods against a table of cases, and checks that a new device
 * has no production limit. Each Case holds a name, state values that replace those of kPV, states
 * to leave out, the call to make, the actions expected on thing "dev-1", the expected start of an
 * error text and the expected debug lines. run_set_point_cases runs every case against kPV.
 */
#include "sorvex/devices/pv.h"

#include <gtest/gtest.h>

#include "sorvex/devices/device_test_support.h"

namespace sorvex::devices {
namespace {

using sorvex::testing::Act;
using sorvex::testing::RawState;
using sorvex::testing::run_set_point_cases;
using Case = sorvex::testing::SetPointCase<PV>;

// Raw states a PV thing starts from. powerLimitProducer is the only bounded one: its 0.0 value is
// followed by a range of 0.0 to 10000.0.
const std::vector<RawState> kPV{{"totalEnergyProduced", 100.0}, {"currentPower", -2500.0},
                                {"exportLimit", 0.0},            {"enableExportLimit", false},
                                {"activateLpp", false},          {"powerLimitProducer", 0.0, 0.0, 10000.0}};

// Logger prefix shared by every expected debug line below.
const std::string kDebug = "sorvex.devices.pv DEBUG - ";

TEST(PV, SetPoints) {
  // The actions send enableExportLimit before exportLimit, although the log names exportLimit
  // first, so the switch goes out ahead of the value. A limit of 0 also switches the limit on, a
  // negative one does not, and when the limit is already on only the value is sent. Integer 3000
  // goes out as an integer and 12000.0 as a float, and neither is clamped to the 10000 maximum.
  // The failing cases still expect their debug line, so each setter logs before it finds the state
  // or the registry missing.
  const std::vector<Case> cases{
      {"export limit switches the limit on first and is sent as a float",
       {},
       {},
       [](PV& pv) { pv.set_export_limit(1500); },
       {Act("dev-1", "enableExportLimit", true), Act("dev-1", "exportLimit", 1500.0)},
       "",
       {kDebug + "Setting exportLimit to 1500.", kDebug + "Setting enablePVLimit to True."}},
      {"export limit while the limit is on",
       {{"enableExportLimit", true}},
       {},
       [](PV& pv) { pv.set_export_limit(2000); },
       {Act("dev-1", "exportLimit", 2000.0)},
       "",
       {kDebug + "Setting exportLimit to 2000."}},
      {"export limit 0 switches the limit on",
       {},
       {},
       [](PV& pv) { pv.set_export_limit(0); },
       {Act("dev-1", "enableExportLimit", true), Act("dev-1", "exportLimit", 0.0)},
       "",
       {kDebug + "Setting exportLimit to 0.", kDebug + "Setting enablePVLimit to True."}},
      {"negative export limit is sent without switching on",
       {},
       {},
       [](PV& pv) { pv.set_export_limit(-100); },
       {Act("dev-1", "exportLimit", -100.0)},
       "",
       {kDebug + "Setting exportLimit to -100."}},
      {"export limit without the exportLimit state",
       {},
       {"exportLimit"},
       [](PV& pv) { pv.set_export_limit(1500); },
       {},
       "AssertionError: ",
       {kDebug + "Setting exportLimit to 1500."}},
      {"disable export limit is sent on every call",
       {},
       {},
       [](PV& pv) {
         // Both calls send an action, so disabling is sent again even when the same value was just
         // written.
         pv.set_enable_pv_limit(false);
         pv.set_enable_pv_limit(false);
       },
       {Act("dev-1", "enableExportLimit", false), Act("dev-1", "enableExportLimit", false)},
       "",
       {kDebug + "Setting enablePVLimit to False.", kDebug + "Setting enablePVLimit to False."}},
      {"production limit switches LPP on first and keeps an integer",
       {},
       {},
       [](PV& pv) { pv.set_max_production_power(3000); },
       {Act("dev-1", "activateLpp", true), Act("dev-1", "powerLimitProducer", 3000)},
       "",
       {kDebug + "Setting maxProductionPower to 3000.", kDebug + "Setting activateLpp to True."}},
      {"production limit above the maximum is sent unchanged",
       {{"activateLpp", true}},
       {},
       [](PV& pv) { pv.set_max_production_power(12000.0); },
       {Act("dev-1", "powerLimitProducer", 12000.0)},
       "",
       {kDebug + "Setting maxProductionPower to 12000.0."}},
      {"production limit without activateLpp",
       {},
       {"activateLpp"},
       [](PV& pv) { pv.set_max_production_power(3000); },
       {},
       "AssertionError: ",
       {kDebug + "Setting maxProductionPower to 3000."}},
      {"disable LPP",
       {},
       {},
       [](PV& pv) { pv.enable_power_limit_producer(false); },
       {Act("dev-1", "activateLpp", false)},
       "",
       {kDebug + "Setting activateLpp to False."}},
      {"no registry",
       {},
       {},
       [](PV& pv) { pv.enable_power_limit_producer(false); },
       {},
       "AssertionError: ",
       {kDebug + "Setting activateLpp to False."},
       false},
  };
  run_set_point_cases(cases, kPV);
}

TEST(PV, NoProductionLimitUntilTheLimitTierSetsOne) {
  PV pv("pv");
  EXPECT_FALSE(pv.lpp_pv_limit.has_value());
}

}  // namespace
}  // namespace sorvex::devices
