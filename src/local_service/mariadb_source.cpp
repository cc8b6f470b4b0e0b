#include "local_service/mariadb_source.h"

#include <arpa/inet.h>
#include <mysql.h>
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "core/conninfo.h"
#include "local_service/state_files.h"
#include "local_service/warn_limiter.h"
#include "log/log.h"

namespace ks::local_service {

namespace {

WarnLimiter& Warner() {
    static WarnLimiter w(5);
    return w;
}

bool ParsePort(std::string_view s, unsigned& port) {
    if (s.empty() || s.size() > 5) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    if (v == 0 || v > 65535) return false;
    port = v;
    return true;
}

// "host", "host:port", "[v6]" or "[v6]:port".
Error ParseHostPort(std::string_view hp, MariadbDsn& d) {
    if (hp.empty()) return {};
    if (hp.front() == '[') {
        const size_t close = hp.find(']');
        if (close == std::string_view::npos) return Error("unclosed '[' in the DSN's address");
        d.Host = std::string(hp.substr(1, close - 1));
        hp.remove_prefix(close + 1);
        if (hp.empty()) return {};
        if (hp.front() != ':' || !ParsePort(hp.substr(1), d.Port)) return Error("bad port in the DSN");
        return {};
    }
    const size_t colon = hp.rfind(':');
    if (colon == std::string_view::npos) {
        d.Host = std::string(hp);
        return {};
    }
    if (hp.find(':') != colon) return Error("an IPv6 address in a DSN needs brackets");
    d.Host = std::string(hp.substr(0, colon));
    if (!ParsePort(hp.substr(colon + 1), d.Port)) return Error("bad port in the DSN");
    return {};
}

Result<std::string> Unescape(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out.push_back(s[i]);
            continue;
        }
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (i + 2 >= s.size()) return Error("bad %-escape in the DSN");
        const int hi = hex(s[i + 1]), lo = hex(s[i + 2]);
        if (hi < 0 || lo < 0) return Error("bad %-escape in the DSN");
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
    }
    return out;
}

// user[:password]
void SplitCredentials(std::string_view cred, std::string& user, std::string& password) {
    const size_t colon = cred.find(':');
    user = std::string(cred.substr(0, colon));
    password = colon == std::string_view::npos ? std::string() : std::string(cred.substr(colon + 1));
}

// An address as the agent writes origins: "10.0.0.1:5000", "[::1]:5000".
std::string JoinOrigin(const std::string& ip, unsigned port) {
    if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, port);
    return fmt::format("{}:{}", ip, port);
}

bool IsIpLiteral(const std::string& s) {
    in6_addr a6{};
    in_addr a4{};
    return ::inet_pton(AF_INET, s.c_str(), &a4) == 1 || ::inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

// The kernel's table of TCP connections to the server's port on this host: client port
// to client address. The process list names clients by host name ("localhost:5000"),
// while the capture sees addresses; on the server's own host the kernel knows which.
std::multimap<unsigned, std::string> ClientsByPort(unsigned serverPort) {
    std::multimap<unsigned, std::string> out;
    for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(file);
        std::string line;
        std::getline(in, line);  // the header
        const bool v6 = std::string_view(file).ends_with('6');
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string sl, local, remote;
            if (!(f >> sl >> local >> remote)) continue;
            auto split = [](const std::string& a, std::string& hex, unsigned& port) {
                const size_t c = a.find(':');
                if (c == std::string::npos) return false;
                hex = a.substr(0, c);
                port = static_cast<unsigned>(std::strtoul(a.c_str() + c + 1, nullptr, 16));
                return true;
            };
            std::string lhex, rhex;
            unsigned lport = 0, rport = 0;
            if (!split(local, lhex, lport) || !split(remote, rhex, rport) || lport != serverPort || rport == 0)
                continue;
            // The address in 32-bit words of host byte order, as the kernel prints it.
            unsigned char bytes[16];
            const size_t n = v6 ? 16 : 4;
            if (rhex.size() != n * 2) continue;
            for (size_t w = 0; w < n / 4; ++w) {
                const uint32_t word = static_cast<uint32_t>(std::strtoul(rhex.substr(w * 8, 8).c_str(), nullptr, 16));
                std::memcpy(bytes + w * 4, &word, 4);
            }
            char text[INET6_ADDRSTRLEN] = {};
            if (!v6) {
                ::inet_ntop(AF_INET, bytes, text, sizeof text);
            } else if (IN6_IS_ADDR_V4MAPPED(reinterpret_cast<in6_addr*>(bytes))) {
                ::inet_ntop(AF_INET, bytes + 12, text, sizeof text);
            } else {
                ::inet_ntop(AF_INET6, bytes, text, sizeof text);
            }
            out.emplace(rport, text);
        }
    }
    return out;
}

