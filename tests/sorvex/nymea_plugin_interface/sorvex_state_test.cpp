/*
 * Exercises the handler that writes the daemon's state to nymea through Hems.SetSorvexState. Each
 * record carries currentState, a JSON text holding the forecast and the operating state, and an
 * integer millisecond timestamp taken from the wall clock. Writes come from three places:
 * heartbeat, which paces itself on the monotonic clock; operating-state changes made through the
 * state object or the operating_state_changed signal; and every forecast_changed delivery. The
 * fixture builds the handler on a fake clock once the household is up, and drops it first on
 * teardown.
 */
#include "sorvex/nymea_plugin_interface/sorvex_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include "sorvex/errors.h"
#include "sorvex/py_format.h"
#include "sorvex/signals.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/standin_fixture.h"

namespace sorvex::nymea_plugin_interface {
namespace {

using sorvex::testing::FakeClock;
using sorvex::testing::LogCapture;
using ::testing::IsEmpty;
using ::testing::SizeIs;

class SorvexStateTest : public sorvex::testing::StandinHousehold {
 protected:
  void SetUp() override {
    StandinHousehold::SetUp();
    handler = std::make_unique<SorvexStateHandler>(client(), clock);
  }
  void TearDown() override {
    // Dropped before the base teardown, so the handler's signal receivers are gone before the
    // household is.
    handler.reset();
    StandinHousehold::TearDown();
  }
  // The "currentState" texts written so far.
  std::vector<std::string> written_states() {
    std::vector<std::string> out;
    for (const auto& w : writes()) {
      EXPECT_EQ(w.method, "Hems.SetSorvexState");
      EXPECT_EQ(w.key, "sorvexState");
      out.push_back(w.value["currentState"].get<std::string>());
    }
    return out;
  }

  // Wall clock with a fraction of a millisecond, to see the truncation.
  FakeClock clock{1'800'000'000.1239, 500.0};
  std::unique_ptr<SorvexStateHandler> handler;
};

TEST_F(SorvexStateTest, FirstWriteCarriesTheInitialStateAndIntegerMilliseconds) {
  LogCapture logs;
  handler->write();
  ASSERT_THAT(writes(), SizeIs(1));
  const Json record = writes()[0].value;
  EXPECT_EQ(py_json_dumps(record),
            R"({"currentState": "{\"forecast\": null, \"operating_state\": 0}", "timestamp": 1800000000123})");
  EXPECT_TRUE(record["timestamp"].is_number_integer());
  EXPECT_TRUE(logs.contains("sorvex.nymea_plugin_interface DEBUG - Writing sorvex state"));
  EXPECT_TRUE(logs.contains("sorvex.nymea_plugin_interface DEBUG - {'sorvexState': {'currentState': "
                            "'{\"forecast\": null, \"operating_state\": 0}', 'timestamp': 1800000000123}}"));
}

TEST_F(SorvexStateTest, HeartbeatEveryFiveSecondsOnTheMonotonicClock) {
  LogCapture logs;
  handler->heartbeat();  // the first always writes
  EXPECT_THAT(writes(), SizeIs(1));
  EXPECT_TRUE(logs.contains("DEBUG - Sending heartbeat"));

  // At 4.9 s since the first heartbeat it is too early, and the 3600 s wall step that follows
  // moves only the wall clock.
  clock.advance(4.9);
  handler->heartbeat();
  clock.step_wall(3600);  // a wall-clock step neither triggers nor blocks the heartbeat
  handler->heartbeat();
  EXPECT_THAT(writes(), SizeIs(1));

  clock.advance(0.1);  // exactly 5 s: not yet
  handler->heartbeat();
  EXPECT_THAT(writes(), SizeIs(1));

  // At 5.001 s the interval is passed; it must be exceeded, not just reached.
  clock.advance(0.001);
  handler->heartbeat();
  EXPECT_THAT(writes(), SizeIs(2));
  // The record's time stays the wall clock's.
  EXPECT_EQ(writes()[1].value["timestamp"].get<std::int64_t>(), 1'800'003'605'124);
}

TEST_F(SorvexStateTest, OperatingStateChangeIsStoredAnnouncedAndWrittenOnce) {
  LogCapture logs;
  handler->state.set_operating_state(OperatingState::RUNNING);
  // Setting the same value a second time writes nothing and logs nothing.
  handler->state.set_operating_state(OperatingState::RUNNING);
  EXPECT_EQ(handler->state.get_operating_state(), OperatingState::RUNNING);
  EXPECT_EQ(written_states(), (std::vector<std::string>{R"({"forecast": null, "operating_state": 1})"}));
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "sorvex.nymea_plugin_interface DEBUG - SorvexState: Setting operating state from "
                       "OperatingState.UNSET to OperatingState.RUNNING"),
            1);

