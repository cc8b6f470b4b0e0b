#include "api/features.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/checkin.h"
#include "api/http_curl.h"
#include "log_lines.h"
#include "standin.h"

using namespace std::chrono_literals;
using ks::ManualClock;
using ks::Ts;
using ks::WallTime;
using ks::api::AgentFeature;
using ks::api::Feature;
using ks::api::Features;
using ks::api::FeatureStatus;
using ks::api::ServiceState;
using ks::api::ServiceStateSeverity;
using ks::testing::LogLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// Fixed start time for every manual clock here; times() reports publications as offsets from it,
// so expected schedules read as seconds after the start.
constexpr Ts kT0 = 1700000000;
// Builds a WallTime from a whole count of seconds; used both to seed clocks and to stamp ticks
// sent through channels.
WallTime at(Ts t) { return WallTime(std::chrono::seconds(t)); }

// Raw casts let tests pass values outside the named enumerators, such as 0, 10 or 255, which are
// the cases the fault and text tests need.
ServiceState state(int v) { return static_cast<ServiceState>(v); }
ServiceStateSeverity severity(int v) { return static_cast<ServiceStateSeverity>(v); }

// A registry on a hand-moved clock with a loop whose ticks the test gives one by one,
// moving the clock along, and a publisher that records what it was given.
struct Publishing {
    // The registry reads this clock, so report timestamps move only when a test advances it.
    ManualClock clock{at(kT0)};
    Features features{&clock};
    // Mirrors the clock in whole seconds; runTo keeps the two in step, while a test may advance
    // the clock alone to stamp a report between ticks.
    Ts now = kT0;
    // Left default, the publisher reports success; the retry test sets an error and later resets
    // it to a default Error to let the retry succeed.
    ks::Error fail;  // what the publisher answers
    // One publisher call: the tick at which it happened plus the host, agent and feature list it
    // was given.
    struct Call {
        Ts t;
        uint64_t host;
        std::string agent;
        std::vector<AgentFeature> list;
    };
    std::vector<Call> calls;
    // Created only by startLoop, so runTo needs startLoop first; the loop's start is the point its
    // 37 s first-publication delay counts from.
    std::unique_ptr<Features::Loop> loop;

    // The publisher lambda captures this, so the Publishing object must stay in place while the
    // loop lives; host 42 and the agent name are what the tests expect back in calls.
    void startLoop() {
        loop = std::make_unique<Features::Loop>(
            features, "ks-mysql-query", 42,
            [this](uint64_t host, const std::string& agent, const std::vector<AgentFeature>& list) {
                // Records `now` rather than reading the clock, so times() gives tick offsets;
                // returning `fail` lets a test make a publication fail.
                calls.push_back({now, host, agent, list});
                return fail;
            });
    }
    // Ticks every second up to and including `until`.
    void runTo(Ts until) {
        // Each step advances now and the clock together before OnTick, so ticks arrive in order
        // one second apart; from kT0, runTo(kT0 + 37) delivers 37 ticks, the last at kT0 + 37.
        while (now < until) {
            ++now;
            clock.Advance(1s);
            loop->OnTick(now);
        }
    }
    // For example, a call at tick kT0 + 103 shows up as 103, which keeps the ElementsAre schedules
    // short.
    std::vector<Ts> times() const {
        std::vector<Ts> out;
        for (const Call& c : calls) out.push_back(c.t - kT0);
        return out;
    }
};

// Linear search by Name that returns nullptr when absent, which is why callers ASSERT_NE before
// dereferencing.
const AgentFeature* find(const std::vector<AgentFeature>& list, const std::string& name) {
    for (const AgentFeature& f : list) {
        if (f.Name == name) return &f;
    }
    return nullptr;
}

}  // namespace

// Each valid enumerator maps to its name; anything else, including state 0, 10 and 255 and
// severity 0 and 4, maps to "?".
TEST(Features, StateAndSeverityTexts) {
    const std::pair<int, std::string> states[] = {
        {0, "?"},
        {1, "Uninitialized"},
        {2, "Unsupported"},
        {3, "Disabled"},
        {4, "Initializing"},
        {5, "Cancelled"},
        {6, "Ok"},
        {7, "SetupRequired"},
        {8, "TemporaryFailure"},
        {9, "Failed"},
        {10, "?"},
        {255, "?"},
    };
    // The streamed raw value names the failing entry when an expectation fails.
    for (const auto& [v, text] : states) EXPECT_EQ(ks::api::ToString(state(v)), text) << v;
    const std::pair<int, std::string> severities[] = {{0, "?"}, {1, "info"}, {2, "warn"}, {3, "error"}, {4, "?"}};
    for (const auto& [v, text] : severities) EXPECT_EQ(ks::api::ToString(severity(v)), text) << v;
}

