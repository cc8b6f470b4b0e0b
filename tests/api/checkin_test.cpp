/*
 * Tests the agent's check-in table and its schedule. Checkin keeps each task's latest status word
 * with its event text and time, turns "Exited" into an outcome chosen by the word before it, and
 * Send hands the process details and every task to the configured check-in function, logging the
 * result. SendIfDue and SendLoop check in on the first tick and then at a per-host second of each
 * minute, which is checked against an MD5 of the minute plus the host id. State objects wrap one
 * task with subscribers, an optional time-out watcher sleeping on the ManualClock, and a fault on
 * any change after exit. The CheckinApi fixture repeats the sends through the real curl client
 * against the StandIn server, checking paths, JSON bodies and that no log line carries the token.
 */
#include "api/checkin.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/http_curl.h"
#include "core/gofmt.h"
#include "log_lines.h"
#include "standin.h"

using namespace std::chrono_literals;
using ks::ManualClock;
using ks::Ts;
using ks::WallTime;
using ks::api::AgentStatus;
using ks::api::AgentTaskStatus;
using ks::api::ApiResponse;
using ks::api::Checkin;
using ks::api::CheckinConfig;
using ks::api::State;
using ks::testing::LogLines;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

// 2023-11-14 22:13:20 UTC: 20 s into a minute.
constexpr Ts kT0 = 1700000000;
// Whole seconds since the epoch as a WallTime, the form ManualClock and the tick channels take.
WallTime at(Ts t) { return WallTime(std::chrono::seconds(t)); }

// The default answer of Sent: status 200 with no error, which Send logs as "checkin OK".
ApiResponse okResponse() {
    ApiResponse r;
    r.statusCode = 200;
    r.status = "200 OK";
    return r;
}

// What a check-in sender was given, and what it answers.
struct Sent {
    // The check-in function can run on another thread (the sender in ConcurrentChangesAndCheckins)
    // while the test reads count, so every access goes through this lock.
    std::mutex mu;  // guards everything below
    std::vector<AgentStatus> statuses;
    std::vector<uint64_t> hosts;
    std::vector<std::string> agents;
    ApiResponse answer = okResponse();

    // The returned function captures this, so the Sent must outlive any Checkin holding it; it
    // records host, agent name and status, then returns whatever answer holds at that moment,
    // which lets a test change the outcome between sends.
    ks::api::CheckInFn fn() {
        return [this](uint64_t host, const std::string& agent, const AgentStatus& s) {
            std::lock_guard<std::mutex> lk(mu);
            statuses.push_back(s);
            hosts.push_back(host);
            agents.push_back(agent);
            return answer;
        };
    }
    size_t count() {
        std::lock_guard<std::mutex> lk(mu);
        return statuses.size();
    }
};

// The build description "1.2.3 abcdef0" makes the reported Sha "abcdef0"; with no function given,
// the Checkin is only used for its table and never sent.
CheckinConfig config(ManualClock& clock, ks::api::CheckInFn fn = {}) {
    CheckinConfig c;
    c.agentName = "ks-mysql-query";
    c.version = "1.2.3";
    c.buildDescription = "1.2.3 abcdef0";
    c.checkIn = std::move(fn);
    c.clock = &clock;
    return c;
}

// Linear search by name; the pointer points into the given vector, so that vector must outlive its
// use, and nullptr means no task of that name.
const AgentTaskStatus* find(const std::vector<AgentTaskStatus>& tasks, const std::string& name) {
    for (const AgentTaskStatus& t : tasks) {
        if (t.Name == name) return &t;
    }
    return nullptr;
}

std::string statusOf(const Checkin& c, const std::string& name) {
    const std::vector<AgentTaskStatus> tasks = c.Tasks();
    const AgentTaskStatus* t = find(tasks, name);
    return t ? t->Status : "<none>";
}

