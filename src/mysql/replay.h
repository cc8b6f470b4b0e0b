#pragma once
// Replays a capture file through the agent's own capture, reassembly and decoder code
// and hands every query event, in emission order, to a callback.
#include <functional>
#include <string>

#include "core/error.h"
#include "query/query_event.h"

namespace ks::mysql {

struct ReplayOptions {
    std::string file;
    std::string binding;              // as the binding option takes it
    std::string captureMode = "sync";  // sync | async | auto
    std::string supportIPv6 = "auto";
    int maxConn = 8000;
    int streamLengthLimit = 400;
};

// Runs until the file ends. The decoder settings in force (ApplyDecoderSettings) apply.
// The callback runs on a separate thread, one event at a time.
Error ReplayCaptureFile(const ReplayOptions& opts, const std::function<void(const QueryEventPtr&)>& onEvent);

}  // namespace ks::mysql