// A new feature starts as Uninitialized/Info with both timestamps at registration time and marks
// the registry dirty, so the first loop tick has something to send.
TEST(Features, ReportsTakeTheDefaultSeverityAndKeepTheExtraOnlyOnAChange) {
    Publishing p;
    std::shared_ptr<Feature> f = p.features.Register("Query Metrics", "On-host query metrics");
    FeatureStatus s = f->Status();
    EXPECT_EQ(s.state, ServiceState::Uninitialized);
    EXPECT_EQ(s.severity, ServiceStateSeverity::Info);
    EXPECT_EQ(s.stateStartingTs, kT0);
    EXPECT_EQ(s.stateLastTs, kT0);
    EXPECT_TRUE(p.features.Dirty());

    struct Case {
        int st, sev;
        std::string extra;
        ServiceState wantState;
        ServiceStateSeverity wantSeverity;
        std::string wantExtra;
    };
    // Severity 0 asks for the state's default: Warn for SetupRequired and TemporaryFailure, Error
    // for Failed, Info for the rest shown. An explicit severity wins, as Failed with 2 gives Warn,
    // and an Ok report drops its extra text.
    const Case cases[] = {
        {4, 0, "", ServiceState::Initializing, ServiceStateSeverity::Info, ""},
        {7, 0, "grant it", ServiceState::SetupRequired, ServiceStateSeverity::Warn, "grant it"},
        {8, 0, "lost", ServiceState::TemporaryFailure, ServiceStateSeverity::Warn, "lost"},
        {9, 0, "gone", ServiceState::Failed, ServiceStateSeverity::Error, "gone"},
        {9, 2, "gone, but mildly", ServiceState::Failed, ServiceStateSeverity::Warn, "gone, but mildly"},
        {6, 0, "extra is dropped for Ok", ServiceState::Ok, ServiceStateSeverity::Info, ""},
        {2, 3, "no such thing", ServiceState::Unsupported, ServiceStateSeverity::Error, "no such thing"},
    };
    for (const Case& k : cases) {
        f->SetStateExtra(state(k.st), severity(k.sev), k.extra);
        s = f->Status();
        EXPECT_EQ(s.state, k.wantState) << k.st;
        EXPECT_EQ(s.severity, k.wantSeverity) << k.st;
        EXPECT_EQ(s.extra, k.wantExtra) << k.st;
    }
    // Every accepted report counts, seven here, whether or not it changed the state.
    EXPECT_EQ(s.totalReports, std::size(cases));

    // The same state and severity with another text: no change, only the report counts.
    p.startLoop();
    // The first publication at 37 s takes the pending change and clears the dirty flag, so the
    // next check sees only the report below.
    p.runTo(kT0 + 37);
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_FALSE(p.features.Dirty());
    // The clock alone is moved, so the next report is stamped kT0 + 38 while the loop's tick count
    // stays at 37.
    p.clock.Advance(1s);
    // Same state and severity as the last case with a different text: the old extra and start
    // timestamp stay, only stateLastTs and the count move, nothing becomes dirty and no second
    // publication follows up to kT0 + 200.
    f->SetStateExtra(ServiceState::Unsupported, ServiceStateSeverity::Error, "another text");
    const FeatureStatus after = f->Status();
    EXPECT_EQ(after.extra, "no such thing");
    EXPECT_EQ(after.stateStartingTs, s.stateStartingTs);
    EXPECT_EQ(after.stateLastTs, kT0 + 38);
    EXPECT_EQ(after.totalReports, s.totalReports + 1);
    EXPECT_FALSE(p.features.Dirty());
    p.runTo(kT0 + 200);
    EXPECT_EQ(p.calls.size(), 1u);
}