// The client addresses a process-list host ("10.0.0.1:5000", "::1:5000",
// "localhost:5000") may stand for, as origins; none for clients on the local socket.
std::vector<std::string> Origins(std::string_view host, const std::multimap<unsigned, std::string>& byPort) {
    const size_t colon = host.rfind(':');
    if (colon == std::string_view::npos || colon == 0) return {};
    std::string name(host.substr(0, colon));
    unsigned port = 0;
    if (!ParsePort(host.substr(colon + 1), port)) return {};
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    if (IsIpLiteral(name)) return {JoinOrigin(name, port)};
    std::vector<std::string> out;
    auto [b, e] = byPort.equal_range(port);
    for (auto it = b; it != e; ++it) out.push_back(JoinOrigin(it->second, port));
    return out;
}

}  // namespace

Result<MariadbDsn> ParseMariadbDsn(std::string_view dsn, const std::string& passwordFile) {
    MariadbDsn d;
    std::string_view rest = dsn;
    if (rest.starts_with("mysql://") || rest.starts_with("mariadb://")) {
        rest.remove_prefix(rest.find("://") + 3);
        const size_t slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        std::string_view db = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (const size_t q = db.find('?'); q != std::string_view::npos) db = db.substr(0, q);
        const size_t at = authority.rfind('@');
        if (at != std::string_view::npos) {
            std::string user, password;
            SplitCredentials(authority.substr(0, at), user, password);
            auto u = Unescape(user);
            auto p = Unescape(password);
            if (!u) return u.error();
            if (!p) return p.error();
            d.User = *u;
            d.Password = *p;
            authority.remove_prefix(at + 1);
        }
        if (Error e = ParseHostPort(authority, d)) return e;
        auto dbName = Unescape(db);
        if (!dbName) return dbName.error();
        d.Database = *dbName;
    } else {
        // user:password@proto(address)/db
        const size_t slash = rest.rfind('/');
        if (slash == std::string_view::npos)
            return Error("a DSN needs a '/' before the database name (which may be empty)");
        std::string_view db = rest.substr(slash + 1);
        if (const size_t q = db.find('?'); q != std::string_view::npos) db = db.substr(0, q);
        d.Database = std::string(db);
        std::string_view head = rest.substr(0, slash);
        const size_t at = head.rfind('@');
        std::string_view addr = head;
        if (at != std::string_view::npos) {
            SplitCredentials(head.substr(0, at), d.User, d.Password);
            addr = head.substr(at + 1);
        }
        if (addr.starts_with("tcp(") && addr.ends_with(")")) {
            if (Error e = ParseHostPort(addr.substr(4, addr.size() - 5), d)) return e;
        } else if (addr.starts_with("unix(") && addr.ends_with(")")) {
            d.Socket = std::string(addr.substr(5, addr.size() - 6));
            d.Host.clear();
            if (d.Socket.empty()) return Error("empty socket path in the DSN");
        } else if (!addr.empty()) {
            return Error("the DSN's address must be tcp(host:port) or unix(/path)");
        }
    }
    if (d.Host.empty() && d.Socket.empty()) d.Host = "127.0.0.1";
    if (d.Password.empty()) {
        if (!passwordFile.empty()) {
            auto text = ReadSmallFile(passwordFile, 4096);
            if (!text) return Error("password file: " + text.error().text());
            std::string_view t(*text);
            t = t.substr(0, t.find('\n'));
            if (!t.empty() && t.back() == '\r') t.remove_suffix(1);
            d.Password = std::string(t);
        } else if (const char* env = std::getenv("KS_MARIADB_PASSWORD")) {
            d.Password = env;
        }
    }
    return d;
}

