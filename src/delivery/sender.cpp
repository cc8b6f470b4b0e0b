/*
 * Picks an aggregator address by probing each candidate, then drains the Sample channel until it
 * is closed, writing each sample as text lines or as binary observation chunks. Over a stream
 * socket, binary samples go out at once in buffer-sized writes. Over datagrams, samples stamped
 * with the current wall second are held in a queue: one is released per 29 ms step, and the rest
 * are flushed once 725 ms of that second have passed. Samples from earlier seconds go out at once.
 * Every sender adds the sent-count point, closes its client, and then puts one value on done.
 */
#include "delivery/sender.h"

#include <deque>
#include <memory>
#include <random>
#include <thread>

#include "delivery/client.h"
#include "log/log.h"

namespace ks {

std::vector<std::string> DefaultAggregatorUris() {
    return {std::string(kDefaultAggregatorSocket), std::string(kDefaultAggregatorUdp)};
}

// The first call always passes; after that, at most one call per every_ does. With 60 s, calls at
// 0 s, 30 s and 61 s give true, false, true.
bool RateLimitedLog::Allow() {
    const auto now = std::chrono::steady_clock::now();
    if (logged_ && now - last_ < every_) return false;
    logged_ = true;
    last_ = now;
    return true;
}

std::string SentCountName(std::string_view agentName) {
    return "agents." + ScrubMetricNameComponent(agentName) + ".metrics_sent.count";
}

// Counts before adding, so the count never includes itself. For example, three points, one of
// whose names is longer than maxNameLen, gain a fourth point of value 2.
bool AddSentCount(Sample& sample, const std::string& sentCountName, size_t maxNameLen) {
    if (sample.Points.empty()) return false;
    if (!sentCountName.empty()) {
        size_t sendable = 0;
        for (const auto& [name, point] : sample.Points) sendable += name.size() <= maxNameLen ? 1U : 0U;
        sample.Add(sentCountName, static_cast<double>(sendable), specimen_type::Count);
    }
    return true;
}

namespace aggregator {

namespace {

using namespace std::chrono_literals;

Result<std::unique_ptr<Client>> makeClient(std::string_view address, const SenderOptions& opts) {
    auto c = NewClient("auto", address);
    if (!c.ok()) {
        if (opts.haveLogger) return Error(fmt::format("unable to create client for {}: {}", address, c.error().text()));
        return Error("unable to create client");
    }
    return std::move(c.value());
}

std::string countName(const SenderOptions& opts) {
    return opts.agentName.empty() ? std::string() : SentCountName(opts.agentName);
}

std::string errText(const Error& e) { return e ? e.text() : std::string("<nil>"); }

// Writes samples as binary datagrams (or stream chunks) of at most the buffer's size.
class BinarySender {
public:
    BinarySender(Client& client, size_t bufSize) : client_(client), buf_(bufSize) {}

