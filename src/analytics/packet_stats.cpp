/*
 * Reports one capture device's counters once per tick until the ticks close or the capture reaches
 * end of file. Each pass reads the counters, passes them to DropWarnings, and builds a Sample
 * stamped with the tick's second. Packet, drop and decode-error counts go in as Delta specimens
 * and tracked connections as a Gauge. Byte totals are added only when enabled and the database
 * answers alive. RunPacketStatsTask runs this loop as a ticker task named after the scrubbed
 * device.
 */
#include "analytics/packet_stats.h"

#include <chrono>
#include <string>

#include <fmt/format.h>

#include "log/log.h"

namespace ks {

namespace {

constexpr std::chrono::seconds kDropWarningInterval{60};

// Drops are reported as they accumulate between warnings, so a burst that starts just
// after a warning is still counted in full at the next one.
class DropWarnings {
public:
    explicit DropWarnings(std::string device) : device_(std::move(device)) {}

    // On the first call the running totals become the pending counts. Later calls add each
    // difference as taken in 32 bits, so a wrap still counts right: last 4294967290, now 5 gives
    // 11.
    void Observe(const CaptureCounters& c, TickTime now) {
        if (have_) {
            // The library's counters are 32-bit: unsigned subtraction survives a wrap.
            pendingKernel_ += static_cast<uint32_t>(c.dropped - lastDropped_);
            pendingIf_ += static_cast<uint32_t>(c.ifDropped - lastIfDropped_);
            pendingReceived_ += static_cast<uint32_t>(c.received - lastReceived_);
        } else {
            // Drops from before the first tick, since the capture opened, go into the first
            // warning.
            pendingKernel_ = c.dropped;
            pendingIf_ = c.ifDropped;
            pendingReceived_ = c.received;
        }
        have_ = true;
        lastDropped_ = c.dropped;
        lastIfDropped_ = c.ifDropped;
        lastReceived_ = c.received;
        // Received packets keep accumulating while nothing is lost, so "out of N received" covers
        // the whole time since the last warning.
        if (pendingKernel_ + pendingIf_ == 0) return;
        // The first warning is logged at once. Later ones wait until the interval has passed since
        // the previous one, and drops keep adding up meanwhile.
        if (warned_ && now - lastWarning_ < kDropWarningInterval) return;
        log::Warnf(
            "Capture on {} lost packets: {} dropped for want of buffer space and {} by the interface, out of {} "
            "received{}; a larger capture-buflen gives the capture more room for bursts",
            device_, pendingKernel_, pendingIf_, pendingReceived_,
            warned_ ? fmt::format(" in the last {} s",
                                  std::chrono::duration_cast<std::chrono::seconds>(now - lastWarning_).count())
                    : "");
        warned_ = true;
        lastWarning_ = now;
        // Resetting after a warning makes the next one report only losses since this one.
        pendingKernel_ = pendingIf_ = pendingReceived_ = 0;
    }

private:
    std::string device_;
    bool have_ = false;
    bool warned_ = false;
    TickTime lastWarning_{};
    uint32_t lastDropped_ = 0, lastIfDropped_ = 0, lastReceived_ = 0;
    uint64_t pendingKernel_ = 0, pendingIf_ = 0, pendingReceived_ = 0;
};

}  // namespace

void SamplePacketStats(const PacketStatsSources& sources, Channel<TickTime>& ticks, Channel<Sample>& stats,
                       const PacketStatsSettings& settings) {
    const std::string prefix = "agents.all.libpcap." + ScrubMetricNameComponent(settings.device);
    DropWarnings drops(settings.device);
    // A failed read other than end of file is logged and skips this tick's sample. The next tick
    // tries again.
    while (auto tick = ticks.receive()) {
        Result<CaptureCounters> counters = sources.counters();
        if (!counters) {
            if (counters.error().is_eof()) return;
            log::Warnf("PacketStats: {}", counters.error().text());
            continue;
        }
        const CaptureCounters& c = *counters;
        drops.Observe(c, *tick);
        Sample s;
        s.Host = settings.hostId;
        // The stamp is the tick's whole second since the epoch, with the fraction dropped.
        s.Timestamp =
            static_cast<Ts>(std::chrono::duration_cast<std::chrono::seconds>(tick->time_since_epoch()).count());
        s.Add(prefix + ".packets_received.tput", c.received, specimen_type::Delta);
        s.Add(prefix + ".packets_captured.tput", c.captured, specimen_type::Delta);
        s.Add(prefix + ".packets_dropped.tput", c.dropped, specimen_type::Delta);
        s.Add(prefix + ".packets_ifdropped.tput", c.ifDropped, specimen_type::Delta);
        for (const auto& [status, n] : c.decodeErrors) {
            s.Add(prefix + ".packets_decerr_" + status + ".tput", n, specimen_type::Delta);
        }
        s.Add(prefix + ".connections_tracked.count", c.connectionsTracked, specimen_type::Gauge);
        // Without a liveness answer the database is not known to be alive: no byte totals.
        if (settings.reportBytes && sources.trafficBytes && sources.alive && sources.alive()) {
            const auto [received, sent] = sources.trafficBytes();
            // Scaling by statsScale makes the byte totals stand for the traffic that subsampling
            // skipped.
            s.Add("host.status.bytes_received", static_cast<double>(received * settings.statsScale),
                  specimen_type::Delta);
            s.Add("host.status.bytes_sent", static_cast<double>(sent * settings.statsScale), specimen_type::Delta);
        }
        // In dry-run the sample is built but not sent, and drop warnings are still logged.
        if (!settings.dryRun) stats.send(std::move(s));
    }
}

std::string PacketStatsTaskName(std::string_view device) {
    return std::string(kPacketStatsTaskPrefix) + ScrubMetricNameComponent(device);
}

void RunPacketStatsTask(Ticker& oneSec, const PacketStatsSources& sources, Channel<Sample>& stats,
                        const PacketStatsSettings& settings) {
    const std::string name = PacketStatsTaskName(settings.device);
    // The same scrubbed name serves as the task's ticker subscription and its check-in name.
    RunTickerTask(oneSec, name, settings.status, name, nullptr,
                  [&](Channel<TickTime>& ticks) { SamplePacketStats(sources, ticks, stats, settings); });
}

}  // namespace ks
