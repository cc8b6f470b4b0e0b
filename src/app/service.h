#pragma once
// The agent's link to its service. At start-up: the network set-up (proxy, roots,
// verification), the API client, and the configuration the service holds for this
// agent, fetched and merged under the command line, environment, files and parameter
// store. During the run: the configuration report, the check-in table and its loop,
// the features and their loop, the API traffic statistics, the "Pcap" state of a live
// capture, and the events (start-up, no traffic, high tag rate).
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "api/checkin.h"
#include "api/client.h"
#include "api/features.h"
#include "app/driver.h"
#include "app/options.h"
#include "config/config.h"

namespace ks::app {

// Network set-up ("bad proxy:" and exit 4 on failure), the client with the token and
// api-uri, then, with fetch-config, the service's configuration for this agent
// ("failed to get config from the API:" and exit 7 on failure) merged with source
// "api" into `cfg` and read back into `o` (dyn-sample-text keeps the value it had).
// The client's writes are answered locally in dry-run.
std::shared_ptr<api::Client> ConnectService(AgentOptions& o, config::Config& cfg);

// The current configuration as the service's report wants it: value, source and
// whether it is sensitive (such values never leave in the clear).
std::map<std::string, api::ConfigElem> ConfigReport(const config::CurrentOptions& current);

// What the service side of one run holds.
struct ServiceLink {
    std::shared_ptr<api::Client> client;
    std::shared_ptr<api::Checkin> checkin;
    std::shared_ptr<api::Features> features;

    // The "Pcap" state, once a live capture has started it.
    std::shared_ptr<api::State> Pcap() const;
    void SetPcap(std::shared_ptr<api::State> state);

private:
    mutable std::mutex mu_;  // guards pcap_
    std::shared_ptr<api::State> pcap_;
};

// Makes the link for a run with `client` (the check-in table records every task's
// state from now on) and adds the service's parts to `parts`.
std::shared_ptr<ServiceLink> AddServiceParts(AgentParts& parts, const AgentOptions& options,
                                             const std::string& buildDescription, std::shared_ptr<api::Client> client);

// The service's form of an agent event.
api::Event ToApiEvent(const AgentEventRecord& record);

}  // namespace ks::app
