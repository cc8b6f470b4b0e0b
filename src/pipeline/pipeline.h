#pragma once
// The capture pipeline: how a query travels from a captured frame to the event queue,
// and the one place that wires the stages together for the agent, ks-query-events,
// the benchmarks and the tests.
//
// Capture (capture/pcap.h). libpcap delivers frames from a device or a capture
// file through the filter built from the bindings (BuildCaptureFilter). The
// capture loop decodes each frame in place into a TcpPacket (DecodeFrameInto,
// capture/packet_decode.h) whose payload views libpcap's buffer; frames that do
// not decode are counted by status (DecodeStats) and go no further. A capture
// file of a link type that is not decoded is refused at the open; one cut short or
// with a damaged record ends the run with libpcap's reason, after what came before.
//
// Connection tracking (tcp/sniffer.h). The sniffer of the device takes the
// packet (Dispatch): a packet to a bound server endpoint is a request, anything
// else a response; the client endpoint keys the connection. New client traffic
// opens a connection with its own decoder, made by the decoder factory and
// reporting to the connection's sink; FIN and RST close it (after the data a FIN
// carries, and telling the decoder when); at most max-conn are kept, least
// recently used evicted first. Connection openings and closings go to the
// connection-event queue, the time from SYN to the server's first answer to the
// SYN-latency queue.
//
// Reassembly (tcp/connection.h). The connection's packet joins the turn of its
// direction; the decoder is offered the turn through a TcpReader when it starts,
// and whole when it ends; a turn longer than stream-length-limit segments is
// dropped, and counted. Each packet gets an outcome (PacketOutcome). In sync
// mode this runs on the capture thread; in async mode (and in auto mode once a
// decoder leaves data pending) on a pool of workers, one connection at a time
// each, in order.
//
// Decoding (mysql/decoder.h). The MySQL decoder reads commands and results out of
// the turns and reports a completed exchange as a query event, with its digest,
// through the sink (tcp/decoder_outputs.h), and failed logins as login events.
//
// Hand-over. Query events gather in a per-thread batch that goes to the event
// queue after every buffer libpcap delivers, before a connection moves to a
// worker and when a worker lets go of it, so one connection's events keep their
// order. Login events go to the login queue one by one.
//
// A CapturePipeline holds the configuration (pipeline/config.h), the decoder factory
// and the queues, and makes the sniffers: it runs a capture file to its end, or
// selects the live devices and makes a sniffer for each, which the caller runs on
// threads of its choosing (TcpConnectionSniffer::Run) and stops with StopAllSniffers.
#include <chrono>
#include <memory>
#include <vector>

#include "capture/bindings.h"
#include "core/channel.h"
#include "core/error.h"
#include "pipeline/config.h"
#include "tcp/handler.h"
#include "tcp/sniffer.h"
#include "tcp/watchdog.h"

namespace ks {

// The live devices a capture will use.
struct DeviceSelection {
    std::vector<Netdevice> devices;  // with binds and no error
    size_t candidates = 0;           // devices considered before those without binds were dropped
    // Some devices were considered, and none carries a binding.
    bool NoneMatched() const { return devices.empty() && candidates != 0; }
};

class CapturePipeline {
public:
    // `decoders` makes one decoder per connection; `outputs` are the queues (any may
    // be null); `uptime` dates connection hints (null: the process uptime).
    CapturePipeline(CaptureConfig config, TcpConnectionHandlerFactory decoders, SnifferOutputs outputs,
                    UptimeSource uptime = nullptr);

    const CaptureConfig& Config() const { return config_; }
    // What every sniffer of this pipeline is made with.
    const SnifferOptions& Options() const { return options_; }

    // File mode: a sniffer over the dump file, to be run with RunSniffer.
    Result<std::shared_ptr<TcpConnectionSniffer>> OpenFile() const;
    // Runs a sniffer to its end with the configured connection limit; returns the
    // fault that ended it, if any.
    Error RunSniffer(TcpConnectionSniffer& sniffer) const;
    // OpenFile and RunSniffer, in the calling thread, until the file ends.
    Error RunFile() const;

    // Live mode: the devices to capture on. Logs "Capture devices (n) can be: […]"
    // and, when some were dropped, "Capture devices (n) will be: […]" or "No capture
    // device matched binding=…".
    DeviceSelection SelectDevices() const;
    // A live sniffer for one selected device.
    Result<std::shared_ptr<TcpConnectionSniffer>> OpenLive(const Netdevice& device) const;
    // A sniffer with no capture source, fed by its caller (Begin, Dispatch, End):
    // for tests, fuzzing and micro-benchmarks that make their own packets.
    Result<std::shared_ptr<TcpConnectionSniffer>> OpenFed(const Netdevice& device) const;
    // The watchdog over this capture's devices and bindings (tcp/watchdog.h); the
    // caller runs it on a thread of its own.
    Watchdog MakeWatchdog(Channel<Unit>& quit, WatchdogHooks hooks,
                          std::chrono::milliseconds tick = std::chrono::minutes(1)) const;

private:
    const CaptureConfig config_;
    SnifferOptions options_;
    TcpConnectionHandlerFactory decoders_;
    SnifferOutputs outputs_;
};

}  // namespace ks
