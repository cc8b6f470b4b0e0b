// Digester throughput over real captured statements and generated long INSERTs and
// SELECTs (1-8 KB), with a count of heap allocations per statement.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "corpus.h"
#include "digest/config.h"
#include "digest/digester.h"
#include "digest/switches.h"

namespace {
std::atomic<uint64_t> gAllocations{0};
}

// Out of line, so the compiler does not pair the malloc and free across the
// replaced operators and warn about it.
__attribute__((noinline)) void* countedAlloc(std::size_t n) {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
__attribute__((noinline)) void countedFree(void* p) noexcept { std::free(p); }

void* operator new(std::size_t n) { return countedAlloc(n); }
void* operator new[](std::size_t n) { return countedAlloc(n); }
void operator delete(void* p) noexcept { countedFree(p); }
void operator delete[](void* p) noexcept { countedFree(p); }
void operator delete(void* p, std::size_t) noexcept { countedFree(p); }
void operator delete[](void* p, std::size_t) noexcept { countedFree(p); }

namespace {

using ks::bench::Corpus;
using ks::bench::makeCorpus;

// Statements that may allocate: those with comments (tags, collected text) or subqueries.
bool mayAllocate(const std::string& s) {
    std::string lowered;
    for (char c : s) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lowered.find("/*") != std::string::npos || lowered.find("(select") != std::string::npos ||
           lowered.find("( select") != std::string::npos;
}

void runCorpus(benchmark::State& state, const Corpus& corpus, uint32_t flags, int64_t maxLength) {
    ks::DigestSettings settings;
    settings.MaxDigestLength = maxLength;
    const auto config = ks::DigestConfig::Make(settings);
    if (!config.ok()) {
        state.SkipWithError(config.error().text().c_str());
        return;
    }
    const ks::DigestSwitches switches(**config);
    const uint64_t limit = (*config)->MaxLength();
    std::vector<bool> plain;
    uint64_t scannedBytes = 0;  // what the digester reads: the length limit plus its look-ahead
    for (const auto& s : corpus.statements) {
        plain.push_back(!mayAllocate(s));
        scannedBytes += s.size() > limit ? std::min<uint64_t>(s.size(), limit + 63) : s.size();
    }
    std::string buffer;
    buffer.reserve(64 * 1024);
    uint64_t statements = 0;
    uint64_t plainStatements = 0;
    uint64_t allocations = 0;
    uint64_t plainAllocations = 0;
    for (auto _ : state) {
        for (size_t i = 0; i < corpus.statements.size(); ++i) {
            buffer.assign(corpus.statements[i]);  // the digest is written over its input
            const uint64_t before = gAllocations.load(std::memory_order_relaxed);
            ks::DigestResult d =
                ks::CustomDigest(std::span<char>(buffer.data(), buffer.size()), flags, **config, switches.tagBlacklist);
            benchmark::DoNotOptimize(d.QueryID);
            const uint64_t n = gAllocations.load(std::memory_order_relaxed) - before;
            allocations += n;
            if (plain[i]) {
                plainAllocations += n;
                ++plainStatements;
            }
        }
        statements += corpus.statements.size();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * corpus.bytes));
    state.counters["scanned_MB/s"] =
        benchmark::Counter(static_cast<double>(state.iterations() * scannedBytes) / 1e6, benchmark::Counter::kIsRate);
    state.counters["ns_per_stmt"] =
        benchmark::Counter(static_cast<double>(statements), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["allocs_per_stmt"] = static_cast<double>(allocations) / static_cast<double>(statements);
    state.counters["allocs_per_plain_stmt"] =
        plainStatements ? static_cast<double>(plainAllocations) / static_cast<double>(plainStatements) : 0.0;
    state.counters["avg_stmt_bytes"] =
        static_cast<double>(corpus.bytes) / static_cast<double>(corpus.statements.size());
}

// The full corpus as the agent digests it by default (2048-byte limit).
void BM_Corpus_DefaultLimit(benchmark::State& state) {
    static const Corpus c = makeCorpus(true, true, true);
    runCorpus(state, c, 0, 2048);
}
// Every byte scanned: the digester's raw speed.
void BM_Corpus_NoLimit(benchmark::State& state) {
    static const Corpus c = makeCorpus(true, true, true);
    runCorpus(state, c, 0, -1);
}
void BM_Captured(benchmark::State& state) {
    static const Corpus c = makeCorpus(true, false, false);
    runCorpus(state, c, 0, 2048);
}
void BM_LongInserts_NoLimit(benchmark::State& state) {
    static const Corpus c = makeCorpus(false, true, false);
    runCorpus(state, c, 0, -1);
}
void BM_LongSelects_NoLimit(benchmark::State& state) {
    static const Corpus c = makeCorpus(false, false, true);
    runCorpus(state, c, 0, -1);
}
// Column, table and condition collapsing on: the table list allocates.
void BM_LongSelects_Collapsing(benchmark::State& state) {
    static const Corpus c = makeCorpus(false, false, true);
    runCorpus(state, c,
              ks::SqlDigestFlags::StripSelectColumns | ks::SqlDigestFlags::CollapseSelectTables |
                  ks::SqlDigestFlags::CollapseWhere,
              -1);
}

}  // namespace

BENCHMARK(BM_Corpus_DefaultLimit);
BENCHMARK(BM_Corpus_NoLimit);
BENCHMARK(BM_Captured);
BENCHMARK(BM_LongInserts_NoLimit);
BENCHMARK(BM_LongSelects_NoLimit);
BENCHMARK(BM_LongSelects_Collapsing);
BENCHMARK_MAIN();
