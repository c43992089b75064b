// The tray's state: facts to look (badge and tooltip), tooltip fitting, and the notices of each transition.
#include "tray/tray_state.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kelvo {
namespace {

// Checks how facts about enrolment, the service and the recovery job become the icon's badge and
// tooltip, and which changes become notices. Small builders make the facts. The table tests pass
// them to lookFor, whose result is checked for one set of facts at a time, while the notice and
// look-change tests feed them in sequence to a trayStateTracker, which answers by what it was told
// before. Each sequence therefore needs a fresh tracker, and its first update sets the baseline
// that later ones are compared with. Tooltip lengths are measured in UTF-16 units, never in bytes.
const std::string kPrefix = "Kelvo Backup \u2014 ";

// Leaves the job and failure fields at their defaults, so a look built from this alone depends on
// enrolment and service only.
trayFacts facts(bool enrolled, serviceState service) {
  trayFacts f;
  f.Enrolled = enrolled;
  f.Service = service;
  return f;
}

// Takes the facts by value, so a shared base such as `running` stays unchanged and the builders
// can be nested.
trayFacts withJob(trayFacts f, jobStep step, int percent) {
  f.Job = runningJob{step, percent};
  return f;
}

// The id matters as much as the message: it is what tells a failure already seen from a new one.
trayFacts withFailure(trayFacts f, std::string id, std::string message) {
  f.FailedJobID = std::move(id);
  f.FailedJobMessage = std::move(message);
  return f;
}

// UTF-16 units of a UTF-8 text, as Windows would store it.
size_t utf16Units(const std::string& s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) == 0x80) continue;
    units += b >= 0xF0 ? 2 : 1;
  }
  return units;
}

TEST(trayStateTable, eachSetOfFactsHasItsStateBadgeAndTooltip) {
  const trayFacts running = facts(true, serviceState::running);
  struct row {
    const char* name;
    trayFacts in;
    trayState state;
    iconBadge badge;
    std::string tooltip;
  };
  // The rows also fix the precedence: a job under way wins over a past failure and over missing
  // enrolment, and a failure wins over a stopped service. A preparing job shows no percentage. The
  // failure message is trimmed, so " checksum mismatch\n" ends as "failed: checksum mismatch", and
  // an empty one drops the colon too.
  const std::vector<row> rows = {
      {"enrolled, service running", running, trayState::serviceRunning, iconBadge::none, kPrefix + "service running"},
      {"enrolled, service stopped", facts(true, serviceState::stopped), trayState::serviceStopped, iconBadge::pause,
       kPrefix + "service stopped"},
      {"enrolled, service not installed", facts(true, serviceState::notInstalled), trayState::serviceNotInstalled,
       iconBadge::pause, kPrefix + "service not installed"},
      {"enrolled, the controller could not tell", facts(true, serviceState::unknown), trayState::serviceUnknown,
       iconBadge::question, kPrefix + "service state unknown"},
      {"not enrolled, whatever the service", facts(false, serviceState::running), trayState::notEnrolled,
       iconBadge::pause, kPrefix + "not enrolled"},
      {"a job writing", withJob(running, jobStep::writing, 42), trayState::jobRunning, iconBadge::arrow,
       kPrefix + "writing recovery media 42 %"},
      {"a job downloading", withJob(running, jobStep::downloading, 7), trayState::jobRunning, iconBadge::arrow,
       kPrefix + "downloading the recovery image 7 %"},
      {"a job checking the written disk", withJob(running, jobStep::validating, 100), trayState::jobRunning,
       iconBadge::arrow, kPrefix + "checking recovery media 100 %"},
      {"a job queued", withJob(running, jobStep::preparing, 0), trayState::jobRunning, iconBadge::arrow,
       kPrefix + "preparing recovery media"},
      {"a job under way outranks not being enrolled",
       withJob(facts(false, serviceState::stopped), jobStep::verifying, 3), trayState::jobRunning, iconBadge::arrow,
       kPrefix + "checking the recovery image 3 %"},
      {"a failed job outranks the service",
       withFailure(facts(true, serviceState::stopped), "j1", " checksum mismatch\n"), trayState::jobFailed,
       iconBadge::cross, kPrefix + "recovery media failed: checksum mismatch"},
      {"a failed job without a message", withFailure(running, "j1", ""), trayState::jobFailed, iconBadge::cross,
       kPrefix + "recovery media failed"},
      {"a new job under way hides the last failure", withJob(withFailure(running, "j1", "x"), jobStep::writing, 1),
       trayState::jobRunning, iconBadge::arrow, kPrefix + "writing recovery media 1 %"},
  };
  for (const row& r : rows) {
    const trayLook look = lookFor(r.in);
    EXPECT_EQ(look.State, r.state) << r.name;
    EXPECT_EQ(look.Badge, r.badge) << r.name;
    EXPECT_EQ(look.Tooltip, r.tooltip) << r.name;
  }
}

