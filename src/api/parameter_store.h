#pragma once
// The cloud parameter store as a configuration source: every parameter directly under
// a path, decrypted, all pages read, through the store's JSON action
// GetParametersByPath signed with AWS Signature Version 4.
//
// The store is read while the options are parsed, before the agent's own network
// set-up exists (the proxy and certificate options may themselves come from the
// store), so it makes its requests with libcurl directly and takes its endpoint,
// credentials, region, roots and proxy from the cloud provider's usual environment.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace ks::api {

// Answers larger than this are refused.
inline constexpr std::size_t kMaxParameterPageBytes = 4 << 20;
// Pages read under one path at most; a store that keeps answering with a
// continuation token beyond this is treated as faulty.
inline constexpr int kMaxParameterPages = 10000;

struct ParameterStoreSettings {
    std::string region;
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;  // sent as X-Amz-Security-Token when not empty
    std::string endpoint;      // base URL; https://ssm.REGION.amazonaws.com by default
    std::string caBundle;      // PEM file of roots to trust instead of the system's; empty for the system's
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
};

// Settings from environment entries ("NAME=value"): AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY, AWS_SESSION_TOKEN, AWS_REGION (else AWS_DEFAULT_REGION),
// AWS_ENDPOINT_URL_SSM (else AWS_ENDPOINT_URL) and AWS_CA_BUNDLE. Missing
// credentials or region are an error naming the variables (never their values).
Result<ParameterStoreSettings> ParameterStoreSettingsFromEnv(const std::vector<std::string>& entries);

// One page of a GetParametersByPath answer.
struct ParameterPage {
    std::vector<std::pair<std::string, std::string>> parameters;  // full name, value
    std::string nextToken;                                        // empty on the last page
};

// Decodes one answer body. The answer is untrusted: wrong types, deep nesting,
// invalid UTF-8 or a body over kMaxParameterPageBytes are errors, never a crash.
Result<ParameterPage> ParseParameterPage(std::string_view body);

// The request body of one page: {"Path":...,"WithDecryption":true[,"NextToken":...]}.
std::string ParameterPageRequest(const std::string& path, const std::string& nextToken);

Result<std::unique_ptr<config::ParameterStore>> NewParameterStore(ParameterStoreSettings settings);

// What the agent hands to the registry: builds the store from the process
// environment when a parameter-store prefix is set. A failure is logged at ERROR
// with its reason before the registry reports "Failed to create ssm client".
config::ParameterStoreFactory ParameterStoreFactoryFromEnvironment();
// The same from given environment entries.
config::ParameterStoreFactory ParameterStoreFactoryFromEnvironment(std::vector<std::string> entries);

}  // namespace ks::api