// Reports refuse state 0, out-of-range states, severity 4 and Uninitialized; overrides refuse 0,
// 10 and severity 4 but leave 1 out because Uninitialized is how an override is removed.
TEST(Features, InvalidStatesAndBlankAttributesAreFaults) {
    Features features;
    std::shared_ptr<Feature> f = features.Register("Query Samples", "Query samples");
    const std::pair<int, int> badReports[] = {{0, 0}, {1, 0}, {10, 0}, {255, 0}, {6, 4}};
    for (const auto& [st, sev] : badReports) {
        EXPECT_THROW(f->SetStateExtra(state(st), severity(sev), ""), ks::ProgrammingFault) << st << "/" << sev;
    }
    EXPECT_THROW(f->SetState(state(1)), ks::ProgrammingFault);
    const std::pair<int, int> badOverrides[] = {{0, 0}, {10, 0}, {7, 4}};
    for (const auto& [st, sev] : badOverrides) {
        EXPECT_THROW(f->OverrideOkState(state(st), severity(sev), ""), ks::ProgrammingFault) << st;
    }
    // try/catch instead of EXPECT_THROW so the fault's message text can be checked as well as its
    // type.
    try {
        f->SetAttribute("", "x");
        ADD_FAILURE() << "blank key accepted";
    } catch (const ks::ProgrammingFault& e) {
        EXPECT_STREQ(e.what(), "blank attributes not allowed");
    }
    try {
        f->SetState(state(0));
        ADD_FAILURE() << "state 0 accepted";
    } catch (const ks::ProgrammingFault& e) {
        EXPECT_STREQ(e.what(), "invalid state");
    }
    // Nothing of the refused calls stuck.
    const FeatureStatus s = f->Status();
    EXPECT_EQ(s.state, ServiceState::Uninitialized);
    // Refused reports are not counted, so the count stays 0.
    EXPECT_EQ(s.totalReports, 0u);
    EXPECT_TRUE(s.attributes.empty());
}

// An Ok override turns each later Ok report into the override's state and text; its Default
// severity resolves like a report's, so SetupRequired becomes Warn.
TEST(Features, OkOverrideReplacesLaterOkReports) {
    Features features;
    std::shared_ptr<Feature> f = features.Register("Query Samples", "Query samples");
    f->OverrideOkState(ServiceState::SetupRequired, ServiceStateSeverity::Default, "enable the slow log");
    f->SetState(ServiceState::Ok);
    FeatureStatus s = f->Status();
    EXPECT_EQ(s.state, ServiceState::SetupRequired);
    EXPECT_EQ(s.severity, ServiceStateSeverity::Warn);
    EXPECT_EQ(s.extra, "enable the slow log");
    // Other states are not touched by the override.
    f->SetStateExtra(ServiceState::Failed, ServiceStateSeverity::Default, "x");
    EXPECT_EQ(f->Status().state, ServiceState::Failed);
    // Uninitialized removes it.
    f->OverrideOkState(ServiceState::Uninitialized, ServiceStateSeverity::Default, "");
    // With the override removed, Ok is reported as Ok again and its extra "ignored" is dropped
    // like any Ok text.
    f->SetStateExtra(ServiceState::Ok, ServiceStateSeverity::Default, "ignored");
    s = f->Status();
    EXPECT_EQ(s.state, ServiceState::Ok);
    EXPECT_EQ(s.severity, ServiceStateSeverity::Info);
    EXPECT_EQ(s.extra, "");
}

// SetStateIf applies only when the current state equals its first argument, SetStateIfNot only
// when it differs; skipped calls change nothing.
TEST(Features, ConditionalReports) {
    Features features;
    std::shared_ptr<Feature> f = features.Register("Query Metrics", "On-host query metrics");
    f->SetState(ServiceState::Initializing);
    f->SetStateIf(ServiceState::Ok, ServiceState::Failed, ServiceStateSeverity::Default, "not taken");
    EXPECT_EQ(f->Status().state, ServiceState::Initializing);
    f->SetStateIf(ServiceState::Initializing, ServiceState::Ok, ServiceStateSeverity::Default, "");
    EXPECT_EQ(f->Status().state, ServiceState::Ok);
    f->SetStateIfNot(ServiceState::Ok, ServiceState::Failed, ServiceStateSeverity::Default, "not taken");
    EXPECT_EQ(f->Status().state, ServiceState::Ok);
    f->SetStateIfNot(ServiceState::Disabled, ServiceState::TemporaryFailure, ServiceStateSeverity::Default, "t");
    EXPECT_EQ(f->Status().state, ServiceState::TemporaryFailure);
    // Three counts: the plain Initializing report plus the two conditionals that were taken.
    EXPECT_EQ(f->Status().totalReports, 3u);
}