// The check-in time computed here from its definition with an MD5 of our own, to check
// the implementation's byte order and wrapping.
Ts expectedNext(Ts now, uint64_t host) {
    // Rounds up to a whole minute: 1700000000 becomes 1700000040, while 1700000040 stays as it is.
    const Ts m = (now + 59) / 60 * 60;
    // The sum is cut to 32 bits, so it wraps, and host bits above the low 32 take no part.
    const auto v = static_cast<uint32_t>(m + static_cast<uint32_t>(host));
    // The 32-bit value is hashed as four bytes, most significant first.
    const unsigned char in[4] = {static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
                                 static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // One-shot MD5 of the four bytes; EVP_Digest returns 1 on success and sets len to 16.
    EXPECT_EQ(EVP_Digest(in, sizeof in, d, &len, EVP_md5(), nullptr), 1);
    // The first four digest bytes are read most significant first.
    const uint32_t first = (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | uint32_t{d[3]};
    // The remainder of 60 keeps the result in [m, m + 59], inside the minute that m starts.
    return m + first % 60;
}

}  // namespace

TEST(Checkin, ExitedIsStoredAsTheOutcomeOfTheTask) {
    struct Case {
        std::vector<std::string> before;  // words recorded first
        std::string stored;               // what "Exited" then becomes
    };
    // After nothing, Started, OK or an earlier exit that stored ExitedOK, Exited becomes ExitedOK;
    // after Warn it becomes ExitedWarn; after Error, Timeout or Unfinished it stays plain Exited.
    const Case cases[] = {
        {{}, "ExitedOK"},
        {{"Started"}, "ExitedOK"},
        {{"Started", "OK"}, "ExitedOK"},
        {{"Started", "Exited"}, "ExitedOK"},  // ExitedOK again
        {{"Warn"}, "ExitedWarn"},
        {{"Warn", "Exited"}, "ExitedWarn"},  // ExitedWarn again
        {{"Error"}, "Exited"},
        {{"Timeout"}, "Exited"},
        {{"Unfinished"}, "Exited"},
        {{"Error", "Exited"}, "Exited"},
        {{"Warn", "OK"}, "ExitedOK"},  // only the latest word counts
        {{"OK", "Error"}, "Exited"},
    };
    ManualClock clock(at(kT0));
    Checkin c(config(clock));
    int n = 0;
    for (const Case& k : cases) {
        // A fresh task name per case keeps one case's earlier words from deciding another's
        // outcome.
        const std::string task = "task" + std::to_string(n++);
        for (const std::string& w : k.before) c.Update(task, w, "");
        // Update returns the word it stored, after turning Exited into its outcome.
        EXPECT_EQ(c.Update(task, "Exited", "bye"), k.stored) << task;
        EXPECT_EQ(statusOf(c, task), k.stored) << task;
    }
    // Words other than Exited are kept as they are, with the event text and the time.
    clock.Advance(5s);
    EXPECT_EQ(c.Update("other", "Timeout", "late"), "Timeout");
    const std::vector<AgentTaskStatus> tasks = c.Tasks();
    const AgentTaskStatus* other = find(tasks, "other");
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->Status, "Timeout");
    EXPECT_EQ(other->Event, "late");
    // The time comes from the config's clock at the moment of the update, here five seconds after
    // the start.
    EXPECT_EQ(other->ts, kT0 + 5);
}

TEST(Checkin, TasksFeedTheTableThroughTheStatusRecorder) {
    ManualClock clock(at(kT0));
    Checkin c(config(clock));
    // Tasks report through the TaskStatusRecorder interface, which Checkin implements, so the
    // states arrive as enum values rather than words.
    ks::TaskStatusRecorder* recorder = &c;
    {
        // The scope records Started when built and Exited when it ends, and the table turns that
        // Exited into ExitedOK.
        ks::TaskStatusScope scope(recorder, "SampleMetrics");
        EXPECT_EQ(statusOf(c, "SampleMetrics"), "Started");
    }
    EXPECT_EQ(statusOf(c, "SampleMetrics"), "ExitedOK");

    // The enum values map to the same words as the string form, so Warn followed by Exited gives
    // ExitedWarn.
    recorder->Update("DigestQueue", ks::TaskState::Started);
    recorder->Update("DigestQueue", ks::TaskState::Warn);
    EXPECT_EQ(statusOf(c, "DigestQueue"), "Warn");
    recorder->Update("DigestQueue", ks::TaskState::Exited);
    EXPECT_EQ(statusOf(c, "DigestQueue"), "ExitedWarn");

    // Error between OK and Exited decides the outcome: plain Exited.
    recorder->Update("sniffer.Run", ks::TaskState::OK);
    recorder->Update("sniffer.Run", ks::TaskState::Error);
    recorder->Update("sniffer.Run", ks::TaskState::Exited);
    EXPECT_EQ(statusOf(c, "sniffer.Run"), "Exited");
}

TEST(Checkin, BuildIdentifierIsTheLastWordAfterABlank) {
    // No blank, a trailing blank or a single leading blank gives an empty id; with several blanks,
    // only the text after the last one counts.
    const std::pair<std::string, std::string> cases[] = {
        {"1.2 abcdef", "abcdef"},     {"1.2", ""},  {"", ""},      {" abcdef", ""},
        {"v1 2024-01-01 abc", "abc"}, {"1.2 ", ""}, {"a  b", "b"},
    };
    for (const auto& [description, id] : cases) EXPECT_EQ(ks::api::BuildIdentifier(description), id) << description;

    ManualClock clock(at(kT0));
    CheckinConfig cfg = config(clock);
    cfg.buildDescription = "1.2 abcdef";
    Checkin c(cfg);
    // Nothing has been sent yet, so both Started and ts hold the construction time.
    const AgentStatus p = c.Process();
    EXPECT_EQ(p.Sha, "abcdef");
    EXPECT_EQ(p.Pid, static_cast<int64_t>(getpid()));
    EXPECT_EQ(p.Version, "1.2.3");
    EXPECT_EQ(p.Started, kT0);
    EXPECT_EQ(p.ts, kT0);
}

TEST(Checkin, SendCarriesTheProcessAndEveryTask) {
    ManualClock clock(at(kT0));
    Sent sent;
    Checkin c(config(clock, sent.fn()));
    c.Update("a", "OK", "");
    c.Update("b", "Warn", "slow");
    // Ninety seconds on, the status time differs from the start time, showing that each one is
    // read separately.
    clock.Advance(90s);
    // The recorder is created after the setup updates, so it holds only what Send logs.
    LogLines log;
    const ApiResponse r = c.Send(42);
    EXPECT_FALSE(r.err);
    ASSERT_EQ(sent.count(), 1u);
    EXPECT_EQ(sent.hosts[0], 42u);
    EXPECT_EQ(sent.agents[0], "ks-mysql-query");
    const AgentStatus& s = sent.statuses[0];
    EXPECT_EQ(s.Version, "1.2.3");
    EXPECT_EQ(s.Sha, "abcdef0");
    EXPECT_EQ(s.Started, kT0);
    // Send stamps the status with the clock's time when it runs.
    EXPECT_EQ(s.ts, kT0 + 90);  // the time of this check-in
    ASSERT_EQ(s.Tasks.size(), 2u);
    const AgentTaskStatus* b = find(s.Tasks, "b");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Status, "Warn");
    EXPECT_EQ(b->Event, "slow");
    // Send also moves the process record's time forward, so later reads see the last check-in
    // time.
    EXPECT_EQ(c.Process().ts, kT0 + 90);
    EXPECT_EQ(log.Count("checkin OK"), 1u);
}

