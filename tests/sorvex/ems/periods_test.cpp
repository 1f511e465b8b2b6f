/*
 * Checks how the EMS divides time into a day-long period of 15-minute slots: generating
 * timestamps, finding the slot index and clamping it, announcing slot changes, keeping per-slot
 * energy logs, and handling the DST days on which the wall clock skips or repeats an hour. The
 * fixture drives a settable clock. reschedule_period repeats the order a rescheduling uses: it
 * rounds the start down, generates the slots, sets the period and then installs the slots. Most
 * tests call it before they ask about slots. SlotChangeCounter and LogCapture count announcements
 * and log lines while they live, so every test starts from zero.
 */
#include <gtest/gtest.h>

#include "sorvex/ems.h"
#include "support/ems_fixture.h"
#include "support/log_capture.h"
#include "support/scoped_tz.h"

namespace sorvex {
namespace {

using sorvex::testing::LogCapture;
using Json = nlohmann::ordered_json;

// Counts the sends of `slot_changed` while it lives.
class SlotChangeCounter {
 public:
  // Each send must come with neither a sender nor a payload. A send that has either one fails the
  // test but is still counted, so a count check that follows still shows how many sends there
  // were.
  SlotChangeCounter() {
    signals::slot_changed.connect({this, "count"}, [this](const std::any& sender, const std::any& payload) {
      EXPECT_FALSE(sender.has_value());
      EXPECT_FALSE(payload.has_value());
      ++count;
    }, lifetime_);
  }
  int count = 0;

