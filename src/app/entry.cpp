#include "app/entry.h"

#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "api/parameter_store.h"
#include "app/service.h"
#include "app/tasks.h"
#include "config/config.h"
#include "core/gofmt.h"
#include "core/robust.h"
#include "core/throw_stack.h"
#include "digest/config.h"
#include "digest/switches.h"
#include "log/log.h"
#include "mysql/decoder.h"
#include "pipeline/config.h"
#include "platform/privileges.h"
#include "platform/process_lock.h"
#include "platform/signals.h"
#include "tcp/sniffer.h"

namespace ks::app {

namespace {

constexpr std::int64_t kMaxSampleLength = 63488;
constexpr std::int64_t kMaxDigestLengthCap = 2147483583;

constexpr const char* kLicense =
    "ks-mysql-query, Kestrune's MySQL query capture agent.\n"
    "Copyright Kestrune. Use of this program is subject to the terms of the Kestrune\n"
    "service agreement under which it was supplied.\n"
    "\n"
    "This program includes the following software, used under their licences:\n"
// The Windows build carries no libpcap and no OpenSSL (Npcap is installed on its own; TLS
// and hashing are Windows' own), but the MinGW-w64 runtime.
#ifdef _WIN32
    "  zlib (zlib licence), libcurl (curl licence), RE2 (BSD licence),\n"
    "  nlohmann/json (MIT licence), {fmt} (MIT licence), the MinGW-w64 runtime and\n"
    "  winpthreads (ZPL 2.1 and MIT licences).\n"
    "Packets are captured through Npcap, which is installed separately.";
#else
    "  libpcap (BSD licence), zlib (zlib licence), libcurl (curl licence),\n"
    "  RE2 (BSD licence), nlohmann/json (MIT licence), OpenSSL (Apache licence 2.0),\n"
    "  {fmt} (MIT licence).";
#endif

[[noreturn]] void exitNow(int code) {
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(code);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

CaptureOptionValues captureOptionValues(const AgentOptions& o) {
    CaptureOptionValues v;
    v.binding = o.binding;
    v.bindingAddInterfaces = o.bindingAddInterfaces;
    v.supportIPv6 = o.supportIpv6;
    v.captureMode = o.captureMode;
    v.captureDevice = o.captureDevice;
    v.dumpFile = o.dumpFile;
    v.bufferSize = o.captureBuflen;
    v.snaplen = o.captureSnaplen;
    v.timeoutMs = o.captureTimeout;
    v.vlanLevel = o.vlanLevel;
    v.vlanId = o.vlanId;
    v.subsampling = o.captureSubsampling;
    v.maxConn = o.maxConn;
    v.streamLengthLimit = o.streamLengthLimit;
    v.numProcs = o.numProcs;
    return v;
}

}  // namespace

void DeclareAll(config::Config& cfg) {
    cfg.Name = kAgentName;
    cfg.Version = kAgentVersion;
    cfg.Synopsis = kAgentSynopsis;
    cfg.ConfigFile = kDefaultConfigFiles;
    cfg.EnvPrefix = kEnvPrefix;
    cfg.ParameterStorePrefix.clear();
    cfg.Init();
    DeclareDigestOptions(cfg);
    DeclareAgentOptions(cfg);
}

std::string LockName(std::uint64_t hostId) { return fmt::format("{}_{}", kAgentName, hostId); }

Error LockAgentProcess(const AgentOptions& o) {
    static std::mutex mu;
    static std::string held;  // guarded by mu: the lock file this process holds
    std::lock_guard<std::mutex> lk(mu);
    const std::string path = (std::filesystem::path(o.lockDir) / LockName(o.hostId)).string();
    if (held == path) return {};
    if (Error e = platform::LockProcess(o.lockDir, LockName(o.hostId))) return e;
    held = path;
    return {};
}

bool TakeAgentLockOrDie(const AgentOptions& o) {
    const Error e = LockAgentProcess(o);
    if (!e) return true;
    if (e.text() == platform::kLockHeldText) return false;
    // Anything else is not another instance: say what it is.
    log::Fatalf("{}", e.text());
}

DriverSettings ValidateAndApply(AgentOptions& o, config::Config& cfg) {
    DriverSettings ds;
    // Requests to print something end the run before anything is checked.
    if (o.helpSecret) {
        cfg.Usage(true);
        exitNow(kExitOK);
    }
    if (o.license) {
        std::cout << kLicense << "\n";
        exitNow(kExitOK);
    }
    if (o.buildVersion) {
        std::cout << ds.buildDescription << "\n";
        exitNow(kExitOK);
    }
    log::SetLevel(static_cast<int>(std::clamp<std::int64_t>(o.logLevel, -1, 8)));
    if (o.hostId == 0) log::Fatalf("host-id flag required.");

    // Live capture needs capture rights; reading a file does not.
    if (o.dumpFile.empty() && !platform::CurrentProcessHasPrivileges(platform::kElevatedAdmin)) {
        log::FatalExitCode(kExitNotElevated, "need to run as root / elevated admin");
    }
    if (o.apiToken.empty()) log::FatalExitCode(kExitNoToken, "api-token flag required.");
    // The service: network set-up, client, and the configuration it holds for us.
    ds.api = ConnectService(o, cfg);

    // Sample lengths out of range fall back to the largest a sample may have.
    if (o.maxSampleLength < 1 || o.maxSampleLength > kMaxSampleLength) o.maxSampleLength = kMaxSampleLength;
    if (o.maxImportantSampleLength < 1 || o.maxImportantSampleLength > kMaxSampleLength) {
        o.maxImportantSampleLength = kMaxSampleLength;
    }
    o.maxImportantSampleLength = std::max(o.maxImportantSampleLength, o.maxSampleLength);
    // Dynamic sample texts need sampling.
    if (o.dynSampleText) o.disableSampling = false;
    // How background tasks are restarted after a fault.
    {
        robustly::RunOptions ro;
        ro.RateLimit = o.robustRate;
        ro.Timeout = o.robustTimeout;
        ro.PrintStack = true;
        ro.Logger = [](const std::string& text) { log::Warnf("{}", text); };
        ds.robust = std::move(ro);
    }

    // Log output; the level set above survives the switch.
    const int level = log::GetLevel();
    if (o.logType == "file") {
        const std::string path =
            (std::filesystem::path(o.logDir) / fmt::format("{}_{}.log", kAgentName, o.hostId)).string();
        log::LogfileOptions lo;
        lo.MaxSize = o.logMaxSize * 1000000;
        lo.MaxBackups = static_cast<int>(o.logMaxBackups);
        lo.CaptureStderr = true;
        lo.CaptureStdout = true;
        if (auto err = log::UseLogfile(path, lo)) log::Fatalf("{}", err.text());
    } else if (o.logType == "stderr") {
        // standard error stays the output
    } else if (o.logType == "syslog") {
        if (auto err = log::UseSyslog(kAgentName)) log::Fatalf("{}", err.text());
    } else {
        log::Fatalf("illegal value for --log-type:{}", o.logType);
    }
    log::SetLevel(level);
    // Unexpected answers of the service are worth a warning in the agent's log.
    if (ds.api) ds.api->SetLogger([](const std::string& text) { log::Warnf("{}", text); });

    // Bindings, IPv6, capture mode and the rest of the capture settings, resolved once.
    {
        auto capture = MakeCaptureConfig(captureOptionValues(o));
        if (!capture) log::Fatalf("{}", capture.error().text());
        ds.capture = std::move(*capture);
    }
    o.binding = ds.capture.binding;
    o.captureMode = lower(o.captureMode);
    if (static_cast<std::uint64_t>(o.maxDigestLength) > static_cast<std::uint64_t>(kMaxDigestLengthCap)) {
        o.maxDigestLength = kMaxDigestLengthCap;
    }
    // The sampling filters, built once: a bad pattern is fatal at start-up, and a bad
    // item of the debug list is warned about now.
    {
        auto filters = MakeSampleFilters(o);
        if (!filters) log::Fatalf("{}", filters.error().text());
        ds.sampleFilters = std::move(*filters);
    }
    // A bad comment pattern is fatal here, before the decoder would reject it.
    if (!o.queryCommentPattern.empty() && o.queryCommentPattern != "*") {
        RE2 re(o.queryCommentPattern, RE2::Quiet);
        if (!re.ok()) {
            log::Fatalf("Invalid query-comment-pattern regexp {} : {}", gofmt::Quote(o.queryCommentPattern),
                        re.error());
        }
    }

    // Digest options (19 and the digest post-processing), then the decoder's.
    DigestSettings d;
    d.MaxDigestLength = o.maxDigestLength;
    d.CollapsiblePrefixes = o.digestPfxCollapse;
    d.Stopwords = o.digestStopwords;
    d.TagBlacklist = o.tagBlacklist;
    d.TagDelimiters = o.tagDelimiters;
    d.TruncateMultiStatements = o.truncateMultiStatements;
    d.StripSelectColumns = o.stripSelectColumns;
    d.StripUpdateColumns = o.stripUpdateColumns;
    d.StripInsertColumns = o.stripInsertColumns;
    d.DigestTags = o.digestTags;
    d.CollapseSelectTables = o.collapseSelectTables;
    d.CollapseWhereConditions = o.collapseWhereConditions;
    d.StripColumnsRegexp = o.stripColumnsRegexp;
    d.StripColumnsRegexpInsert = o.stripColumnsRegexpInsert;
    d.StripColumnsRegexpSelect = o.stripColumnsRegexpSelect;
    d.StripColumnsRegexpUpdate = o.stripColumnsRegexpUpdate;
    d.CollapseTablesRegexpSelect = o.collapseTablesRegexpSelect;
    d.CollapseWhereCondRegexp = o.collapseWhereCondRegexp;
    d.DigestFlagTriggers = o.digestFlagTriggers;
    d.TriggerFlags = o.triggerFlags;
    d.QueryCommentPattern = o.queryCommentPattern;
    auto digestConfig = DigestConfig::Make(d);
    if (!digestConfig) log::Fatalf("{}", digestConfig.error().text());

    mysql::DecoderSettings ms;
    ms.compressionSupport = o.compressionSupport;
    ms.maxPrepStmts = o.maxPrepStmts;
    ms.maxExecutePayload = o.maxExecutePayload;
    ms.digestBlacklistPattern = o.digestBlacklistPattern;
    ms.rtimeWarn = o.rtimeWarn;
    ms.ansiQuotes = o.ansiQuotes;
    ms.tagWithConnIdLevel = o.tagWithConnIdLevel;
    ms.retainQueryText = !o.disableSampling || !o.queryLog.empty();
    // Samples are cut to the sample lengths: one byte more shows a sampler the text was
    // longer than its limit.
    ms.maxTextBytes = static_cast<size_t>(std::max(o.maxSampleLength, o.maxImportantSampleLength)) + 1;
    ms.queryCommentPattern = o.queryCommentPattern;
    ms.debugQueries = o.debugQueries;
    ms.baseDigestFlags = (*digestConfig)->BaseFlags();
    auto decoder = mysql::MakeDecoderConfig(ms, *digestConfig, std::make_shared<DigestSwitches>(**digestConfig));
    if (!decoder) log::Fatalf("{}", decoder.error().text());
    ds.decoder = std::move(*decoder);
    ds.configReport = ConfigReport(cfg.CurrentConfig());
    return ds;
}

namespace {
std::atomic<bool> g_signalsHandled{false};
std::atomic<bool> g_interruptEndsProcess{false};
}  // namespace

bool InterruptEndsProcess() { return g_interruptEndsProcess.load(); }

void HandleStandardSignals(InterruptHandlerArgs args) {
    if (g_signalsHandled.exchange(true)) throw ProgrammingFault("HandleStandardSignals called twice");
    if (!args.waitForSignal) args.waitForSignal = platform::WaitForInterrupt;
    if (!args.exitProcess) args.exitProcess = [](int code) { exitNow(code); };
    const std::string sig = args.waitForSignal();
    if (sig.empty()) return;  // the wait was cancelled: the process is ending another way
    if (args.completeAtSignal) args.completeAtSignal(args);

    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool sent = false;
        bool cleanupDone = false;
        std::string extraTag;
    };
    auto sh = std::make_shared<Shared>();
    const auto deadline = std::chrono::steady_clock::now() + args.wait;

