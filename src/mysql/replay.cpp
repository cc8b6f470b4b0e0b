#include "mysql/replay.h"

#include <thread>
#include <vector>

#include "core/channel.h"
#include "core/send_batch.h"
#include "mysql/decoder.h"
#include "tcp/capture.h"

namespace ks::mysql {

Error ReplayCaptureFile(const ReplayOptions& opts, const std::function<void(const QueryEventPtr&)>& onEvent) {
    auto bind = ResolveBindingOptions(opts.binding, "", opts.supportIPv6);
    if (!bind) return bind.error();
    auto mode = ParseCaptureMode(opts.captureMode);
    if (!mode) return mode.error();
    SnifferSettings s;
    s.binding = bind->binding;
    s.bindingAsWritten = bind->bindingAsWritten;
    s.supportIPv6 = bind->supportIPv6;
    s.capture.supportIPv6 = bind->supportIPv6;
    s.dumpFile = opts.file;
    s.captureMode = *mode;
    s.maxConn = opts.maxConn;
    s.streamLengthLimit = opts.streamLengthLimit;

    Channel<QueryEventPtr> events(kQueryEventQueueCapacity, kQueryEventQueueCapacity / 2);
    std::thread consumer([&] {
        // Whatever else is queued is taken with the first event, under one lock.
        std::vector<QueryEventPtr> batch;
        while (auto ev = events.receive()) {
            batch.push_back(std::move(*ev));
            events.try_receive_some(batch, kSendBatchMax);
            for (auto& e : batch) onEvent(e);
            batch.clear();
        }
    });
    Error err = RunFileCapture(s, MakeHandlerFactory(events, nullptr), nullptr, nullptr);
    events.close();
    consumer.join();
    return err;
}

}  // namespace ks::mysql
