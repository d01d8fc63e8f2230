#include "daemon/maintenance/prune_schedule.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace morvane::daemon::maintenance {
namespace {

using namespace std::chrono_literals;
using List = std::vector<std::string>;

// One schedule through two days: who is due, step by step.
TEST(PruneSchedule, PrunesForChangesAtMostOncePerSpacingAndSweepsDaily) {
  PruneSchedule s;  // a daily sweep, an hour between prunes for changes
  const PruneSchedule::TimePoint t0(100h);
  const List live = {"a", "b"};
  struct Step {
    std::chrono::minutes at;
    std::function<void()> before;
    List due;
    const char* why;
  } steps[] = {
      {0min, nullptr, {"a", "b"}, "never pruned since start-up"},
      {1min, nullptr, {}, "nothing changed"},
      {10min, [&] { s.note_changed({"a", "z"}); }, {}, "changed, within the spacing"},
      {60min, nullptr, {"a"}, "changed, spacing over"},
      {61min, nullptr, {}, "nothing changed since"},
      {120min, [&] { s.not_done("b"); }, {"b"}, "its prune did not reach it"},
      {180min, [&] { s.note_all_changed(); }, {"a", "b"}, "anything may have changed"},
      {240min, [&] { s.note_changed({"a"}); EXPECT_TRUE(s.too_large("a", t0 + 240min)); }, {},
       "a list too large waits for the sweep"},
      {300min, [&] { s.note_changed({"b"}); EXPECT_FALSE(s.too_large("a", t0 + 300min)); }, {"b"},
       "one warning a day"},
      {180min + 24h, nullptr, {"a"}, "a's daily sweep"},
      {300min + 24h, nullptr, {"b"}, "b's daily sweep"},
  };
  for (const auto& step : steps) {
    if (step.before) step.before();
    EXPECT_EQ(s.take_due(live, t0 + step.at), step.due) << step.why;
  }
  // A peer joining the live list has never been pruned.
  EXPECT_EQ(s.take_due({"a", "b", "c"}, t0 + 301min + 24h), List{"c"});
  s.sent("a");
  s.note_changed({"a"});
  EXPECT_EQ(s.take_due(live, t0 + 400min + 24h), List{"a"}) << "a list went: changes count again";
}

// A peer is due only for start-up while this run has not pruned it and
// nothing was noted of it; one left be, pruned before start-up, has its
// sweep a sweep period after that prune.
TEST(PruneSchedule, TellsPeersDueOnlyForStartUp) {
  PruneSchedule s;
  const PruneSchedule::TimePoint t0(100h);
  s.note_changed({"b"});
  s.note_all_changed();
  std::set<std::string> unseen;
  EXPECT_EQ(s.take_due({"a", "b", "c"}, t0, &unseen), (List{"a", "b", "c"}));
  EXPECT_EQ(unseen, (std::set<std::string>{"a", "c"}));
  s.pruned_before("a", t0 - 23h);
  s.not_done("c");
  unseen.clear();
  EXPECT_EQ(s.take_due({"a", "b", "c", "d"}, t0 + 1h, &unseen), (List{"a", "c", "d"}));
  EXPECT_EQ(unseen, std::set<std::string>{"d"}) << "a's sweep and c's retry are no start-up";
}

}  // namespace
}  // namespace morvane::daemon::maintenance
