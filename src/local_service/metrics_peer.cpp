/*
 * Listens on a local pipe for the capture agent. Start creates the socket folder, removes a stale
 * socket, listens, and starts an acceptor thread. Each accepted Connection gets a reader thread
 * that decodes gob messages into QuerySamples for the sink, and a writer thread that sends the
 * source's records at once and then every SendEvery until the connection closes. Only one
 * Connection is current at a time: a new one is installed under `mu`, and the old one is closed
 * and joined outside the lock. Stop sets `stopping`, closes the listener, joins the acceptor, and
 * then closes and joins the current Connection.
 */
#include "local_service/metrics_peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "delivery/gob.h"
#include "delivery/gob_decoder.h"
#include "delivery/metrics_connection.h"
#include "local_service/warn_limiter.h"
#include "log/log.h"
#include "platform/local_pipe.h"

namespace ks::local_service {

namespace {

// Creates `dir` and its missing parents; the last one with `mode`.
Error MakeDirs(const std::string& dir, mode_t mode) {
    if (dir.empty()) return Error("empty folder name");
    struct stat st {};
    // An existing folder is accepted as it is, and its mode is left unchanged.
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return Error(fmt::format("{} is not a folder", dir));
        return {};
    }
    const size_t slash = dir.find_last_of('/');
    // Parents are created first, each with mode 0755. For "/a/b" this recurses into "/a", where
    // the slash sits at position 0, so the recursion stops at the root.
    if (slash != std::string::npos && slash > 0) {
        if (Error e = MakeDirs(dir.substr(0, slash), 0755)) return e;
    }
    // EEXIST is tolerated because another process may create the same folder between the stat and
    // the mkdir.
    if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
        return Error(fmt::format("creating {}: {}", dir, std::strerror(errno)));
    }
    return {};
}

// One accepted agent: a thread reading its samples, one writing the source's records.
struct Connection {
    // Shared ownership lets the reader's read callback keep the pipe alive through its own copy of
    // the pointer.
    std::shared_ptr<platform::PipeConn> conn;
    std::thread reader;
    std::thread writer;
    std::mutex mu;
    std::condition_variable cv;
    // Guarded by `mu`. It is the condition the writer waits on, and Bad and Write use it to tell a
    // close this side made from a stream failure.
    bool closing = false;

    // The flag is set under the lock before notify_all, so the writer's predicate wait cannot miss
    // it. The pipe is closed afterwards so the threads' I/O can end before Join.
    void Close() {
        {
            std::lock_guard lk(mu);
            closing = true;
        }
        cv.notify_all();
        conn->Close();
    }
    // Must follow Close. Without it the writer sleeps for up to SendEvery and the reader keeps
    // waiting for data.
    void Join() {
        if (reader.joinable()) reader.join();
        if (writer.joinable()) writer.join();
    }
};

}  // namespace

struct MetricsPeer::Impl {
    Impl(ServiceSink& s, AgentDataSource* src, MetricsPeerOptions o) : sink(s), source(src), options(std::move(o)) {}

    ServiceSink& sink;
    AgentDataSource* source;
    MetricsPeerOptions options;
    std::string path;
    std::unique_ptr<platform::PipeListener> listener;
    std::thread acceptor;
    std::mutex mu;  // guards current
    std::unique_ptr<Connection> current;
    std::atomic<bool> stopping{false};
    std::atomic<uint64_t> connections{0}, samples{0}, badStreams{0}, recordsSent{0};
    // Shared by all threads: accept errors, bad streams and write failures all go through this one
    // limiter.
    WarnLimiter warn{10};

