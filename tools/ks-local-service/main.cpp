// ks-local-service: the peers of ks-mysql-query on one host (aggregator socket, API,
// metrics-agent socket), an SQLite store of what they receive, and the views of it (a
// terminal table, a web page, a Prometheus endpoint).
//
//   ks-local-service [serve] [options]   run the service until SIGINT or SIGTERM
//   ks-local-service top [options]       the top digests from the state folder's database
//   ks-local-service --version | --help
//
// Options come from the command line, the environment (KS_<NAME>) and the configuration
// files, as for the agent. Exit codes: 0 normal end (a signal, --once, help, version);
// 1 the service could not start or the database could not be read; 2 a command line it
// cannot run; 3 the parts did not stop within the stop deadline.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "config/config.h"
#include "core/version.h"
#include "local_service/aggregator_sink.h"
#include "local_service/api_server.h"
#include "local_service/mariadb_source.h"
#include "local_service/metrics_peer.h"
#include "local_service/store.h"
#include "local_service/tls_identity.h"
#include "local_service/top_view.h"
#include "local_service/web_server.h"
#include "log/log.h"

namespace {

using namespace ks;
using namespace ks::local_service;

constexpr const char* kProgram = "ks-local-service";
constexpr const char* kSynopsis =
    "Kestrune's local service for ks-mysql-query: it stands in on this host for the agent's\n"
    "peers (aggregator, API, metrics agent), stores what the agent sends and shows the top queries.\n"
    "Commands: serve (the default) runs the service; top shows the top digests.\n";
// Both files are passed as one comma-separated list, the service's own file first and the shared
// one second.
constexpr const char* kConfigFiles = "/etc/kestrune/ks-local-service.conf,/etc/kestrune/global.conf";

constexpr int kExitOK = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitStopTimeout = 3;

// How long the parts get to stop after a signal before the process ends anyway.
constexpr auto kStopDeadline = std::chrono::seconds(5);

// Each field points into storage owned by the Config that declare() registered it on. The values
// are filled in only by cfg.Parse, so they are read after it, and only while that Config lives; in
// run it outlives runTop and runServe.
struct Options {
    std::string* stateDir;
    std::string* logType;
    std::string* logDir;
    std::int64_t* logLevel;
    std::int64_t* logMaxSize;
    std::int64_t* logMaxBackups;
    std::string* aggrSocket;
    std::string* aggrUdp;
    std::string* apiAddress;
    std::int64_t* apiPort;
    bool* apiPlainHttp;
    std::string* apiToken;
    std::string* apiTokenFile;
    std::string* agentConfig;
    std::string* runDir;
    std::uint64_t* hostId;
    std::string* metricsSocket;
    std::string* mariadbDsn;
    std::string* mariadbPasswordFile;
    std::string* httpAddress;
    std::int64_t* httpPort;
    std::string* chartJs;
    std::int64_t* metricsMaxDigests;
    // top
    bool* once;
    std::string* sort;
    config::Duration* window;
    config::Duration* interval;
    std::int64_t* limit;
    std::int64_t* width;
};

// Name, version, synopsis, file list and the KS prefix are set before Init, and every option is
// registered after it. The top options are registered for every command, so serve accepts them but
// validate checks them only for top. Two options are marked sensitive: the token and the DSN,
// whose help text shows that it can hold a password.
Options declare(config::Config& cfg) {
    cfg.Name = kProgram;
    cfg.Version = kVersion;
    cfg.Synopsis = kSynopsis;
    cfg.ConfigFile = kConfigFiles;
    cfg.EnvPrefix = "KS";
    cfg.Init();
    Options o{};
    o.stateDir =
        cfg.String("state-dir", "/var/lib/kestrune", "Folder of the service's database, TLS certificate and API token");
    o.logType = cfg.String("log-type", "stderr", "Output type for logging (file|stderr)");
    o.logDir = cfg.String("log-dir", "/var/log/kestrune/", "Directory of the log file (for --log-type=file)");
    o.logLevel =
        cfg.Int("log-level", 4,
                fmt::format("Logging level ({}, {}, ... {})", log::LevelName(0), log::LevelName(1), log::LevelName(6)));
    o.logMaxSize = cfg.Int("log-max-size", 50, "Max. size (in MB) for the log; zero to disable rotation");
    o.logMaxBackups = cfg.Int("log-max-backups", 5, "Max. number of logs to keep (0=infinite)");
    o.aggrSocket = cfg.String("aggr-socket", kDefaultAggregatorSocket,
                              "Unix socket the agent's aggregator client writes to (empty: none)");
    o.aggrUdp = cfg.String("aggr-udp", kDefaultAggregatorUdp, "UDP host:port for aggregator datagrams (empty: none)");
    o.apiAddress = cfg.String("api-address", "127.0.0.1", "Address the agent's API is served on");
    o.apiPort = cfg.Int("api-port", 8443, "Port of the agent's API (0: any free port)");
    o.apiPlainHttp = cfg.Bool("api-plain-http", false, "Serve the agent's API over plain HTTP instead of HTTPS");
    o.apiToken = cfg.String("api-token", "", "Bearer token the agent must present (default: from --api-token-file)");
    o.apiTokenFile = cfg.String("api-token-file", "",
                                "File holding the API token (default: <state-dir>/api-token, made on first run)");
    o.agentConfig =
        cfg.String("agent-config", "", "File served as the agent's configuration (JSON object or name=value lines)");
    o.runDir = cfg.String("run-dir", "/var/run/kestrune", "Base run directory of Kestrune's agents");
    o.hostId = cfg.Uint("host-id", 1, "Host id of the agent (names its metrics-agent socket)");
    o.metricsSocket = cfg.String("metrics-socket", "",
                                 "Metrics-agent socket path (default: <run-dir>/ks-mysql-metrics_<host-id>/ipc)");
    o.mariadbDsn = cfg.String("mariadb-dsn", "",
                              "MariaDB to describe to the agent: user:password@tcp(host:port)/db or mysql://...");
    o.mariadbPasswordFile = cfg.String("mariadb-password-file", "", "File whose first line is the MariaDB password");
    o.httpAddress = cfg.String("http-address", "127.0.0.1", "Address of the web page and /metrics");
    o.httpPort = cfg.Int("http-port", 8036, "Port of the web page and /metrics (0: any free port)");
    o.chartJs = cfg.String("chart-js", std::string(kDefaultChartJsPath), "Chart.js file served to the page");
    // The size_t default is cast because Int takes and stores int64 values.
    o.metricsMaxDigests = cfg.Int("metrics-max-digests", static_cast<std::int64_t>(kDefaultExportedDigests),
                                  "Digests exported on /metrics at most (those with the most time)");
    o.once = cfg.Bool("once", false, "top: print the table once, without escape codes, and exit");
    o.sort = cfg.String("sort", "time", "top: sort key (time, calls, mean, p99, errors, rows)");
    o.window = cfg.Dur("window", std::chrono::seconds(60), "top: the time window the table covers");
    o.interval = cfg.Dur("interval", std::chrono::seconds(2), "top: time between redraws");
    o.limit = cfg.Int("limit", 20, "top: rows shown");
    o.width = cfg.Int("width", 0, "top: columns to fit (0: the terminal's width, or no limit)");
    cfg.MarkSensitive({"api-token", "mariadb-dsn"});
    return o;
}

void usageLine(std::FILE* f) {
    std::fprintf(f, "usage: %s [serve|top] [--option=value ...]  (%s --help lists the options)\n", kProgram, kProgram);
}

// Where the registry's parser stops in `args`: past every option and its value. Anything
// left there is an argument the program does not take.
size_t optionsEnd(const config::Config& cfg, const std::vector<std::string>& args) {
    // Scans the arguments the way the parser consumes them. A lone "-", a non-dash word or "--"
    // stops the scan at that index. "--name=value" is a single argument. "--name value" also
    // consumes the next argument unless the option is a bool flag. An unknown name consumes
    // nothing. Example: {"--limit","5","extra"} skips "5" and returns 2, which run reports as the
    // unexpected "extra".
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a.size() < 2 || a[0] != '-' || a == "--") return i;
        // Strips one or two dashes, so "-limit" and "--limit" look up the same option.
        std::string name = a.substr(a[1] == '-' ? 2 : 1);
        if (name.find('=') != std::string::npos) continue;
        const config::Option* opt = cfg.Lookup(name);
        if (opt && !opt->value->IsBoolFlag()) ++i;
    }
    return args.size();
}

