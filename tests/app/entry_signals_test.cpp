// The interrupt handler's wait, tags and exit, with a stand-in interrupt source.
#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "core/version.h"
#include "app/entry.h"
#include "log/log.h"

using namespace std::chrono_literals;
using ks::app::InterruptHandlerArgs;

namespace {

// The version as a regular expression matches it literally.
std::string escapeDots(const std::string& text) {
    // Each dot gets a backslash in front, so "1.2.3" becomes "1\.2\.3" and no longer matches any
    // character in the death-test regex.
    std::string out;
    for (char c : text) {
        if (c == '.') out += '\\';
        out += c;
    }
    return out;
}

// The signal source returns "interrupt" at once, and the wait is 300ms. exitProcess flushes stderr
// before _exit because _exit skips stdio buffers, and the death test matches on what reached
// stderr.
InterruptHandlerArgs args() {
    InterruptHandlerArgs a;
    a.hostId = 7;
    a.wait = 300ms;
    a.waitForSignal = [] { return std::string("interrupt"); };
    a.exitProcess = [](int code) {
        std::fflush(stderr);
        _exit(code);
    };
    return a;
}

// Sleeps far past the 300ms wait, so a send or cleanup that calls it stands for one that never
// finishes in time.
void hang() { std::this_thread::sleep_for(1h); }

}  // namespace

TEST(InterruptHandlerDeathTest, TagsAfterTheWait) {
    struct Case {
        const char* name;
        std::function<ks::Error(const std::string&)> send;
        std::function<bool(const std::string&)> cleanup;
        std::string line;  // expected "exiting on" part of the line
    };
    // The expected lines show that the send result does not change the tag, since "send fails"
    // still reads event:sent. A hanging send reads event:timeout, and no sender reads event:none.
    // Cleanup returning true, returning false or throwing yields clean, dirty or panic.
    const std::vector<Case> cases = {
        {"sent", [](const std::string&) { return ks::Error(); }, nullptr, "exiting on interrupt [event:sent] \n"},
        {"send fails", [](const std::string&) { return ks::Error("unreachable"); }, nullptr,
         "exiting on interrupt [event:sent] \n"},
        {"send hangs",
         [](const std::string&) -> ks::Error {
             hang();
             return {};
         },
         nullptr, "exiting on interrupt [event:timeout] \n"},
        {"no API client", nullptr, nullptr, "exiting on interrupt [event:none] \n"},
        {"clean", nullptr, [](const std::string& sig) { return sig == "interrupt"; },
         "exiting on interrupt [event:none] [extra:clean]\n"},
        {"dirty", nullptr, [](const std::string&) { return false; },
         "exiting on interrupt [event:none] [extra:dirty]\n"},
        {"panic", nullptr, [](const std::string&) -> bool { throw ks::ProgrammingFault("x"); },
         "exiting on interrupt [event:none] [extra:panic]\n"},
        {"cleanup hangs", [](const std::string&) { return ks::Error(); },
         [](const std::string&) -> bool {
             hang();
             return true;
         },
         "exiting on interrupt [event:sent] [extra:timeout:cleanup still running after 300ms]\n"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::string pattern = "ks-mysql-query version " + escapeDots(ks::kVersion) + " ";
        // Brackets, parentheses and dots in the expected text are escaped, so "[event:sent]"
        // becomes "\[event:sent\]" and matches literally.
        for (char c : k.line) {
            if (std::string("[]().").find(c) != std::string::npos) pattern += '\\';
            pattern += c;
        }
        // Each case runs in a child process that must exit with code 0. Its stderr must hold an
        // INFO line with a numeric pid, followed later by the version and the expected tags.
        EXPECT_EXIT(
            {
                auto a = args();
                a.sendShutdownEvent = k.send;
                a.cleanup = k.cleanup;
                ks::app::HandleStandardSignals(a);
            },
            testing::ExitedWithCode(0), "\\[INFO\\] pid\\[[0-9]+\\] .*" + pattern);
    }
}

TEST(InterruptHandlerDeathTest, ShutdownMessageAndSecondRegistration) {
    EXPECT_EXIT(
        {
            auto a = args();
            a.waitForSignal = [] { return std::string("terminated"); };
            a.sendShutdownEvent = [](const std::string& msg) {
                ks::log::Printf("sending [{}]", msg);
                return ks::Error();
            };
            ks::app::HandleStandardSignals(a);
        },
        testing::ExitedWithCode(0),
        "sending \\[ks-mysql-query " + escapeDots(ks::kVersion) +
            " stopped: signal received \\(terminated\\)\\].*\n.*exiting on "
            "terminated");
    // The first handler blocks forever on a detached thread, and the 50ms sleep lets it start
    // first. The second call must then throw ProgrammingFault. The child prints its message and
    // exits 42, so code 42 proves the throw was caught rather than the process exiting another
    // way.
    EXPECT_EXIT(
        {
            auto first = args();
            first.waitForSignal = [] {
                hang();
                return std::string();
            };
            std::thread([first] { ks::app::HandleStandardSignals(first); }).detach();
            std::this_thread::sleep_for(50ms);
            try {
                ks::app::HandleStandardSignals(args());
            } catch (const ks::ProgrammingFault& e) {
                std::fprintf(stderr, "%s\n", e.what());
                _exit(42);
            }
        },
        testing::ExitedWithCode(42), "HandleStandardSignals called twice");
}