TEST(trayStateTable, aFailureSeenInTheMenuNoLongerMarksTheIcon) {
  const trayFacts failed = withFailure(facts(true, serviceState::running), "j1", "download failed");
  // The second argument is the id of the failure the user has already seen. When it equals
  // FailedJobID the failure is passed over and the service decides the state, although the facts
  // still carry the failure.
  EXPECT_EQ(lookFor(failed, "j1").State, trayState::serviceRunning);
  EXPECT_EQ(lookFor(failed, "j0").State, trayState::jobFailed);  // an older failure was seen, not this one
}

TEST(trayStateTable, everyStateHasItsOwnName) {
  // Written out by hand: a state added to the enum is checked for a distinct name only once it is
  // listed here too.
  const std::vector<trayState> all = {
      trayState::notEnrolled,    trayState::serviceRunning, trayState::serviceStopped, trayState::serviceNotInstalled,
      trayState::serviceUnknown, trayState::jobRunning,     trayState::jobFailed};
  // The views are kept after trayStateName returns, so the names must live in storage that
  // outlasts the call.
  std::vector<std::string_view> names;
  for (trayState s : all) {
    const std::string_view name = trayStateName(s);
    EXPECT_EQ(std::count(names.begin(), names.end(), name), 0) << name;
    names.push_back(name);
  }
  EXPECT_EQ(trayStateName(trayState::serviceStopped), "service-stopped");
}

// A phrase that tells nothing, here the empty one, reads as unknown rather than as stopped, so it
// cannot pass for a service that went down.
TEST(trayStateTable, servicePhrasesAreRead) {
  EXPECT_EQ(serviceStateFromPhrase("service: running"), serviceState::running);
  EXPECT_EQ(serviceStateFromPhrase("service: stopped"), serviceState::stopped);
  EXPECT_EQ(serviceStateFromPhrase("service: not installed"), serviceState::notInstalled);
  EXPECT_EQ(serviceStateFromPhrase("service: unknown"), serviceState::unknown);
  EXPECT_EQ(serviceStateFromPhrase(""), serviceState::unknown);
}

// Each letter is two bytes in UTF-8 but one UTF-16 unit, so a fit that counted bytes would cut
// these texts far too early.
std::string accented(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "\u00E9";
  return s;
}