// Each case uses a fresh registry and check-in. Ok mirrors to Ok; Warn, Error and Unfinished
// mirror to TemporaryFailure; Exit gives Cancelled when the state was Ok or none was reported,
// Failed after Warn or Error. Warn and Error texts are not carried, while Unfinished yields a
// fixed extra whatever its argument.
TEST(Features, MirroredCheckinStates) {
    using Step = std::pair<std::function<void(ks::api::State&)>, ServiceState>;
    const auto ok = [](ks::api::State& s) { s.Ok(); };
    const auto warn = [](ks::api::State& s) { s.Warn("w"); };
    const auto error = [](ks::api::State& s) { s.Error("e"); };
    const auto exit = [](ks::api::State& s) { s.Exit(); };
    struct Case {
        std::string name;
        std::vector<Step> steps;
        std::string lastExtra;
    };
    const Case cases[] = {
        {"ok, exit", {{ok, ServiceState::Ok}, {exit, ServiceState::Cancelled}}, ""},
        {"warn, exit", {{warn, ServiceState::TemporaryFailure}, {exit, ServiceState::Failed}}, ""},
        {"error, exit", {{error, ServiceState::TemporaryFailure}, {exit, ServiceState::Failed}}, ""},
        {"exit at once", {{exit, ServiceState::Cancelled}}, ""},
        {"error, ok", {{error, ServiceState::TemporaryFailure}, {ok, ServiceState::Ok}}, ""},
        {"unfinished",
         {{[](ks::api::State& s) { s.Unfinished("who knows"); }, ServiceState::TemporaryFailure}},
         "incorrect or missing db credentials"},
    };
    for (const Case& k : cases) {
        Features features;
        ks::api::Checkin checkin(ks::api::CheckinConfig{});
        std::shared_ptr<Feature> f = features.Register("Query Metrics", "On-host query metrics");
        std::shared_ptr<ks::api::State> pcap = checkin.Start("Pcap");
        f->MirrorCheckin(*pcap);
        EXPECT_EQ(f->Status().state, ServiceState::Uninitialized) << k.name;  // nothing until a change
        for (const Step& step : k.steps) {
            step.first(*pcap);
            EXPECT_EQ(f->Status().state, step.second) << k.name;
        }
        EXPECT_EQ(f->Status().extra, k.lastExtra) << k.name;
        // Attaching the mirror reports nothing, so the count equals the number of check-in steps.
        EXPECT_EQ(f->Status().totalReports, k.steps.size()) << k.name;
    }
}

// An existing Initializing report survives attaching the mirror, and a check-in timeout measured
// on the shared manual clock becomes TemporaryFailure/Warn with extra "timeout".
TEST(Features, MirrorFollowsStartedOkExitedAndTimeout) {
    ManualClock clock(at(kT0));
    Features features(&clock);
    ks::api::CheckinConfig cfg;
    cfg.clock = &clock;
    ks::api::Checkin checkin(cfg);
    std::shared_ptr<Feature> f = features.Register("Query Metrics", "On-host query metrics");
    f->SetState(ServiceState::Initializing);
    std::shared_ptr<ks::api::State> pcap = checkin.StartWithTimeout("Pcap", 10s);
    f->MirrorCheckin(*pcap);
    EXPECT_EQ(f->Status().state, ServiceState::Initializing);  // 4
    pcap->Ok();
    EXPECT_EQ(f->Status().state, ServiceState::Ok);  // 6
    // The clock moves only after WaitForSleepers returns true, so the 10 s advance reaches the
    // check-in's timeout wait.
    ASSERT_TRUE(clock.WaitForSleepers());
    ASSERT_TRUE(clock.AdvanceAndSettle(10s));
    FeatureStatus s = f->Status();
    EXPECT_EQ(s.state, ServiceState::TemporaryFailure);
    EXPECT_EQ(s.severity, ServiceStateSeverity::Warn);
    EXPECT_EQ(s.extra, "timeout");
    pcap->Ok();
    pcap->Exit();
    EXPECT_EQ(f->Status().state, ServiceState::Cancelled);  // 5: the exit after OK is ExitedOK
}