Error validatePort(const char* name, std::int64_t port) {
    // Zero passes, because both port options take 0 to mean any free port; 65536 and any negative
    // value fail.
    if (port < 0 || port > 65535) return Error(fmt::format("invalid value {} for flag -{}: not a port", port, name));
    return {};
}

// What the options say beyond their kinds: checked before anything starts.
Error validate(const Options& o, const std::string& command) {
    if (auto e = validatePort("api-port", *o.apiPort)) return e;
    if (auto e = validatePort("http-port", *o.httpPort)) return e;
    if (*o.logType != "file" && *o.logType != "stderr") {
        return Error(fmt::format("illegal value for --log-type: {}", *o.logType));
    }
    if (o.stateDir->empty()) return Error("--state-dir must not be empty");
    if (*o.metricsMaxDigests < 1) return Error("--metrics-max-digests must be at least 1");
    if (command == "top") {
        // runTop later dereferences ParseTopSort's result without checking it, relying on this
        // check having passed.
        if (auto sort = ParseTopSort(*o.sort); !sort) return sort.error();
        if (*o.window < std::chrono::seconds(1)) return Error("--window must be at least 1s");
        if (*o.interval < std::chrono::milliseconds(100)) return Error("--interval must be at least 100ms");
        if (*o.limit < 1 || *o.limit > 10000) return Error("--limit must be between 1 and 10000");
        if (*o.width < 0) return Error("--width must not be negative");
    }
    if (!o.mariadbDsn->empty()) {
        // The DSN, and the password file if one is named, is parsed here only to fail early with
        // exit code 2; startService parses it again to build the source.
        if (auto dsn = ParseMariadbDsn(*o.mariadbDsn, *o.mariadbPasswordFile); !dsn) {
            return Error(fmt::format("--mariadb-dsn: {}", dsn.error().text()));
        }
    }
    return {};
}