 private:
  signals::Lifetime lifetime_;
};

class EmsPeriodsTest : public sorvex::testing::EmsHousehold {
 protected:
  // What a rescheduling does to the period: start at the current time taken down to
  // 900 s, 96 slots.
  void reschedule_period() {
    // Rounding down to a 900 s boundary turns the fixture's 10:07 into 10:00. This is why the
    // later tests expect 10:00 to be the start of slot 0.
    const DateTime start = helpers::round_time(clock, 900, "down");
    auto new_slots = ems()._gen_slots(start);
    // The slots are generated from the same start before the period is set, and they are installed
    // last.
    ems()._set_new_period(start);
    ems()._set_slots(std::move(new_slots));
  }
  // Moves the clock to the absolute timestamp of a local wall time. On the fall-back day, the fold
  // of the wall time chooses which pass through the repeated hour is meant.
  void at(const DateTime& local) { clock.set_time(local.timestamp()); }
  // With fold 0 the first occurrence of a repeated wall time is meant, and with fold 1 the second.
  // The fall-back test depends on this to tell apart the two 02:00 slots.
  static DateTime local(int y, int mo, int d, int h, int mi, int s = 0, int fold = 0) {
    return DateTime::make(y, mo, d, h, mi, s, 0, std::nullopt, fold);
  }
  // Gives strings such as 2025-01-15 10:15:00, the form that all expected labels in these tests
  // use.
  static std::string label(const DateTime& dt) { return dt.isoformat(' '); }
};

TEST_F(EmsPeriodsTest, TimestampsIncludeTheStartButNotTheEnd) {
  const DateTime t = local(2025, 1, 15, 10, 0);
  struct Case {
    int duration, len_intervals;
    std::size_t count;
    const char* last;
  };
  // The expected counts are the hours multiplied by the whole intervals that fit in an hour. 60/7
  // truncates to 8, so 24 h give 192 stamps, and the last one is at 10:00 + 191*7 min = 08:17 on
  // the next day. 60/45 gives 1, so 2 h give 2 stamps. 60/90 gives 0, and a negative duration
  // gives nothing.
  const Case cases[] = {
      {24, 60, 24, "2025-01-16 09:00:00"}, {24, 15, 96, "2025-01-16 09:45:00"},
      {2, 45, 2, "2025-01-15 10:45:00"},   {24, 7, 192, "2025-01-16 08:17:00"},
      {24, 90, 0, ""},                     {-1, 60, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.duration) + " h / " + std::to_string(c.len_intervals) + " min");
    auto stamps = gen_timestamps(t, c.duration, c.len_intervals);
    ASSERT_EQ(stamps.size(), c.count);
    // front() and back() must not be called on an empty result, so the cases that expect no stamps
    // stop after the size check.
    if (c.count == 0) continue;
    EXPECT_EQ(stamps.front(), t);
    EXPECT_EQ(label(stamps.back()), c.last);
  }
  // An interval length of zero throws instead of returning an empty list.
  EXPECT_THROW(gen_timestamps(t, 24, 0), ZeroDivisionError);
  // The EMS's own timestamps are hourly, 24 of them, while its slots are 15 minutes long, 96 of
  // them over the same day.
  EXPECT_EQ(ems()._gen_timestamps(t).size(), 24u);
  auto slots = ems()._gen_slots(t);
  ASSERT_EQ(slots.size(), 96u);
  EXPECT_EQ(label(slots[1]), "2025-01-15 10:15:00");
}

TEST_F(EmsPeriodsTest, APeriodLastsADay) {
  ems()._set_new_period(local(2025, 1, 15, 10, 0));
  EXPECT_EQ(label(ems().current_period_start), "2025-01-15 10:00:00");
  EXPECT_EQ(label(ems().current_period_end), "2025-01-16 10:00:00");
}

TEST_F(EmsPeriodsTest, SlotIndexBoundaries) {
  reschedule_period();  // 10:07 -> period from 10:00
  struct Case {
    DateTime now;
    int index;
  };
  // The last case is 86399 s into the period, and 86399/900 truncates to 95, the last slot. The
  // case at 09:55 is -300 s, which truncates to 0 and so stays inside the range without a warning.
  const Case cases[] = {
      {local(2025, 1, 15, 10, 0), 0},          {local(2025, 1, 15, 10, 14, 59), 0},
      {local(2025, 1, 15, 10, 15), 1},         {local(2025, 1, 15, 9, 55), 0},  // -5 min truncates to 0
      {local(2025, 1, 16, 9, 59, 59), 95},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(label(c.now));
    at(c.now);
    EXPECT_EQ(ems()._get_current_slot_idx(), c.index);
    EXPECT_EQ(ems()._get_current_slot(), ems().slots[static_cast<std::size_t>(c.index)]);
  }
  // The indices here are in range, or truncate into range, so none of these lookups logs the
  // end-of-period message.
  EXPECT_FALSE(logs.contains("SORVEX0022"));
}

TEST_F(EmsPeriodsTest, NeighbouringSlots) {
  reschedule_period();
  at(local(2025, 1, 15, 10, 1));
  // The first slot has no previous slot, so an empty value comes back.
  EXPECT_FALSE(ems()._get_previous_slot().has_value());
  EXPECT_EQ(ems()._get_next_slot(), ems().slots[1]);
  at(local(2025, 1, 15, 10, 16));
  EXPECT_EQ(ems()._get_previous_slot(), ems().slots[0]);
  at(local(2025, 1, 16, 9, 40));  // index 94
  EXPECT_EQ(ems()._get_next_slot(), ems().slots[95]);
  LogCapture logs;
  at(local(2025, 1, 16, 9, 50));  // index 95
  // The last slot has no next slot. Asking for it gives an empty value and logs the end-of-period
  // warning.
  EXPECT_FALSE(ems()._get_next_slot().has_value());
  EXPECT_TRUE(logs.contains("sorvex.ems WARNING WSORVEX0022 End of period reached"));
}

TEST_F(EmsPeriodsTest, SlotChangesAreAnnouncedOncePerBoundary) {
  SlotChangeCounter changes;
  reschedule_period();  // at 10:07: period from 10:00, no announcement of its own
  EXPECT_EQ(ems()._current_slot, local(2025, 1, 15, 10, 0));
  // The counts add up over the timeline. A check announces only when the computed slot is
  // different from the stored current slot, and each check stores the new slot, so repeated checks
  // within the same slot stay silent.
  const std::pair<DateTime, int> timeline[] = {
      {local(2025, 1, 15, 10, 8), 0},   // same slot -> nothing
      {local(2025, 1, 15, 10, 15), 1},  // first check in the next slot -> one
      {local(2025, 1, 15, 10, 20), 1},  // later checks in that slot -> none
      {local(2025, 1, 15, 10, 29, 59), 1},
      {local(2025, 1, 15, 10, 30), 2},
  };
  for (const auto& [now, expected] : timeline) {
    SCOPED_TRACE(label(now));
    at(now);
    ems()._check_slot_changed();
    EXPECT_EQ(changes.count, expected);
  }
}

TEST_F(EmsPeriodsTest, AClockStepPastTheEndClampsOnceAndComesBack) {
  SlotChangeCounter changes;
  reschedule_period();
  LogCapture logs;
  // 10:07 plus 48 h is 173220 s after the 10:00 start, and 173220/900 truncates to 192. This is
  // past the last index, 95, so the slot is clamped to slots.back().
  clock.step_wall(2 * 86400);  // two days ahead: index 192 -> last slot, said once
  ems()._check_slot_changed();
  ems()._check_slot_changed();
  EXPECT_EQ(ems()._current_slot, ems().slots.back());
  EXPECT_EQ(changes.count, 1);
  auto lines = logs.lines();
  // Two checks beyond the end produce a single warning line, because the warning is given once for
  // each episode out of range and not once for each check.
  ASSERT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("WSORVEX0022") != std::string::npos; }),
            1);
  EXPECT_TRUE(logs.contains("slot index 192"));

  // Moving back to 10:07 gives slot 0, which is different from the clamped last slot, so the
  // change is announced as the second send.
  clock.step_wall(-2 * 86400);  // back -> the first slot again, announced
  ems()._check_slot_changed();
  EXPECT_EQ(ems()._current_slot, ems().slots.front());
  EXPECT_EQ(changes.count, 2);

  // The captured lines are cleared so that the following assertion sees only the new episode's
  // warning.
  logs.clear();
  // From 10:07, one hour back is 09:07, which is 3180 s before the start. -3180/900 truncates to
  // -3, and -3 is logged, while the index that comes back is clamped to 0.
  clock.step_wall(-3600);  // before the period -> first slot, a new episode warns again
  EXPECT_EQ(ems()._get_current_slot_idx(), 0);
  EXPECT_TRUE(logs.contains("slot index -3"));
}