TEST(tooltipFit, textsAreCutToTheUnitsTheNotificationAreaKeeps) {
  const std::string ellipsis = "\u2026";
  const std::string emoji = "\xF0\x9F\x98\x80";  // two UTF-16 units
  struct row {
    const char* name;
    std::string in;
    std::string want;
  };
  // A text over 127 units keeps at most 126, leaving one for the ellipsis. With 125 letters, the
  // emoji would end at unit 127, so it goes whole and the result has 126 units; with 124 letters
  // it ends at 126 and stays. In the blanks row the cut falls after six of the twenty blanks, and
  // those six are then removed.
  const std::vector<row> rows = {
      {"short text unchanged", "Kelvo", "Kelvo"},
      {"exactly 127 units unchanged", std::string(127, 'a'), std::string(127, 'a')},
      {"one unit over: 126 and the ellipsis", std::string(128, 'a'), std::string(126, 'a') + ellipsis},
      {"accented letters count one unit each: 127 fit though 254 bytes", accented(127), accented(127)},
      {"128 accented letters: 126 and the ellipsis", accented(128), accented(126) + ellipsis},
      {"a surrogate pair is never split", std::string(125, 'a') + emoji + "b", std::string(125, 'a') + ellipsis},
      {"a pair that fits whole stays", std::string(124, 'a') + emoji + "bc", std::string(124, 'a') + emoji + ellipsis},
      {"blanks before the cut go", std::string(120, 'a') + std::string(20, ' ') + "z",
       std::string(120, 'a') + ellipsis},
      {"invalid bytes count one unit each", std::string(126, 'a') + "\xFF\xFE", std::string(126, 'a') + ellipsis},
  };
  for (const row& r : rows) {
    const std::string got = fitUtf16(r.in, kTooltipUnits);
    EXPECT_EQ(got, r.want) << r.name;
    // Checked apart from the expected text, so that a wrong expectation in a row cannot let an
    // overlong tooltip through.
    EXPECT_LE(utf16Units(got), kTooltipUnits) << r.name;
  }
}

TEST(tooltipFit, aLongFailureMessageStillFits) {
  // The prefix takes 15 units, "recovery media failed: " 23 and "download failed: " 17, so 71 of
  // the 300 letters fit before the ellipsis.
  const std::string message = "download failed: " + std::string(300, 'e');
  const trayLook look = lookFor(withFailure(facts(true, serviceState::running), "j", message));
  EXPECT_LE(utf16Units(look.Tooltip), kTooltipUnits);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // "starts with" check.
  EXPECT_EQ(look.Tooltip.rfind(kPrefix + "recovery media failed: download failed: eee", 0), 0u) << look.Tooltip;
  // The ellipsis is one UTF-16 unit but three bytes in UTF-8, hence the last three bytes.
  EXPECT_EQ(look.Tooltip.substr(look.Tooltip.size() - 3), "\u2026");
}

// One refresh, a service request answered, or the menu opened.
struct step {
  enum kind { refresh, request, menu } Kind = refresh;
  // Read for a refresh only; Verb and Accepted are read for a request only.
  trayFacts Facts;
  std::string Verb;
  bool Accepted = true;
};
// Filled by position, so the order of the members in `step` must not change without changing these
// builders.
step seen(bool enrolled, serviceState s) { return {step::refresh, facts(enrolled, s), "", true}; }
step seen(serviceState s) { return seen(true, s); }
step asked(std::string verb, bool accepted = true) { return {step::request, {}, std::move(verb), accepted}; }

constexpr auto run = serviceState::running;
constexpr auto stop = serviceState::stopped;
constexpr auto gone = serviceState::notInstalled;
// A service on its way between two states is reported as unknown, which is how the rows below
// write a start or stop in progress.
constexpr auto pending = serviceState::unknown;