Error setUpLog(const Options& o) {
    // Clamping to -1..8 before narrowing to int stops a huge option value from wrapping into
    // another level.
    log::SetLevel(static_cast<int>(std::clamp<std::int64_t>(*o.logLevel, -1, 8)));
    if (*o.logType != "file") return {};
    // The level is read and set again after UseLogfile, so file logging runs at the level chosen
    // above.
    const int level = log::GetLevel();
    log::LogfileOptions lo;
    // Megabytes are decimal here: the default 50 gives 50,000,000 bytes.
    lo.MaxSize = *o.logMaxSize * 1000000;
    lo.MaxBackups = static_cast<int>(*o.logMaxBackups);
    // For example, log-dir /var/log/kestrune/ and host id 1 give
    // /var/log/kestrune/ks-local-service_1.log.
    const std::string path =
        (std::filesystem::path(*o.logDir) / fmt::format("{}_{}.log", kProgram, *o.hostId)).string();
    if (auto e = log::UseLogfile(path, lo)) return e;
    log::SetLevel(level);
    return {};
}

// The token the agent must present: given, read from a file, or the state folder's own.
Result<std::string> apiToken(const Options& o) {
    // Precedence: a token given directly wins, then the token file, then the token kept in the
    // state folder.
    if (!o.apiToken->empty()) return *o.apiToken;
    if (o.apiTokenFile->empty()) return LoadOrCreateApiToken(*o.stateDir);
    std::ifstream in(*o.apiTokenFile);
    std::string token;
    // Only the first line is used. An empty file fails here (getline reads nothing), while a line
    // of only whitespace fails just below.
    if (!in || !std::getline(in, token))
        return Error(fmt::format("cannot read the API token from {}", *o.apiTokenFile));
    const auto first = token.find_first_not_of(" \t\r\n");
    const auto last = token.find_last_not_of(" \t\r\n");
    if (first == std::string::npos) return Error(fmt::format("the API token file {} is empty", *o.apiTokenFile));
    // Spaces, tabs, CR and LF are trimmed from both ends: "  abc\r" gives "abc". last is at least
    // first whenever first was found.
    return token.substr(first, last - first + 1);
}

// The handler only stores into an atomic flag, which RunTopLoop is given, so a signal ends the
// loop instead of the process.
std::atomic<bool> g_topStop{false};
extern "C" void onTopSignal(int) { g_topStop.store(true); }