// An attribute change stamps stateLastTs but not stateStartingTs and marks the registry dirty;
// writing the same value again does not.
TEST(Features, AttributesChangeOnlyWithANewValue) {
    Publishing p;
    std::shared_ptr<Feature> f = p.features.Register("Query Metrics", "On-host query metrics");
    p.startLoop();
    p.runTo(kT0 + 37);
    ASSERT_EQ(p.calls.size(), 1u);
    p.clock.Advance(1s);
    f->SetAttribute("devices", "lo");
    EXPECT_TRUE(p.features.Dirty());
    EXPECT_EQ(f->Status().stateLastTs, kT0 + 38);
    EXPECT_EQ(f->Status().stateStartingTs, kT0);
    p.runTo(kT0 + 60);
    ASSERT_EQ(p.calls.size(), 2u);
    // The publication by kT0 + 60 cleared the dirty flag, and an unchanged value leaves it clear.
    f->SetAttribute("devices", "lo");
    EXPECT_FALSE(p.features.Dirty());
    f->SetAttribute("devices", "eth0");
    EXPECT_TRUE(p.features.Dirty());
    // Setting a key again replaces its value, so one entry remains.
    EXPECT_THAT(f->Status().attributes, ElementsAre(std::make_pair(std::string("devices"), std::string("eth0"))));
}

// Schedule traced below: the first publication comes 37 s after the loop starts; afterwards only
// changes are sent. A change after a quiet time is noticed at the next tick and sent three ticks
// later, or 15 s after the previous publication if that is later. A failed publication is retried
// 37 s after it.
TEST(Features, PublicationScheduleBatchingAndRetry) {
    Publishing p;
    LogLines log;
    std::shared_ptr<Feature> qm = p.features.Register("Query Metrics", "On-host query metrics");
    qm->SetState(ServiceState::Initializing);
    std::shared_ptr<Feature> qs = p.features.Register("Query Samples", "Query samples");
    qs->SetState(ServiceState::Ok);
    p.startLoop();

    // The first publication 37 s after the start, with every feature, all logged.
    p.runTo(kT0 + 36);
    EXPECT_TRUE(p.calls.empty());
    p.runTo(kT0 + 37);
    ASSERT_EQ(p.calls.size(), 1u);
    EXPECT_EQ(p.calls[0].host, 42u);
    EXPECT_EQ(p.calls[0].agent, "ks-mysql-query");
    ASSERT_EQ(p.calls[0].list.size(), 2u);
    const AgentFeature* first = find(p.calls[0].list, "Query Metrics");
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->Description, "On-host query metrics");
    EXPECT_EQ(first->State, "Initializing");
    EXPECT_EQ(first->Severity, "info");
    EXPECT_EQ(first->ts, kT0);
    // The first publication logs the whole list, naming every feature.
    ASSERT_EQ(log.Count("features.SendLoop: "), 1u);
    EXPECT_THAT(log.With("features.SendLoop: ")[0], HasSubstr("Name:\"Query Samples\""));
    EXPECT_THAT(log.With("features.SendLoop: ")[0], HasSubstr("Name:\"Query Metrics\""));

    // Quiet: nothing is sent. A change after a quiet period waits 3 s for company, and
    // the full list goes out, the log naming only what changed.
    p.runTo(kT0 + 99);
    qm->SetAttribute("devices", "lo");
    // The change made at kT0 + 99 is first seen at tick 100, so its publication falls at 103.
    p.runTo(kT0 + 101);
    // Made at 101, before the publication at 103, so it rides along instead of starting a new
    // wait.
    qm->SetAttribute("binding", "127.0.0.1:3306");  // within the 3 s: same publication
    p.runTo(kT0 + 110);
    EXPECT_THAT(p.times(), ElementsAre(37, 103));
    EXPECT_EQ(p.calls[1].list.size(), 2u);
    ASSERT_EQ(log.Count("features.SendLoop changed: "), 1u);
    const std::string changedLine = log.With("features.SendLoop changed: ")[0];
    EXPECT_THAT(changedLine, HasSubstr("Name:\"Query Metrics\""));
    // The changed line lists only Query Metrics, and its attributes are printed in key order,
    // binding before devices, though set the other way round.
    EXPECT_THAT(changedLine, Not(HasSubstr("Query Samples")));
    EXPECT_THAT(changedLine,
                HasSubstr("Attributes:map[string]string{\"binding\":\"127.0.0.1:3306\", \"devices\":\"lo\"}"));

    // A change right after a publication goes out 15 s after it, not sooner.
    qs->SetState(ServiceState::Disabled);
    // The change made at 110 is within 15 s of the publication at 103, so it is held until 118 and
    // nothing is sent at 117.
    p.runTo(kT0 + 117);
    EXPECT_EQ(p.calls.size(), 2u);
    p.runTo(kT0 + 118);
    EXPECT_THAT(p.times(), ElementsAre(37, 103, 118));

    // A publication that fails waits 37 s; the retry still sends what changed since the
    // last publication that went through.
    p.runTo(kT0 + 199);
    // Failure is armed before the change at 199, so the publication at 203 fails, is logged once
    // and leaves the registry dirty.
    p.fail = ks::Error("HTTP Status Code: 500 Internal Server Error [sending 180 bytes]");
    qm->SetState(ServiceState::Ok);
    p.runTo(kT0 + 203);
    EXPECT_THAT(p.times(), ElementsAre(37, 103, 118, 203));
    EXPECT_EQ(log.Count("SendLoop error: HTTP Status Code: 500 Internal Server Error [sending 180 bytes]"), 1u);
    EXPECT_TRUE(p.features.Dirty());
    p.fail = ks::Error();
    // Clearing the failure does not bring the retry forward: nothing goes out at 239, and the
    // retry comes at 203 + 37 = 240.
    p.runTo(kT0 + 239);
    EXPECT_EQ(p.calls.size(), 4u);
    p.runTo(kT0 + 240);
    EXPECT_THAT(p.times(), ElementsAre(37, 103, 118, 203, 240));
    const AgentFeature* retried = find(p.calls[4].list, "Query Metrics");
    ASSERT_NE(retried, nullptr);
    EXPECT_EQ(retried->State, "Ok");
    // Each publication after the first logs as changed, the failed one included.
    EXPECT_EQ(log.Count("features.SendLoop changed: "), 4u);  // 103, 118, the failed one and its retry
    EXPECT_FALSE(p.features.Dirty());
    // After the successful retry nothing is dirty, so no call follows up to kT0 + 400.
    p.runTo(kT0 + 400);
    EXPECT_EQ(p.calls.size(), 5u);
}

