/*
 * Tests the Watchdog's per-minute check. Each Tick compares the bindings fingerprint from its
 * hooks with the first one seen, reads the process-wide request and response activity flags, and
 * returns a message once the watch should end. Probe supplies fake hooks that count check-ins,
 * exit actions and sniffer stops, and that record the exit code under a condition variable.
 * traffic() raises the activity flags through a real capture pipeline. Most tests call Tick
 * directly; the last one runs Run on its own thread and ends it by closing the quit channel.
 */
#include "tcp/watchdog.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "pipeline/pipeline.h"

#include "tcp/sniffer.h"

namespace ks {
namespace {

using namespace std::chrono_literals;

// The hooks capture this, so a Probe must outlive every Watchdog built from its hooks.
struct Probe {
    std::string fingerprint = "lo-127.0.0.1:3306-";
    int oks = 0, errors = 0, exitActions = 0, stops = 0;
    // -1 means no exit has happened yet, and waitExit's predicate waits for any value of 0 or
    // more. It is atomic because the watchdog's thread writes it while the test thread reads it.
    std::atomic<int> exitCode{-1};
    std::mutex mu;
    std::condition_variable exited;
    // Waits for the forced exit (armed with a 10 ms delay) to call exitProcess.
    bool waitExit() {
        std::unique_lock<std::mutex> lk(mu);
        return exited.wait_for(lk, 10s, [this] { return exitCode.load() >= 0; });
    }
    WatchdogHooks hooks() {
        WatchdogHooks h;
        h.fingerprint = [this] { return fingerprint; };
        h.checkinOk = [this] { ++oks; };
        h.checkinError = [this](const std::string&) { ++errors; };
        h.exitAction = [this] { ++exitActions; };
        h.stopSniffers = [this] { ++stops; };
        // The code is stored under mu before notify_all, so waitExit cannot check the predicate
        // between the store and the notify and then sleep through it.
        h.exitProcess = [this](int code) {
            std::lock_guard<std::mutex> lk(mu);
            exitCode = code;
            exited.notify_all();
        };
        h.quitExitDelay = 10ms;
        h.warnExitDelay = 10ms;
        return h;
    }
};

// Raises the process-wide activity flags the way the capture does: by dispatching
// payload through a sniffer, in one or both directions.
void traffic(bool request, bool response) {
    Netdevice dev;
    dev.Name = "t-watchdog";
    ParseTcpEndpoint("127.0.0.1:3306", dev.Binds.emplace_back());
    CaptureOptionValues v;
    v.binding = "127.0.0.1:3306";
    // The handler factory builds a Quiet handler that consumes every flight, and SnifferOutputs is
    // empty, so dispatching here only moves the activity flags.
    const CapturePipeline pipeline(
        *MakeCaptureConfig(v),
        [](DecoderSink&) {
            struct Quiet : TcpConnectionHandler {
                void OnClear() override {}
                void OnConninfo(const MetricAgentData&) override {}
                DecoderResponse OnRequest(CaptureTime, TcpReader&) override { return DecoderResponse::Consumed; }
                void OnReset() override {}
                DecoderResponse OnResponse(CaptureTime, TcpReader&) override { return DecoderResponse::Consumed; }
            };
            return std::make_unique<Quiet>();
        },
        SnifferOutputs{});
    auto s = pipeline.OpenFed(dev);
    ASSERT_TRUE(s) << s.error().text();
    (*s)->Begin(10);
    // It is static so that the payload span stays valid after traffic() returns.
    static const uint8_t data[] = {'x'};
    TcpPacket p;
    p.SrcAddr0 = 0x0200000A;
    p.DstAddr0 = 0x0100007F;
    p.Source = 5000;
    p.Dest = 3306;
    p.Flags = kAck;
    p.Payload = data;
    // q mirrors p (server to client), so dispatching it counts as a response on the connection
    // that p opened.
    TcpPacket q = p;
    std::swap(q.SrcAddr0, q.DstAddr0);
    std::swap(q.Source, q.Dest);
    (*s)->Dispatch(p);  // creates the connection
    // The first Dispatch has just raised the request flag, and taking it here clears it, so a call
    // with request=false leaves only the response (if any) for the next Tick.
    if (!request) TakeRequestSeen();
    if (response) (*s)->Dispatch(q);
    (*s)->End();
}

TEST(Watchdog, UnchangedBindingsAndActivity) {
    Probe p;
    Channel<Unit> quit;
    Watchdog w({"lo"}, "127.0.0.1:3306", false, quit, p.hooks());
    // Both flags are cleared because earlier tests in the same process may have left them raised,
    // and the five ticks below must all count as inactive.
    TakeRequestSeen();
    TakeResponseSeen();
    for (int i = 0; i < 5; ++i) EXPECT_FALSE(w.Tick());
    // No traffic: inactive minutes count; the check-in goes to error from the second.
    EXPECT_EQ(w.InactiveMinutes(), 5);
    // Five inactive ticks give four errors: the first inactive minute does not report an error.
    EXPECT_EQ(p.errors, 4);
    // Payload both ways during a minute: Ok, and the count starts over.
    traffic(true, true);
    EXPECT_FALSE(w.Tick());
    EXPECT_EQ(p.oks, 1);
    EXPECT_EQ(w.InactiveMinutes(), 0);
}

TEST(Watchdog, BindingChangeEndsTheWatch) {
    Probe p;
    Channel<Unit> quit;
    Watchdog w({"lo"}, "db:3306", false, quit, p.hooks());
    EXPECT_FALSE(w.Tick());
    p.fingerprint = "lo-127.0.0.2:3306-";
    auto msg = w.Tick();
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, "Bindings ([lo]/db:3306/false) changed from {lo-127.0.0.1:3306-} to {lo-127.0.0.2:3306-}");
}

TEST(Watchdog, UnresolvableBindingsCountFifteenMinutes) {
    Probe p;
    Channel<Unit> quit;
    Watchdog w({}, "db:3306", true, quit, p.hooks());
    EXPECT_FALSE(w.Tick());
    // An empty fingerprint counts as unresolvable. After one good tick, 13 unresolvable ticks
    // still end nothing.
    p.fingerprint = "";
    for (int i = 0; i < 13; ++i) EXPECT_FALSE(w.Tick()) << i;
    // One good minute restarts the count.
    p.fingerprint = "lo-127.0.0.1:3306-";
    EXPECT_FALSE(w.Tick());
    p.fingerprint = "";
    // Because the good tick restarted the count, 14 unresolvable ticks pass and the 15th returns
    // the message.
    for (int i = 0; i < 14; ++i) EXPECT_FALSE(w.Tick()) << i;
    auto msg = w.Tick();
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, "Bindings ([]/db:3306/true) changed from {lo-127.0.0.1:3306-} to {unresolvable}");