int runTop(const Options& o) {
    auto store = Store::OpenReadOnly(*o.stateDir);
    if (!store) {
        std::fprintf(stderr, "%s: cannot read the database in %s: %s (is `%s serve --state-dir=%s` running?)\n",
                     kProgram, o.stateDir->c_str(), store.error().text().c_str(), kProgram, o.stateDir->c_str());
        return kExitFailed;
    }
    // sa_flags stays zero. Installed after the store opens, the handlers let SIGINT and SIGTERM go
    // through runTop's own ending: trailing newline, flush and exit code.
    struct sigaction sa {};
    sa.sa_handler = onTopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    TopLoopOptions t;
    // The window is truncated to whole seconds (90.5 s gives 90), and validate has already ensured
    // that it is at least 1.
    t.WindowSeconds = std::chrono::duration_cast<std::chrono::seconds>(*o.window).count();
    t.Sort = *ParseTopSort(*o.sort);
    t.Limit = static_cast<size_t>(*o.limit);
    t.Interval = std::chrono::duration_cast<std::chrono::milliseconds>(*o.interval);
    // A width of 0 is passed through; per the option's help it means the terminal's width, or no
    // limit.
    t.Width = static_cast<size_t>(*o.width);
    t.Once = *o.once;
    auto done = RunTopLoop(**store, t, g_topStop, stdout);
    // Only the redrawing mode gets a trailing newline after the loop ends; --once output is left
    // as it is.
    if (!t.Once) std::fputs("\n", stdout);
    std::fflush(stdout);
    if (!done) {
        std::fprintf(stderr, "%s: %s\n", kProgram, done.error().text().c_str());
        return kExitFailed;
    }
    return kExitOK;
}

// Every running part of the service, stopped in the reverse order of their start.
struct Service {
    // The other parts are built on *store, so it is declared first and Stop closes it last.
    std::unique_ptr<Store> store;
    std::unique_ptr<AggregatorSink> aggregator;
    std::unique_ptr<ApiServer> api;
    std::unique_ptr<MariadbSource> mariadb;
    std::unique_ptr<MetricsPeer> metrics;
    std::unique_ptr<WebServer> web;

    // Each part is null-checked, so Stop also works after a start that failed part way. The
    // metrics peer, which holds a pointer to the MariaDB source, is stopped before that source.
    void Stop() {
        if (web) web->Stop();
        if (metrics) metrics->Stop();
        if (mariadb) mariadb->Stop();
        if (api) api->Stop();
        if (aggregator) aggregator->Stop();
        if (store) store->Close();
    }
};