    // obs_ is refilled for each sample and reused across samples, keeping its allocation.
    void Send(const Sample& sample) {
        GetObservations(sample, obs_);
        // Names that do not fit the one-byte length field are refused rather than cut:
        // a shortened name could land on another metric.
        std::erase_if(obs_, [this](const Observation& o) {
            if (o.Name.size() <= kMaxNameLen) return false;
            if (longName_.Allow()) log::Errorf("dropping metric whose name is longer than 255 bytes: {}", o.Name);
            return true;
        });
        std::span<const Observation> rest(obs_);
        while (!rest.empty()) {
            // Each call packs as many leading observations as fit in buf_ and reports how many it
            // took and how many bytes it used.
            const BinbufResult r = EncodeObservationsBinbuf(rest, buf_);
            // Zero means not even one observation fits. The rest of the sample is abandoned, since
            // looping would never advance.
            if (r.observations == 0) {
                if (zero_.Allow()) log::Errorf("encodeObservationsBinbuf returned 0");
                return;
            }
            const WriteResult w = client_.Write(std::span<const uint8_t>(buf_.data(), r.bytes));
            if (w.err || w.written < r.bytes) {
                if (writeErr_.Allow()) {
                    log::Errorf("error sending gob ({} obs {} bytes) to aggregator: sent {} bytes- {}", r.observations,
                                r.bytes, w.written, errText(w.err));
                }
                // The chunk is lost, but the remaining observations are still tried; for a stream
                // client, Reset makes the next Write dial afresh.
                client_.Reset();
            }
            rest = rest.subspan(r.observations);
        }
    }

private:
    Client& client_;
    std::vector<uint8_t> buf_;
    std::vector<Observation> obs_;
    RateLimitedLog zero_, writeErr_, longName_;
};

std::chrono::system_clock::time_point nowFrom(const WallClock& clock) {
    return clock ? clock() : std::chrono::system_clock::now();
}

void signalDone(Channel<Unit>* done) {
    if (done) done->send(Unit{});
}

}  // namespace

Error SendToAggregator(Channel<Sample>& samples, Channel<Unit>* done, std::string_view address,
                       const SenderOptions& opts) {
    auto made = makeClient(address, opts);
    if (!made.ok()) return made.error();
    std::unique_ptr<Client> client = std::move(made.value());
    if (!client->IsPacketOriented()) return Error("plain over unix socket not yet supported");
    const std::string sentName = countName(opts);
    RateLimitedLog errLog;
    std::vector<Observation> obs;
    std::string buf;
    buf.reserve(kTextBufferSize);
    // Errors are logged only for the final write of a sample (examine true), not for the overflow
    // writes in the middle of one.
    auto write = [&](bool examine) {
        const WriteResult w =
            client->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf.data()), buf.size()));
        if (examine && w.err && errLog.Allow()) log::Errorf("error sending message to aggregator: {}", w.err.text());
        buf.clear();
    };
    while (auto sample = samples.receive()) {
        if (!AddSentCount(*sample, sentName)) continue;
        GetObservations(*sample, obs);
        buf.clear();
        for (const Observation& o : obs) {
            EncodeObservationText(o, buf);
            // The observation that pushes the buffer past the limit still goes out in this write,
            // without its trailing newline. The next line then starts an empty buffer.
            if (buf.size() > kDatagramBufferSize - 1) {
                write(false);
            } else {
                buf.push_back('\n');
            }
        }
        if (!buf.empty()) write(true);
    }
    client->Close();
    signalDone(done);
    return {};
}

