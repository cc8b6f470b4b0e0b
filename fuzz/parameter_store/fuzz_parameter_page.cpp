// A parameter store answer is untrusted input: any bytes must give a page or an
// error with a text, never a crash, and a page written out again as an answer must
// read back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "api/parameter_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto page = ks::api::ParseParameterPage(body);
    if (!page) {
        if (page.error().text().empty()) std::abort();
        return 0;
    }
    nlohmann::json again = {{"Parameters", nlohmann::json::array()}};
    for (const auto& [name, value] : page->parameters)
        again["Parameters"].push_back({{"Name", name}, {"Value", value}});
    if (!page->nextToken.empty()) again["NextToken"] = page->nextToken;
    const std::string text = again.dump();
    auto back = ks::api::ParseParameterPage(text);
    if (!back || back->parameters != page->parameters || back->nextToken != page->nextToken) {
        std::fprintf(stderr, "round trip changed the page: %s\n", text.c_str());
        std::abort();
    }
    return 0;
}