// Starts every part; the first failure is returned, with the parts already running left
// for the caller to stop.
Error startService(const Options& o, Service& s) {
    // Parts start in this order: store, aggregator, API, MariaDB source, metrics peer, web page.
    // Each part is stored in s before its Start, so a part that failed to start is still stopped
    // by the caller.
    auto store = Store::Open(*o.stateDir);
    if (!store) return Error(fmt::format("cannot open the database in {}: {}", *o.stateDir, store.error().text()));
    s.store = std::move(*store);
    log::Printf("database {}", Store::DbPath(*o.stateDir));

    // With both the socket and the UDP address empty no aggregator is made, and logStats then uses
    // empty stats.
    if (!o.aggrSocket->empty() || !o.aggrUdp->empty()) {
        AggregatorSinkOptions ao;
        ao.SocketPath = *o.aggrSocket;
        ao.UdpAddress = *o.aggrUdp;
        s.aggregator = std::make_unique<AggregatorSink>(*s.store, ao);
        if (auto e = s.aggregator->Start()) return Error(fmt::format("aggregator sink: {}", e.text()));
        if (!ao.SocketPath.empty()) log::Printf("aggregator socket {}", ao.SocketPath);
        if (!ao.UdpAddress.empty()) log::Printf("aggregator UDP {} (port {})", ao.UdpAddress, s.aggregator->UdpPort());
    }

    ApiServerOptions api;
    api.Address = *o.apiAddress;
    api.Port = static_cast<int>(*o.apiPort);
    api.PlainHttp = *o.apiPlainHttp;
    api.ConfigFile = *o.agentConfig;
    std::string certFile;
    // The TLS identity is needed only for HTTPS. certFile is kept for the log line that tells how
    // to point the agent at the certificate.
    if (!api.PlainHttp) {
        auto tls = TlsIdentity::LoadOrCreate(*o.stateDir);
        if (!tls) return Error(fmt::format("TLS identity in {}: {}", *o.stateDir, tls.error().text()));
        api.CertFile = tls->CertFile();
        api.KeyFile = tls->KeyFile();
        certFile = tls->CertFile();
        if (tls->Created()) log::Printf("made a self-signed certificate: {}", certFile);
    }
    // The token is resolved only after the TLS step, so when it fails the store and the aggregator
    // are already running and are left for the caller's Stop.
    auto token = apiToken(o);
    if (!token) return Error(fmt::format("API token: {}", token.error().text()));
    api.Token = *token;
    s.api = std::make_unique<ApiServer>(*s.store, api);
    if (auto e = s.api->Start()) return Error(fmt::format("API: {}", e.text()));
    if (api.PlainHttp) {
        log::Printf("API {} (plain HTTP)", s.api->BaseUrl());
    } else {
        log::Printf("API {} (agent: --api-uri={} with SSL_CERT_FILE={})", s.api->BaseUrl(), s.api->BaseUrl(), certFile);
    }

    // source stays null without a DSN, and MetricsPeer is then built with nullptr.
    AgentDataSource* source = nullptr;
    if (!o.mariadbDsn->empty()) {
        auto dsn = ParseMariadbDsn(*o.mariadbDsn, *o.mariadbPasswordFile);
        if (!dsn) return Error(fmt::format("--mariadb-dsn: {}", dsn.error().text()));
        s.mariadb = std::make_unique<MariadbSource>(*dsn);
        s.mariadb->Start();
        source = s.mariadb.get();
        log::Printf("describing MariaDB at {} to the agent",
                    dsn->Socket.empty() ? fmt::format("{}:{}", dsn->Host, dsn->Port) : dsn->Socket);
    }
    MetricsPeerOptions mo;
    mo.RunDir = *o.runDir;
    mo.HostId = *o.hostId;
    mo.SocketPath = *o.metricsSocket;
    s.metrics = std::make_unique<MetricsPeer>(*s.store, source, mo);
    if (auto e = s.metrics->Start()) return Error(fmt::format("metrics-agent socket: {}", e.text()));
    log::Printf("metrics-agent socket {}", s.metrics->SocketPath());

    WebServerOptions wo;
    wo.BindAddress = *o.httpAddress;
    wo.Port = static_cast<int>(*o.httpPort);
    wo.ChartJsPath = *o.chartJs;
    wo.Exposition.MaxDigests = static_cast<size_t>(*o.metricsMaxDigests);
    s.web = std::make_unique<WebServer>(*s.store, wo);
    // Here Start returns a Result rather than an Error, hence the check on the value instead of on
    // the error.
    if (auto started = s.web->Start(); !started) return Error(fmt::format("web page: {}", started.error().text()));
    const std::string host =
        wo.BindAddress.find(':') != std::string::npos ? "[" + wo.BindAddress + "]" : wo.BindAddress;
    log::Printf("web page http://{}:{}/ (Prometheus: /metrics)", host, s.web->Port());
    return {};
}

// Stops every part, or ends the process when that takes longer than the deadline.
bool stopWithin(Service& s, std::chrono::seconds deadline) {
    // Stop runs on a separate thread so that this one can give up at the deadline. On false the
    // thread is detached and may still be running, so both callers end the process at once with
    // _exit.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread stopper([&] {
        s.Stop();
        std::lock_guard<std::mutex> lk(mu);
        done = true;
        cv.notify_all();
    });
    std::unique_lock<std::mutex> lk(mu);
    // The predicate covers spurious wakeups and a stopper that finishes before the wait begins.
    if (!cv.wait_for(lk, deadline, [&] { return done; })) {
        stopper.detach();
        return false;
    }
    // done is set only at the very end of the stopper's work, so join here waits just for that
    // thread to exit.
    lk.unlock();
    stopper.join();
    return true;
}