MariadbSource::MariadbSource(MariadbDsn dsn, std::chrono::milliseconds refresh)
    : dsn_(std::move(dsn)), refresh_(refresh) {
    // The client library's global set-up is not safe to race from several threads.
    static std::once_flag once;
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

MariadbSource::~MariadbSource() {
    Stop();
    if (conn_) mysql_close(static_cast<MYSQL*>(conn_));
}

Result<std::vector<MetricAgentData>> MariadbSource::ReadOnce() {
    std::lock_guard io(readMu_);
    auto fail = [this](const std::string& what) -> Error {
        MYSQL* c = static_cast<MYSQL*>(conn_);
        std::string text = c ? fmt::format("{}: {}", what, mysql_error(c)) : what;
        if (c) mysql_close(c);
        conn_ = nullptr;  // connect again next time
        return Error(text);
    };
    if (!conn_) {
        MYSQL* c = mysql_init(nullptr);
        if (!c) return Error("MariaDB client: out of memory");
        conn_ = c;
        const unsigned timeout = 5;
        mysql_options(c, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        mysql_options(c, MYSQL_OPT_READ_TIMEOUT, &timeout);
        mysql_options(c, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
        if (!mysql_real_connect(c, dsn_.Host.empty() ? nullptr : dsn_.Host.c_str(), dsn_.User.c_str(),
                                dsn_.Password.c_str(), dsn_.Database.empty() ? nullptr : dsn_.Database.c_str(),
                                dsn_.Port, dsn_.Socket.empty() ? nullptr : dsn_.Socket.c_str(), 0)) {
            return fail(fmt::format("connecting to MariaDB at {}",
                                    dsn_.Socket.empty() ? fmt::format("{}:{}", dsn_.Host, dsn_.Port) : dsn_.Socket));
        }
    }
    MYSQL* c = static_cast<MYSQL*>(conn_);
    std::vector<MetricAgentData> out;
    unsigned serverPort = dsn_.Port;
    if (mysql_query(c, "SELECT @@sql_mode, @@version, @@port") != 0) return fail("reading server variables");
    {
        MYSQL_RES* res = mysql_store_result(c);
        if (!res) return fail("reading server variables");
        if (MYSQL_ROW row = mysql_fetch_row(res)) {
            const auto type = static_cast<uint8_t>(MetricAgentDataType::ServerVariable);
            out.push_back({type, "sql_mode", row[0] ? row[0] : ""});
            out.push_back({type, "version", row[1] ? row[1] : ""});
            unsigned p = 0;
            if (row[2] && ParsePort(row[2], p)) serverPort = p;
        }
        mysql_free_result(res);
    }
    if (mysql_query(c, "SELECT ID, USER, HOST, DB, COMMAND, TIME FROM information_schema.PROCESSLIST") != 0) {
        return fail("reading the process list");
    }
    MYSQL_RES* res = mysql_store_result(c);
    if (!res) return fail("reading the process list");
    const std::string self = std::to_string(mysql_thread_id(c));
    const auto byPort = ClientsByPort(serverPort);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        if (!row[0] || !row[2] || self == row[0]) continue;
        Conninfo h;
        h.connId = row[0];
        h.user = row[1] ? row[1] : "";
        h.database = row[3] ? row[3] : "";
        // The running time of a statement in progress; an idle connection has none.
        if (row[4] && std::string_view(row[4]) == "Query" && row[5]) h.runtimeSecs = std::atoll(row[5]);
        for (const std::string& origin : Origins(row[2], byPort)) {
            h.origin = origin;
            out.push_back(EncodeConninfo(h));
        }
    }
    mysql_free_result(res);
    return out;
}

void MariadbSource::Start() {
    std::lock_guard lk(mu_);
    if (thread_.joinable()) return;
    stop_ = false;
    thread_ = std::thread([this] { run(); });
}

void MariadbSource::Stop() {
    {
        std::lock_guard lk(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::vector<MetricAgentData> MariadbSource::Records() {
    std::lock_guard lk(mu_);
    return records_;
}

void MariadbSource::run() {
    mysql_thread_init();
    for (;;) {
        auto r = ReadOnce();
        std::unique_lock lk(mu_);
        if (r) {
            records_ = std::move(*r);
        } else {
            Warner().Warn("MariaDB source: " + r.error().text() + " (retrying)");
        }
        if (cv_.wait_for(lk, refresh_, [this] { return stop_; })) break;
    }
    {
        std::lock_guard io(readMu_);
        if (conn_) {
            mysql_close(static_cast<MYSQL*>(conn_));
            conn_ = nullptr;
        }
    }
    mysql_thread_end();
}

}  // namespace ks::local_service
