// The EMS configuration: announcing changed priority lists and writing PV-surplus lists
// back to nymea.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "sorvex/errors.h"
#include "sorvex/nymea_plugin_interface/config_fixture.h"
#include "sorvex/py_format.h"
#include "support/log_capture.h"

namespace sorvex::nymea_plugin_interface {
namespace {

using configurations::EmsConfiguration;
using configurations::Priolist;
using configurations::PvSurplusPriolists;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class PriolistTest : public ConfigHandlerTest {
 protected:
  // Returns the first entry of the fixture's emsConfigurations section. set_ems below replaces the
  // whole section with a one-entry array, which the handler's next read sees.
  Json ems() { return section("emsConfigurations")[0]; }
  void set_ems(const Json& config) { set_section("emsConfigurations", Json::array({config})); }
  // The nymea form of the last write, as text.
  std::string last_write() {
    // An empty result makes the text comparison fail instead of calling back() on an empty list.
    // The two checks confirm the last write went to Hems.SetEmsConfig under emsConfiguration, and
    // py_json_dumps gives the key order and spacing that the expected literals use.
    auto all = writes();
    if (all.empty()) return "";
    EXPECT_EQ(all.back().method, "Hems.SetEmsConfig");
    EXPECT_EQ(all.back().key, "emsConfiguration");
    return py_json_dumps(all.back().value);
  }
};

TEST_F(PriolistTest, EmptyListsAtConstructionAnnounceNothing) {
  // The constructor already runs an update, so building the handler on an all-default entry is
  // enough to check that no list counts as changed.
  set_ems(EmsConfiguration{}.to_nymea_dict());
  VeltranoEnergyConfigHandler handler(client(), clock);
  // Any recorded signal whose name contains priolist fails here, whichever list it belongs to.
  for (const auto& name : recorder.names()) EXPECT_EQ(name.find("priolist"), std::string::npos) << name;
  EXPECT_EQ(handler.ems_config, EmsConfiguration{});
}

TEST_F(PriolistTest, ChangedListsAreAnnouncedOnceEachInOrder) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    std::vector<std::string> signals_sent;
  };
  // Each case edits a copy of the entry and names the signals it must cause, in order. The two
  // PV-surplus lists travel together as one pair, so changing both still yields a single
  // pv_surplus_priolist_changed. With all four lists changed, the order is default limit, then
  // limit, then PV surplus.
  const Case cases[] = {
      {"custom list only",
       [](Json& c) { c["pvSurplusPriolist"].erase(0); },
       {"pv_surplus_priolist_changed"}},
      {"default and custom list",
       [](Json& c) {
         c["pvSurplusPriolist"].erase(0);
         c["defaultPvSurplusPriolist"] = Json::array({Json{{"thingId", "x"}, {"locked", false}}});
       },
       {"pv_surplus_priolist_changed"}},
      {"a locked flag",
       [](Json& c) { c["pvSurplusPriolist"][2]["locked"] = true; },
       {"pv_surplus_priolist_changed"}},
      {"all four lists",
       [](Json& c) {
         c["pvSurplusPriolist"] = Json::array();
         c["defaultPvSurplusPriolist"] = Json::array({Json{{"thingId", "x"}}});
         c["limitPriolist"] = Json::array({"x"});
         c["defaultLimitPriolist"] = Json::array({"y"});
       },
       {"default_limit_priolist_changed", "limit_priolist_changed", "pv_surplus_priolist_changed"}},
  };
  // Each case starts a fresh handler on the original entry and puts that entry back at the end, so
  // every case measures its change against the same base.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json original = ems();
    auto handler = started_handler();
    Json changed = original;
    c.change(changed);
    set_ems(changed);
    // Capture starts after the handler is built, so only the lines of this one update are checked.
    sorvex::testing::LogCapture logs;
    handler->update_all();

    EXPECT_EQ(recorder.names(), c.signals_sent);
    // Each announcement follows its debug line.
    const std::map<std::string, std::string> texts = {
        {"default_limit_priolist_changed", "Default limit priolist changed"},
        {"limit_priolist_changed", "Limit priolist changed"},
        {"pv_surplus_priolist_changed", "PV surplus priolist changed"}};
    std::vector<std::string> expected_lines;
    for (const auto& name : c.signals_sent) {
      expected_lines.push_back("sorvex.nymea_plugin_interface DEBUG - " + texts.at(name));
    }
    std::vector<std::string> lines;
    for (const auto& line : logs.lines()) {
      // Only the announcement lines are kept, so other debug output of the pass cannot disturb the
      // order check.
      if (line.find("priolist changed") != std::string::npos) lines.push_back(line);
    }
    EXPECT_EQ(lines, expected_lines);
    // The expectation is the changed entry parsed through from_nymea_data, the same way the
    // handler parses it, so both sides are compared in parsed form.
    auto expected = EmsConfiguration::from_nymea_data(changed);
    // only throws unless exactly one delivery was recorded; the pair holds the default list first
    // and the custom list second.
    auto lists = recorder.only<PvSurplusPriolists>("pv_surplus_priolist_changed");
    EXPECT_EQ(lists.first, expected.default_pv_surplus_priolist);  // default first
    EXPECT_EQ(lists.second, expected.pv_surplus_priolist);
    EXPECT_EQ(handler->ems_config, expected);

