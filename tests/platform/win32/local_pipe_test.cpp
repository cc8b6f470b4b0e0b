// Named pipes on Windows, in one process and between two.
#include "platform/local_pipe.h"

#include <gtest/gtest.h>
// clang-format off
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
// clang-format on

#include <future>
#include <string>
#include <thread>

#include "child_process.h"

namespace ks::platform {
namespace {

using namespace std::chrono_literals;

// A pipe name of this test process alone.
std::string pipeName(const char* tag) {
    static int n = 0;
    return "\\\\.\\pipe\\ks-test-" + std::string(tag) + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(n++);
}

// Reads until `want` bytes have come or the stream fails.
std::string readExactly(PipeConn& c, size_t want) {
    std::string out;
    char buf[300];
    while (out.size() < want) {
        auto r = c.Read(buf, std::min(sizeof buf, want - out.size()));
        if (!r) {
            ADD_FAILURE() << r.error().text();
            break;
        }
        out.append(buf, *r);
    }
    return out;
}

struct Pair {
    std::unique_ptr<PipeListener> listener;
    std::unique_ptr<PipeConn> server;
    std::unique_ptr<PipeConn> client;
};

// A listener with one accepted connection and its client.
Pair connectedPair(const std::string& name) {
    Pair p;
    auto l = ListenPipe(name);
    if (!l) {
        ADD_FAILURE() << l.error().text();
        return p;
    }
    p.listener = std::move(*l);
    Error acceptErr;
    std::thread server([&] {
        auto a = p.listener->Accept();
        if (a) {
            p.server = std::move(*a);
        } else {
            acceptErr = a.error();
        }
    });
    auto d = DialPipe(name, 5s);
    server.join();
    if (!d || acceptErr) {
        ADD_FAILURE() << (d ? acceptErr.text() : d.error().text());
        return p;
    }
    p.client = std::move(*d);
    return p;
}

TEST(NamedPipe, BytesFlowBothWaysAndPeerCloseIsEndOfStream) {
    const std::string name = pipeName("flow");
    Pair p = connectedPair(name);
    ASSERT_TRUE(p.server && p.client);
    EXPECT_EQ(p.listener->Addr().String(), name);
    EXPECT_EQ(p.server->LocalAddr().String(), name);
    EXPECT_EQ(p.client->RemoteAddr().String(), name);

    // Far more than the 512-byte pipe buffers: the write waits for the reader.
    std::string big(100000, 'x');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    auto reader = std::async(std::launch::async, [&] { return readExactly(*p.server, big.size()); });
    size_t written = 0;
    ASSERT_FALSE(p.client->Write(big, &written));
    EXPECT_EQ(written, big.size());
    EXPECT_EQ(reader.get(), big);

    ASSERT_FALSE(p.server->Write("pong"));
    EXPECT_EQ(readExactly(*p.client, 4), "pong");

    // Sent before the close, read after it; then the end of the stream.
    ASSERT_FALSE(p.server->Write("last"));
    ASSERT_FALSE(p.server->Close());
    EXPECT_EQ(readExactly(*p.client, 4), "last");
    char b[8];
    auto r = p.client->Read(b, sizeof b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_eof()) << r.error().text();
    // Writing to a peer that has gone ends the stream too.
    EXPECT_TRUE(p.client->Write("x").is_eof());

    // The closed side refuses everything; Close is idempotent.
    EXPECT_EQ(p.server->Read(b, 1).error().text(), kPipeClosedText);
    EXPECT_EQ(p.server->Write("x").text(), kPipeClosedText);
    EXPECT_FALSE(p.server->Close());
}

TEST(NamedPipe, ClientCloseIsEndOfStreamForTheServer) {
    Pair p = connectedPair(pipeName("cclose"));
    ASSERT_TRUE(p.server && p.client);
    ASSERT_FALSE(p.client->Write("bye"));
    ASSERT_FALSE(p.client->Close());
    EXPECT_EQ(readExactly(*p.server, 3), "bye");
    char b[4];
    EXPECT_TRUE(p.server->Read(b, sizeof b).error().is_eof());
}

TEST(NamedPipe, NamesOutsideThePipeNamespaceAreInvalid) {
    for (const std::string& name :
         {std::string("C:\\not-a-pipe\\x"), std::string("\\\\.\\nopipe\\x"), std::string("plain"), std::string()}) {
        SCOPED_TRACE(name);
        auto l = ListenPipe(name);
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().text(), "Invalid pipe address '" + name + "'.");
        EXPECT_FALSE(IsPipeTimeout(l.error()));
    }
}

// Wine's own functions, absent on Windows.
bool underWine() {
    const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

TEST(NamedPipe, ListenOnATakenNameFails) {
    if (underWine()) GTEST_SKIP() << "wine does not enforce the first-instance flag of CreateNamedPipeW";
    const std::string name = pipeName("taken");
    auto l = ListenPipe(name);
    ASSERT_TRUE(l) << l.error().text();
    // The first-instance flag refuses a second listener on the same name.
    EXPECT_FALSE(ListenPipe(name));
}

TEST(NamedPipe, DialNobodyTimesOut) {
    const std::string name = pipeName("nobody");
    const auto start = std::chrono::steady_clock::now();
    auto d = DialPipe(name, 100ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "Timed out waiting for pipe '" + name + "' to come available");
    EXPECT_TRUE(IsPipeTimeout(d.error()));
    EXPECT_GE(took, 95ms) << "it gave up without waiting for a listener";
}

TEST(NamedPipe, DialWaitsForAListenerThatComesLate) {
    const std::string name = pipeName("late");
    std::unique_ptr<PipeListener> late;
    std::thread starter([&] {
        std::this_thread::sleep_for(150ms);
        auto l = ListenPipe(name);
        ASSERT_TRUE(l) << l.error().text();
        late = std::move(*l);
    });
    auto d = DialPipe(name, 5s);
    starter.join();
    ASSERT_TRUE(d) << d.error().text();
}

TEST(NamedPipe, CloseCancelsAPendingAccept) {
    // Waiting on the listener's first instance, and on a later one once a client has
    // taken the first.
    for (const bool servedOne : {false, true}) {
        SCOPED_TRACE(servedOne);
        auto l = ListenPipe(pipeName("cancel"));
        ASSERT_TRUE(l) << l.error().text();
        std::unique_ptr<PipeConn> client;
        if (servedOne) {
            auto d = DialPipe((*l)->Addr().String(), 1s);
            ASSERT_TRUE(d) << d.error().text();
            client = std::move(*d);
            ASSERT_TRUE((*l)->Accept());
        }
        auto waiting = std::async(std::launch::async, [&]() -> std::string {
            auto c = (*l)->Accept();
            return c ? std::string("accepted") : c.error().text();
        });
        EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
        EXPECT_FALSE((*l)->Close());
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_EQ(waiting.get(), kPipeClosedText);
        EXPECT_EQ((*l)->Accept().error().text(), kPipeClosedText);
        EXPECT_FALSE((*l)->Close());
    }
}

TEST(NamedPipe, APeerThatLeftBeforeAcceptIsSkipped) {
    const std::string name = pipeName("left");
    auto l = ListenPipe(name);
    ASSERT_TRUE(l) << l.error().text();
    {
        auto gone = DialPipe(name, 1s);
        ASSERT_TRUE(gone) << gone.error().text();
        (*gone)->Close();
    }
    std::string got;
    std::thread server([&] {
        auto c = (*l)->Accept();
        got = c ? readExactly(**c, 4) : c.error().text();
    });
    // The accept finds the instance's client gone, drops it and waits on a new one.
    std::this_thread::sleep_for(200ms);
    auto stays = DialPipe(name, 5s);
    EXPECT_TRUE(stays) << stays.error().text();
    if (stays) {
        EXPECT_FALSE((*stays)->Write("here"));
    } else {
        (*l)->Close();  // so that the accept ends
    }
    server.join();
    EXPECT_EQ(got, "here");
}

TEST(NamedPipe, DeadlinesEndWaitingIo) {
    const std::string name = pipeName("deadline");
    Pair p = connectedPair(name);
    ASSERT_TRUE(p.server && p.client);
    char b[8];

    p.server->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
    const auto start = std::chrono::steady_clock::now();
    auto r = p.server->Read(b, sizeof b);
    ASSERT_FALSE(r);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
    EXPECT_EQ(r.error().text(), "Pipe IO timed out waiting for '" + name + "'");
    EXPECT_TRUE(IsPipeTimeout(r.error()));
    // Cleared: the connection still works and a later read sees data.
    p.server->SetReadDeadline({});
    ASSERT_FALSE(p.client->Write("ok"));
    EXPECT_EQ(readExactly(*p.server, 2), "ok");

    // A write while the peer reads nothing: the pipe's buffer fills up.
    p.client->SetDeadline(std::chrono::steady_clock::now() + 100ms);
    size_t written = 0;
    Error w = p.client->Write(std::string(1 << 20, 'z'), &written);
    EXPECT_TRUE(IsPipeTimeout(w)) << w.text();
    EXPECT_LT(written, size_t{1} << 20);
}

TEST(NamedPipe, CloseEndsAReadWaitingForData) {
    Pair p = connectedPair(pipeName("closeread"));
    ASSERT_TRUE(p.server && p.client);
    auto pending = std::async(std::launch::async, [&] {
        char b[8];
        return p.server->Read(b, sizeof b);
    });
    EXPECT_EQ(pending.wait_for(100ms), std::future_status::timeout);
    ASSERT_FALSE(p.server->Close());
    ASSERT_EQ(pending.wait_for(5s), std::future_status::ready);
    auto r = pending.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), kPipeClosedText);
    // The peer sees the end of the stream once the handle is gone.
    char b[8];
    EXPECT_TRUE(p.client->Read(b, sizeof b).error().is_eof());
}