TEST(Checkin, SendLogsEachOutcome) {
    struct Case {
        int code;
        std::string status;
        std::string err;
        std::string line;  // the text of the one line logged
        std::string level;
    };
    // Status 200 with no error logs "checkin OK" at INFO; any other code without an error logs the
    // code and status text at INFO; an error logs its text at WARN, whatever the code.
    const Case cases[] = {
        {200, "200 OK", "", "checkin OK", "[INFO]"},
        {204, "204 No Content", "", "checkin failed with http status 204 204 No Content", "[INFO]"},
        {500, "500 Internal Server Error", "HTTP Status Code: 500 Internal Server Error [sending 123 bytes]",
         "checkin failed: HTTP Status Code: 500 Internal Server Error [sending 123 bytes]", "[WARN]"},
        {0, "", "connection refused", "checkin failed: connection refused", "[WARN]"},
    };
    for (const Case& k : cases) {
        ManualClock clock(at(kT0));
        Sent sent;
        sent.answer.statusCode = k.code;
        sent.answer.status = k.status;
        sent.answer.err = k.err.empty() ? ks::Error() : ks::Error(k.err);
        Checkin c(config(clock, sent.fn()));
        LogLines log;
        c.Send(1);
        const std::vector<std::string> lines = log.All();
        // Each outcome logs exactly one line.
        ASSERT_EQ(lines.size(), 1u) << k.line;
        EXPECT_THAT(lines[0], HasSubstr(k.level + " "));
        EXPECT_THAT(lines[0], HasSubstr(k.line));
    }
}

TEST(Checkin, CheckinSecondDependsOnlyOnHostAndMinute) {
    // The hosts include values wider than 32 bits and the largest uint64, so the check covers the
    // truncation and the wrapping of the 32-bit sum.
    const uint64_t hosts[] = {1, 42, 0xFFFFFFFFull, 0x123456789ABCDEFull, 0xFFFFFFFFFFFFFFFFull};
    for (uint64_t h : hosts) {
        // Every instant of one minute (the whole minute closing it included) gives the
        // same time, within the following minute.
        const Ts m = 1700000040;  // a whole minute
        // The next check-in always lands within the minute that starts at the rounded-up time.
        const Ts next = ks::api::NextCheckinTs(m, h);
        EXPECT_EQ(next, expectedNext(m, h)) << h;
        EXPECT_GE(next, m);
        EXPECT_LT(next, m + 60);
        // Every second from m - 59 up to m rounds up to the same minute, so all of them give one
        // answer.
        for (Ts now = m - 59; now <= m; ++now) EXPECT_EQ(ks::api::NextCheckinTs(now, h), next) << h << " " << now;
        // One second past the whole minute rounds up to m + 60, the following minute.
        EXPECT_EQ(ks::api::NextCheckinTs(m + 1, h), expectedNext(m + 60, h));
    }
    // Only the low 32 bits of the host id count.
    EXPECT_EQ(ks::api::NextCheckinTs(kT0, 7), ks::api::NextCheckinTs(kT0, 7 + (1ull << 40)));
    // Hosts spread over the minute.
    std::set<Ts> seconds;
    // Two hundred hosts at one instant should fall on more than 40 of the 60 seconds.
    for (uint64_t h = 1; h <= 200; ++h) seconds.insert(ks::api::NextCheckinTs(kT0, h));
    EXPECT_GT(seconds.size(), 40u);
}

TEST(Checkin, SendLoopChecksInOnTheFirstTickThenAtTheHostsSecond) {
    const uint64_t host = 77;
    ManualClock clock(at(kT0));
    Sent sent;
    Checkin c(config(clock, sent.fn()));
    LogLines log(ks::log::DEBUG);
    // Zero means no check-in yet, so the first call sends at once; SendIfDue then keeps the next
    // due time in this variable by reference.
    Ts next = 0;
    std::vector<Ts> sentAt;
    for (Ts t = kT0; t < kT0 + 200; ++t) {
        // The clock moves with the ticks, so each check-in is stamped with its tick's time.
        if (t > kT0) clock.Advance(1s);
        if (c.SendIfDue(host, t, next)) sentAt.push_back(t);
    }
    // After the first check-in, each due time is computed from the previous one; the 200 seconds
    // always cover the first three check-ins, and a fourth is expected only if it falls inside the
    // window.
    const Ts second = expectedNext(kT0, host);
    const Ts third = expectedNext(second, host);
    const Ts fourth = expectedNext(third, host);
    std::vector<Ts> want = {kT0, second, third};
    if (fourth < kT0 + 200) want.push_back(fourth);
    EXPECT_EQ(sentAt, want);
    EXPECT_EQ(sent.count(), want.size());
    // Each check-in logs a DEBUG line naming the next due time in the Go-style time format.
    const std::vector<std::string> done = log.With("Checkin done! Go again at");
    ASSERT_EQ(done.size(), want.size());
    EXPECT_THAT(done[0], HasSubstr("[DEBUG] pid["));
    EXPECT_THAT(done[0], HasSubstr("\tCheckin done! Go again at " + ks::gofmt::Time(at(second))));
}

