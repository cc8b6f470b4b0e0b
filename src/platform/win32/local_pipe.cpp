// Local pipes on Windows: named pipes in byte mode with overlapped I/O.
//
// Every operation has its own OVERLAPPED record with a fresh manual-reset event, so
// reads and writes on one pipe may run in different threads at once. An operation that
// is pending waits on its event; a deadline bounds that wait and then cancels the
// operation (CancelIoEx) and waits for the cancellation to land, since the record lives
// on the waiting thread's stack.
//
// A handle is closed only when no operation is using it, so that no waiting thread
// ever sees its value reused: Close cancels what is pending, and the last operation to
// leave closes the handle.
//
// CancelIoEx and GetOverlappedResult are linked from kernel32 directly: every Windows
// that this program supports has them, so a run-time lookup would only add a failure
// path.
//
// Hardening beyond plain named pipes: the listener's pipe admits only its own user,
// SYSTEM and administrators (the default access list lets everyone read), as the POSIX
// layer refuses peers of other users. The dialing side does not check who listens.
#include "platform/local_pipe.h"

// clang-format off
#include <windows.h>
#include <sddl.h>
// clang-format on

#include <atomic>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/win32/win_util.h"

namespace ks::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Open modes: duplex with overlapped I/O, and the first-instance flag for the very
// first instance of a listener, so that a name already taken is refused.
constexpr DWORD kFirstInstanceMode = 0x40080003;
constexpr DWORD kLaterInstanceMode = 0x40000003;
constexpr DWORD kMaxInstances = 255;
constexpr DWORD kBufferSize = 512;

Error invalidAddress(const std::string& name) { return Error(fmt::format("Invalid pipe address '{}'.", name)); }
Error dialTimedOut(const std::string& name) {
    return Error(fmt::format("Timed out waiting for pipe '{}' to come available", name));
}
Error ioTimedOut(const std::string& name) { return Error(fmt::format("Pipe IO timed out waiting for '{}'", name)); }
// Errors the code does not single out keep the system's words.
Error systemError(DWORD err) { return Error(win32::ErrorText(err)); }

// An OVERLAPPED record with its own event: manual reset, initially signalled, unnamed.
struct AsyncRecord {
    OVERLAPPED ov{};
    AsyncRecord() { ov.hEvent = CreateEventW(nullptr, TRUE, TRUE, nullptr); }
    ~AsyncRecord() {
        if (ov.hEvent) CloseHandle(ov.hEvent);
    }
    AsyncRecord(const AsyncRecord&) = delete;
    AsyncRecord& operator=(const AsyncRecord&) = delete;
    bool ok() const { return ov.hEvent != nullptr; }
};

// The string form of this process's user SID, or empty.
std::wstring currentUserSid() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
    alignas(TOKEN_USER) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD got = 0;
    std::wstring out;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &got)) {
        LPWSTR text = nullptr;
        if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) {
            out = text;
            LocalFree(text);
        }
    }
    CloseHandle(token);
    return out;
}

// Only this process's user, SYSTEM and administrators may open the pipe. The user is
// named by its SID rather than as the owner: an elevated administrator's objects are
// owned by the administrators group, which would shut out the same user unelevated.
// When the user cannot be found, the pipe gets the system's default access list.
struct OwnerOnly {
    SECURITY_ATTRIBUTES sa{};
    PSECURITY_DESCRIPTOR sd = nullptr;
    OwnerOnly() {
        sa.nLength = sizeof sa;
        static const std::wstring user = currentUserSid();
        if (user.empty()) return;
        const std::wstring sddl = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + user + L")";
        if (ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
            sa.lpSecurityDescriptor = sd;
        }
    }
    ~OwnerOnly() {
        if (sd) LocalFree(sd);
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;
    SECURITY_ATTRIBUTES* get() { return sd ? &sa : nullptr; }
};

HANDLE createInstance(const std::wstring& name, bool first) {
    OwnerOnly access;
    return CreateNamedPipeW(name.c_str(), first ? kFirstInstanceMode : kLaterInstanceMode, 0, kMaxInstances,
                            kBufferSize, kBufferSize, 0, access.get());
}

int64_t toRep(PipeDeadline t) { return t.time_since_epoch().count(); }
PipeDeadline fromRep(int64_t r) { return PipeDeadline(PipeDeadline::duration(r)); }

enum class Outcome { Done, TimedOut };

// Waits for a pending operation until `deadline` (zero: none). On time-out the
// operation is cancelled; it may still have completed in the meantime, which counts.
Outcome waitPending(HANDLE h, AsyncRecord& rec, PipeDeadline deadline, DWORD& count, DWORD& err) {
    DWORD waitMs = INFINITE;
    if (deadline != PipeDeadline{}) {
        const auto left = deadline - Clock::now();
        waitMs = left <= Clock::duration::zero()
                     ? 0
                     : static_cast<DWORD>(std::min<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(),
                                                            int64_t{INFINITE - 1}));
    }
    Outcome outcome = Outcome::Done;
    if (WaitForSingleObject(rec.ov.hEvent, waitMs) == WAIT_TIMEOUT) {
        CancelIoEx(h, &rec.ov);
        outcome = Outcome::TimedOut;
    }
    count = 0;
    err = GetOverlappedResult(h, &rec.ov, &count, TRUE) ? ERROR_SUCCESS : GetLastError();
    if (outcome == Outcome::TimedOut && err == ERROR_SUCCESS && count > 0) outcome = Outcome::Done;
    return outcome;
}

}  // namespace