// Registering a name again replaces the entry: Get returns the new object, the list holds one
// entry with a fresh Uninitialized state and the new description, and the old object's Failed
// report is not listed.
TEST(Features, RegisteringAgainReplacesTheFeature) {
    Publishing p;
    std::shared_ptr<Feature> old = p.features.Register("Query Samples", "Query samples");
    old->SetState(ServiceState::Failed);
    std::shared_ptr<Feature> fresh = p.features.Register("Query Samples", "Query samples, again");
    EXPECT_EQ(p.features.Get("Query Samples"), fresh);
    const std::vector<AgentFeature> list = p.features.List();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].State, "Uninitialized");
    EXPECT_EQ(list[0].Description, "Query samples, again");
    EXPECT_EQ(p.features.Get("nothing"), nullptr);
}

// GoSyntax renders records as typed literals: quotes and tabs escaped, no attributes as
// map[string]string(nil), keys sorted so z then a prints a then z, and an empty list as an empty
// literal.
TEST(Features, RecordsAreLoggedWithTheirFieldNames) {
    AgentFeature a;
    a.Name = "Query Metrics";
    a.Description = "On-host \"query\" metrics";
    a.State = "Ok";
    a.Severity = "info";
    a.ts = 1700000000;
    // b starts as a copy of a, which is why it shares a's escaped description in the expected
    // text.
    AgentFeature b = a;
    b.Name = "Query Samples";
    b.StateExtra = "tab\there";
    b.Attributes = {{"z", "1"}, {"a", "2"}};
    EXPECT_EQ(ks::api::GoSyntax({}), "[]AgentFeature{}");
    EXPECT_EQ(ks::api::GoSyntax({a, b}),
              "[]AgentFeature{AgentFeature{Name:\"Query Metrics\", Description:\"On-host \\\"query\\\" metrics\", "
              "State:\"Ok\", Severity:\"info\", StateExtra:\"\", Attributes:map[string]string(nil), Ts:1700000000}, "
              "AgentFeature{Name:\"Query Samples\", Description:\"On-host \\\"query\\\" metrics\", State:\"Ok\", "
              "Severity:\"info\", StateExtra:\"tab\\there\", Attributes:map[string]string{\"a\":\"2\", \"z\":\"1\"}, "
              "Ts:1700000000}}");
}