TEST(Checkin, SendLoopEndsWhenTheTicksClose) {
    ManualClock clock(at(kT0));
    Sent sent;
    Checkin c(config(clock, sent.fn()));
    ks::Channel<ks::TickTime> ticks(4);
    // Two ticks are queued and the channel closed, so SendLoop drains both ticks and then returns
    // instead of blocking.
    ASSERT_TRUE(ticks.send(at(kT0)));
    ASSERT_TRUE(ticks.send(at(kT0 + 1)));  // not due yet
    ticks.close();
    LogLines log;
    // The first tick checks in; the second, one second later, is not yet due.
    c.SendLoop(5, ticks);
    EXPECT_EQ(sent.count(), 1u);
    // A new run (as after a restart) checks in on its first tick; a failed check-in
    // keeps the schedule all the same.
    clock.Advance(110s);
    ks::Channel<ks::TickTime> more(4);
    // The failing answer is logged once, and the following tick is not due, so no retry happens.
    sent.answer.err = ks::Error("down");
    ASSERT_TRUE(more.send(at(kT0 + 110)));
    ASSERT_TRUE(more.send(at(kT0 + 111)));
    more.close();
    c.SendLoop(5, more);
    EXPECT_EQ(sent.count(), 2u);
    EXPECT_EQ(log.Count("checkin failed: down"), 1u);
}

TEST(CheckinState, ChangesRecordAndNotifyTheStoredWord) {
    ManualClock clock(at(kT0));
    Checkin c(config(clock));
    LogLines log(ks::log::DEBUG);
    // Start records Started at once and logs a DEBUG line naming the state.
    std::shared_ptr<State> s = c.Start("Pcap");
    EXPECT_EQ(log.Count("checkin start for Pcap"), 1u);
    EXPECT_EQ(s->Name(), "Pcap");
    EXPECT_EQ(s->Get(), "Started");
    std::vector<std::string> seen;
    // A subscriber sees only later changes, so Started never reaches it.
    s->Subscribe([&](const std::string& w) { seen.push_back(w); });
    s->Ok();
    s->Warn("lagging");
    EXPECT_EQ(c.Tasks()[0].Event, "lagging");
    s->Error("device gone");
    s->Unfinished("no credentials");
    // CondOk(true) stores OK and CondOk(false) stores Error; the event text is then empty, as the
    // next check shows.
    s->CondOk(true);
    s->CondOk(false);
    EXPECT_EQ(c.Tasks()[0].Event, "");
    s->Warn("again");
    // Exit after Warn stores and announces ExitedWarn.
    s->Exit();
    EXPECT_THAT(seen, ElementsAre("OK", "Warn", "Error", "Unfinished", "OK", "Error", "Warn", "ExitedWarn"));
    EXPECT_EQ(s->Get(), "ExitedWarn");

    // After the exit every change is a programming fault naming the word and the state.
    const std::pair<std::function<void()>, std::string> after[] = {
        {[&] { s->Ok(); }, "checkin OK for exited Pcap"},
        {[&] { s->Warn("x"); }, "checkin Warn for exited Pcap"},
        {[&] { s->Error("x"); }, "checkin Error for exited Pcap"},
        {[&] { s->Unfinished("x"); }, "checkin Unfinished for exited Pcap"},
        {[&] { s->CondOk(false); }, "checkin Error for exited Pcap"},
        {[&] { s->Exit(); }, "checkin Exited for exited Pcap"},
    };
    // Each refused change throws ProgrammingFault whose text names the refused word and the
    // state's name.
    for (const auto& [call, text] : after) {
        try {
            call();
            ADD_FAILURE() << "no fault: " << text;
        } catch (const ks::ProgrammingFault& e) {
            EXPECT_EQ(std::string(e.what()), text);
        }
    }
    // Refused changes neither notify the subscriber nor alter the stored word.
    EXPECT_EQ(seen.size(), 8u);
    EXPECT_EQ(s->Get(), "ExitedWarn");
}

TEST(CheckinState, AFaultInTheTaskRecordsErrorThenExited) {
    ManualClock clock(at(kT0));
    Sent sent;
    Checkin c(config(clock, sent.fn()));
    std::shared_ptr<State> s = c.Start("GetApiTraffic");
    std::vector<std::pair<std::string, std::string>> seen;  // word, event text in the table
    // The subscriber reads the table from inside the notification, which runs under the state's
    // lock, so the event text it sees is the one stored with that change.
    s->Subscribe([&](const std::string& w) { seen.emplace_back(w, c.Tasks()[0].Event); });
    s->Ok();
    // ExitAfter runs the body; when it throws, the exception text is recorded with Error, then
    // Exited, and the exception is passed on.
    EXPECT_THROW(ks::api::ExitAfter(*s, [] { throw ks::ProgrammingFault("invalid state"); }), ks::ProgrammingFault);
    // Three notifications: OK, Error, Exited.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1], std::make_pair(std::string("Error"), std::string("invalid state")));
    EXPECT_EQ(seen[2].first, "Exited");  // not ExitedOK: the error came first
    c.Send(9);
    ASSERT_EQ(sent.count(), 1u);
    const AgentTaskStatus* t = find(sent.statuses[0].Tasks, "GetApiTraffic");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->Status, "Exited");

    // A body that returns normally exits as the task fared.
    std::shared_ptr<State> fine = c.Start("fine");
    // A normal return exits as the task fared: after OK the result is ExitedOK.
    ks::api::ExitAfter(*fine, [&] { fine->Ok(); });
    EXPECT_EQ(fine->Get(), "ExitedOK");
}

