#pragma once
// What a sibling metrics agent would tell the capture agent about its server, read from
// MariaDB itself with the client library: the server variables that change how
// statements are read (sql_mode, version) and one connection hint per client connection
// of the process list (id, user, database; the client's host:port as its name).
//
// DSN formats (the password may be left out and given by file or environment instead):
//   user:password@tcp(host:port)/database      host may be [v6addr]; port defaults to 3306
//   user:password@unix(/path/to/socket)/database
//   mysql://user:password@host:port/database   (also mariadb://; %XX escapes in user
//                                               and password)
// The database part may be empty. A password given as `KS_MARIADB_PASSWORD` in the
// environment, or through `passwordFile` (its first line), is used when the DSN has none.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/metric_agent_data.h"

namespace ks::local_service {

struct MariadbDsn {
    std::string User;
    std::string Password;
    std::string Host = "127.0.0.1";  // empty when Socket is used
    unsigned Port = 3306;
    std::string Socket;
    std::string Database;
};

Result<MariadbDsn> ParseMariadbDsn(std::string_view dsn, const std::string& passwordFile = "");

// What the metrics-agent peer sends: the latest records, server variables first.
class AgentDataSource {
public:
    virtual ~AgentDataSource() = default;
    virtual std::vector<MetricAgentData> Records() = 0;
};

class MariadbSource : public AgentDataSource {
public:
    explicit MariadbSource(MariadbDsn dsn, std::chrono::milliseconds refresh = std::chrono::seconds(3));
    ~MariadbSource() override;  // Stop()
    MariadbSource(const MariadbSource&) = delete;
    MariadbSource& operator=(const MariadbSource&) = delete;

    // Reads the server once now, on the caller's thread: the records, or why not.
    Result<std::vector<MetricAgentData>> ReadOnce();
    // Refreshes every `refresh` on a thread of its own; failures are logged (a few lines
    // per minute at most) and retried at the next round, keeping the last good records.
    void Start();
    void Stop();

    // The records of the last good read; empty before the first one.
    std::vector<MetricAgentData> Records() override;

private:
    void run();

    MariadbDsn dsn_;
    std::chrono::milliseconds refresh_;
    std::mutex readMu_;  // one read at a time on the connection below
    std::mutex mu_;      // guards stop_ and records_
    std::condition_variable cv_;
    bool stop_ = false;
    std::vector<MetricAgentData> records_;
    std::thread thread_;
    void* conn_ = nullptr;  // the client library's connection, kept between rounds
};

}  // namespace ks::local_service