// ---- connection ----

struct PipeConn::Impl {
    std::string name;
    std::mutex mu;  // guards h, closed and inflight
    HANDLE h;
    bool closed = false;
    int inflight = 0;
    std::atomic<int64_t> readDeadline{0};
    std::atomic<int64_t> writeDeadline{0};

    Impl(HANDLE handle, std::string n) : name(std::move(n)), h(handle) {}
    ~Impl() {
        if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    // The handle for one operation, or null once closed.
    HANDLE begin() {
        std::lock_guard<std::mutex> lk(mu);
        if (closed) return nullptr;
        ++inflight;
        return h;
    }
    bool isClosed() {
        std::lock_guard<std::mutex> lk(mu);
        return closed;
    }
    // Ends an operation; true when the connection was closed meanwhile.
    bool end() {
        std::lock_guard<std::mutex> lk(mu);
        --inflight;
        if (closed && inflight == 0 && h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            h = INVALID_HANDLE_VALUE;
        }
        return closed;
    }
};

PipeConn::PipeConn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeConn::~PipeConn() = default;

namespace {

struct OpResult {
    DWORD count = 0;
    DWORD err = ERROR_SUCCESS;
    bool timedOut = false;
    bool closed = false;  // the connection was closed meanwhile
};

// One ReadFile (when `readInto` is given) or WriteFile on the connection, waited for.
OpResult runOp(PipeConn::Impl& c, char* readInto, const char* writeFrom, DWORD len, PipeDeadline deadline) {
    OpResult r;
    const HANDLE h = c.begin();
    if (!h) {
        r.closed = true;
        r.err = ERROR_OPERATION_ABORTED;
        return r;
    }
    AsyncRecord rec;
    BOOL done = FALSE;
    if (!rec.ok()) {
        r.err = GetLastError();
    } else {
        done = readInto ? ReadFile(h, readInto, len, nullptr, &rec.ov) : WriteFile(h, writeFrom, len, nullptr, &rec.ov);
        r.err = done ? ERROR_SUCCESS : GetLastError();
    }
    if (done) {
        r.err = GetOverlappedResult(h, &rec.ov, &r.count, TRUE) ? ERROR_SUCCESS : GetLastError();
    } else if (r.err == ERROR_IO_PENDING || r.err == ERROR_IO_INCOMPLETE) {
        // A Close that came between begin() and the call above cancelled nothing of
        // ours: cancel it here.
        if (c.isClosed()) CancelIoEx(h, &rec.ov);
        r.timedOut = waitPending(h, rec, deadline, r.count, r.err) == Outcome::TimedOut;
    }
    r.closed = c.end();
    return r;
}

}  // namespace

Result<size_t> PipeConn::Read(char* buf, size_t n) {
    Impl& c = *impl_;
    if (n == 0) {
        if (c.isClosed()) return Error(kPipeClosedText);
        return size_t{0};
    }
    const PipeDeadline deadline = fromRep(c.readDeadline.load(std::memory_order_relaxed));
    for (;;) {
        const OpResult r = runOp(c, buf, nullptr, static_cast<DWORD>(std::min<size_t>(n, 1u << 30)), deadline);
        if (r.timedOut) return ioTimedOut(c.name);
        // A zero-byte message is not the end of a byte-mode stream; read again.
        if (r.err == ERROR_SUCCESS && r.count == 0) continue;
        if (r.err == ERROR_SUCCESS) return size_t{r.count};
        if (r.closed && r.err == ERROR_OPERATION_ABORTED) return Error(kPipeClosedText);
        if (r.err == ERROR_BROKEN_PIPE) return Error::Eof();
        return systemError(r.err);
    }
}

Error PipeConn::Write(std::string_view data, size_t* written) {
    Impl& c = *impl_;
    size_t done = 0;
    auto finish = [&](Error e) {
        if (written) *written = done;
        return e;
    };
    if (c.isClosed()) return finish(Error(kPipeClosedText));
    const PipeDeadline deadline = fromRep(c.writeDeadline.load(std::memory_order_relaxed));
    while (done < data.size()) {
        const auto chunk = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 30));
        const OpResult r = runOp(c, nullptr, data.data() + done, chunk, deadline);
        done += r.count;
        if (r.timedOut) return finish(ioTimedOut(c.name));
        if (r.err == ERROR_SUCCESS) continue;
        if (r.closed && r.err == ERROR_OPERATION_ABORTED) return finish(Error(kPipeClosedText));
        // The reader has gone: 109 once it closed, 232 while it is closing.
        if (r.err == ERROR_BROKEN_PIPE || r.err == ERROR_NO_DATA) return finish(Error::Eof());
        return finish(systemError(r.err));
    }
    return finish({});
}