TEST(CheckinState, SubscriberRunsUnderTheStatesLock) {
    // A change made from another thread while the subscriber of an earlier change is
    // still running must wait for it: the table and the subscriber see the changes in
    // the same order.
    Checkin c(CheckinConfig{});
    std::shared_ptr<State> s = c.Start("Pcap");
    std::mutex mu;
    std::condition_variable cv;
    bool inside = false;
    bool release = false;
    std::vector<std::string> seen;
    // The subscriber stops inside the OK notification until the test releases it, holding the
    // state's lock the whole time.
    s->Subscribe([&](const std::string& w) {
        std::unique_lock<std::mutex> lk(mu);
        seen.push_back(w);
        if (w == "OK") {
            inside = true;
            cv.notify_all();
            cv.wait(lk, [&] { return release; });
        }
    });
    // The first thread's Ok blocks in the subscriber; the test waits until it is inside.
    std::thread first([&] { s->Ok(); });
    {
        std::unique_lock<std::mutex> lk(mu);
        cv.wait(lk, [&] { return inside; });
    }
    std::atomic<bool> warned{false};
    std::thread second([&] {
        s->Warn("w");
        warned = true;
    });
    // The pause gives the second thread time to reach Warn, which should still be blocked on the
    // state's lock.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(warned.load());
    // The stored word is still OK, so Warn has not been applied ahead of its notification.
    EXPECT_EQ(s->Get(), "OK");
    {
        std::lock_guard<std::mutex> lk(mu);
        release = true;
    }
    cv.notify_all();
    first.join();
    second.join();
    // Table and subscriber saw the two changes in the same order.
    EXPECT_THAT(seen, ElementsAre("OK", "Warn"));
    EXPECT_EQ(s->Get(), "Warn");
}

TEST(CheckinState, TimeoutIsRecordedOnceAndWarnedAtMostOnceAMinute) {
    ManualClock clock(at(kT0));
    Checkin c(config(clock));
    LogLines log;
    // StartWithTimeout starts a watcher that sleeps on the ManualClock until the time-out passes
    // without a change.
    std::shared_ptr<State> s = c.StartWithTimeout("DigestQueue", 10s);
    std::mutex mu;
    std::vector<std::string> seen;
    s->Subscribe([&](const std::string& w) {
        std::lock_guard<std::mutex> lk(mu);
        seen.push_back(w);
    });
    auto seenNow = [&] {
        std::lock_guard<std::mutex> lk(mu);
        return seen;
    };
    // The clock is advanced only once the watcher is asleep on it, or early advances would be
    // missed.
    ASSERT_TRUE(clock.WaitForSleepers());
    // Nine quiet seconds are under the ten-second time-out.
    for (int i = 0; i < 9; ++i) ASSERT_TRUE(clock.AdvanceAndSettle(1s));
    EXPECT_EQ(s->Get(), "Started");
    // No change for 35 s: one Timeout, one warning.
    for (int i = 9; i < 35; ++i) ASSERT_TRUE(clock.AdvanceAndSettle(1s));
    // A time-out that lasts well past ten seconds is recorded once, not once per period.
    EXPECT_THAT(seenNow(), ElementsAre("Timeout"));
    EXPECT_EQ(s->Get(), "Timeout");
    EXPECT_EQ(log.Count("checkin timeout for DigestQueue"), 1u);
    EXPECT_THAT(log.With("checkin timeout for DigestQueue")[0], HasSubstr("[WARN]"));

    // A change restarts the count; the next time-out is recorded again but not warned
    // about until a minute has passed since the last warning.
    s->Ok();  // at 35
    // From 35 to 50 the time-out is reached again and recorded, but the last warning was less than
    // a minute ago, so nothing is logged.
    for (int i = 35; i < 50; ++i) ASSERT_TRUE(clock.AdvanceAndSettle(1s));
    EXPECT_THAT(seenNow(), ElementsAre("Timeout", "OK", "Timeout"));
    EXPECT_EQ(log.Count("checkin timeout for"), 1u);
    // By 80 more than a minute has passed since the first warning, so the ongoing time-out is
    // warned about again without a new Timeout being recorded.
    for (int i = 50; i < 80; ++i) ASSERT_TRUE(clock.AdvanceAndSettle(1s));
    EXPECT_EQ(log.Count("checkin timeout for"), 2u);
    EXPECT_EQ(seenNow().size(), 3u);

    // Changes within the time-out keep it quiet.
    for (int i = 0; i < 30; ++i) {
        s->Ok();
        ASSERT_TRUE(clock.AdvanceAndSettle(5s));
    }
    EXPECT_EQ(seenNow().size(), 3u + 30u);
    EXPECT_EQ(s->Get(), "OK");

    // The exit ends the watcher.
    s->Exit();
    // The watcher leaves the clock after the exit; the wait gives it up to about a second to do
    // so.
    for (int i = 0; i < 1000 && clock.EarliestDeadline(); ++i) std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(clock.EarliestDeadline().has_value());
}

