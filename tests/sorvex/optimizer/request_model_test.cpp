/*
 * Checks the optimizer request model. PVOptConf joins the ntp, PV, electric demand, heat pump and
 * chargepoint records into one JSON request. The request refers to those records, so get_json
 * reflects their state at each call. Number keeps integer and float apart through arithmetic,
 * printing and JSON, and each field shows the kind of its last assignment. The smaller records are
 * checked for their defaults, their validation of input and their conversions to JSON and to local
 * times.
 */
#include "sorvex/optimizer/request_model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sorvex/errors.h"
#include "sorvex/py_format.h"
#include "support/log_capture.h"

namespace sorvex::optimizer {
namespace {

using ::testing::ElementsAre;

// The records' parts as one request, with fixed identities so that whole texts compare.
struct Parts {
  // Each record gets a fixed uuid in place of its random one, so whole JSON texts can be compared.
  NtpConf ntp;
  PVConf pv;
  ElectricDemandConf e_demand;
  HeatpumpConf hp;
  CpConf cp;

  Parts() {
    ntp.uuid = "ntp-uuid";
    pv.uuid = "pv-uuid";
    e_demand.uuid = "ed-uuid";
    hp.uuid = "hp-uuid";
    cp.uuid = "cp-uuid";
  }
  // The request holds references to these records, so Parts must outlive the PVOptConf returned
  // here.
  PVOptConf request() { return PVOptConf(ntp, pv, e_demand, hp, cp); }
};

// Keys in the object's iteration order. The expected dumps put uuid first, which shows that
// insertion order is kept rather than sorted.
std::vector<std::string> keys(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

// The defaults print by kind: p_max 10 and annual_demand 5000 as integers, soc 0.5 as a float,
// start as null, and finished_until as a far-future date.
TEST(RequestModel, FreshRequestHasTheDefaultsInKeyOrderAndKind) {
  Parts parts;
  PVOptConf request = parts.request();
  request.uuid = "request-uuid";

  EXPECT_EQ(request.get_json().dump(),
            R"({"uuid":"request-uuid",)"
            R"("ntp":{"uuid":"ntp-uuid","priority":1,"timestamps":[],"electric_power_in":[],)"
            R"("electric_power_out":[],"price":[]},)"
            R"("photovoltaic":{"uuid":"pv-uuid","priority":1,"p_max":10,"timestamps":[],"forecast":[]},)"
            R"("electric_demand":{"uuid":"ed-uuid","priority":1,"annual_demand":5000,"timestamps":[],)"
            R"("start":null,"forecast":[]},)"
            R"("heatpump":{"uuid":"hp-uuid","priority":1,"timestamps":[],"is_on":false,)"
            R"("electric_power_max":5,"soc":0.5,"thermal_energy_max":20,"thermal_demand_forecast":[],)"
            R"("cop_forecast":[]},)"
            R"("chargepoint":{"uuid":"cp-uuid","priority":1,"timestamps":[],"electric_power_max":0,)"
            R"("electric_power_min":0,"energy_needed":0,"finished_until":"2100-01-01T00:00:00+00:00"}})");
}

// Each record draws its own random version 4 uuid when built. Two requests over the same records
// share those ids, but each request has its own. The regex checks the version digit 4 and a
// variant digit of 8, 9, a or b.
TEST(RequestModel, IdentitiesAreRandomVersion4AndOnePerRecord) {
  NtpConf ntp;
  PVConf pv;
  ElectricDemandConf e_demand;
  HeatpumpConf hp;
  CpConf cp;
  PVOptConf first(ntp, pv, e_demand, hp, cp);
  PVOptConf second(ntp, pv, e_demand, hp, cp);
  const Json a = first.get_json();
  const Json b = second.get_json();

  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (const char* part : {"ntp", "photovoltaic", "electric_demand", "heatpump", "chargepoint"}) {
    SCOPED_TRACE(part);
    const auto id = a[part]["uuid"].get<std::string>();
    EXPECT_TRUE(std::regex_match(id, v4)) << id;
    EXPECT_EQ(keys(a[part]).front(), "uuid");
    EXPECT_EQ(b[part]["uuid"], id) << "both requests refer to the same part";
    seen.insert(id);
  }
  EXPECT_THAT(keys(a), ElementsAre("uuid", "ntp", "photovoltaic", "electric_demand", "heatpump", "chargepoint"));
  EXPECT_TRUE(std::regex_match(a["uuid"].get<std::string>(), v4));
  seen.insert(a["uuid"].get<std::string>());
  EXPECT_EQ(seen.size(), 6u) << "six pairwise different identities";
  EXPECT_NE(a["uuid"], b["uuid"]) << "each request has its own identity";
}

// A field prints in the kind of its last assignment, not its default, and a reassigned key keeps
// its place in the object.
TEST(RequestModel, LaterAssignmentsKeepTheirPlaceAndTheirKindOfNumber) {
  Parts parts;
  parts.pv.p_max = 12.1;                            // integer default, float later
  // An integer plus a float gives the float 12.5.
  parts.cp.energy_needed = Number(12) + 0.5;        // 12.5
  parts.cp.electric_power_max = 11;                 // stays an integer
  parts.hp.electric_power_max = 8.0;                // a float with a whole value stays a float
  parts.hp.soc = 0;                                 // float default, integer later
  parts.ntp.electric_power_in = std::vector<Number>(2, 40);
  parts.pv.forecast = {0.0, 1.25, 0};
  const Json json = parts.request().get_json();

  EXPECT_EQ(json["photovoltaic"].dump(),
            R"({"uuid":"pv-uuid","priority":1,"p_max":12.1,"timestamps":[],"forecast":[0.0,1.25,0]})");
  EXPECT_EQ(py_json_dumps(json["chargepoint"]["energy_needed"]), "12.5");
  EXPECT_EQ(py_json_dumps(json["chargepoint"]["electric_power_max"]), "11");
  EXPECT_EQ(py_json_dumps(json["heatpump"]["electric_power_max"]), "8.0");
  EXPECT_EQ(py_json_dumps(json["heatpump"]["soc"]), "0");
  EXPECT_EQ(py_json_dumps(json["ntp"]["electric_power_in"]), "[40, 40]");
}

// get_json builds a new tree at each call. Editing the result leaves the records untouched, while
// a later change to a record shows in the next call.
TEST(RequestModel, GetJsonIsAFreshTreeOfTheRecordsAtTheTimeOfTheCall) {
  Parts parts;
  PVOptConf request = parts.request();
  Json json = request.get_json();

  json["photovoltaic"]["forecast"].push_back(7);
  json["heatpump"]["is_on"] = true;
  EXPECT_TRUE(parts.pv.forecast.empty()) << "changing the result changes no record";
  EXPECT_FALSE(parts.hp.is_on);

  parts.cp.finished_until = "2021-09-02T00:00:31+00:00";
  EXPECT_EQ(request.get_json()["chargepoint"]["finished_until"], "2021-09-02T00:00:31+00:00")
      << "the request refers to its parts, it holds no copies";
}

// Traced cases: 0 + 0 stays the integer 0, 5 + 3.5 becomes the float 8.5, and 8.0 prints with its
// decimal. from_json keeps 7 and 7.0 apart and rejects a JSON string with TypeError. integer() on
// 2.5 raises AssertionError. Equality compares values across kinds.
TEST(Number, KeepsItsKindThroughJsonAndArithmetic) {
  struct Case {
    Number number;
    const char* text;
    bool integer;
  };
  for (const auto& c : std::vector<Case>{{Number(5), "5", true},
                                         {Number(8.0), "8.0", false},
                                         {Number(0) + Number(0), "0", true},
                                         {Number(5) + Number(3.5), "8.5", false},
                                         {Number(1e-05), "1e-05", false},
                                         {Number::from_json(Json::parse("7")), "7", true},
                                         {Number::from_json(Json::parse("7.0")), "7.0", false}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.number.is_integer(), c.integer);
    EXPECT_EQ(py_str(c.number), c.text);
    EXPECT_EQ(py_json_dumps(Json(c.number)), c.text);
  }
  EXPECT_EQ(Number(5), Number(5.0)) << "compares by value across kinds";
  EXPECT_LT(Number(-0.1), Number(0));
  EXPECT_THROW(Number::from_json(Json("5")), TypeError);
  EXPECT_THROW(Number(2.5).integer(), AssertionError);
}

// get_sunset_index returns the first index whose value is above zero and whose next value is
// exactly zero, whether integer or float. For {0, 1.2, 3.0, 0.5, 0, 0}, 0.5 at index 3 is followed
// by 0, giving 3. 0.001 is not zero, a negative value is no production, and production to the end
// gives none.
TEST(PVConf, SunsetIndexIsTheFirstProductionFollowedByExactlyNone) {
  struct Case {
    const char* name;
    std::vector<Number> forecast;
    std::optional<std::size_t> want;
  };
  for (const auto& c : std::vector<Case>{
           {"evening", {0, 1.2, 3.0, 0.5, 0, 0}, 3},
           {"first transition wins", {2, 0, 3, 0}, 0},
           {"no production", {0, 0, 0}, std::nullopt},
           {"production till the end", {0, 1, 2}, std::nullopt},
           {"empty", {}, std::nullopt},
           {"one value", {1.5}, std::nullopt},
           {"tiny is not zero", {0.4, 0.001}, std::nullopt},
           {"negative is no production", {-0.1, 0}, std::nullopt},
           {"float zero", {0.25, 0.0}, 0},
       }) {
    SCOPED_TRACE(c.name);
    PVConf pv;
    pv.forecast = c.forecast;
    EXPECT_EQ(pv.get_sunset_index(), c.want);
  }
}

// Each label is parsed with a fixed format whose "+00:00" is literal text, giving naive wall-clock
// times. Any other suffix, a space separator, missing seconds, 31 September or trailing text
// raises ValueError with the format named in the message.
TEST(PVConf, TimestampsReadBackAsLocalWallClockTimes) {
  PVConf pv;
  pv.timestamps = {"2021-09-01T14:15:00+00:00", "2021-09-01T23:45:00+00:00"};
  const auto times = pv.get_timestamps_local();
  ASSERT_EQ(times.size(), 2u);
  EXPECT_EQ(times[0].isoformat(), "2021-09-01T14:15:00");
  EXPECT_FALSE(times[0].utc_offset.has_value()) << "the suffix is a label, not an offset";
  EXPECT_EQ(times[1].isoformat(), "2021-09-01T23:45:00");

  for (const char* bad : {"2021-09-01T14:15:00Z", "2021-09-01T14:15:00+01:00", "2021-09-01 14:15:00+00:00",
                          "2021-09-01T14:15+00:00", "2021-09-31T14:15:00+00:00", "2021-09-01T14:15:00+00:00x"}) {
    SCOPED_TRACE(bad);
    pv.timestamps = {bad};
    try {
      pv.get_timestamps_local();
      ADD_FAILURE() << "no error";
    } catch (const ValueError& e) {
      EXPECT_EQ(e.what(), "time data '" + std::string(bad) + "' does not match format '%Y-%m-%dT%H:%M:%S+00:00'");
    }
  }
}

// to_dict omits start, which field_map still holds, and its lists are copies of the record's.
TEST(ElectricDemandConf, ToDictLeavesOutStartAndIsACopy) {
  ElectricDemandConf e_demand;
  e_demand.set_slots({"2021-09-01T14:00:00+00:00"});
  e_demand.forecast = {0.3};
  Json dict = e_demand.to_dict();

  EXPECT_THAT(keys(dict), ElementsAre("uuid", "priority", "annual_demand", "timestamps", "forecast"));
  EXPECT_THAT(keys(e_demand.field_map()),
              ElementsAre("uuid", "priority", "annual_demand", "timestamps", "start", "forecast"));
  dict["timestamps"].push_back("2021-09-01T14:15:00+00:00");
  EXPECT_EQ(e_demand.timestamps.size(), 1u) << "changing a list of the result changes no record";

  // annual_demand keeps its kind: 4000.5 given to the constructor prints as a float, 3000 given to
  // set_annual_demand as an integer.
  EXPECT_EQ(py_json_dumps(ElectricDemandConf(4000.5).to_dict()["annual_demand"]), "4000.5");
  e_demand.set_annual_demand(3000);
  EXPECT_EQ(py_json_dumps(e_demand.to_dict()["annual_demand"]), "3000");
}

// Only an exact match with one of the eight choices is accepted; case and prefixes count. A
// refusal raises an AssertionError with an empty message and leaves the current type unchanged.
TEST(HouseConf, AcceptsOnlyItsChoices) {
  EXPECT_EQ(HouseConf().house_type, "Since1984");
  EXPECT_EQ(HouseConf("Before1949").house_type, "Before1949");
  EXPECT_THAT(HouseConf().choices, ElementsAre("Passive", "LowEnergy", "EnEV2016", "Before1949", "Since1949",
                                               "Since1969", "Since1979", "Since1984"));
  for (const char* bad : {"HouseTypeSince1984", "since1984", ""}) {
    SCOPED_TRACE(bad);
    try {
      HouseConf house(bad);
      ADD_FAILURE() << "built " << house.house_type;
    } catch (const AssertionError& e) {
      EXPECT_STREQ(e.what(), "") << "a failed assertion carries no text";
    }
  }
  HouseConf house("Passive");
  EXPECT_THROW(house.set_type("Igloo"), AssertionError);
  EXPECT_EQ(house.house_type, "Passive") << "a refused type changes nothing";
}

// The house type is copied once, when the floor is built, so a later change to the house does not
// reach it. to_dict has no uuid, and the temperature maps keep their insertion order and number
// kinds.
TEST(FloorHeatingConf, CopiesTheHouseTypeOnceAndHasNoIdentity) {
  HouseConf house;
  FloorHeatingConf floor(house);
  house.set_type("Passive");
  EXPECT_EQ(floor.house_type, "Since1984");

  floor.set_area(1);
  EXPECT_EQ(py_json_dumps(floor.to_dict()),
            R"({"house_type": "Since1984", "area": 1, "temperature_past": {}, "temperature_forecast": {}})");
  floor.set_temperature_past({{"2021-09-01 13:00:00", 14.5}, {"2021-09-01 12:00:00", 12}});
  EXPECT_EQ(py_json_dumps(floor.to_dict()["temperature_past"]),
            R"({"2021-09-01 13:00:00": 14.5, "2021-09-01 12:00:00": 12})")
      << "insertion order and kinds kept";
}

// set_area replaces any zero, including float and negative zero (-0.0 equals 0), with 100 and logs
// warning 29. Any other value, even a negative one, is stored as given without a warning.
TEST(FloorHeatingConf, AreaZeroBecomesTheDefaultWithAWarning) {
  struct Case {
    const char* name;
    Number area;
    const char* stored;
    bool warned;
  };
  for (const auto& c : std::vector<Case>{{"integer zero", 0, "100", true},
                                         {"float zero", 0.0, "100", true},
                                         {"negative zero", -0.0, "100", true},
                                         {"negative", -5, "-5", false},
                                         {"float", 42.5, "42.5", false}}) {
    SCOPED_TRACE(c.name);
    testing::LogCapture capture;
    FloorHeatingConf floor{HouseConf()};
    floor.set_area(c.area);
    EXPECT_EQ(py_str(floor.area), c.stored);
    if (c.warned) {
      EXPECT_THAT(capture.lines(),
                  ElementsAre("sorvex.optimizer WARNING WSORVEX0029 Cannot set floor heating area to 0 m². "
                              "Using a default of 100 m² instead."));
    } else {
      EXPECT_THAT(capture.lines(), ::testing::IsEmpty());
    }
  }
}

// The defaults mix kinds: longitude 12.0 is a float, altitude 500 an integer. The default start
// and end use a space before the time, unlike the T form the PV update writes.
TEST(PVForecastConf, FieldMapInKeyOrderWithItsDefaults) {
  PVForecastConf conf;
  conf.uuid = "f";
  EXPECT_EQ(py_json_dumps(conf.field_map()),
            R"({"uuid": "f", "longitude": 12.0, "latitude": 49.0, "altitude": 500, "azimuth": 0, "tilt": 45, )"
            R"("start": "2021-09-01 00:00:00+00:00", "end": "2021-09-05 00:00:00+00:00", "freq": "00:15:00"})");
}

}  // namespace
}  // namespace sorvex::optimizer
