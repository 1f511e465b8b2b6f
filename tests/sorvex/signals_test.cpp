/*
 * Exercises the signal registry, where signal(name) returns one NamedSignal per name and receivers
 * connect under a ReceiverKey of object pointer and method name. send calls the receivers in
 * connection order with an optional sender and payload held in std::any. A weak connection ends
 * when its Lifetime is destroyed, a strong one only on disconnect. StatefulSignal delivers through
 * the registry signal of its name and keeps the last payload, so a receiver that connects later
 * gets it once, with the StatefulSignal itself as sender. all_signals lists the module's fifteen
 * named signals in a fixed order.
 */
#include "sorvex/signals.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace sorvex::signals {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// An object with a receiver method that records what it heard.
struct Listener {
  // One recorded delivery; std::any keeps sender and payload type-erased, so the tests any_cast
  // them back.
  struct Call {
    std::any sender;
    std::any payload;
  };
  // Ties the weak connections made by connect_to to this Listener's lifetime.
  Lifetime lifetime;
  std::vector<Call> calls;

  // The key pairs this object's address with a method name; connecting the same key again does not
  // add a second connection.
  ReceiverKey key() const { return {this, "on_signal"}; }
  Receiver receiver() {
    return [this](const std::any& sender, const std::any& payload) { calls.push_back({sender, payload}); };
  }
  void connect_to(NamedSignal& s) { s.connect(key(), receiver(), lifetime); }
  void connect_to(StatefulSignal& s, bool replay_last = true) { s.connect(key(), receiver(), lifetime, replay_last); }
  // The int payloads heard, in order.
  std::vector<int> ints() const {
    std::vector<int> out;
    // std::any_cast throws if a payload is not an int, so ints() suits only tests that send ints.
    for (const auto& c : calls) out.push_back(std::any_cast<int>(c.payload));
    return out;
  }
};

TEST(SignalRegistry, OneNameIsOneSignal) {
  // Registry signals are global and outlive each test, so every test uses a name of its own.
  NamedSignal& a = signal("test.one_name");
  NamedSignal& b = signal("test.one_name");
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(a.name(), "test.one_name");
  Listener l;
  l.connect_to(a);
  b.send(std::string("sender"), 5);
  ASSERT_EQ(l.calls.size(), 1u);
  EXPECT_EQ(std::any_cast<std::string>(l.calls[0].sender), "sender");
  EXPECT_THAT(l.ints(), ElementsAre(5));
  // The module signals live in the same registry.
  EXPECT_EQ(&signal("device_added"), &device_added);
}

TEST(NamedSignal, SendWithoutArgumentsHasNoSenderAndNoPayload) {
  NamedSignal& s = signal("test.no_args");
  Listener l;
  l.connect_to(s);
  s.send();
  ASSERT_EQ(l.calls.size(), 1u);
  EXPECT_FALSE(l.calls[0].sender.has_value());
  EXPECT_FALSE(l.calls[0].payload.has_value());
}

TEST(NamedSignal, ConnectingTheSameReceiverTwiceLeavesOneConnection) {
  NamedSignal& s = signal("test.twice");
  Listener l;
  l.connect_to(s);
  l.connect_to(s);
  EXPECT_EQ(s.receivers(), 1u);
  // An empty brace list passes an empty sender.
  s.send({}, 1);
  EXPECT_THAT(l.ints(), ElementsAre(1));
  // Leaves the global signal with no receiver that refers to this stack Listener once the test
  // ends.
  s.disconnect(l.key());
}

TEST(NamedSignal, DisconnectEndsTheConnectionAndIgnoresUnknownReceivers) {
  NamedSignal& s = signal("test.disconnect");
  Listener l;
  l.connect_to(s);
  // The same object with another method name is a different key, so this disconnect leaves the
  // connection in place.
  s.disconnect(ReceiverKey{&l, "other_method"});
  EXPECT_TRUE(s.is_connected(l.key()));
  s.disconnect(l.key());
  // A second disconnect of a key that is no longer connected is ignored without throwing.
  s.disconnect(l.key());
  EXPECT_FALSE(s.is_connected(l.key()));
  EXPECT_EQ(s.receivers(), 0u);
  s.send({}, 1);
  EXPECT_THAT(l.calls, IsEmpty());
}

TEST(NamedSignal, WeakConnectionEndsWithItsOwner) {
  NamedSignal& s = signal("test.weak");
  int heard = 0;
  {
    Lifetime owner;
    s.connect(
        {&owner, "on_signal"}, [&](const std::any&, const std::any&) { ++heard; }, owner);
    EXPECT_EQ(s.receivers(), 1u);
    s.send();
  }
  // Leaving the block destroyed owner and with it the connection, so the later send reaches nobody
  // and heard stays 1.
  EXPECT_EQ(s.receivers(), 0u);
  s.send();
  EXPECT_EQ(heard, 1);
}