    handler->update_all();  // read again unchanged: nothing more
    // Equal names mean nothing was added, which holds only if the first pass stored the changed
    // entry as its copy.
    EXPECT_EQ(recorder.names(), c.signals_sent);
    set_ems(original);
  }
}

// The limit lists are announced as plain vectors of thing ids; the any_cast inside only would
// throw for any other payload type.
TEST_F(PriolistTest, LimitListsTravelAsThingIds) {
  auto handler = started_handler();
  Json changed = ems();
  changed["defaultLimitPriolist"] = Json::array({"a", "b"});
  set_ems(changed);
  handler->update_all();
  EXPECT_EQ(recorder.only<std::vector<std::string>>("default_limit_priolist_changed"),
            (std::vector<std::string>{"a", "b"}));
}

// With the custom list empty, writing the default list fills both lists with the same entries.
// limitPriolist is sent as nymea holds it, and defaultLimitPriolist stays empty.
TEST_F(PriolistTest, DefaultListWrittenAlsoAsCustomListWhileNoneIsArranged) {
  Json config = ems();
  config["pvSurplusPriolist"] = Json::array();
  set_ems(config);
  auto handler = started_handler();
  const EmsConfiguration kept = handler->ems_config;

  handler->write_default_pv_surplus_priolist({{"hp", true}, {"cp", false}});
  EXPECT_EQ(last_write(),
            R"({"pvSurplusPriolist": [{"thingId": "hp", "locked": true}, {"thingId": "cp", "locked": false}], )"
            R"("defaultPvSurplusPriolist": [{"thingId": "hp", "locked": true}, {"thingId": "cp", "locked": false}], )"
            R"("limitPriolist": [")" + ids().charge_point + R"(", ")" + ids().heat_pump + R"(", ")" +
                ids().heating_rod + R"(", ")" + ids().battery + R"("], "defaultLimitPriolist": []})");
  EXPECT_EQ(handler->ems_config, kept);  // the writer leaves the copy alone

  // With a custom list arranged only the default list is replaced.
  handler->write_default_pv_surplus_priolist({{"sw", false}});
  // The second write finds the custom list left by the first one, so a write reaches the data the
  // next write reads; only the default list is replaced.
  auto written = EmsConfiguration::from_nymea_data(writes().back().value);
  EXPECT_EQ(written.default_pv_surplus_priolist, (Priolist{{"sw", false}}));
  EXPECT_EQ(written.pv_surplus_priolist, (Priolist{{"hp", true}, {"cp", false}}));
}

TEST_F(PriolistTest, WrittenCustomListIsReadBackAndAnnounced) {
  auto handler = started_handler();
  const Priolist custom = {{ids().switch_, false}, {ids().battery, true}};
  handler->write_pv_surplus_priolist(custom);
  ASSERT_EQ(writes().size(), 1u);
  EXPECT_EQ(EmsConfiguration::from_nymea_data(writes()[0].value).pv_surplus_priolist, custom);
  // Writing alone does not touch the held copy; the list reaches the copy only through the
  // following update_all, which also announces it.
  EXPECT_NE(handler->ems_config.pv_surplus_priolist, custom);

  handler->update_all();
  EXPECT_THAT(recorder.names(), ElementsAre("pv_surplus_priolist_changed"));
  EXPECT_EQ(recorder.only<PvSurplusPriolists>("pv_surplus_priolist_changed").second, custom);
  EXPECT_EQ(handler->ems_config.pv_surplus_priolist, custom);
}