    void Accept() {
        while (!stopping) {
            auto c = listener->Accept();
            if (!c) {
                // An accept failure after Stop has closed the listener is expected and ends the
                // loop without a warning.
                if (stopping) return;
                warn.Warn(fmt::format("metrics peer: accept on {}: {}", path, c.error().text()));
                // The pause keeps a persistent accept error from spinning the thread.
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            ++connections;
            auto next = std::make_unique<Connection>();
            next->conn = std::shared_ptr<platform::PipeConn>(std::move(*c));
            std::unique_ptr<Connection> old;
            {
                std::lock_guard lk(mu);
                // Checked under `mu`, so once Stop has set `stopping`, no connection is installed
                // that Stop would then miss.
                if (stopping) {
                    next->conn->Close();
                    return;
                }
                // One agent at a time: a new connection replaces the old one, as the
                // agent only dials again once it has given its last one up.
                old = std::move(current);
                Connection* n = next.get();
                // The threads hold a raw pointer. This is valid because the Connection stays
                // owned, as `current` or `old`, until it has been closed and joined.
                n->reader = std::thread([this, n] { Read(*n); });
                n->writer = std::thread([this, n] { Write(*n); });
                current = std::move(next);
            }
            // Closed and joined outside `mu`, so the new connection is already serving while the
            // old threads finish.
            if (old) {
                old->Close();
                old->Join();
            }
        }
    }

    void Read(Connection& c) {
        gob::MessageReader messages(
            [conn = c.conn](char* buf, size_t n) -> Result<size_t> { return conn->Read(buf, n); });
        gob::Decoder decoder;
        for (;;) {
            auto msg = messages.Next();
            if (!msg) {
                // End of file is an ordinary disconnect and is not counted as a bad stream.
                if (!msg.error().is_eof()) Bad(c, "reading the sample stream: " + msg.error().text());
                break;
            }
            // The decoder may pull further messages through the callback, for example to complete
            // a value.
            auto v = decoder.Message(*msg, [&] { return messages.Next(); });
            if (!v) {
                Bad(c, "malformed sample stream: " + v.error().text());
                break;
            }
            // An empty value means the message defined a type and carried no sample.
            if (!v->has_value()) continue;  // a type definition
            auto s = gob::ToQuerySample(**v, decoder);
            if (!s) {
                Bad(c, "not a query sample: " + s.error().text());
                break;
            }
            ++samples;
            // Received is the local wall clock at arrival, in whole seconds, not a time taken from
            // the sample.
            sink.AddSample(StoredSample{static_cast<int64_t>(std::time(nullptr)), std::move(*s)});
        }
        // Closing on any exit also wakes and stops the writer for this connection.
        c.Close();
    }

    void Bad(Connection& c, const std::string& why) {
        {
            std::lock_guard lk(c.mu);
            // Errors that follow this side's own Close are not counted and not logged.
            if (c.closing) return;  // our own close, not the peer's fault
        }
        ++badStreams;
        warn.Warn(fmt::format("metrics peer: {}; closing the connection", why));
    }

    void Write(Connection& c) {
        // With no source the writer ends at once, but the reader keeps taking samples.
        if (!source) return;
        gob::MetricAgentDataEncoder enc([&c](std::string_view bytes) {
            // An agent that stops reading must not hold this thread forever.
            c.conn->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
            return c.conn->Write(bytes);
        });
        for (;;) {
            // Each round encodes the whole current Records() again; nothing is sent as a
            // difference.
            for (const MetricAgentData& r : source->Records()) {
                if (Error e = enc.Encode(r)) {
                    bool ours = false;
                    {
                        std::lock_guard lk(c.mu);
                        ours = c.closing;
                    }
                    if (!ours) warn.Warn("metrics peer: writing to the agent: " + e.text());
                    c.Close();
                    return;
                }
                ++recordsSent;
            }
            std::unique_lock lk(c.mu);
            // Returns true only once `closing` is set. A timeout returns false and starts the next
            // round.
            if (c.cv.wait_for(lk, options.SendEvery, [&] { return c.closing; })) return;
        }
    }
};

MetricsPeer::MetricsPeer(ServiceSink& sink, AgentDataSource* source, MetricsPeerOptions options)
    : impl_(std::make_unique<Impl>(sink, source, std::move(options))) {
    // The path is fixed here, once; options given later have no effect on it.
    impl_->path = impl_->options.SocketPath.empty()
                      ? delivery::MetricsSocketPath(impl_->options.RunDir, impl_->options.HostId)
                      : impl_->options.SocketPath;
}

MetricsPeer::~MetricsPeer() { Stop(); }

Error MetricsPeer::Start() {
    Impl& m = *impl_;
    // `listener` is never reset, so calling Start again after Stop also fails here.
    if (m.listener) return Error("metrics peer already started");
    const size_t slash = m.path.find_last_of('/');
    // The path needs a folder part other than the root, so "ipc" and "/ipc" are both refused.
    if (slash == std::string::npos || slash == 0) return Error(fmt::format("invalid socket path {}", m.path));
    // Samples carry query texts: the socket's folder is ours alone.
    if (Error e = MakeDirs(m.path.substr(0, slash), 0700)) return Error("metrics peer: " + e.text());
    ::unlink(m.path.c_str());  // a socket left by an earlier run
    auto l = platform::ListenPipe(m.path);
    if (!l) return Error(fmt::format("metrics peer: listening on {}: {}", m.path, l.error().text()));
    m.listener = std::move(*l);
    // Captures Impl by reference. This holds because the destructor calls Stop, which joins this
    // thread.
    m.acceptor = std::thread([&m] { m.Accept(); });
    return {};
}

void MetricsPeer::Stop() {
    Impl& m = *impl_;
    // The order matters. `stopping` first, so Accept exits. The listener close wakes a blocked
    // Accept. The acceptor join comes before taking `current`, so no connection can be installed
    // afterwards. A second call finds nothing to join and `current` empty.
    m.stopping = true;
    if (m.listener) m.listener->Close();
    if (m.acceptor.joinable()) m.acceptor.join();
    std::unique_ptr<Connection> c;
    {
        std::lock_guard lk(m.mu);
        c = std::move(m.current);
    }
    if (c) {
        c->Close();
        c->Join();
    }
}

std::string MetricsPeer::SocketPath() const { return impl_->path; }

MetricsPeerStats MetricsPeer::Stats() const {
    return {impl_->connections.load(), impl_->samples.load(), impl_->badStreams.load(), impl_->recordsSent.load()};
}

}  // namespace ks::local_service