// SendLoop runs on this thread, taking ticks from the channel and returning once it is closed and
// drained, so all ticks are queued and the channel closed first, within its capacity of 8.
TEST(Features, SendLoopRunsOnTicksUntilTheyClose) {
    ManualClock clock(at(kT0));
    Features features(&clock);
    features.Register("Query Metrics", "On-host query metrics")->SetState(ServiceState::Initializing);
    ks::Channel<ks::TickTime> ticks(8);
    for (Ts t : {kT0 + 1, kT0 + 36, kT0 + 37, kT0 + 38}) ASSERT_TRUE(ticks.send(at(t)));
    ticks.close();
    std::vector<Ts> published;
    LogLines log;
    features.SendLoop(
        "ks-mysql-query", 1,
        [&](uint64_t, const std::string&, const std::vector<AgentFeature>& list) {
            published.push_back(list.empty() ? 0 : list[0].ts);
            return ks::Error();
        },
        ticks);
    // Ticks 1 and 36 are too early, 37 publishes, 38 finds nothing dirty; the one item's ts is the
    // registration time kT0, as the clock never moved.
    EXPECT_THAT(published, ElementsAre(kT0));
}

TEST(Features, ConcurrentReportsWhileTheLoopPublishes) {
    // Reports from several threads, the loop on its own thread and a mirrored check-in
    // state (run under TSan); the last publication shows the last states.
    Features features;
    ks::api::Checkin checkin(ks::api::CheckinConfig{});
    std::vector<std::shared_ptr<Feature>> fs;
    for (int i = 0; i < 4; ++i) fs.push_back(features.Register("f" + std::to_string(i), "d"));
    std::shared_ptr<ks::api::State> pcap = checkin.Start("Pcap");
    fs[0]->MirrorCheckin(*pcap);
    ks::Channel<ks::TickTime> ticks(1);
    // Guards lists, which the publisher fills on the loop thread.
    std::mutex mu;
    std::vector<std::vector<AgentFeature>> lists;
    std::thread loop([&] {
        features.SendLoop(
            "a", 1,
            [&](uint64_t, const std::string&, const std::vector<AgentFeature>& list) {
                std::lock_guard<std::mutex> lk(mu);
                lists.push_back(list);
                return ks::Error();
            },
            ticks);
    });
    std::vector<std::thread> writers;
    for (int i = 1; i < 4; ++i) {
        writers.emplace_back([&, i] {
            for (int k = 0; k < 500; ++k) {
                fs[static_cast<size_t>(i)]->SetState(k % 2 ? ServiceState::Ok : ServiceState::TemporaryFailure);
                fs[static_cast<size_t>(i)]->SetAttribute("k", std::to_string(k));
            }
            fs[static_cast<size_t>(i)]->SetState(ServiceState::Disabled);
        });
    }
    std::thread checker([&] {
        // The last call, k = 499, passes true because 499 % 3 is 1, so Exit follows an Ok and
        // should mirror to Cancelled.
        for (int k = 0; k < 500; ++k) pcap->CondOk(k % 3 != 0);
        pcap->Exit();
    });
    // Ticks from far in the future so that every one is past due.
    Ts t = ks::ts::Now() + 1000;
    for (int k = 0; k < 200; ++k) ticks.send(at(t += 20));
    for (std::thread& w : writers) w.join();
    checker.join();
    for (int k = 0; k < 3; ++k) ticks.send(at(t += 20));  // pause, batch, publish
    ticks.close();
    loop.join();
    // After loop.join() no thread touches lists any more, so it is read here without mu.
    ASSERT_FALSE(lists.empty());
    const std::vector<AgentFeature>& last = lists.back();
    ASSERT_EQ(last.size(), 4u);
    // Cancelled because the check-in exited right after its final Ok.
    EXPECT_EQ(find(last, "f0")->State, "Cancelled");
    for (int i = 1; i < 4; ++i) {
        const AgentFeature* f = find(last, "f" + std::to_string(i));
        EXPECT_EQ(f->State, "Disabled");
        // 499 is the last k each writer set before its Disabled report.
        EXPECT_EQ(f->Attributes.at("k"), "499");
    }
}