// The loop with the priority power-flow manager: it answers the announcement with its
// merged list, which the handler writes to nymea inside the same delivery.
TEST_F(PriolistTest, MergedListIsWrittenInsideTheAnnouncement) {
  auto handler = started_handler();
  const Priolist merged = {{ids().heat_pump, true}, {ids().battery, false}};
  // This count is read right after send returns inside the hook. A value of one therefore shows
  // the handler wrote during the send itself.
  std::size_t writes_when_answered = 0;
  recorder.on_event = [&](const sorvex::testing::SignalRecorder::Event& e) {
    if (e.signal != "pv_surplus_priolist_changed") return;
    signals::pv_surplus_priolist_updated.send(std::any(), merged);
    writes_when_answered = writes().size();
  };
  Json changed = ems();
  changed["pvSurplusPriolist"].erase(0);
  set_ems(changed);
  handler->update_all();

  EXPECT_EQ(writes_when_answered, 1u);
  EXPECT_EQ(EmsConfiguration::from_nymea_data(writes()[0].value).pv_surplus_priolist, merged);
  // The copy is the configuration read before the write, so the next pass announces the merged list.
  EXPECT_EQ(handler->ems_config, EmsConfiguration::from_nymea_data(changed));
  // Without removing the hook, the next pass would answer again. Once it is removed, nymea holds
  // the merged list, and a single announcement carries it.
  recorder.on_event = nullptr;
  recorder.clear();
  handler->update_all();
  EXPECT_EQ(recorder.only<PvSurplusPriolists>("pv_surplus_priolist_changed").second, merged);
}

// The signal keeps its last payload, but a handler built afterwards does not turn that stored list
// into a write.
TEST_F(PriolistTest, ListSentBeforeTheHandlerExistedIsNotWritten) {
  signals::pv_surplus_priolist_updated.send(std::any(), Priolist{{"old", false}});
  VeltranoEnergyConfigHandler handler(client(), clock);
  EXPECT_THAT(writes(), IsEmpty());
}

TEST_F(PriolistTest, MergedListOfAnotherTypeIsRefused) {
  auto handler = started_handler();
  // A payload that is no Priolist makes send throw TypeError, and nothing is written.
  EXPECT_THROW(signals::pv_surplus_priolist_updated.send(std::any(), std::vector<std::string>{"x"}), TypeError);
  EXPECT_THAT(writes(), IsEmpty());
  // The handler is dropped before the empty payload is sent, so that send reaches no handler and
  // the signal's stored value is no longer the vector.
  handler.reset();
  signals::pv_surplus_priolist_updated.send(std::any(), std::any());  // keep no foreign payload for later tests
}

TEST_F(PriolistTest, NothingIsReadOrWrittenAfterCleanup) {
  auto handler = started_handler();
  const EmsConfiguration kept = handler->ems_config;
  handler->cleanup();
  Json changed = ems();
  changed["limitPriolist"] = Json::array();
  set_ems(changed);

  sorvex::testing::LogCapture logs;
  // The request count is compared, so none of the three calls may reach nymea at all, not even to
  // read.
  const auto before = requests();
  handler->update_ems_config();
  handler->write_pv_surplus_priolist({{"x", false}});
  signals::pv_surplus_priolist_updated.send(std::any(), Priolist{{"y", false}});
  EXPECT_EQ(requests(), before);
  EXPECT_THAT(writes(), IsEmpty());
  EXPECT_EQ(handler->ems_config, kept);
  EXPECT_TRUE(logs.contains("sorvex.nymea_plugin_interface DEBUG - System not initialized yet. Skipping EMS config "
                            "update."));

  // The default list is written whatever the handler's state.
  handler->write_default_pv_surplus_priolist({{"z", false}});
  // Exactly one write is recorded: the default list's. The earlier calls added none.
  EXPECT_EQ(writes().size(), 1u);
}

TEST_F(PriolistTest, RaisingReceiverLeavesTheCopyForTheNextUpdate) {
  auto handler = started_handler();
  const EmsConfiguration kept = handler->ems_config;
  // Only the limit announcement throws. Because it comes before the PV-surplus one, the exception
  // leaves update_all before the copy is replaced.
  recorder.on_event = [](const sorvex::testing::SignalRecorder::Event& e) {
    if (e.signal == "limit_priolist_changed") throw RuntimeError("receiver failed");
  };
  Json changed = ems();
  changed["limitPriolist"] = Json::array({"x"});
  changed["pvSurplusPriolist"] = Json::array();
  set_ems(changed);
  EXPECT_THROW(handler->update_all(), RuntimeError);
  // The copy still holds the old, non-empty custom list, not the emptied one from nymea.
  EXPECT_EQ(handler->ems_config, kept);
  EXPECT_FALSE(handler->ems_config.pv_surplus_priolist->empty());

  recorder.on_event = nullptr;
  recorder.clear();
  handler->update_all();
  // The next pass compares against the old copy again, so both changes are announced, limit first.
  EXPECT_THAT(recorder.names(), ElementsAre("limit_priolist_changed", "pv_surplus_priolist_changed"));
}

}  // namespace
}  // namespace sorvex::nymea_plugin_interface
