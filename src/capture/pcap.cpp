#include "capture/pcap.h"

#include <fmt/format.h>
#ifdef _WIN32
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#endif

#include <algorithm>
#include <chrono>
#include <thread>

#include "capture/pcap_lib.h"
#include "log/log.h"

namespace ks {
namespace {

struct ErrBuf {
    char buf[PCAP_ERRBUF_SIZE] = {};
    std::string text() const { return std::string(buf); }
};

constexpr std::string_view kSupportedLinkTypes = "EN10MB, NULL, LINUX_SLL, LINUX_SLL2";

std::string LinkTypeName(const pcaplib::Functions& lib, int dlt) {
    const char* name = lib.datalink_val_to_name(dlt);
    return name ? name : "unknown";
}

std::mutex& findDevsMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

std::string Stat::String() const {
    uint64_t errs = 0;
    for (const auto& [name, n] : DecodeErr) errs += n;
    return fmt::format("Captured: {}\nDecodeErr: {}\nReceived: {}\nDropped: {}\nIfDropped: {}", Captured, errs,
                       Received, Dropped, IfDropped);
}

std::string Interface::FlagsString() const {
    std::string s;
    if (Flags & kFlagUp) s = "up";
    if (Flags & kFlagLoopback) s += s.empty() ? "loopback" : "|loopback";
    return s.empty() ? "0" : s;
}

std::string Interface::AddrsString() const {
    std::string s = "[";
    for (size_t i = 0; i < Addresses.size(); ++i) {
        if (i) s += ' ';
        s += IPToString(Addresses[i]);
    }
    return s + "]";
}

Pcap::~Pcap() { Close(); }

std::pair<std::unique_ptr<Pcap>, Error> Pcap::Create(const std::string& device) {
    auto p = std::make_unique<Pcap>();
    p->Device = device;
    p->datalinkType_ = -1;
    auto lib = pcaplib::Load();
    if (!lib) return {std::move(p), lib.error()};
    p->lib_ = *lib;
    ErrBuf eb;
    p->handle_ = p->lib_->create(pcaplib::LibraryDeviceName(device).c_str(), eb.buf);
    if (!p->handle_) return {std::move(p), Error(eb.text())};
    return {std::move(p), Error()};
}

Error Pcap::SetBufferSize(int bytes) {
    if (bytes < 0) return Error("negative buffer size");
    if (!handle_) return Error("(errnum=-1)");
    const int rc = lib_->set_buffer_size(handle_, bytes);
    if (rc < 0) return Error(fmt::format("(errnum={})", rc));
    return {};
}

Error Pcap::SetSnaplen(int len) {
    const int rc = handle_ ? lib_->set_snaplen(handle_, len) : -1;
    if (rc != 0) return Error(fmt::format("(errnum={})", rc));
    Snaplen = len;
    return {};
}

Error Pcap::SetPromisc(int flag) {
    const int rc = handle_ ? lib_->set_promisc(handle_, flag) : -1;
    if (rc != 0) return Error(fmt::format("(errnum={})", rc));
    Promisc = flag;
    return {};
}

Error Pcap::SetTimeout(int ms) {
    const int rc = handle_ ? lib_->set_timeout(handle_, ms) : -1;
    if (rc != 0) return Error(fmt::format("(errnum={})", rc));
    Timeout = ms;
    return {};
}

Error Pcap::Activate() {
    const int rc = handle_ ? lib_->activate(handle_) : -1;
    // Warnings (positive codes) count as failures too: a half-working capture is
    // worse than a clear error at start-up.
    if (rc != 0) {
        std::string detail = handle_ ? std::string(lib_->geterr(handle_)) : std::string();
        return Error(detail.empty() ? fmt::format("(errnum={})", rc) : fmt::format("(errnum={}) {}", rc, detail));
    }
    datalinkType_ = lib_->datalink(handle_);
    if (datalinkType_ < 0) return Error(fmt::format("invalid DLT {}", datalinkType_));
    // The device may still carry other traffic of interest, and other devices work:
    // say so rather than refuse.
    if (!LinkTypeDecoded(datalinkType_))
        log::Warnf("{}: link type {} ({}) is not supported (supported: {}); nothing will be decoded on it", Device,
                   datalinkType_, LinkTypeName(*lib_, datalinkType_), kSupportedLinkTypes);
    return {};
}

std::pair<std::unique_ptr<Pcap>, Error> Pcap::OpenOffline(const std::string& path) {
    auto p = std::make_unique<Pcap>();
    p->FileName = path;
    p->datalinkType_ = -1;
    Error err = p->OpenFile();
    return {std::move(p), std::move(err)};
}

Error Pcap::OpenFile() {
    auto lib = pcaplib::Load();
    if (!lib) return lib.error();
    lib_ = *lib;
    ErrBuf eb;
    handle_ = pcaplib::OpenFile(*lib_, FileName, eb.buf, fileBuffer_);
    if (!handle_) return Error(eb.text());
    Snaplen = lib_->snapshot(handle_);
    datalinkType_ = lib_->datalink(handle_);
    if (datalinkType_ < 0 || !LinkTypeDecoded(datalinkType_)) {
        const int dlt = datalinkType_;
        lib_->close(handle_);
        handle_ = nullptr;
        if (dlt < 0) return Error(fmt::format("invalid DLT {}", dlt));
        return Error(fmt::format("link type {} ({}) is not supported (supported: {})", dlt, LinkTypeName(*lib_, dlt),
                                 kSupportedLinkTypes));
    }
    return {};
}

int Pcap::Datalink() const { return handle_ ? lib_->datalink(handle_) : -1; }

Error Pcap::LastError() const { return Error(handle_ ? std::string(lib_->geterr(handle_)) : std::string("no handle")); }

bool Pcap::SkipLoopbackEchoes() {
    std::lock_guard<std::mutex> lk(mu_);
    return handle_ && lib_->file(handle_) == nullptr && pcaplib::IgnoreOutgoing(handle_);
}

Result<int> Pcap::SetFilter(const std::string& text) {
    if (!handle_) return Error("no handle");
    bpf_program prog{};
    if (lib_->compile(handle_, &prog, text.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) return LastError();
    if (lib_->setfilter(handle_, &prog) != 0) {
        Error e = LastError();
        lib_->freecode(&prog);
        return e;
    }
    Filters.push_back(text);
    const int n = static_cast<int>(prog.bf_len);
    lib_->freecode(&prog);
    return n;
}

void Pcap::allocless(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
    auto* self = reinterpret_cast<Pcap*>(user);
    self->stats_.CountFrame();
    const PacketHeader hdr{static_cast<int32_t>(h->ts.tv_sec), static_cast<int32_t>(h->ts.tv_usec), h->caplen, h->len};
    const PktDecodeStatus st =
        DecodeFrameInto(hdr, std::span<const uint8_t>(bytes, h->caplen), self->datalinkType_, self->Packet);
    if (st != PktDecodeStatus::Ok) {
        self->stats_.CountFailure(st);
        return;
    }
    if (self->loopCallback_(self->Packet)) self->breakFromCallback();
}

void Pcap::allocating(u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
    auto* self = reinterpret_cast<Pcap*>(user);
    self->stats_.CountFrame();
    const PacketHeader hdr{static_cast<int32_t>(h->ts.tv_sec), static_cast<int32_t>(h->ts.tv_usec), h->caplen, h->len};
    auto pkt = DecodeFrame(hdr, std::span<const uint8_t>(bytes, h->caplen), self->datalinkType_);
    if (!pkt) {
        self->stats_.CountFailure(PktDecodeStatus::Unknown);
        return;
    }
    pkt->Save();  // the frame buffer is libpcap's and is reused after the call
    if (self->loopCallback_(*pkt)) self->breakFromCallback();
}

namespace {

// Waits until the live handle has something to read, the deadline passes, or a tenth
// of a second is up (a stop asked from another thread is noticed by the next read).
void waitReadable(intptr_t waitable, const BatchDeadline& due) {
    constexpr auto kMaxWait = std::chrono::milliseconds(100);
    auto wait = kMaxWait;
    if (due) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
        wait = std::clamp(left, std::chrono::milliseconds(0), kMaxWait);
    }
    pcaplib::WaitLive(waitable, static_cast<int>(wait.count()));
}

// The shortest time between two waits for traffic of a busy live capture: the kernel's
// block time-out (at least 10 ms), so a block is never held longer than it would be
// on a quiet link; even a saturated gigabit link fills less than a tenth of the
// default buffer in that time.
constexpr std::chrono::milliseconds kLiveReadPace{10};

// Sleeps until `until`, or the deadline for held-back events if that comes first.
void paceReads(std::chrono::steady_clock::time_point until, const BatchDeadline& due,
               const std::atomic<bool>& stopRequested) {
    if (due && *due < until) until = *due;
    if (stopRequested.load() || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_until(until);
}

// Runs the capture as pcap_loop does, but takes control back after each buffer (at
// most kDispatchChunk packets), so that what the callbacks batched for other threads
// can go out. A live capture reads without blocking and polls on its own: libpcap's
// blocking read of a memory-mapped ring does not come back while no packet arrives,
// which would leave held-back events waiting for the next one. Returns libpcap's
// error when a read failed (for a file: cut short, or a record header that cannot be
// right).
Error dispatchLoop(const pcaplib::Functions& lib, pcap_t* h, int count, pcap_handler cb, u_char* user,
                   const BatchEndCallback& onBatchEnd, const std::string& fileName,
                   const std::atomic<bool>& stopRequested) {
    const bool file = lib.file(h) != nullptr;
    intptr_t fd = -1;
    if (!file) {
        char err[PCAP_ERRBUF_SIZE];
        if (lib.setnonblock(h, 1, err) == 0) fd = pcaplib::LiveWaitable(lib, h);
        if (fd < 0) (void)lib.setnonblock(h, 0, err);
    }
    int left = count;  // <= 0: no limit
    // A busy link fills the kernel's buffer blocks faster than its time-out hands
    // them over, and each block would wake this thread on its own. After a wake-up
    // that found packets, the next wait starts no sooner than kLiveReadPace after it,
    // so a busy capture is read in fewer, larger rounds (the ring holds far more than
    // that time's traffic) and a quiet one is read as soon as a block is handed over.
    auto woke = std::chrono::steady_clock::now();
    bool readSinceWake = false;
    for (;;) {
        const int n = lib.dispatch(h, left > 0 ? std::min(left, kDispatchChunk) : kDispatchChunk, cb, user);
        readSinceWake = readSinceWake || n > 0;
        // A file's buffers are large (a whole chunk each): they go out as they are.
        BatchDeadline due;
        if (onBatchEnd) due = onBatchEnd(file || fd < 0 || n < 0);
        if (n == PCAP_ERROR_BREAK) return {};
        if (n < 0) {
            const std::string why = lib.geterr(h);
            if (file) return Error(fmt::format("capture file {} could not be read to its end: {}", fileName, why));
            return Error(fmt::format("capture read failed: {}", why));
        }
        if (n == 0 && file) return {};  // end of the file
        if (left > 0 && (left -= n) <= 0) return {};
        // A read that finds nothing does not look at libpcap's break flag: the stop
        // asked from outside is noticed here.
        if (n == 0 && stopRequested.load()) return {};
        if (n == 0 && fd >= 0) {
            if (readSinceWake) paceReads(woke + kLiveReadPace, due, stopRequested);
            waitReadable(fd, due);
            woke = std::chrono::steady_clock::now();
            readSinceWake = false;
        }
    }
}

}  // namespace

Error Pcap::LoopCopying(int count, PacketCallback cb, BatchEndCallback onBatchEnd) {
    if (!handle_) return {};
    loopCallback_ = std::move(cb);
    callbackBreak_ = false;
    Error e = dispatchLoop(*lib_, handle_, count, &Pcap::allocating, reinterpret_cast<u_char*>(this), onBatchEnd,
                           FileName, stopRequested_);
    if (!e && stopRequested_.exchange(false)) drainAfterStop(&Pcap::allocating, onBatchEnd);
    return e;
}

Error Pcap::LoopInPlace(int count, PacketCallback cb, BatchEndCallback onBatchEnd) {
    if (!handle_) return {};
    loopCallback_ = std::move(cb);
    callbackBreak_ = false;
    Error e = dispatchLoop(*lib_, handle_, count, &Pcap::allocless, reinterpret_cast<u_char*>(this), onBatchEnd,
                           FileName, stopRequested_);
    if (!e && stopRequested_.exchange(false)) drainAfterStop(&Pcap::allocless, onBatchEnd);
    return e;
}

// A live capture asked to stop still holds what the kernel captured before: queries
// that were answered before the stop. Read it without waiting for more. The kernel
// hands a part-filled buffer block over only at the read time-out, so an empty read
// is tried again once after that; the whole drain is bounded in time.
void Pcap::drainAfterStop(pcap_handler cb, const BatchEndCallback& onBatchEnd) {
    if (lib_->file(handle_) != nullptr) return;
    char err[PCAP_ERRBUF_SIZE];
    if (lib_->setnonblock(handle_, 1, err) != 0) return;
    const auto settle = std::chrono::milliseconds(std::max(Timeout, 10) + 5);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    int emptyReads = 0;
    while (emptyReads < 2 && std::chrono::steady_clock::now() < deadline) {
        const int n = lib_->dispatch(handle_, kDispatchChunk, cb, reinterpret_cast<u_char*>(this));
        if (onBatchEnd) onBatchEnd(true);
        // The break flag an outside stop raised may still be up when the loop noticed
        // the stop itself; only a callback's stop or a read error ends the drain.
        if (n == PCAP_ERROR_BREAK && !callbackBreak_) continue;
        if (n < 0) break;  // a read error, or the callback asked to stop
        if (n > 0) {
            emptyReads = 0;
            continue;
        }
        if (++emptyReads < 2) std::this_thread::sleep_for(settle);
    }
}

void Pcap::BreakLoop() {
    // pcap_breakloop only raises a flag (and wakes a blocked poll), so calling it
    // directly is safe from the callback and from other threads; the lock keeps it
    // away from a concurrent Close. A stop asked from outside lets the loop read what
    // is already captured before it returns.
    std::lock_guard<std::mutex> lk(mu_);
    stopRequested_.store(true);
    if (handle_) lib_->breakloop(handle_);
}

// The callback asked to stop (a decoder fault): stop at once, nothing more is read.
void Pcap::breakFromCallback() {
    callbackBreak_ = true;
    lib_->breakloop(handle_);
}

std::pair<std::unique_ptr<TcpPacket>, int> Pcap::NextPacket() {
    if (!handle_) return {nullptr, -1};
    pcap_pkthdr* h = nullptr;
    const u_char* bytes = nullptr;
    const int rc = lib_->next_ex(handle_, &h, &bytes);
    if (rc != 1) return {nullptr, rc};
    stats_.CountFrame();
    if (datalinkType_ < 0) datalinkType_ = lib_->datalink(handle_);
    const PacketHeader hdr{static_cast<int32_t>(h->ts.tv_sec), static_cast<int32_t>(h->ts.tv_usec), h->caplen, h->len};
    auto pkt = DecodeFrame(hdr, std::span<const uint8_t>(bytes, h->caplen), datalinkType_);
    if (!pkt) {
        stats_.CountFailure(PktDecodeStatus::Unknown);
        return {nullptr, 0};
    }
    pkt->Save();
    return {std::move(pkt), 1};
}

Result<Stat> Pcap::Stats() const {
    std::lock_guard<std::mutex> lk(mu_);
    if (!handle_) return Error("no handle");
    pcap_stat ps{};
    if (lib_->stats(handle_, &ps) == -1) {
        // Capture files have no kernel counters; report ours with zeros for those.
        if (FileName.empty()) return LastError();
        ps = pcap_stat{};
    }
    Stat s;
    for (size_t i = 1; i < kPktStatusCount; ++i) {
        const uint32_t n = stats_.failed[i].load(std::memory_order_relaxed);
        if (n) s.DecodeErr[std::string(PktDecodeStatusName(static_cast<PktDecodeStatus>(i)))] = n;
    }
    s.Captured = stats_.captured.load(std::memory_order_relaxed);
    s.Received = ps.ps_recv;
    s.Dropped = ps.ps_drop;
    s.IfDropped = ps.ps_ifdrop;
    return s;
}

void Pcap::Close() {
    std::lock_guard<std::mutex> lk(mu_);
    if (handle_) {
        lib_->close(handle_);
        handle_ = nullptr;
    }
}

std::pair<std::unique_ptr<Pcap>, Error> OpenLive(const std::string& device, int bufferSize, int snaplen, bool promisc,
                                                 int timeoutMs) {
    auto created = Pcap::Create(device);
    std::unique_ptr<Pcap>& p = created.first;
    const Error& err = created.second;
    auto fail = [&p](const char* label, Error e) {
        log::Warnf("{} {}", label, e.text());
        p->Close();
        return std::pair<std::unique_ptr<Pcap>, Error>{std::move(p), std::move(e)};
    };
    if (err) return fail("Create failed:", err);
    if (Error e = p->SetBufferSize(bufferSize)) return fail("SetBufferSize failed:", e);
    if (Error e = p->SetSnaplen(snaplen)) return fail("SetSnaplen failed:", e);
    if (promisc) {
        if (Error e = p->SetPromisc(1)) log::Warnf("Cannot set promiscuous mode {}", e.text());
    }
    if (Error e = p->SetTimeout(std::max(timeoutMs, 10))) return fail("SetTimeout failed:", e);
    if (Error e = p->Activate()) return fail("Activate failed:", e);
    return {std::move(p), Error()};
}

Result<std::vector<Interface>> FindAllDevs() {
    std::lock_guard<std::mutex> lk(findDevsMutex());
    auto lib = pcaplib::Load();
    if (!lib) return lib.error();
    const pcaplib::Functions& pcap = **lib;
    ErrBuf eb;
    pcap_if_t* all = nullptr;
    if (pcap.findalldevs(&all, eb.buf) != 0 || !all) {
        if (all) pcap.freealldevs(all);
        return Error(eb.text().empty() ? std::string("no devices") : eb.text());
    }
    std::vector<Interface> out;
    for (pcap_if_t* d = all; d; d = d->next) {
        if (!d->name || !*d->name) break;
        Interface ifc;
        ifc.Name = d->name;
        ifc.Description = d->description ? d->description : "";
        ifc.PcapFlags = d->flags;
        if (d->flags & PCAP_IF_LOOPBACK) {
            ifc.Flags |= Interface::kFlagLoopback;
            ifc.HardwareAddr = {0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50};
        } else {
            ifc.HardwareAddr = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
        }
        if (pcaplib::DeviceUp(d->flags)) ifc.Flags |= Interface::kFlagUp;
        for (pcap_addr_t* a = d->addresses; a; a = a->next) {
            if (!a->addr) continue;
            if (a->addr->sa_family == AF_INET) {
                const auto* sa = reinterpret_cast<const sockaddr_in*>(a->addr);
                const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin_addr);
                ifc.Addresses.emplace_back(b, b + 4);
            } else if (a->addr->sa_family == AF_INET6) {
                const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->addr);
                const auto* b = reinterpret_cast<const uint8_t*>(&sa->sin6_addr);
                ifc.Addresses.emplace_back(b, b + 16);
            } else {
                log::Debugf("Unsupported address type {}", int(a->addr->sa_family));
            }
        }
        if (!ifc.Addresses.empty()) out.push_back(std::move(ifc));
    }
    pcap.freealldevs(all);
    return out;
}

Result<Interface> FindOneDev(const std::string& name) {
    auto all = FindAllDevs();
    if (!all) return all.error();
    for (auto& i : *all)
        if (i.Name == name) return i;
    return Error::Eof();
}

Result<TcpPacket> LibpcapTcpPacketGenerator::GetPacket() {
    for (;;) {
        auto [pkt, rc] = pcap_->NextPacket();
        if (rc == 0) continue;
        if (rc == 1) return std::move(*pkt);
        return Error::Eof();
    }
}

std::string BuildCaptureFilter(const std::vector<TcpEndpoint>& binds, int subsampling, int vlanLevel, int vlanId,
                               int linkType, const std::string& device) {
    const int s = std::clamp(subsampling, 0, 8);
    const int mask = 1 << s;
    const bool sub = s != 0;
    const std::string maskText = (sub && mask - 1 < 256 && s < 8) ? fmt::format("&{}", mask - 1) : "";

    bool allV4 = true;
    for (const auto& b : binds) allV4 = allV4 && b.IsIPv4();
    std::string f = allV4 ? "ip proto \\tcp and (" : "tcp and (";

    bool samePort = !binds.empty();
    for (const auto& b : binds) samePort = samePort && b.port == binds.front().port;
    if (samePort && binds.size() > 1 && !sub) {
        std::string d;
        for (size_t i = 0; i < binds.size(); ++i) {
            if (i) d += " or ";
            d += fmt::format("dst host {}", binds[i].IPString());
        }
        std::string src = d;
        for (size_t pos = 0; (pos = src.find("dst", pos)) != std::string::npos; pos += 3) src.replace(pos, 3, "src");
        const int port = binds.front().port;
        f += fmt::format("(dst port {} and ({})) or (src port {} and ({}))", port, d, port, src);
    } else {
        for (size_t i = 0; i < binds.size(); ++i) {
            if (i) f += " or ";
            const auto ip = binds[i].IPString();
            const int port = binds[i].port;
            if (binds[i].IsIPv4() && sub) {
                f += fmt::format(
                    "(dst host {} and dst port {} and tcp[1]{}=0) or (src host {} and src port {} and tcp[3]{}=0)", ip,
                    port, maskText, ip, port, maskText);
            } else {
                f += fmt::format("(dst host {} and dst port {}) or (src host {} and src port {})", ip, port, ip, port);
            }
        }
    }
    f += ")";

    if (vlanLevel > 0) {
        if (linkType == kDltEn10mb) {
            const std::string e = "(" + f + ")";
            f = e;
            for (int i = 0; i < vlanLevel; ++i) {
                if (i == 0 && vlanId != 0)
                    f += fmt::format(" or ((vlan {}) and {})", vlanId, e);
                else
                    f += fmt::format(" or (vlan and {})", e);
            }
        } else {
            log::Debugf("Cannot support VLAN in {} due to DLT: {} != DLT_EN10MB", device, linkType);
        }
    }
    return f;
}

Error InstallCaptureFilter(TcpPacketGenerator& gen, const std::string& device, const std::string& filter) {
    std::string f = filter;
    auto res = gen.SetFilter(f);
    static constexpr std::string_view kIpProto = "ip proto \\tcp";
    if (!res && res.error().text().find("unknown ip proto") != std::string::npos) {
        const size_t pos = f.find(kIpProto);
        if (pos != std::string::npos) {
            f.replace(pos, kIpProto.size(), "tcp");
            res = gen.SetFilter(f);
        }
    }
    if (!res) return Error(fmt::format("Error: setting filter [{}] on {} failed: {}", f, device, res.error().text()));
    log::Printf("[{}] Applying filter [{}]: {}", device, *res, f);
    return {};
}

}  // namespace ks