TEST(trayNotices, eachTransitionThatMattersIsToldExactlyOnce) {
  struct row {
    const char* name;
    // The index counts every step, requests included, so a notice after one refresh and one
    // request has index 2 or more.
    std::vector<step> steps;
    // (step index, notice title) in order.
    std::vector<std::pair<int, std::string>> want;
  };
  const std::string stopped = "Backup service stopped", notStarted = "Backup service did not start",
                    enrolled = "Computer enrolled";
  // A stop request excuses a stop only for a limited number of refreshes. One running refresh more
  // than kRequestRefreshes uses that up, so the final stop counts as a crash. With N for the
  // constant, the crash is step N + 3, the last one.
  std::vector<step> lateCrash = {seen(run), asked("stop")};
  for (int i = 0; i < trayStateTracker::kRequestRefreshes + 1; ++i) lateCrash.push_back(seen(run));
  lateCrash.push_back(seen(stop));
  // After a start request, the first refresh that still shows the service stopped is forgiven, as
  // it may have begun before the request: stopped at step 2 is silent, at step 3 it is told, at
  // step 4 not repeated. Pending refreshes postpone the verdict. In a restart, a "running" seen
  // before any stop may be the old run, so it does not settle the start. A later stop request
  // cancels a start still awaited.
  const std::vector<row> rows = {
      {"the state at start is no news", {seen(stop)}, {}},
      {"a stopped service at start, still stopped", {seen(stop), seen(stop), seen(stop)}, {}},
      {"a running service stops: once", {seen(run), seen(stop), seen(stop), seen(stop)}, {{1, stopped}}},
      {"a stop through a pending state: once", {seen(run), seen(pending), seen(stop), seen(stop)}, {{2, stopped}}},
      {"a running service removed: once", {seen(run), seen(gone)}, {{1, stopped}}},
      {"a pending state alone is no news", {seen(run), seen(pending), seen(run), seen(pending), seen(run)}, {}},
      {"a stop the user asked for is no news", {seen(run), asked("stop"), seen(stop), seen(stop)}, {}},
      {"a refused stop silences nothing", {seen(run), asked("stop", false), seen(run), seen(stop)}, {{3, stopped}}},
      {"a stop asked long before a crash does not hide it",
       lateCrash,
       {{static_cast<int>(lateCrash.size()) - 1, stopped}}},
      {"stopping twice tells twice", {seen(run), seen(stop), seen(run), seen(stop)}, {{1, stopped}, {3, stopped}}},
      {"a start that fails: once, not on the refresh already under way",
       {seen(stop), asked("start"), seen(stop), seen(stop), seen(stop)},
       {{3, notStarted}}},
      {"a start the controller refused",
       {seen(stop), asked("start", false), seen(stop), seen(stop)},
       {{3, notStarted}}},
      {"a start that runs is no news", {seen(stop), asked("start"), seen(stop), seen(run), seen(run)}, {}},
      {"a start pending for a while, then stopped",
       {seen(stop), asked("start"), seen(pending), seen(pending), seen(pending), seen(stop)},
       {{5, notStarted}}},
      {"a start that runs, then crashes: a stop",
       {seen(stop), asked("start"), seen(pending), seen(run), seen(stop)},
       {{4, stopped}}},
      {"a start seen running at once, then a stop asked for: no news",
       {seen(stop), asked("start"), seen(run), asked("stop"), seen(stop), seen(stop), seen(stop)},
       {}},
      {"a start, then a stop asked for before any refresh: no news",
       {seen(stop), asked("start"), asked("stop"), seen(stop), seen(stop), seen(stop)},
       {}},
      {"a restart whose start fails: once",
       {seen(run), asked("stop"), asked("start"), seen(run), seen(stop), seen(stop)},
       {{4, notStarted}}},
      {"a restart that works is no news",
       {seen(run), asked("stop"), seen(stop), asked("start"), seen(stop), seen(run)},
       {}},
      {"becoming enrolled: once",
       {seen(false, run), seen(false, run), seen(true, run), seen(true, run)},
       {{2, enrolled}}},
      {"enrolled at start is no news", {seen(true, run), seen(true, run)}, {}},
      {"enrolled and stopped at once: both", {seen(false, run), seen(true, stop)}, {{1, enrolled}, {1, stopped}}},
  };
  for (const row& r : rows) {
    // A new tracker for each row, or the last state of one row would be the baseline of the next.
    trayStateTracker tracker;
    std::vector<std::pair<int, std::string>> got;
    for (size_t i = 0; i < r.steps.size(); ++i) {
      const step& s = r.steps[i];
      if (s.Kind == step::request) {
        tracker.serviceRequested(s.Verb, s.Accepted);
      } else if (s.Kind == step::menu) {
        tracker.menuOpened();
      } else {
        // Notices is a data member, so the loop keeps the returned trayChange alive until it ends.
        for (const trayNotice& n : tracker.update(s.Facts).Notices) got.emplace_back(static_cast<int>(i), n.Title);
      }
    }
    // Compares the whole list, so a missing, repeated, early or misordered notice fails the row;
    // enrolment must come before a stop found in the same refresh.
    EXPECT_EQ(got, r.want) << r.name;
  }
}

