#pragma once
// The service's plain-HTTP side for people and for Prometheus:
//   GET /                  the page (with /app.js, /style.css)
//   GET /js/chart.min.js   Chart.js from the installed Debian package (404 when absent;
//                          the page then says the chart is unavailable)
//   GET /metrics           the Prometheus exposition
//   GET /api/top?window=SECONDS&sort=time|calls|mean|p99|errors|rows&limit=N
//   GET /api/series?digest=16HEX&window=SECONDS
//   GET /api/samples?limit=N[&digest=16HEX]
//   GET /api/agent         last check-in, feature states, recent events
// Bad query parameters answer 400 with a JSON {"error": "..."}. Everything the agent
// sent is untrusted: the JSON is escaped (including '<'), the page uses textContent,
// and a Content-Security-Policy allows only the service's own scripts.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"
#include "local_service/prometheus.h"
#include "local_service/records.h"

namespace ks::local_service {

inline constexpr std::string_view kDefaultChartJsPath = "/usr/share/javascript/chart.js/chart.min.js";

struct WebServerOptions {
    // Loopback unless told otherwise. While bound to a loopback address, requests whose
    // Host header names anything but a loopback name are refused (DNS rebinding).
    std::string BindAddress = "127.0.0.1";
    int Port = 0;  // 0 picks a free port; read it back with Port()
    std::string ChartJsPath = std::string(kDefaultChartJsPath);
    ExpositionOptions Exposition;
    int64_t DefaultWindowSeconds = 300;
    int64_t MaxWindowSeconds = 7 * 24 * 3600;
    size_t DefaultTopLimit = 50;
    size_t MaxTopLimit = 1000;
    size_t MaxSamples = 500;
    // Unix seconds now; tests pin it. Empty = the system clock.
    std::function<int64_t()> Now;
};

class WebServer {
public:
    WebServer(ServiceView& view, WebServerOptions options);
    ~WebServer();  // stops
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds and starts serving on a background thread; the error names the address
    // when binding fails.
    Result<bool> Start();
    // The bound port (after Start), 0 before.
    int Port() const { return port_.load(); }
    // Stops serving and joins the thread; safe to call twice.
    void Stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<int> port_{0};
    std::thread thread_;
};

}  // namespace ks::local_service