Error SendGobsToAggregator(Channel<Sample>& samples, Channel<Unit>* done, std::string_view address,
                           const SenderOptions& opts) {
    auto made = makeClient(address, opts);
    if (!made.ok()) return made.error();
    std::unique_ptr<Client> client = std::move(made.value());
    const std::string sentName = countName(opts);

    if (!client->IsPacketOriented()) {
        BinarySender sender(*client, kStreamBufferSize);
        while (auto sample = samples.receive()) {
            if (AddSentCount(*sample, sentName, kMaxNameLen)) sender.Send(*sample);
        }
        client->Close();
        signalDone(done);
        return {};
    }

    // Datagrams: spread the samples of one second over its first 725 ms in 29 ms steps
    // rather than sending them in one burst the receiver may not keep up with.
    constexpr auto kStep = 29ms;
    constexpr auto kSendAllAfter = 725ms;
    BinarySender sender(*client, kDatagramBufferSize);
    std::deque<Sample> pending;
    // Returns the milliseconds into the current wall second and that second's number; at 12.340 s
    // this gives {340 ms, 12}.
    auto sinceSecond = [&]() {
        const auto now = nowFrom(opts.clock);
        const auto sec = std::chrono::floor<std::chrono::seconds>(now);
        return std::pair{std::chrono::duration_cast<std::chrono::milliseconds>(now - sec),
                         static_cast<int64_t>(sec.time_since_epoch().count())};
    };
    auto sendPending = [&]() {
        while (!pending.empty()) {
            sender.Send(pending.front());
            pending.pop_front();
        }
    };

    std::mt19937 rng(static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // Offsets this sender's step grid by a random 0–29 ms.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 29)(rng)));
    auto nextTick = std::chrono::steady_clock::now() + kStep;

    // For a sample stamped 12 at wall time 12.400, the sample is held. At 12.800 the held ones are
    // flushed first and this sample follows, keeping the order. Stamped 11, it is sent at once.
    auto take = [&](Sample& sample) {
        if (!AddSentCount(sample, sentName, kMaxNameLen)) return;
        const auto [frac, second] = sinceSecond();
        if (static_cast<int64_t>(sample.Timestamp) < second) {
            sender.Send(sample);
        } else if (frac < kSendAllAfter) {
            pending.push_back(std::move(sample));
        } else {
            sendPending();
            sender.Send(sample);
        }
    };
    // During a second's first 29 ms, nothing is released. For example, with 20 samples held at 100
    // ms, steps release one each around 129, 158 and so on, until 725 ms flushes whatever is left.
    auto step = [&]() {
        const auto now = std::chrono::steady_clock::now();
        nextTick += kStep;
        if (nextTick <= now) nextTick = now + kStep;  // fell behind: do not burst ticks
        const auto frac = sinceSecond().first;
        if (frac <= kStep) return;
        if (frac > kSendAllAfter) {
            sendPending();
        } else if (!pending.empty()) {
            sender.Send(pending.front());
            pending.pop_front();
        }
    };

    for (;;) {
        if (pending.empty()) {
            // A step has nothing to do while nothing is held back: wait for the next
            // sample without waking at every step, then go on on the same step grid.
            auto next = samples.receive();
            if (!next) break;
            const auto now = std::chrono::steady_clock::now();
            // Moves the grid past now by whole steps. If nextTick is 100 ms late, (100/29 + 1) ×
            // 29 = 116 ms is added, putting it 16 ms ahead.
            if (nextTick <= now) nextTick += ((now - nextTick) / kStep + 1) * kStep;
            take(*next);
            continue;
        }
        Sample sample;
        // A timeout at nextTick runs one step; a closed channel ends the loop, and held samples
        // are flushed below.
        const RecvStatus st = samples.receive_until(sample, nextTick);
        if (st == RecvStatus::Closed) break;
        if (st == RecvStatus::Ok) {
            take(sample);
        } else {
            step();
        }
    }
    sendPending();
    client->Close();
    signalDone(done);
    return {};
}

}  // namespace aggregator

// The budget counts from this one start time. Once it is spent, each remaining address still gets
// exactly one try. An address failing with the unsupported-socket-type error is given up on at
// once.
Result<std::string> ChooseAggregator(const AggregatorSettings& settings) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& addr : settings.uris) {
        Error last;
        for (;;) {
            auto c = aggregator::NewClient("auto", addr);
            if (c.ok()) {
                // An empty write only connects a stream client, or sends a zero-length datagram
                // over UDP.
                const aggregator::WriteResult w = (*c)->Write({});
                (*c)->Close();
                if (!w.err) return addr;
                last = w.err;
            } else {
                last = c.error();
            }
            if (last.text() == aggregator::kSocketTypeNotSupportedText) break;
            if (std::chrono::steady_clock::now() - start >= settings.budget) break;
            std::this_thread::sleep_for(settings.retryDelay);
        }
        log::Warnf("Ignoring aggregator URI {}: {}", addr, last.text());
    }
    return Error("No valid aggregator URIs");
}

Error SendToAggregator(const AggregatorSettings& settings, Channel<Sample>& samples, Channel<Unit>* done) {
    TaskStatusScope status(settings.status, "aggregator.SendToAggregator");
    auto chosen = ChooseAggregator(settings);
    if (!chosen.ok()) return chosen.error();
    log::Printf("Using aggregator URI {}", *chosen);
    aggregator::SenderOptions opts{settings.agentName, true, settings.clock};
    if (settings.binary) return aggregator::SendGobsToAggregator(samples, done, *chosen, opts);
    return aggregator::SendToAggregator(samples, done, *chosen, opts);
}

}  // namespace ks