TEST(CheckinState, DestroyingAWatchedStateStopsItsWatcher) {
    ManualClock clock(at(kT0));
    Checkin c(config(clock));
    {
        // The state is destroyed while its watcher sleeps on the clock.
        std::shared_ptr<State> s = c.StartWithTimeout("w", 10s);
        ASSERT_TRUE(clock.WaitForSleepers());
    }  // joins the watcher, which is asleep
    EXPECT_FALSE(clock.EarliestDeadline().has_value());
    // Without a time-out no watcher is started.
    std::shared_ptr<State> plain = c.Start("plain");
    // WaitForSleepers with a count and a limit returns false when no sleeper appears within 50 ms.
    EXPECT_FALSE(clock.WaitForSleepers(1, 50ms));
}

TEST(CheckinState, ConcurrentChangesAndCheckins) {
    // Many states and tasks change while check-ins copy the table (run under TSan).
    ManualClock clock(at(kT0));
    Sent sent;
    Checkin c(config(clock, sent.fn()));
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            // An hour's time-out keeps the watchers from firing, so only the changes themselves
            // race with the sends.
            std::shared_ptr<State> s = c.StartWithTimeout("state" + std::to_string(i), 1h);
            for (int k = 0; k < kRounds; ++k) {
                // Rounds alternate OK and Warn; the last round is odd, so Warn comes last and Exit
                // stores ExitedWarn.
                if (k % 2 == 0) {
                    s->Ok();
                } else {
                    s->Warn("w");
                }
                // Each thread also updates its own task name, giving two table entries per thread.
                c.Update("task" + std::to_string(i), ks::TaskState::OK);
            }
            s->Exit();
        });
    }
    std::thread sender([&] {
        // The sends copy the table while the threads keep changing it.
        for (int k = 0; k < 50; ++k) c.Send(1);
    });
    for (std::thread& t : threads) t.join();
    sender.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(statusOf(c, "state" + std::to_string(i)), "ExitedWarn");
    EXPECT_EQ(sent.count(), 50u);
    EXPECT_EQ(c.Tasks().size(), 2u * kThreads);
}

TEST(LifecycleEvents, StartupAndShutdownEvents) {
    ManualClock clock(at(kT0));
    std::vector<ks::api::Event> events;
    ApiResponse answer = okResponse();
    // The answer is captured by reference, so setting its error later makes later sends fail.
    auto create = [&](const ks::api::Event& e) {
        events.push_back(e);
        return answer;
    };
    LogLines log;
    EXPECT_FALSE(ks::api::SendStartupEvent(create, 42, "ks-mysql-query", "1.2.3", &clock).err);
    ASSERT_EQ(events.size(), 1u);
    const ks::api::Event up = events[0];
    EXPECT_EQ(up.Type, "Agent Startup");
    EXPECT_EQ(up.Level, "info");
    EXPECT_EQ(up.Message, "ks-mysql-query starting version 1.2.3");
    EXPECT_EQ(up.Host, 42u);
    EXPECT_EQ(up.Start, kT0);
    // The UUID is 32 lowercase hex digits with no dashes.
    EXPECT_THAT(up.UUID, ::testing::MatchesRegex("[0-9a-f]{32}"));
    EXPECT_EQ(up.Group, "");  // the client sends it as "system"
    EXPECT_EQ(log.Count("sent agent startup event to API"), 1u);

    ks::api::SendShutdownEvent(create, 42, "ks-mysql-query version 1.2.3 exiting on interrupt", &clock);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].Type, "Agent Shutdown");
    EXPECT_EQ(events[1].Message, "ks-mysql-query version 1.2.3 exiting on interrupt");
    EXPECT_EQ(events[1].Level, "info");
    EXPECT_NE(events[1].UUID, up.UUID);
    EXPECT_EQ(log.Count("sending shutdown event"), 1u);

    // With the failing answer, the startup send returns the error and logs its failure line
    // instead of the success line, and the shutdown send logs the error text in full.
    answer.err = ks::Error("HTTP Status Code: 401 Unauthorized [sending 99 bytes]");
    log.Clear();
    EXPECT_TRUE(ks::api::SendStartupEvent(create, 42, "a", "v", &clock).err);
    EXPECT_EQ(log.Count("could not send agent startup event to API"), 1u);
    EXPECT_EQ(log.Count("sent agent startup event"), 0u);
    EXPECT_TRUE(ks::api::SendShutdownEvent(create, 42, "bye", &clock).err);
    EXPECT_EQ(log.Count("could not send shutdown event: HTTP Status Code: 401 Unauthorized [sending 99 bytes]"), 1u);
}