TEST(NamedSignal, StrongConnectionLivesUntilDisconnected) {
  NamedSignal& s = signal("test.strong");
  auto heard = std::make_shared<int>(0);
  // connect_strong takes no Lifetime, and a null object pointer is accepted in the key.
  s.connect_strong({nullptr, "forwarder"}, [heard](const std::any&, const std::any&) { ++*heard; });
  s.send();
  EXPECT_EQ(s.receivers(), 1u);
  s.disconnect({nullptr, "forwarder"});
  s.send();
  EXPECT_EQ(*heard, 1);
  EXPECT_EQ(s.receivers(), 0u);
}

TEST(NamedSignal, ReceiverThatRaisesEndsTheDeliveryAtTheSender) {
  NamedSignal& s = signal("test.raises");
  Lifetime owner;
  std::vector<std::string> heard;
  s.connect(
      {&owner, "first"}, [&](const std::any&, const std::any&) { heard.push_back("first"); }, owner);
  s.connect(
      {&owner, "raises"},
      [&](const std::any&, const std::any&) {
        heard.push_back("raises");
        throw std::runtime_error("Device added or removed.");
      },
      owner);
  s.connect(
      {&owner, "last"}, [&](const std::any&, const std::any&) { heard.push_back("last"); }, owner);
  // The exception from the second receiver propagates out of send, so the third receiver is never
  // called.
  EXPECT_THROW(s.send(), std::runtime_error);
  EXPECT_THAT(heard, ElementsAre("first", "raises"));
  EXPECT_EQ(s.receivers(), 3u);  // the connections stay
}

TEST(NamedSignal, ReceiverEndedByAnEarlierReceiverOfTheSameDeliveryIsSkipped) {
  // As the EMS clean-up does inside the device_added receiver.
  NamedSignal& s = signal("test.cleanup_in_send");
  Lifetime cleanup_owner;
  Listener disconnected;
  auto destroyed_owner = std::make_unique<Lifetime>();
  int destroyed_heard = 0;
  // During one send, this first receiver disconnects the Listener and destroys the Lifetime that
  // owns the third connection.
  s.connect(
      {&cleanup_owner, "cleanup"},
      [&](const std::any&, const std::any&) {
        s.disconnect(disconnected.key());
        destroyed_owner.reset();
      },
      cleanup_owner);
  disconnected.connect_to(s);
  s.connect(
      {destroyed_owner.get(), "on_signal"}, [&](const std::any&, const std::any&) { ++destroyed_heard; },
      *destroyed_owner);
  // Both ended connections are skipped within this same delivery, and only the clean-up connection
  // remains afterwards.
  s.send();
  EXPECT_THAT(disconnected.calls, IsEmpty());
  EXPECT_EQ(destroyed_heard, 0);
  EXPECT_EQ(s.receivers(), 1u);
  s.disconnect({&cleanup_owner, "cleanup"});
}

class StatefulSignalTest : public ::testing::Test {
 protected:
  // A fresh name per test, so that no payload of another test is replayed.
  StatefulSignal s{std::string("test.stateful.") + ::testing::UnitTest::GetInstance()->current_test_info()->name()};
};

TEST_F(StatefulSignalTest, NothingToReplayBeforeTheFirstSend) {
  Listener l;
  // connect replays only once a send has stored a payload.
  l.connect_to(s);
  EXPECT_THAT(l.calls, IsEmpty());
}

TEST_F(StatefulSignalTest, LateReceiverGetsTheLastPayloadOnceFromTheSignalItself) {
  Listener early;
  early.connect_to(s);
  // Each send replaces the stored payload, so the late receiver gets only 2.
  s.send(std::string("config handler"), 1);
  s.send(std::string("config handler"), 2);
  Listener late;
  late.connect_to(s);
  ASSERT_EQ(late.calls.size(), 1u);
  // The replay names the StatefulSignal itself as sender, not the sender of the original send.
  EXPECT_EQ(std::any_cast<StatefulSignal*>(late.calls[0].sender), &s);
  EXPECT_THAT(late.ints(), ElementsAre(2));
  // Receivers connected before the send hear the real sender, and are not called again.
  ASSERT_EQ(early.calls.size(), 2u);
  EXPECT_EQ(std::any_cast<std::string>(early.calls[1].sender), "config handler");
  EXPECT_THAT(early.ints(), ElementsAre(1, 2));
}