TEST(trayNotices, noticesSayWhatHappenedInTheirKind) {
  trayStateTracker tracker;
  // Without this baseline the enrolled state below would be the state at start, which is no news.
  tracker.update(facts(false, run));
  const trayChange enrolled = tracker.update(facts(true, run));
  // An assertion that ends the test, because the next line indexes the vector.
  ASSERT_EQ(enrolled.Notices.size(), 1u);
  EXPECT_EQ(enrolled.Notices[0].Kind, notifyKind::info);
  const trayChange stopped = tracker.update(facts(true, stop));
  ASSERT_EQ(stopped.Notices.size(), 1u);
  EXPECT_EQ(stopped.Notices[0].Kind, notifyKind::warning);
  EXPECT_NE(stopped.Notices[0].Text.find("no longer running"), std::string::npos);
  tracker.serviceRequested("start", true);
  // This refresh is the forgiven one after the request, so its result is not looked at; the next
  // one brings the error.
  tracker.update(facts(true, stop));
  const trayChange notStarted = tracker.update(facts(true, stop));
  ASSERT_EQ(notStarted.Notices.size(), 1u);
  EXPECT_EQ(notStarted.Notices[0].Kind, notifyKind::error);
}

TEST(trayLookChanges, aLookIsHandedOverOnlyWhenItChanges) {
  trayStateTracker tracker;
  const trayFacts running = facts(true, run);
  // An empty Look means "keep what is shown"; the first update has nothing shown yet and so must
  // hand one over.
  std::optional<trayLook> first = tracker.update(running).Look;
  ASSERT_TRUE(first);  // the look at start
  EXPECT_EQ(first->State, trayState::serviceRunning);
  EXPECT_FALSE(tracker.update(running).Look);
  EXPECT_FALSE(tracker.update(running).Look);

  // Each new percent is a new tooltip; the same percent again is nothing new.
  std::optional<trayLook> writing = tracker.update(withJob(running, jobStep::writing, 41)).Look;
  ASSERT_TRUE(writing);
  EXPECT_EQ(writing->Badge, iconBadge::arrow);
  EXPECT_FALSE(tracker.update(withJob(running, jobStep::writing, 41)).Look);
  std::optional<trayLook> later = tracker.update(withJob(running, jobStep::writing, 42)).Look;
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Tooltip, kPrefix + "writing recovery media 42 %");
}

TEST(trayLookChanges, aFailureStaysUntilTheMenuIsOpenedThenComesBackForTheNextOne) {
  trayStateTracker tracker;
  const trayFacts running = facts(true, run);
  tracker.update(running);
  const trayFacts failed = withFailure(running, "j1", "write failed");
  ASSERT_EQ(tracker.update(failed).Look->State, trayState::jobFailed);
  EXPECT_FALSE(tracker.update(failed).Look);  // refreshes keep it without redrawing
  // Opening the menu returns no look itself; the tracker notes the failure as seen, and the next
  // update carries the change.
  tracker.menuOpened();
  std::optional<trayLook> seenLook = tracker.update(failed).Look;
  ASSERT_TRUE(seenLook);
  EXPECT_EQ(seenLook->State, trayState::serviceRunning);
  EXPECT_FALSE(tracker.update(failed).Look);
  // The next job fails too: marked again.
  tracker.update(withJob(running, jobStep::downloading, 10));
  std::optional<trayLook> again = tracker.update(withFailure(running, "j2", "download failed")).Look;
  ASSERT_TRUE(again);
  EXPECT_EQ(again->State, trayState::jobFailed);
}

TEST(trayLookChanges, openingTheMenuWithoutAFailureChangesNothing) {
  trayStateTracker tracker;
  tracker.update(facts(true, stop));
  tracker.menuOpened();
  // Only a failure is cleared by opening the menu: the mark of a stopped service stays, so there
  // is no new look.
  EXPECT_FALSE(tracker.update(facts(true, stop)).Look);
}

}  // namespace
}  // namespace kelvo
