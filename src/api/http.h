#pragma once
// One HTTP exchange over the network set-up of the process (proxies, TLS roots,
// time-outs): what the API client and the parameter store send their requests
// through. The implementation sits on libcurl.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ks::api {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Credentials for requests signed with AWS Signature Version 4.
struct AwsSigning {
    std::string provider;  // libcurl's form, for example "aws:amz:us-east-1:ssm"
    std::string accessKeyId;
    std::string secretAccessKey;
    std::string sessionToken;  // sent as X-Amz-Security-Token when not empty
};

struct HttpRequest {
    std::string method;  // "GET", "POST", "PUT", "HEAD"
    std::string url;
    HttpHeaders headers;
    std::string body;
    // Total time the exchange may take, connection included.
    std::chrono::milliseconds timeout = std::chrono::seconds(60);
    std::optional<AwsSigning> aws;
};

struct HttpResponse {
    int statusCode = 0;
    std::string status;  // code and reason, for example "404 Not Found"
    HttpHeaders headers;
    std::string body;
    int64_t contentLength = -1;  // from the answer's Content-Length; -1 when not given
};

class HttpTransport {
public:
    virtual ~HttpTransport() = default;
    // Sends the request and returns the answer, whatever its status. Redirects are
    // not followed: a redirect answer is the error "api-client does not follow HTTP
    // redirects". Network, proxy and TLS failures are errors with their reason.
    virtual Result<HttpResponse> Send(const HttpRequest& request) = 0;
};

}  // namespace ks::api