TEST_F(StatefulSignalTest, ReplayRulesByPayload) {
  struct Case {
    const char* name;
    std::any payload;
    bool replayed;
  };
  // An empty std::any counts as no value and is not replayed; any held value is, even an empty
  // list, zero or an empty string.
  const std::vector<Case> cases = {
      {"none is not replayed", std::any(), false},
      {"an empty list is replayed", std::vector<std::string>{}, true},
      {"zero is replayed", 0, true},
      {"an empty text is replayed", std::string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case sends again on the same signal, so the stored payload is always the one of the
    // current case.
    s.send({}, c.payload);
    Listener l;
    l.connect_to(s);
    EXPECT_EQ(l.calls.size(), c.replayed ? 1u : 0u);
  }
}

TEST_F(StatefulSignalTest, ValueAfterNoneIsReplayedAgain) {
  s.send({}, 1);
  // Sending no value clears what would be replayed; the value sent next is stored again.
  s.send({}, std::any());
  s.send({}, 3);
  Listener l;
  l.connect_to(s);
  EXPECT_THAT(l.ints(), ElementsAre(3));
}

TEST_F(StatefulSignalTest, NoReplayWhenAskedNotTo) {
  s.send({}, 1);
  Listener l;
  l.connect_to(s, /*replay_last=*/false);
  EXPECT_THAT(l.calls, IsEmpty());
  s.send({}, 2);
  EXPECT_THAT(l.ints(), ElementsAre(2));
}

TEST_F(StatefulSignalTest, PayloadIsStoredEvenWhenAReceiverRaises) {
  Lifetime owner;
  s.connect(
      {&owner, "raises"}, [](const std::any&, const std::any&) { throw std::runtime_error("boom"); }, owner, false);
  // The payload is kept although delivery throws, and a receiver connecting later still gets it.
  EXPECT_THROW(s.send({}, 7), std::runtime_error);
  EXPECT_EQ(std::any_cast<int>(s.last_value()), 7);
  s.disconnect({&owner, "raises"});
  Listener l;
  l.connect_to(s);
  EXPECT_THAT(l.ints(), ElementsAre(7));
}

TEST_F(StatefulSignalTest, ReplayThatRaisesReachesTheConnectorAndKeepsTheConnection) {
  s.send({}, 1);
  Lifetime owner;
  int calls = 0;
  auto raising = [&](const std::any&, const std::any&) {
    ++calls;
    throw std::runtime_error("boom");
  };
  // The replay runs inside connect, so its exception reaches the caller of connect, and the
  // connection already made is kept.
  EXPECT_THROW(s.connect({&owner, "raises"}, raising, owner), std::runtime_error);
  EXPECT_TRUE(s.is_connected({&owner, "raises"}));
  EXPECT_EQ(calls, 1);
  s.disconnect({&owner, "raises"});
}

TEST_F(StatefulSignalTest, ReceiversAreThoseOfTheWrappedSignal) {
  Listener a, b;
  a.connect_to(s);
  // b connects through the registry under the same name, and both counts include it, since s
  // delivers through that signal.
  b.connect_to(signal(s.name()));
  EXPECT_EQ(s.receivers(), 2u);
  EXPECT_EQ(signal(s.name()).receivers(), 2u);
  s.disconnect(a.key());
  EXPECT_EQ(s.receivers(), 1u);
}

TEST(ModuleSignals, AllFifteenInTheirOrder) {
  std::vector<std::string> names;
  // all_signals yields SignalView pointers, one view shared by plain and stateful members.
  for (const SignalView* s : all_signals()) names.push_back(s->name());
  EXPECT_THAT(
      names, ElementsAre("evcharging_state_changed", "evpluggedin_state_changed", "forecast_changed",
                         "sorvexstate_changed", "operating_state_changed", "slot_changed",
                         "pv_surplus_priolist_changed", "limit_priolist_changed", "default_pv_surplus_priolist_changed",
                         "default_limit_priolist_changed", "pv_surplus_priolist_updated",
                         "dev_config_pv_surplus_changed", "battery_config_changed", "device_added", "device_removed"));
  // Plain and stateful members count their receivers alike.
  Listener plain, stateful;
  plain.connect_to(slot_changed);
  // replay_last is false so that no payload stored by another test is recorded here.
  stateful.connect_to(battery_config_changed, /*replay_last=*/false);
  std::size_t total = 0;
  for (const SignalView* s : all_signals()) total += s->receivers();
  // These two are the only connections on module signals at this point, so the sum over all
  // fifteen is 2.
  EXPECT_EQ(total, 2u);
}

}  // namespace
}  // namespace sorvex::signals
