/*
 * Builds the agent's connection to its service and wires the service-side parts of a run.
 * ConnectService sets up the network and the client, and can fetch and merge the service's
 * configuration before the run starts. AddServiceParts creates one ServiceLink and captures it,
 * with the host id, in every part's closure, so the client, check-in table and features live as
 * long as any of those parts. The "Pcap" state is written by startCaptureState and read by
 * restart.pcapError, with the link's mutex between them.
 */
#include "app/service.h"

#include "api/net.h"
#include "app/entry.h"
#include "app/profiling.h"
#include "app/tasks.h"
#include "log/log.h"

namespace ks::app {

std::shared_ptr<api::Client> ConnectService(AgentOptions& o, config::Config& cfg) {
    api::NetSettings net;
    net.proxyUri = o.proxyUri;
    net.overrideOsCerts = o.overrideOsCerts;
    net.skipCerts = o.skipCerts;
    auto transport = api::NetSetup(net);
    // A transport failure ends the process with its own exit code, before any client exists.
    if (!transport) log::FatalExitCode(kExitBadProxy, "bad proxy: " + transport.error().text());
    auto client = std::make_shared<api::Client>(o.apiToken, o.apiUri, *transport);

    if (o.fetchConfig) {
        std::map<std::string, std::string> fetched;
        const api::ApiResponse r = client->GetConfig(o.hostId, kAgentName, fetched);
        if (r.err) log::FatalExitCode(kExitConfigFetch, "failed to get config from the API: " + r.err.text());
        // Only options that no other source set take the service's values; dynamic
        // sample text stays what the agent was started with.
        const bool dynSampleText = o.dynSampleText;
        // A merge error is only logged, and the run continues with whatever values were set.
        if (Error e = cfg.SetMultipleWithSource(config::kSourceApi, fetched)) {
            log::Warnf("config from the API: {}", e.text());
        }
        // Rebuilding every option from the merged config replaces all fields of `o`, which is why
        // dynSampleText was saved first and is restored next.
        o = ReadAgentOptions(cfg);
        o.dynSampleText = dynSampleText;
    }
    // This reads dryRun after the merge, so a dry-run value that came from the API also takes
    // effect.
    client->SetReadOnly(o.dryRun);
    return client;
}

std::map<std::string, api::ConfigElem> ConfigReport(const config::CurrentOptions& current) {
    std::map<std::string, api::ConfigElem> out;
    // Each option becomes one report entry under its name, keeping its value, its source and its
    // sensitivity flag.
    for (const auto& [name, c] : current) out.emplace(name, api::ConfigElem{c.Value, c.Source, c.Sensitive});
    return out;
}

std::shared_ptr<api::State> ServiceLink::Pcap() const {
    std::lock_guard<std::mutex> lk(mu_);
    return pcap_;
}

void ServiceLink::SetPcap(std::shared_ptr<api::State> state) {
    std::lock_guard<std::mutex> lk(mu_);
    pcap_ = std::move(state);
}

api::Event ToApiEvent(const AgentEventRecord& r) {
    api::Event e;
    e.Start = static_cast<Ts>(r.Start);
    e.UUID = r.UUID;
    e.Host = r.Host;
    e.Type = r.Type;
    e.Metric = r.Metric;
    e.Level = r.Level;
    e.Message = r.Message;
    return e;
}

std::shared_ptr<ServiceLink> AddServiceParts(AgentParts& parts, const AgentOptions& options,
                                             const std::string& buildDescription, std::shared_ptr<api::Client> client) {
    auto link = std::make_shared<ServiceLink>();
    link->client = std::move(client);
    api::CheckinConfig cc;
    cc.agentName = kAgentName;
    cc.version = kAgentVersion;
    cc.buildDescription = buildDescription;
    cc.checkIn = api::CheckinThrough(*link->client);
    link->checkin = std::make_shared<api::Checkin>(std::move(cc));
    link->features = std::make_shared<api::Features>();
    // The closures below capture this copy, so none of them depends on `options` staying alive.
    const uint64_t host = options.hostId;

    parts.status = link->checkin.get();
    parts.reportConfig = [link, host](AgentContext& ctx) {
        const api::ApiResponse r = link->client->ReportConfig(host, kAgentName, ctx.settings.configReport);
        // A failed report is only logged, and the run goes on.
        if (r.err) log::Warnf("can't report config to API: {}", r.err.text());
    };
    parts.profiling = [link, host](AgentContext& ctx) {
        const ProfileUploader upload = [link, host](const std::string& kind, const std::string& bytes) {
            // Only the error of the response is kept; Deliver logs it and the profiling loop
            // continues.
            return link->client->SendProfile(host, kAgentName, kind, bytes).err;
        };
        // Profile's errors (a bad option, or a CPU profile that could not start) are printed, not
        // treated as fatal.
        if (Error e = Profile(upload, ctx.options.profiling, ctx.stop)) log::Printf("{}", e.text());
    };
    parts.checkinSetup = [link, host](AgentContext& ctx) {
        // In dry run, neither the first check-in nor the start-up event is sent.
        if (ctx.options.dryRun) return;
        link->checkin->Send(host);
        api::SendStartupEvent(api::EventsThrough(*link->client), host, kAgentName, kAgentVersion);
    };
    parts.checkinLoop = WithTicks(
        "SendLoop", "SendLoop", [link, host](AgentContext&, TickQueue& ticks) { link->checkin->SendLoop(host, ticks); },
        false);
    parts.apiTraffic = WithTicks(
        "GetApiTraffic", "GetApiTraffic",
        [link, host](AgentContext& ctx, TickQueue& ticks) {
            // This registers a "GetApiTraffic" row in the check-in table, which is marked OK after
            // each sample the worker sends.
            std::shared_ptr<api::State> state = link->checkin->Start("GetApiTraffic");
            // Exit is left empty, so the worker's guard does nothing when it returns.
            TaskStateHooks hooks{[state] { state->Ok(); }, nullptr};
            api::ExitAfter(*state, [&] {
                ApiTrafficWorker(
                    [] {
                        const api::ApiStats s = api::GetProcessStats();
                        // The per-area byte counts become the per-path map, which the worker turns
                        // into one metric per path.
                        return ApiTraffic{s.requestCount, s.bytesSent, s.bytesPerArea};
                    },
                    *ctx.queues.stats, host, kAgentName, ticks, hooks);
            });
        },
        false);
    parts.initFeatures = [link](AgentContext& ctx) {
        auto metrics = link->features->Register("Query Metrics", "On-host query metrics");
        // Query Metrics starts as Initializing and later follows the Pcap state through
        // MirrorCheckin in startCaptureState.
        metrics->SetState(api::ServiceState::Initializing);
        auto samples = link->features->Register("Query Samples", "Query samples");
        samples->SetState(ctx.options.disableSampling ? api::ServiceState::Disabled : api::ServiceState::Ok);
    };
    parts.featureLoop = WithTicks(
        "FeatureSendLoop", "FeatureSendLoop",
        [link, host](AgentContext&, TickQueue& ticks) {
            link->features->SendLoop(kAgentName, host, api::FeaturesThrough(*link->client), ticks);
        },
        false);
    parts.startCaptureState = [link]() {
        // Each call starts a new "Pcap" state and replaces the stored one, so pcapError always
        // reports on the most recent capture.
        std::shared_ptr<api::State> pcap = link->checkin->Start("Pcap");
        // Mirroring happens only if initFeatures has already registered the feature.
        if (auto metrics = link->features->Get("Query Metrics")) metrics->MirrorCheckin(*pcap);
        link->SetPcap(pcap);
        return CaptureStateHooks{[pcap] { pcap->Ok(); }, [pcap](const std::string& text) { pcap->Error(text); }};
    };
    parts.restart.postEvent = [link](const AgentEventRecord& record) {
        return link->client->SendEvent(ToApiEvent(record)).err;
    };
    parts.restart.pcapError = [link](const std::string& text) {
        // Before any capture has started, Pcap() is empty and the error is dropped.
        if (auto pcap = link->Pcap()) pcap->Error(text);
    };
    parts.restart.checkinNow = [link, host] { link->checkin->Send(host); };
    return link;
}

}  // namespace ks::app