// Through the real client and transport to the HTTPS stand-in of the service.
namespace {

// A token whose text must never appear in any log line; expectNoToken checks for it.
constexpr const char* kToken = "tok-checkin-7c1d-do-not-leak";

class CheckinApi : public ::testing::Test {
protected:
    // One server and one transport serve the whole suite; the transport trusts the server's CA
    // file, and both live on the heap so static members can hold them until TearDownTestSuite.
    static void SetUpTestSuite() {
        standin_ = new ks::testing::StandIn();
        ks::api::TransportOptions o;
        o.osRootsFile = standin_->caFile();
        transport_ = new std::shared_ptr<ks::api::HttpTransport>(ks::api::NewCurlTransport(o));
    }
    static void TearDownTestSuite() {
        delete transport_;
        delete standin_;
    }
    // Each test starts with no rules, an empty request record and a fresh client built from the
    // token and the server's base address.
    void SetUp() override {
        standin_->SetRules(nlohmann::json::object());
        standin_->ClearRequests();
        client_ = std::make_unique<ks::api::Client>(kToken, standin_->base(), *transport_);
    }
    std::vector<nlohmann::json> requests() { return standin_->Requests(); }
    // The recorded body text parsed as JSON.
    static nlohmann::json body(const nlohmann::json& req) {
        return nlohmann::json::parse(req["body"].get<std::string>());
    }
    static std::set<std::string> keys(const nlohmann::json& obj) {
        std::set<std::string> out;
        for (const auto& [k, v] : obj.items()) out.insert(k);
        return out;
    }
    // No line holds the token.
    static void expectNoToken(const LogLines& log) {
        // Checks every recorded line, whatever its level.
        for (const std::string& l : log.All()) EXPECT_EQ(l.find(kToken), std::string::npos) << l;
    }

    static ks::testing::StandIn* standin_;
    static std::shared_ptr<ks::api::HttpTransport>* transport_;
    std::unique_ptr<ks::api::Client> client_;
};
ks::testing::StandIn* CheckinApi::standin_ = nullptr;
std::shared_ptr<ks::api::HttpTransport>* CheckinApi::transport_ = nullptr;

}  // namespace

TEST_F(CheckinApi, CheckinPostsTheProcessAndEveryTask) {
    ManualClock clock(at(kT0));
    // CheckinThrough turns the client into the check-in function, so Send goes out as a real HTTP
    // request.
    CheckinConfig cfg = config(clock, ks::api::CheckinThrough(*client_));
    Checkin c(cfg);
    c.Update("sniffer.Run", ks::TaskState::Started);
    std::shared_ptr<State> pcap = c.Start("Pcap");
    pcap->Error("0123456789abcdef0123456789abcdef");
    clock.Advance(61s);
    LogLines log(ks::log::DEBUG);
    // The largest uint64 host id appears in the path as its full decimal value.
    const ApiResponse r = c.Send(18446744073709551615ull);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(log.Count("checkin OK"), 1u);

    const std::vector<nlohmann::json> reqs = requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["method"], "POST");
    EXPECT_EQ(reqs[0]["path"], "/v2/hosts/18446744073709551615/agents/ks-mysql-query/checkin");
    // The body is sent gzip-compressed, and the server keeps the decompressed text for the checks
    // below.
    EXPECT_EQ(ks::testing::StandIn::Header(reqs[0], "Content-Encoding"), "gzip");
    const nlohmann::json b = body(reqs[0]);
    // The body holds exactly these keys and no others.
    EXPECT_EQ(keys(b), (std::set<std::string>{"pid", "version", "started", "sha", "ts", "tasks"}));
    EXPECT_EQ(b["pid"], static_cast<int64_t>(getpid()));
    EXPECT_EQ(b["version"], "1.2.3");
    EXPECT_EQ(b["started"], kT0);
    EXPECT_EQ(b["sha"], "abcdef0");
    // The body time is the check-in time, 61 seconds after the start.
    EXPECT_EQ(b["ts"], kT0 + 61);
    ASSERT_EQ(b["tasks"].size(), 2u);
    std::map<std::string, nlohmann::json> tasks;
    for (const auto& t : b["tasks"]) {
        EXPECT_EQ(keys(t), (std::set<std::string>{"name", "status", "event", "ts"}));
        tasks[t["name"].get<std::string>()] = t;
    }
    EXPECT_EQ(tasks["sniffer.Run"]["status"], "Started");
    EXPECT_EQ(tasks["sniffer.Run"]["event"], "");
    EXPECT_EQ(tasks["sniffer.Run"]["ts"], kT0);
    EXPECT_EQ(tasks["Pcap"]["status"], "Error");
    EXPECT_EQ(tasks["Pcap"]["event"], "0123456789abcdef0123456789abcdef");
    expectNoToken(log);
}

TEST_F(CheckinApi, CheckinFailuresAreLoggedAndTheLoopGoesOn) {
    struct Case {
        nlohmann::json rule;
        std::string line;  // "N": the bytes sent
        std::string level;
    };
    // 204 is logged at INFO with code and status; 500 and 401 are logged at WARN with the bytes
    // sent; a 302 is not followed, and the error names the requested path.
    const Case cases[] = {
        {{{"status", 204}, {"body", ""}}, "checkin failed with http status 204 204 No Content", "[INFO]"},
        {{{"status", 500}, {"body", "oops"}},
         "checkin failed: HTTP Status Code: 500 Internal Server Error [sending N bytes]",
         "[WARN]"},
        {{{"status", 401}}, "checkin failed: HTTP Status Code: 401 Unauthorized [sending N bytes]", "[WARN]"},
        {{{"status", 302}, {"headers", {{"Location", "https://elsewhere.invalid/"}}}},
         "/v2/hosts/3/agents/ks-mysql-query/checkin\": api-client does not follow HTTP redirects",
         "[WARN]"},
    };
    for (const Case& k : cases) {
        standin_->ClearRequests();
        // The "default" rule answers every request the same way.
        standin_->SetRules({{"default", k.rule}});
        ManualClock clock(at(kT0));
        Checkin c(config(clock, ks::api::CheckinThrough(*client_)));
        LogLines log(ks::log::DEBUG);
        // Two runs of a minute: a failure does not stop the schedule.
        Ts next = 0;
        int sent = 0;
        // 130 seconds hold the first-tick check-in and at least one more at the host's second.
        for (Ts t = kT0; t < kT0 + 130; ++t) {
            if (t > kT0) clock.Advance(1s);
            if (c.SendIfDue(3, t, next)) ++sent;
        }
        EXPECT_GE(sent, 2) << k.line;
        const std::vector<nlohmann::json> reqs = requests();
        ASSERT_EQ(reqs.size(), static_cast<size_t>(sent)) << k.line;
        std::string want = k.line;
        // The "N" in the expected line is replaced by the size of the first request as the server
        // received it.
        if (auto n = want.find("N bytes"); n != std::string::npos) {
            want.replace(n, 1, std::to_string(reqs[0]["raw_length"].get<int>()));
        }
        const std::vector<std::string> lines = log.With("checkin failed");
        // Every check-in made leaves one failure line.
        ASSERT_EQ(lines.size(), static_cast<size_t>(sent)) << k.line;
        EXPECT_THAT(lines[0], HasSubstr(k.level + " "));
        EXPECT_THAT(lines[0], HasSubstr(want));
        EXPECT_EQ(log.Count("checkin OK"), 0u);
        expectNoToken(log);
    }
}

