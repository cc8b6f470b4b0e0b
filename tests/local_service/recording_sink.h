/*
 * Implements ServiceSink for tests by appending each call's arguments, unchanged and in arrival
 * order, to a public vector for that kind of call. Every write takes one mutex, so service threads
 * can call in while a test reads; the test reads through With for a single look or through WaitFor
 * to poll until a condition holds, and both run the caller's function with that same mutex held.
 */
#pragma once
// A ServiceSink that keeps every call, for tests of the service's inputs.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "local_service/records.h"

namespace ks::local_service::testing {

class RecordingSink : public ServiceSink {
public:
    // Duplicates are kept and nothing is merged or checked, so tests see exactly what the service
    // passed, in order.
    void AddObservations(std::span<const Observation> obs) override {
        std::lock_guard lk(mu_);
        observations.insert(observations.end(), obs.begin(), obs.end());
    }
    void AddDigests(std::span<const DigestInfo> d) override {
        std::lock_guard lk(mu_);
        digests.insert(digests.end(), d.begin(), d.end());
    }
    void AddSample(StoredSample s) override {
        std::lock_guard lk(mu_);
        samples.push_back(std::move(s));
    }
    void AddCheckin(CheckinRecord c) override {
        std::lock_guard lk(mu_);
        checkins.push_back(std::move(c));
    }
    void AddFeature(FeatureRecord f) override {
        std::lock_guard lk(mu_);
        features.push_back(std::move(f));
    }
    void AddEvent(EventRecord e) override {
        std::lock_guard lk(mu_);
        events.push_back(std::move(e));
    }
    void AddConfigReport(uint64_t host, std::string agent, std::string json) override {
        std::lock_guard lk(mu_);
        configReports.emplace_back(host, std::move(agent), std::move(json));
    }
    void AddProfile(uint64_t host, std::string agent, std::string name, std::string bytes) override {
        std::lock_guard lk(mu_);
        profiles.emplace_back(host, std::move(agent), std::move(name), std::move(bytes));
    }

    // Runs `f` under the lock (the members below are only read that way).
    template <class F>
    auto With(F f) {
        // Returns whatever f returns; auto deduction drops references, so the result is a copy
        // made before lk releases the lock.
        std::lock_guard lk(mu_);
        return f(*this);
    }
    // Polls `pred` under the lock until it holds or `limit` passes.
    bool WaitFor(const std::function<bool(RecordingSink&)>& pred, std::chrono::milliseconds limit) {
        // The lock is released between polls so writers can get in; pred runs at least once even
        // with a zero limit, then every 50 ms.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard lk(mu_);
                if (pred(*this)) return true;
            }
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    // Public so predicates and With callbacks can read them; they must be read only while mu_ is
    // held, as With and WaitFor do.
    std::vector<Observation> observations;
    std::vector<DigestInfo> digests;
    std::vector<StoredSample> samples;
    std::vector<CheckinRecord> checkins;
    std::vector<FeatureRecord> features;
    std::vector<EventRecord> events;
    std::vector<std::tuple<uint64_t, std::string, std::string>> configReports;
    std::vector<std::tuple<uint64_t, std::string, std::string, std::string>> profiles;

private:
    // Guards every vector above; each Add call holds it for one append.
    std::mutex mu_;
};

}  // namespace ks::local_service::testing