    // Both run at once, each bounded by the same deadline. Once the process ends they
    // end with it; when exitProcess returns (tests), they are joined.
    const bool sending = static_cast<bool>(args.sendShutdownEvent);
    std::jthread sender;
    if (sending) {
        sender =
            std::jthread([sh, send = args.sendShutdownEvent,
                          msg = fmt::format("{} {} stopped: signal received ({})", args.agentName, args.version, sig)] {
                (void)send(msg);  // a failure is logged by the sender
                std::lock_guard<std::mutex> lk(sh->mu);
                sh->sent = true;
                sh->cv.notify_all();
            });
    }
    const bool cleaning = static_cast<bool>(args.cleanup);
    std::jthread cleaner;
    if (cleaning) {
        cleaner = std::jthread([sh, cleanup = args.cleanup, sig] {
            std::string tag;
            try {
                tag = cleanup(sig) ? "[extra:clean]" : "[extra:dirty]";
            } catch (const std::exception& e) {
                log::Debugf("PANIC: {}\n{}", e.what(), FaultStack());
                tag = "[extra:panic]";
            }
            std::lock_guard<std::mutex> lk(sh->mu);
            sh->cleanupDone = true;
            sh->extraTag = tag;
            sh->cv.notify_all();
        });
    }

    std::string eventTag = sending ? "[event:timeout]" : "[event:none]";
    std::string extraTag;
    {
        std::unique_lock<std::mutex> lk(sh->mu);
        sh->cv.wait_until(lk, deadline, [&] { return (!sending || sh->sent) && (!cleaning || sh->cleanupDone); });
        if (sending && sh->sent) eventTag = "[event:sent]";
        if (cleaning) {
            extraTag = sh->cleanupDone
                           ? sh->extraTag
                           : fmt::format("[extra:timeout:cleanup still running after {}]", gofmt::Duration(args.wait));
        }
    }
    log::Println(args.agentName, "version", args.version, "exiting on", sig, eventTag, extraTag);
    args.exitProcess(kExitOK);
}

namespace {

// What the interrupt handler may use, filled in as start-up makes it.
struct InterruptState {
    std::mutex mu;  // guards the fields below
    std::uint64_t hostId = 0;
    bool driverRunning = false;
    std::function<Error(const std::string& message)> sendShutdownEvent;  // once the client exists
};

}  // namespace

int Main(int argc, char** argv) {
    // The outermost guard; the interrupt hook goes in before any thread starts.
    platform::ArmCatchPanic();
    platform::InstallInterruptHook();
    // Fault reports show where a fault was thrown, not where it was caught.
    KeepThrowStacks();

    // The interrupt handler runs from the very start, so that an interrupt while
    // start-up waits (a configuration file that is a FIFO, a slow name lookup) ends the
    // process like any other. Once the driver runs, an interrupt stops the capture and
    // waits, within the handler's deadline, for the driver's shutdown: the queues drain
    // and what was counted since the last tick is still reported.
    auto state = std::make_shared<InterruptState>();
    auto driverDone = std::make_shared<Channel<Unit>>(0);
    // Lives until the process ends; should Main return, the wait is cancelled and the
    // thread joined (a handler already at work ends the process itself).
    struct InterruptTask {
        std::jthread thread;
        ~InterruptTask() {
            platform::CancelInterruptWait();
            if (thread.joinable()) thread.join();
        }
    } interrupts;
    interrupts.thread = std::jthread([state, driverDone] {
        InterruptHandlerArgs ia;
        ia.completeAtSignal = [state, driverDone](InterruptHandlerArgs& a) {
            std::lock_guard<std::mutex> lk(state->mu);
            a.hostId = state->hostId;
            a.sendShutdownEvent = state->sendShutdownEvent;
            if (!state->driverRunning) return;
            g_interruptEndsProcess = true;
            a.cleanup = [driverDone](const std::string&) {
                StopAllSniffers();
                driverDone->receive();  // closed once the driver has shut down
                return true;
            };
        };
        HandleStandardSignals(std::move(ia));
    });

    // Identity, options, parsing.
    static config::Config cfg;
    DeclareAll(cfg);
    cfg.SetParameterStoreFactory(api::ParameterStoreFactoryFromEnvironment());
    {
        std::random_device rd;
        std::srand(static_cast<unsigned>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count() ^
            rd()));
    }
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    cfg.SetCommandLine(std::move(args));
    if (auto err = cfg.Parse()) log::Fatalf("{}", err.text());
    if (auto code = cfg.ExitRequested()) exitNow(*code);

    // The driver keeps a reference to the options for the rest of the process.
    static AgentOptions options = ReadAgentOptions(cfg);
    DriverSettings settings = ValidateAndApply(options, cfg);

    // The single-instance lock needs what only the entry point has, so it is taken
    // here, before the driver starts.
    const char* supervised = std::getenv("__KS_SUPERVISOR");
    if ((supervised == nullptr || *supervised == '\0') && !TakeAgentLockOrDie(options)) {
        std::fprintf(stderr, "another instance appears to be running\n");
        exitNow(kExitLocked);
    }
    {
        std::lock_guard<std::mutex> lk(state->mu);
        state->hostId = options.hostId;
        state->driverRunning = true;
        if (settings.api) {
            state->sendShutdownEvent = [client = settings.api, host = options.hostId](const std::string& message) {
                return api::SendShutdownEvent(api::EventsThrough(*client), host, message).err;
            };
        }
    }

    RunSnifferAgent(options, std::move(settings));
    driverDone->close();
    return kExitOK;
}

}  // namespace ks::app