TEST_F(EmsPeriodsTest, NoSlotsMeansNoCurrentSlotAndNothingSentOrSampled) {
  SlotChangeCounter changes;
  ems().use_cases = {"HemsUseCasePv"};
  // reschedule_period has not been called, so the slot list is empty. There is then no current
  // slot, no change to announce and nothing to sample, even though the PV use case is on.
  EXPECT_FALSE(ems()._get_current_slot().has_value());
  ems()._check_slot_changed();
  ems()._write_energy_logs();
  EXPECT_EQ(changes.count, 0);
  EXPECT_TRUE(ems().energy_logs.empty());
}

TEST_F(EmsPeriodsTest, EnergyLogsStartAgainAtEachRescheduling) {
  ems().use_cases = {"HemsUseCasePv"};
  update_devices();  // meter -1200 W, battery +800 W -> 2000 W excess
  at(local(2025, 1, 15, 9, 0));
  reschedule_period();  // an earlier period from 09:00
  at(local(2025, 1, 15, 10, 5));
  ems()._write_energy_logs();
  // 10:05 lies in the 10:00 slot of the earlier period, so that entry has one sample before the
  // rescheduling.
  EXPECT_EQ(ems().energy_logs.at(local(2025, 1, 15, 10, 0)).pv_excess.count, 1);

  at(local(2025, 1, 15, 10, 7));
  reschedule_period();  // the entry of 10:00 is new and empty
  EXPECT_EQ(ems().energy_logs.at(local(2025, 1, 15, 10, 0)).pv_excess.count, 0);
  at(local(2025, 1, 15, 10, 8));
  ems()._write_energy_logs();
  const auto& entry = ems().energy_logs.at(local(2025, 1, 15, 10, 0));
  EXPECT_EQ(entry.pv_excess.count, 1);
  // The single sample is the 2000 W excess that update_devices set up, so the mean is equal to the
  // total.
  EXPECT_DOUBLE_EQ(entry.pv_excess.mean(), 2000.0);
  EXPECT_EQ(entry.to_string(), "{'pv_excess': MeanAggregator(total=2000.0, samples=1)}");
  EXPECT_TRUE(ems().energy_logs.count(local(2025, 1, 15, 9, 0)));    // the old period's entries stay
  EXPECT_TRUE(ems().energy_logs.count(local(2025, 1, 16, 9, 45)));   // the new period's last slot
  // 100 entries in all: the new period's 96 slots, from 10:00 to 09:45 on the next day, plus 09:00
  // to 09:45 on 2025-01-15, four slots that only the old period had. Keys that both periods share
  // are replaced with fresh entries.
  EXPECT_EQ(ems().energy_logs.size(), 100u);
}

TEST_F(EmsPeriodsTest, WithoutThePvUseCaseNoEnergyLogsAreKept) {
  update_devices();
  reschedule_period();
  ems()._write_energy_logs();
  EXPECT_TRUE(ems().energy_logs.empty());
  // Energy logging is off without the PV use case, but the slot is still tracked.
  EXPECT_TRUE(ems()._current_slot.has_value());
}

TEST_F(EmsPeriodsTest, PvWithoutARootMeterTurnsTheEnergyLogsOffWithOneError) {
  household().set_section("rootMeterThingId", std::nullopt);
  // The configuration is read again so that the EMS sees the root meter as gone.
  ems().veltrano_config().update_all();
  ems().use_cases = {"HemsUseCasePv"};
  reschedule_period();
  LogCapture logs;
  ems()._write_energy_logs();
  ems()._write_energy_logs();
  auto lines = logs.lines();
  // Two writes give only one error line, so after the first failure the logging stays quiet for
  // the rest of the run.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "sorvex.ems ERROR ESORVEX0023 No NTP defined: PV excess is not logged per slot for this run.");
  // The rescheduling still made an entry for the 10:00 slot, but nothing was sampled into it.
  EXPECT_EQ(ems().energy_logs.at(local(2025, 1, 15, 10, 0)).pv_excess.count, 0);
}