TEST(NamedPipe, ReadsAndWritesInTwoThreadsAtOnce) {
    Pair p = connectedPair(pipeName("duplex"));
    ASSERT_TRUE(p.server && p.client);
    // The server waits in a read while it writes from another thread.
    auto reading = std::async(std::launch::async, [&] { return readExactly(*p.server, 5); });
    std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(p.server->Write("hello"));
    EXPECT_EQ(readExactly(*p.client, 5), "hello");
    ASSERT_FALSE(p.client->Write("world"));
    EXPECT_EQ(reading.get(), "world");
}

// The listener's pipe admits SYSTEM, administrators and this user, and nobody else
// (the default list would let everyone read). Whether access is enforced is the
// system's part; wine keeps the list but is not the judge of that.
TEST(NamedPipe, OnlyThisUserSystemAndAdministratorsMayOpen) {
    const std::string name = pipeName("acl");
    auto l = ListenPipe(name);
    ASSERT_TRUE(l) << l.error().text();
    const std::wstring wname(name.begin(), name.end());
    HANDLE h = CreateFileW(wname.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE) << GetLastError();
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_EQ(GetSecurityInfo(h, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
              DWORD{ERROR_SUCCESS});
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                     &text, nullptr));
    const std::wstring got(text);
    LocalFree(text);
    LocalFree(sd);
    CloseHandle(h);

    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    alignas(TOKEN_USER) unsigned char buf[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
    DWORD n = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenUser, buf, sizeof buf, &n));
    CloseHandle(token);
    LPWSTR user = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &user));
    const std::wstring want = L"D:P(A;;GA;;;SY)(A;;GA;;;BA)(A;;GA;;;" + std::wstring(user) + L")";
    LocalFree(user);
    EXPECT_EQ(got, want);
}

TEST(NamedPipe, NameForASocketPath) {
    EXPECT_EQ(PipeNameForSocketPath("C:\\agents\\ks-mysql-metrics_1234\\ipc", "c_agents_ks_mysql_metrics_1234_ipc"),
              "\\\\.\\pipe\\c_agents_ks_mysql_metrics_1234_ipc");
    EXPECT_EQ(SocketPathSeparators(), "/\\");
}

TEST(NamedPipe, TwoProcessesTalkBothWays) {
    const std::string name = pipeName("procs");
    auto l = ListenPipe(name);
    ASSERT_TRUE(l) << l.error().text();
    peer::Child peer;
    ASSERT_TRUE(peer.Start({"dial", name}));
    auto c = (*l)->Accept();
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(readExactly(**c, 4), "ping");
    ASSERT_FALSE((*c)->Write("pong"));
    ASSERT_FALSE((*c)->Write(std::string(70000, 'd')));
    ASSERT_FALSE((*c)->Close());
    EXPECT_EQ(peer.ReadLine(), "got 70000 bytes");
    EXPECT_EQ(peer.Wait(), 0);
}

}  // namespace
}  // namespace ks::platform
