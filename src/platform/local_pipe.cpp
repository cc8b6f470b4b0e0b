// The parts of local pipes that both platforms share.
#include "platform/local_pipe.h"

namespace ks::platform {

bool IsPipeTimeout(const Error& e) {
    if (!e) return false;
    const std::string& t = e.text();
    return t.starts_with("Pipe IO timed out waiting for '") || t.starts_with("Timed out waiting for pipe '");
}

}  // namespace ks::platform
