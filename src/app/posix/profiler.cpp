#include <dlfcn.h>
#include <gperftools/profiler.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include "app/profiler.h"

namespace ks::app::profiler {
namespace {

namespace fs = std::filesystem;

// The heap profiler lives in tcmalloc, which the agent does not link for everyone:
// its entry points are looked up in the running process instead.
struct HeapProfiler {
    void (*start)(const char* prefix) = nullptr;
    void (*stop)() = nullptr;
    int (*running)() = nullptr;
    char* (*profile)() = nullptr;

    bool present() const { return start && stop && running && profile; }

    static const HeapProfiler& get() {
        static const HeapProfiler hp = [] {
            HeapProfiler h;
            h.start = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
            h.stop = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
            h.running = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
            h.profile = reinterpret_cast<char* (*)()>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
            return h;
        }();
        return hp;
    }
};

// A private directory (mode 0700) for the profiler's files, removed with everything
// in it when the hook ends.
class ScratchDir {
public:
    ScratchDir() {
        const char* tmp = std::getenv("TMPDIR");
        std::string tmpl = (fs::path(tmp && *tmp ? tmp : "/tmp") / "ks-prof-XXXXXX").string();
        if (mkdtemp(tmpl.data())) path_ = tmpl;
    }
    ~ScratchDir() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    bool ok() const { return !path_.empty(); }
    // Removes what the profiler left in the directory.
    void clear() const {
        if (path_.empty()) return;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(path_, ec)) fs::remove_all(e.path(), ec);
    }
    fs::path file(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

Error profileCpu(const ProfileUploader& upload, std::chrono::nanoseconds interval, Channel<Unit>& stop) {
    ScratchDir dir;
    if (!dir.ok()) return Error("prof: error starting CPU profile: cannot create a directory for the profile");
    const fs::path file = dir.file("cpu.prof");
    for (;;) {
        if (!ProfilerStart(file.c_str())) {
            ProfilerState st{};
            ProfilerGetCurrentState(&st);
            return Error(std::string("prof: error starting CPU profile: ") +
                         (st.enabled ? "cpu profiling already in use" : "cannot write " + file.string()));
        }
        const bool go = SleepOrStop(stop, interval);
        ProfilerStop();
        if (!go) return {};
        std::string bytes = readAll(file);
        std::error_code ec;
        fs::remove(file, ec);
        Deliver(upload, "cpu", bytes);
    }
}

Error profileHeap(const ProfileUploader& upload, std::chrono::nanoseconds interval, Channel<Unit>& stop) {
    const HeapProfiler& hp = HeapProfiler::get();
    ScratchDir dir;
    // A heap profiler started from the environment is left as it is; one started
    // here is stopped when the hook ends.
    const bool ours = !hp.running();
    if (ours) {
        if (!dir.ok()) return Error("prof: cannot create a directory for the heap profiler");
        hp.start(dir.file("heap").c_str());
    }
    for (;;) {
        if (!SleepOrStop(stop, interval)) break;
        std::string bytes;
        if (char* p = hp.profile()) {
            bytes = p;
            std::free(p);
        }
        Deliver(upload, "heap", bytes);
        // The heap profiler also dumps to files of its own after every so many bytes
        // allocated; they would pile up over a long run.
        dir.clear();
    }
    if (ours) hp.stop();
    return {};
}

}  // namespace

bool Available(std::string_view kind) { return kind == "cpu" || (kind == "heap" && HeapProfiler::get().present()); }

std::string MissingHint(std::string_view kind) {
    if (kind == "heap" && !HeapProfiler::get().present())
        return "heap profiles need the agent to run on tcmalloc (for example with LD_PRELOAD=libtcmalloc.so.4)";
    return "";
}

Error Run(const std::string& kind, const ProfileUploader& upload, std::chrono::nanoseconds interval,
          Channel<Unit>& stop) {
    if (kind == "cpu") return profileCpu(upload, interval, stop);
    return profileHeap(upload, interval, stop);
}

}  // namespace ks::app::profiler