TEST_F(EmsPeriodsTest, SpringForwardKeeps96SlotsOfRealTime) {
  SlotChangeCounter changes;
  ems().use_cases = {"HemsUseCasePv"};
  update_devices();
  at(local(2025, 3, 30, 0, 0));
  reschedule_period();
  ASSERT_EQ(ems().slots.size(), 96u);
  // The slots advance in steps of 15 real minutes. After 01:45 the next wall time is therefore
  // 03:00, the 96th slot falls at 00:45 on the next day, and the end, 24 real hours after
  // midnight, is shown as 01:00.
  EXPECT_EQ(label(ems().slots[7]), "2025-03-30 01:45:00");
  EXPECT_EQ(label(ems().slots[8]), "2025-03-30 03:00:00");  // the skipped hour has no label
  EXPECT_EQ(label(ems().slots[95]), "2025-03-31 00:45:00");
  EXPECT_EQ(label(ems().current_period_end), "2025-03-31 01:00:00");

  at(local(2025, 3, 30, 1, 59, 59));
  ems()._check_slot_changed();
  ems()._write_energy_logs();
  // The slot changed from 0 at rescheduling to 7 at 01:59:59, and that is the first announcement.
  EXPECT_EQ(changes.count, 1);
  clock.advance(1);  // 01:59:59 CET -> 03:00:00 CEST: the next slot, one announcement
  EXPECT_EQ(label(DateTime::from_timestamp(clock.time())), "2025-03-30 03:00:00");
  ems()._check_slot_changed();
  ems()._write_energy_logs();
  EXPECT_EQ(changes.count, 2);
  EXPECT_EQ(ems().energy_logs.at(ems().slots[7]).pv_excess.count, 1);
  // Each of the two checks sampled once into its own slot, on both sides of the gap.
  EXPECT_EQ(ems().energy_logs.at(ems().slots[8]).pv_excess.count, 1);
}

TEST_F(EmsPeriodsTest, FallBackKeeps96SlotsAndTheRepeatedHourTwice) {
  SlotChangeCounter changes;
  ems().use_cases = {"HemsUseCasePv"};
  update_devices();
  at(local(2025, 10, 26, 0, 0));
  reschedule_period();
  ASSERT_EQ(ems().slots.size(), 96u);
  EXPECT_EQ(label(ems().slots[8]), "2025-10-26 02:00:00");
  EXPECT_EQ(ems().slots[8].fold, 0);
  // The day has 25 wall-clock hours. The 96 slots of real time therefore cover 02:00 twice, at
  // slots 8 and 12, told apart by fold, and they end at 22:45 with the period ending at 23:00.
  EXPECT_EQ(label(ems().slots[12]), "2025-10-26 02:00:00");  // the repeated hour
  EXPECT_EQ(ems().slots[12].fold, 1);
  EXPECT_EQ(label(ems().slots[16]), "2025-10-26 03:00:00");
  EXPECT_EQ(label(ems().slots[95]), "2025-10-26 22:45:00");
  EXPECT_EQ(label(ems().current_period_end), "2025-10-26 23:00:00");

  // 02:59:59 with fold 0 is three slots after slot 8, so it is slot 11.
  at(local(2025, 10, 26, 2, 59, 59, 0));
  ems()._check_slot_changed();
  ems()._write_energy_logs();
  clock.advance(1);  // 02:59:59 CEST -> 02:00:00 CET: the first slot of the repeated hour
  ems()._check_slot_changed();
  ems()._write_energy_logs();
  // Two announcements, one from slot 0 to 11 and one from 11 to 12, even though the wall time went
  // backwards by almost an hour.
  EXPECT_EQ(changes.count, 2);
  EXPECT_EQ(ems()._get_current_slot_idx(), 12);
  EXPECT_EQ(ems().energy_logs.at(ems().slots[11]).pv_excess.count, 1);
  EXPECT_EQ(ems().energy_logs.at(ems().slots[12]).pv_excess.count, 1);
  // The clock went straight from midnight to 02:59:59, so the first 02:00 slot never received a
  // sample.
  EXPECT_EQ(ems().energy_logs.at(ems().slots[8]).pv_excess.count, 0);
}

TEST_F(EmsPeriodsTest, Ts2StringWritesLocalTimeWithMicrosecondsWhenThereAreAny) {
  // Fixing the zone to UTC for this scope makes timestamp 0 format as the epoch whatever the host
  // zone is.
  sorvex::testing::ScopedTz utc("UTC");
  EXPECT_EQ(EMS::ts2string(0.0), "1970-01-01 00:00:00");
  EXPECT_EQ(EMS::ts2string(0.5), "1970-01-01 00:00:00.500000");
}

}  // namespace
}  // namespace sorvex