TEST(FeaturesApi, PublishedThroughTheClientAndRetriedAfterARefusal) {
    ks::testing::StandIn standin;
    ks::api::TransportOptions o;
    o.osRootsFile = standin.caFile();
    ks::api::Client client("tok-features-93b2-do-not-leak", standin.base(), ks::api::NewCurlTransport(o));
    ManualClock clock(at(kT0));
    Features features(&clock);
    std::shared_ptr<Feature> qm = features.Register("Query Metrics", "On-host query metrics");
    qm->SetState(ServiceState::Initializing);
    qm->SetAttribute("devices", "lo");
    std::shared_ptr<Feature> qs = features.Register("Query Samples", "Query samples");
    qs->SetState(ServiceState::Disabled);
    // Captured at DEBUG so the token check at the end covers debug lines too.
    LogLines log(ks::log::DEBUG);
    Features::Loop loop(features, "ks-mysql-query", 42, ks::api::FeaturesThrough(client));
    Ts now = kT0;
    // Same stepping as Publishing::runTo: one tick per second, with the clock moved first.
    auto runTo = [&](Ts until) {
        while (now < until) {
            ++now;
            clock.Advance(1s);
            loop.OnTick(now);
        }
    };
    runTo(kT0 + 37);
    std::vector<nlohmann::json> reqs = standin.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/v2/hosts/42/agents/ks-mysql-query/features");
    const nlohmann::json list = nlohmann::json::parse(reqs[0]["body"].get<std::string>());
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), 2u);
    std::map<std::string, nlohmann::json> byName;
    // Keyed by name because the test does not rely on the list's order.
    for (const auto& f : list) byName[f["name"].get<std::string>()] = f;
    EXPECT_EQ(byName["Query Metrics"],
              nlohmann::json::parse(R"({"name":"Query Metrics","description":"On-host query metrics",
                  "state":"Initializing","severity":"info","extra":"","attributes":{"devices":"lo"},"ts":1700000000})"));
    // No attributes: the key is left out.
    EXPECT_EQ(byName["Query Samples"], nlohmann::json::parse(R"({"name":"Query Samples","description":"Query samples",
                  "state":"Disabled","severity":"info","extra":"","ts":1700000000})"));

    // Refused: logged, nothing more for 37 s, then the then-current list.
    standin.SetRules({{"default", {{"status", 500}}}});
    // Cleared so the counts below cover only requests made after the refusal rule.
    standin.ClearRequests();
    runTo(kT0 + 99);
    // Change at 99, noticed at tick 100, posted at 103 and refused with 500.
    qm->SetStateExtra(ServiceState::Failed, ServiceStateSeverity::Default, "no device");
    runTo(kT0 + 102);
    EXPECT_TRUE(standin.Requests().empty());  // 3 s for company after a quiet time
    runTo(kT0 + 103);
    ASSERT_EQ(standin.Requests().size(), 1u);
    EXPECT_EQ(log.Count("SendLoop error: HTTP Status Code: 500 Internal Server Error [sending"), 1u);
    // Empty rules restore normal answers; the retry comes 37 s after 103, at 140, not at 139.
    standin.SetRules(nlohmann::json::object());
    runTo(kT0 + 139);
    ASSERT_EQ(standin.Requests().size(), 1u);
    runTo(kT0 + 140);
    reqs = standin.Requests();
    ASSERT_EQ(reqs.size(), 2u);
    const nlohmann::json retried = nlohmann::json::parse(reqs[1]["body"].get<std::string>());
    bool sawFailed = false;
    for (const auto& f : retried) {
        if (f["name"] == "Query Metrics") {
            EXPECT_EQ(f["state"], "Failed");
            EXPECT_EQ(f["severity"], "error");
            EXPECT_EQ(f["extra"], "no device");
            sawFailed = true;
        }
    }
    EXPECT_TRUE(sawFailed);
    // The client's token must appear in no captured log line, whatever the level.
    for (const std::string& l : log.All()) EXPECT_EQ(l.find("tok-features-93b2"), std::string::npos) << l;
}
