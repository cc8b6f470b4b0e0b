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

#include "app/tasks.h"
#include "config/config.h"
#include "core/gofmt.h"
#include "core/robust.h"
#include "digest/options.h"
#include "log/log.h"
#include "mysql/decoder.h"
#include "pipeline/config.h"
#include "platform/privileges.h"
#include "platform/process_lock.h"
#include "platform/signals.h"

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
    "  libpcap (BSD licence), zlib (zlib licence), libcurl (curl licence),\n"
    "  RE2 (BSD licence), nlohmann/json (MIT licence), OpenSSL (Apache licence 2.0),\n"
    "  {fmt} (MIT licence).";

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

bool LockAgentProcess(const AgentOptions& o) {
    static std::mutex mu;
    static std::string held;
    std::lock_guard<std::mutex> lk(mu);
    const std::string path = (std::filesystem::path(o.lockDir) / LockName(o.hostId)).string();
    if (held == path) return true;
    if (platform::LockProcess(o.lockDir, LockName(o.hostId))) return false;
    held = path;
    return true;
}

DriverSettings ValidateAndApply(AgentOptions& o, const config::Config& cfg) {
    DriverSettings ds;
    // 1. Printing requests, the log level, the host id.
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

    // 2. Live capture needs capture rights; reading a file does not.
    if (o.dumpFile.empty() && !platform::CurrentProcessHasPrivileges(platform::kElevatedAdmin)) {
        log::FatalExitCode(kExitNotElevated, "need to run as root / elevated admin");
    }
    // 3.
    if (o.apiToken.empty()) log::FatalExitCode(kExitNoToken, "api-token flag required.");

    // 7. Sample lengths.
    if (o.maxSampleLength < 1 || o.maxSampleLength > kMaxSampleLength) o.maxSampleLength = kMaxSampleLength;
    if (o.maxImportantSampleLength < 1 || o.maxImportantSampleLength > kMaxSampleLength) {
        o.maxImportantSampleLength = kMaxSampleLength;
    }
    o.maxImportantSampleLength = std::max(o.maxImportantSampleLength, o.maxSampleLength);
    // 8.
    if (o.dynSampleText) o.disableSampling = false;
    // 10. Robust runner.
    {
        robustly::RunOptions ro;
        ro.RateLimit = o.robustRate;
        ro.Timeout = o.robustTimeout;
        ro.PrintStack = true;
        ro.Logger = [](const std::string& text) { log::Warnf("{}", text); };
        SetRobustOptions(std::move(ro));
    }

    // 11. Log output.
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
    // 21.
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
    auto flags = ApplyDigestSettings(d);
    if (!flags) log::Fatalf("{}", flags.error().text());

    mysql::DecoderSettings ms;
    ms.compressionSupport = o.compressionSupport;
    ms.maxPrepStmts = o.maxPrepStmts;
    ms.maxExecutePayload = o.maxExecutePayload;
    ms.digestBlacklistPattern = o.digestBlacklistPattern;
    ms.rtimeWarn = o.rtimeWarn;
    ms.ansiQuotes = o.ansiQuotes;
    ms.tagWithConnIdLevel = o.tagWithConnIdLevel;
    ms.retainQueryText = !o.disableSampling || !o.queryLog.empty();
    ms.queryCommentPattern = o.queryCommentPattern;
    ms.debugQueries = o.debugQueries;
    ms.baseDigestFlags = *flags;
    if (auto err = mysql::ApplyDecoderSettings(ms)) log::Fatalf("{}", err.text());
    return ds;
}

namespace {
std::atomic<bool> g_signalsHandled{false};
}  // namespace

void HandleStandardSignals(InterruptHandlerArgs args) {
    if (g_signalsHandled.exchange(true)) throw ProgrammingFault("HandleStandardSignals called twice");
    if (!args.waitForSignal) args.waitForSignal = platform::WaitForInterrupt;
    if (!args.exitProcess) args.exitProcess = [](int code) { exitNow(code); };
    const std::string sig = args.waitForSignal();

    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool sent = false;
        bool cleanupDone = false;
        std::string extraTag;
    };
    auto sh = std::make_shared<Shared>();
    const auto deadline = std::chrono::steady_clock::now() + args.wait;

    const bool sending = static_cast<bool>(args.sendShutdownEvent);
    if (sending) {
        std::thread([sh, send = args.sendShutdownEvent,
                     msg = fmt::format("{} {} stopped: signal received ({})", args.agentName, args.version, sig)] {
            (void)send(msg);  // a failure is logged by the sender
            std::lock_guard<std::mutex> lk(sh->mu);
            sh->sent = true;
            sh->cv.notify_all();
        }).detach();
    }
    const bool cleaning = static_cast<bool>(args.cleanup);
    if (cleaning) {
        std::thread([sh, cleanup = args.cleanup, sig] {
            std::string tag;
            try {
                tag = cleanup(sig) ? "[extra:clean]" : "[extra:dirty]";
            } catch (const std::exception& e) {
                log::Debugf("PANIC: {}\n{}", e.what(), robustly::StackTrace());
                tag = "[extra:panic]";
            }
            std::lock_guard<std::mutex> lk(sh->mu);
            sh->cleanupDone = true;
            sh->extraTag = tag;
            sh->cv.notify_all();
        }).detach();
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

int Main(int argc, char** argv) {
    // A1: the outermost guard; the interrupt hook goes in before any thread starts.
    platform::ArmCatchPanic();
    platform::InstallInterruptHook();

    // A2, A3: identity, options, parsing.
    static config::Config cfg;
    DeclareAll(cfg);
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

    // The driver keeps a reference to the options for the rest of the process.
    static AgentOptions options = ReadAgentOptions(cfg);
    DriverSettings settings = ValidateAndApply(options, cfg);

    // B1 and B4 need what only the entry point has (the API client), so they are
    // done here, before the driver starts.
    const char* supervised = std::getenv("__KS_SUPERVISOR");
    if ((supervised == nullptr || *supervised == '\0') && !LockAgentProcess(options)) {
        std::fprintf(stderr, "another instance appears to be running\n");
        exitNow(kExitLocked);
    }
    std::thread([hostId = options.hostId] {
        InterruptHandlerArgs ia;
        ia.hostId = hostId;
        HandleStandardSignals(std::move(ia));
    }).detach();

    // A5.
    RunSnifferAgent(options, std::move(settings));
    return kExitOK;
}

}  // namespace ks::app