Error PipeConn::Close() {
    Impl& c = *impl_;
    std::lock_guard<std::mutex> lk(c.mu);
    if (c.closed) return {};
    c.closed = true;
    if (c.h == INVALID_HANDLE_VALUE) return {};
    if (c.inflight > 0) {
        // The last of them closes the handle once the cancellation has landed.
        CancelIoEx(c.h, nullptr);
        return {};
    }
    const BOOL ok = CloseHandle(c.h);
    c.h = INVALID_HANDLE_VALUE;
    return ok ? Error() : systemError(GetLastError());
}

PipeAddr PipeConn::LocalAddr() const { return PipeAddr{impl_->name}; }
PipeAddr PipeConn::RemoteAddr() const { return PipeAddr{impl_->name}; }

void PipeConn::SetDeadline(PipeDeadline t) {
    SetReadDeadline(t);
    SetWriteDeadline(t);
}
void PipeConn::SetReadDeadline(PipeDeadline t) { impl_->readDeadline.store(toRep(t), std::memory_order_relaxed); }
void PipeConn::SetWriteDeadline(PipeDeadline t) { impl_->writeDeadline.store(toRep(t), std::memory_order_relaxed); }

// ---- listener ----

struct PipeListener::Impl {
    std::string name;
    std::wstring wname;
    std::mutex acceptMu;  // guards everything below; released while an accept waits
    HANDLE first;         // the first instance until an accept takes it, else invalid
    bool closed = false;
    HANDLE acceptHandle = INVALID_HANDLE_VALUE;  // the instance of a waiting accept
    OVERLAPPED* acceptOv = nullptr;

    Impl(std::string n, std::wstring w, HANDLE f) : name(std::move(n)), wname(std::move(w)), first(f) {}
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
};

PipeListener::PipeListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PipeListener::~PipeListener() { Close(); }

namespace {

void dropInstance(HANDLE h) {
    DisconnectNamedPipe(h);
    CloseHandle(h);
}

// One accept: a connection, or an error with the Windows number in `winErr` (0 when
// the error is not a Windows one).
Result<std::unique_ptr<PipeConn>> acceptOne(PipeListener::Impl& l, DWORD& winErr) {
    winErr = 0;
    std::unique_lock<std::mutex> lk(l.acceptMu);
    if (l.closed) return Error(kPipeClosedText);
    HANDLE h = l.first;
    l.first = INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) {
        h = createInstance(l.wname, false);
        if (h == INVALID_HANDLE_VALUE) {
            winErr = GetLastError();
            return systemError(winErr);
        }
    }
    AsyncRecord rec;
    if (!rec.ok()) {
        winErr = GetLastError();
        dropInstance(h);
        return systemError(winErr);
    }
    DWORD err = ERROR_SUCCESS;
    if (!ConnectNamedPipe(h, &rec.ov)) err = GetLastError();
    if (err == ERROR_IO_PENDING || err == ERROR_IO_INCOMPLETE) {
        l.acceptHandle = h;
        l.acceptOv = &rec.ov;
        lk.unlock();
        WaitForSingleObject(rec.ov.hEvent, INFINITE);
        DWORD ignored = 0;
        err = GetOverlappedResult(h, &rec.ov, &ignored, TRUE) ? ERROR_SUCCESS : GetLastError();
        lk.lock();
        l.acceptHandle = INVALID_HANDLE_VALUE;
        l.acceptOv = nullptr;
        // Closed while we waited: whatever the outcome, this listener hands out nothing.
        if (l.closed) err = ERROR_OPERATION_ABORTED;
    } else if (err == ERROR_PIPE_CONNECTED) {
        err = ERROR_SUCCESS;  // the client came between creation and this call
    }
    if (err != ERROR_SUCCESS) {
        dropInstance(h);
        winErr = err;
        if (err == ERROR_OPERATION_ABORTED) return Error(kPipeClosedText);
        return systemError(err);
    }
    return std::make_unique<PipeConn>(std::make_unique<PipeConn::Impl>(h, l.name));
}

}  // namespace