TEST_F(CheckinApi, CheckinToAClosedPortIsLogged) {
    // FreePort gives a port nothing listens on, so the connection fails before any HTTP status
    // exists.
    ks::api::Client closed(kToken, "https://127.0.0.1:" + std::to_string(ks::testing::FreePort()), *transport_);
    ManualClock clock(at(kT0));
    Checkin c(config(clock, ks::api::CheckinThrough(closed)));
    LogLines log(ks::log::DEBUG);
    const ApiResponse r = c.Send(3);
    EXPECT_TRUE(r.err);
    // Status code 0 marks a failure with no HTTP response.
    EXPECT_EQ(r.statusCode, 0);
    ASSERT_EQ(log.Count("checkin failed: "), 1u);
    EXPECT_THAT(log.With("checkin failed: ")[0], HasSubstr("[WARN]"));
    expectNoToken(log);
}

TEST_F(CheckinApi, StartupAndShutdownEventsReachTheEventsPath) {
    ManualClock clock(at(kT0));
    LogLines log(ks::log::DEBUG);
    // EventsThrough turns the client into the event-creation function used by both lifecycle
    // sends.
    const ks::api::CreateEventFn create = ks::api::EventsThrough(*client_);
    EXPECT_FALSE(ks::api::SendStartupEvent(create, 42, "ks-mysql-query", "1.2.3", &clock).err);
    clock.Advance(5s);
    EXPECT_FALSE(
        ks::api::SendShutdownEvent(create, 42, "ks-mysql-query version 1.2.3 exiting on interrupt", &clock).err);
    EXPECT_EQ(log.Count("sent agent startup event to API"), 1u);
    EXPECT_EQ(log.Count("sending shutdown event"), 1u);
    EXPECT_EQ(log.Count("could not send"), 0u);

    const std::vector<nlohmann::json> reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    const std::pair<std::string, std::string> want[] = {
        {"Agent Startup", "ks-mysql-query starting version 1.2.3"},
        {"Agent Shutdown", "ks-mysql-query version 1.2.3 exiting on interrupt"},
    };
    std::set<std::string> uuids;
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(reqs[i]["method"], "POST");
        EXPECT_EQ(reqs[i]["path"], "/v2/events");
        const nlohmann::json b = body(reqs[i]);
        // Every event body carries the full key set, the unset ones included.
        EXPECT_EQ(keys(b), (std::set<std::string>{"start", "uuid", "host", "type", "group", "metric", "duration",
                                                  "level", "score", "digest", "message", "meta"}))
            << b.dump();
        EXPECT_EQ(b["type"], want[i].first);
        EXPECT_EQ(b["message"], want[i].second);
        EXPECT_EQ(b["level"], "info");
        // The client fills in "system" as the group, although the event's own group is empty.
        EXPECT_EQ(b["group"], "system");
        EXPECT_EQ(b["host"], 42);
        // The start times are the clock's: the second event was sent five seconds after the first.
        EXPECT_EQ(b["start"], kT0 + 5 * i);
        EXPECT_THAT(b["uuid"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{32}"));
        uuids.insert(b["uuid"].get<std::string>());
    }
    EXPECT_EQ(uuids.size(), 2u);

    standin_->ClearRequests();
    // Every request now gets 401, so both sends fail.
    standin_->SetRules({{"default", {{"status", 401}}}});
    log.Clear();
    EXPECT_TRUE(ks::api::SendStartupEvent(create, 42, "ks-mysql-query", "1.2.3", &clock).err);
    EXPECT_TRUE(ks::api::SendShutdownEvent(create, 42, "bye", &clock).err);
    EXPECT_EQ(log.Count("could not send agent startup event to API"), 1u);
    const std::vector<nlohmann::json> refused = requests();
    ASSERT_EQ(refused.size(), 2u);
    // The shutdown failure line includes the byte count of the second refused request.
    EXPECT_EQ(log.Count("could not send shutdown event: HTTP Status Code: 401 Unauthorized [sending " +
                        std::to_string(refused[1]["raw_length"].get<int>()) + " bytes]"),
              1u);
    expectNoToken(log);
}