  // Writes caused by a change do not move the heartbeat.
  handler->heartbeat();
  // There are two writes: the change's, and the heartbeat's, which is still the first heartbeat
  // and so always writes.
  EXPECT_THAT(writes(), SizeIs(2));
}

TEST_F(SorvexStateTest, ValueThatIsNoMemberIsRefused) {
  LogCapture logs;
  // 7 is no member. Together with the plain integer sent over the signal that makes two refusals,
  // each logged once with ESORVEX0003, and the state stays UNSET.
  handler->state.set_operating_state(static_cast<OperatingState>(7));
  signals::operating_state_changed.send(1);  // a plain integer is no member either
  EXPECT_EQ(handler->state.get_operating_state(), OperatingState::UNSET);
  EXPECT_THAT(writes(), IsEmpty());
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "sorvex.nymea_plugin_interface ERROR ESORVEX0003 SorvexState: Invalid operating state"),
            2);

  signals::operating_state_changed.send(OperatingState::BUSY);
  // A real member sent through the signal is stored and written; BUSY shows as 2.
  EXPECT_EQ(written_states(), (std::vector<std::string>{R"({"forecast": null, "operating_state": 2})"}));
}

TEST_F(SorvexStateTest, EveryForecastIsWrittenEvenWhenUnchanged) {
  Forecast forecast{"forecast.solar", {{1'800'000'000.0, 1.5}, {1'800'000'900.0, 0.0}}};
  LogCapture logs;
  signals::forecast_changed.send(forecast);
  signals::forecast_changed.send(forecast);
  auto lines = logs.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "sorvex.nymea_plugin_interface DEBUG - SorvexState: Setting forecast"),
            2);
  handler->state.set_operating_state(OperatingState::RUNNING);
  const std::string with_forecast =
      R"({"forecast": {"source": "forecast.solar", "data": [[1800000000.0, 1.5], [1800000900.0, 0.0]]}, )";
  // The two forecast writes keep operating_state 0; only the later state change writes 1.
  EXPECT_EQ(written_states(), (std::vector<std::string>{with_forecast + R"("operating_state": 0})",
                                                        with_forecast + R"("operating_state": 0})",
                                                        with_forecast + R"("operating_state": 1})"}));
  EXPECT_EQ(handler->state.forecast(), forecast);
}

TEST_F(SorvexStateTest, FailedWriteReachesTheSenderAndKeepsTheState) {
  household().inject_fault("Hems.SetSorvexState", nymea_standin::Fault{nymea_standin::FaultKind::Error, 2});
  // The state is stored before the write is tried, so the failed write's error reaches the caller
  // while BUSY stays.
  EXPECT_THROW(handler->state.set_operating_state(OperatingState::BUSY), RuntimeError);
  EXPECT_EQ(handler->state.get_operating_state(), OperatingState::BUSY);

  // A failed heartbeat is not repeated before the next interval.
  EXPECT_THROW(handler->heartbeat(), RuntimeError);
  clock.advance(1);
  // The failed heartbeat still counts as this interval's write, so one second later nothing is
  // tried, and no write ever succeeded.
  handler->heartbeat();
  EXPECT_THAT(writes(), IsEmpty());
}

TEST_F(SorvexStateTest, DroppedHandlerHearsNoSignalAnyMore) {
  handler.reset();
  // Dropping the handler disconnects it from all three signals, so the later send reaches no
  // receiver.
  EXPECT_EQ(signals::forecast_changed.receivers(), 0u);
  EXPECT_EQ(signals::operating_state_changed.receivers(), 0u);
  EXPECT_EQ(signals::sorvexstate_changed.receivers(), 0u);
  signals::forecast_changed.send(Forecast{"x", {}});
  EXPECT_THAT(writes(), IsEmpty());
}

TEST(OperatingState, NamesAsPythonShowsThem) {
  // Names follow Python's enum form; a non-member shows its number in parentheses.
  EXPECT_EQ(py_name(OperatingState::ERROR), "OperatingState.ERROR");
  EXPECT_EQ(py_name(static_cast<OperatingState>(7)), "OperatingState(7)");
  EXPECT_EQ(value(OperatingState::RESTARTING), 10);
  EXPECT_EQ(value(OperatingState::SHUTDOWN), 11);
}

}  // namespace
}  // namespace sorvex::nymea_plugin_interface