Result<std::unique_ptr<PipeConn>> PipeListener::Accept() {
    for (;;) {
        DWORD winErr = 0;
        auto r = acceptOne(*impl_, winErr);
        // A client that connected and left before being served is skipped.
        if (!r && winErr == ERROR_NO_DATA) continue;
        return r;
    }
}

Error PipeListener::Close() {
    Impl& l = *impl_;
    std::lock_guard<std::mutex> lk(l.acceptMu);
    if (l.closed) return {};
    l.closed = true;
    Error first;
    if (l.first != INVALID_HANDLE_VALUE) {
        if (!DisconnectNamedPipe(l.first) && !first) first = systemError(GetLastError());
        if (!CloseHandle(l.first) && !first) first = systemError(GetLastError());
        l.first = INVALID_HANDLE_VALUE;
    }
    // The waiting accept sees the cancellation, then closes its instance and record.
    if (l.acceptHandle != INVALID_HANDLE_VALUE) {
        if (!CancelIoEx(l.acceptHandle, l.acceptOv) && GetLastError() != ERROR_NOT_FOUND && !first) {
            first = systemError(GetLastError());
        }
    }
    return first;
}

PipeAddr PipeListener::Addr() const { return PipeAddr{impl_->name}; }

Result<std::unique_ptr<PipeListener>> ListenPipe(const std::string& name) {
    std::wstring wname = win32::Widen(name);
    if (name.empty() || wname.empty()) return invalidAddress(name);
    HANDLE h = createInstance(wname, true);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        if (err == ERROR_INVALID_NAME || err == ERROR_PATH_NOT_FOUND) return invalidAddress(name);
        return systemError(err);
    }
    return std::make_unique<PipeListener>(std::make_unique<PipeListener::Impl>(name, std::move(wname), h));
}

Result<std::unique_ptr<PipeConn>> DialPipe(const std::string& name, std::chrono::nanoseconds timeout) {
    const std::wstring wname = win32::Widen(name);
    if (name.empty() || wname.empty()) return invalidAddress(name);
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        const auto left = deadline - Clock::now();
        // Whole milliseconds, at least one: zero would mean the pipe's default wait.
        const auto ms = std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(left).count());
        if (!WaitNamedPipeW(wname.c_str(), static_cast<DWORD>(std::min<int64_t>(ms, int64_t{INFINITE - 1})))) {
            const DWORD err = GetLastError();
            if (err == ERROR_BAD_PATHNAME) return invalidAddress(name);
            if (err == ERROR_SEM_TIMEOUT) return dialTimedOut(name);
            if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PIPE_BUSY) return systemError(err);
            // Nobody listens yet, or every instance is taken: the other side may be
            // starting or about to accept. Tried at most every tenth of a second, and
            // once more at the deadline.
            const auto rest = deadline - Clock::now();
            if (rest <= Clock::duration::zero()) break;
            std::this_thread::sleep_for(std::min<Clock::duration>(rest, std::chrono::milliseconds(100)));
            continue;
        }
        HANDLE h = CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (h == INVALID_HANDLE_VALUE) return systemError(GetLastError());
        return std::make_unique<PipeConn>(std::make_unique<PipeConn::Impl>(h, name));
    }
    return dialTimedOut(name);
}

std::string PipeNameForSocketPath(const std::string&, const std::string& scrubbed) {
    return "\\\\.\\pipe\\" + scrubbed;
}

std::string_view SocketPathSeparators() { return "/\\"; }

}  // namespace ks::platform
