// Answers to the configuration fetch are the service's to choose: any bytes must give
// a map or an error, never a crash, and a map that is written out again as JSON must
// read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "api/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::map<std::string, std::string> out;
    ks::Error err = ks::api::DecodeStringMap(body, out);
    if (err) {
        if (err.text().empty()) std::abort();
        return 0;
    }
    const std::string again = nlohmann::json(out).dump();
    std::map<std::string, std::string> back;
    if (ks::api::DecodeStringMap(again, back) || back != out) {
        std::fprintf(stderr, "round trip changed the map: %s\n", again.c_str());
        std::abort();
    }
    return 0;
}