// The aggregator may be absent and falls back to empty stats; api and metrics are used without a
// check, so this is called only after a full start. "refused" counts both unauthorized and bad
// requests.
void logStats(const Service& s) {
    const auto st = s.store->GetStats();
    const auto ag = s.aggregator ? s.aggregator->GetStats() : AggregatorSink::Stats{};
    const auto api = s.api->Stats();
    const auto mp = s.metrics->Stats();
    log::Verbosef(
        "observations {} (malformed datagrams {}), API requests {} (refused {}), samples {}, dropped records {}, "
        "dropped rollups {}",
        st.Observations, ag.Malformed, api.Requests, api.Unauthorized + api.BadRequests, mp.Samples, st.DroppedRecords,
        st.DroppedRollups);
}

int runServe(const Options& o) {
    if (auto e = setUpLog(o)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.text().c_str());
        return kExitFailed;
    }
    // Signals are taken by this thread alone: every thread started from here on
    // inherits the blocked set.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    // A closed peer must not end the process.
    signal(SIGPIPE, SIG_IGN);

    log::Printf("{} version {} starting, state folder {}", kProgram, kVersion, *o.stateDir);
    Service s;
    // A failed start still stops whatever did start. If even that misses the deadline, the process
    // ends with code 3.
    if (auto e = startService(o, s)) {
        log::Errorf("{}", e.text());
        if (!stopWithin(s, kStopDeadline)) {
            // _exit skips stdio's flush at exit, so every open output stream is flushed first.
            std::fflush(nullptr);
            _exit(kExitStopTimeout);
        }
        log::Printf("{} version {} did not start", kProgram, kVersion);
        return kExitFailed;
    }
    log::Printf("{} ready", kProgram);

    int sig = 0;
    // sigtimedwait returns the signal number when SIGINT or SIGTERM arrives, and -1 after the 60 s
    // timeout or an interruption. Each non-signal return logs the stats and waits again.
    for (;;) {
        timespec minute{60, 0};
        sig = sigtimedwait(&stopSignals, nullptr, &minute);
        if (sig > 0) break;
        logStats(s);
    }
    // Only SIGINT and SIGTERM are in the set, so any signal other than SIGINT is SIGTERM.
    log::Printf("{} stopping on {}", kProgram, sig == SIGINT ? "interrupt" : "terminate");
    if (!stopWithin(s, kStopDeadline)) {
        log::Errorf("{} parts did not stop within {}s; exiting anyway", kProgram, kStopDeadline.count());
        std::fflush(nullptr);
        _exit(kExitStopTimeout);
    }
    logStats(s);
    log::Printf("{} version {} stopped", kProgram, kVersion);
    return kExitOK;
}

int run(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string command = "serve";
    // A first argument that does not start with '-' is taken as the command: "top --once" runs
    // top, while "--once" alone runs serve. An empty first argument stays in args.
    if (!args.empty() && !args[0].empty() && args[0][0] != '-') {
        command = args[0];
        args.erase(args.begin());
    }
    config::Config cfg;
    Options o = declare(cfg);
    // help and version become the matching flags, so the registry prints them and ExitRequested
    // then returns the exit code.
    if (command == "help") args.insert(args.begin(), "--help");
    if (command == "version") args.insert(args.begin(), "--version");
    // The command is checked only after declare, and an unknown one gives exit code 2 before
    // anything is parsed.
    if (command != "serve" && command != "top" && command != "help" && command != "version") {
        std::fprintf(stderr, "%s: unknown command %s\n", kProgram, command.c_str());
        usageLine(stderr);
        return kExitUsage;
    }
    cfg.SetCommandLine(args);
    if (auto e = cfg.Parse()) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.text().c_str());
        usageLine(stderr);
        return kExitUsage;
    }
    if (auto code = cfg.ExitRequested()) return *code;
    // Any words left after the options are refused, for example "serve extra".
    if (const size_t end = optionsEnd(cfg, args); end < args.size()) {
        std::fprintf(stderr, "%s: unexpected argument %s\n", kProgram, args[end].c_str());
        usageLine(stderr);
        return kExitUsage;
    }
    if (auto e = validate(o, command)) {
        std::fprintf(stderr, "%s: %s\n", kProgram, e.text().c_str());
        usageLine(stderr);
        return kExitUsage;
    }
    return command == "top" ? runTop(o) : runServe(o);
}

}  // namespace

int main(int argc, char** argv) {
    const int code = run(argc, argv);
    // Both streams are flushed by hand because _exit does not flush them.
    std::fflush(stdout);
    std::fflush(stderr);
    // Parts that missed the stop deadline may still run: no static destructors race them.
    _exit(code);
}