    Probe q;
    q.fingerprint = "";
    // When the fingerprint never resolves, the 15th tick reports that it could not resolve rather
    // than a change.
    Watchdog never({}, "db:3306", true, quit, q.hooks());
    for (int i = 0; i < 14; ++i) EXPECT_FALSE(never.Tick());
    EXPECT_EQ(never.Tick().value_or(""), "Could not resolve bindings");
}

TEST(Watchdog, OneDirectionIsInactiveAndSixtyOneMinutesEndIt) {
    Probe p;
    Channel<Unit> quit;
    Watchdog w({"lo"}, "127.0.0.1:3306", false, quit, p.hooks());
    for (int i = 1; i <= 60; ++i) {
        // Even minutes carry only requests and odd minutes only responses, so no minute has both
        // directions; after 60 such ticks the 61st ends the watch.
        traffic(i % 2 == 0, i % 2 == 1);  // only ever one direction per minute
        EXPECT_FALSE(w.Tick()) << i;
    }
    EXPECT_EQ(p.oks, 0);
    EXPECT_EQ(w.InactiveMinutes(), 60);
    auto msg = w.Tick();
    ASSERT_TRUE(msg);
    EXPECT_EQ(*msg, "No sniffer activity in 61 minutes, forcing agent exit");
}

TEST(Watchdog, RunStopsSniffersAndArmsTheExit) {
    {
        // A warning: exit action for inactivity, sniffers stopped, exit armed, and
        // the watchdog waits for the quit signal.
        Probe p;
        Channel<Unit> quit;
        WatchdogHooks h = p.hooks();
        int ticks = 0;
        // The fingerprint changes on the third call, and the 5 ms interval brings that tick
        // quickly, so Run sees a binding change, stops the sniffers and arms the exit before quit
        // is closed.
        h.fingerprint = [&] { return ++ticks < 3 ? std::string("a") : std::string("b"); };
        Watchdog w({"lo"}, "x:1", false, quit, h, 5ms);
        std::thread t([&] { w.Run(); });
        EXPECT_TRUE(p.waitExit());
        quit.close();
        t.join();
        EXPECT_EQ(p.stops, 1);
        EXPECT_EQ(p.exitCode.load(), 0);
        EXPECT_TRUE(w.Armed());
        EXPECT_EQ(p.exitActions, 0);  // a binding change does not report inactivity
    }
    {
        Probe p;
        Channel<Unit> quit;
        // With a one-hour interval no tick comes before quit is closed, yet closing quit alone
        // still stops the sniffers once and arms an exit with code 0.
        Watchdog w({"lo"}, "x:1", false, quit, p.hooks(), 1h);
        std::thread t([&] { w.Run(); });
        quit.close();
        t.join();
        EXPECT_TRUE(p.waitExit());
        EXPECT_EQ(p.stops, 1);
        EXPECT_EQ(p.exitCode.load(), 0);
    }
}

}  // namespace
}  // namespace ks
