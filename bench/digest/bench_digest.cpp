// Digester throughput over real captured statements and generated long INSERTs and
// SELECTs (1-8 KB), with a count of heap allocations per statement.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "digest/digester.h"
#include "digest/options.h"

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

std::vector<std::string> capturedStatements() {
    std::vector<std::string> out;
    std::ifstream in(std::string(KS_TEST_DATA) + "/digest/captured_statements.txt");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::string word(std::mt19937& rng) {
    static const char* kWords[] = {"customer_id", "order_total",      "created_at", "status", "name",     "email",
                                   "tmp_2024_q1", "shipping_address", "price",      "qty",    "sku_code", "updated_by"};
    return kWords[rng() % 12];
}

std::string literal(std::mt19937& rng) {
    switch (rng() % 4) {
        case 0: return std::to_string(rng() % 100000);
        case 1: return "'" + std::string(5 + rng() % 20, static_cast<char>('a' + rng() % 26)) + "'";
        case 2: return std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100);
        default: return "NULL";
    }
}

std::string longInsert(std::mt19937& rng, size_t size) {
    std::string s = "INSERT INTO orders (customer_id, order_total, status, created_at, email) VALUES ";
    while (s.size() < size) {
        s += "(";
        for (int i = 0; i < 5; ++i) s += (i ? ", " : "") + literal(rng);
        s += "), ";
    }
    s += "(1, 2, 3, 4, 5)";
    return s;
}

std::string longSelect(std::mt19937& rng, size_t size) {
    std::string s = "SELECT ";
    const size_t columnsEnd = size / 2;
    while (s.size() < columnsEnd) s += "o." + word(rng) + ", ";
    s += "o.id FROM orders o JOIN customers c ON c.id = o.customer_id WHERE ";
    while (s.size() < size) s += "o." + word(rng) + " = " + literal(rng) + " AND ";
    s += "c.id IN (1, 2, 3, 4, 5) ORDER BY o.created_at LIMIT 100";
    return s;
}

struct Corpus {
    std::vector<std::string> statements;
    size_t bytes = 0;
};

Corpus makeCorpus(bool captured, bool inserts, bool selects) {
    Corpus c;
    std::mt19937 rng(20261215);
    if (captured) {
        // The captured statements repeated, so they weigh in the corpus like short traffic does.
        auto cap = capturedStatements();
        for (int i = 0; i < 20; ++i) c.statements.insert(c.statements.end(), cap.begin(), cap.end());
    }
    for (int i = 0; i < 40; ++i) {
        size_t size = 1024 + (rng() % 8) * 1024 - rng() % 512;
        if (inserts) c.statements.push_back(longInsert(rng, size));
        if (selects) c.statements.push_back(longSelect(rng, size));
    }
    for (const auto& s : c.statements) c.bytes += s.size();
    return c;
}

// Statements that may allocate: those with comments (tags, collected text) or subqueries.
bool mayAllocate(const std::string& s) {
    std::string lowered;
    for (char c : s) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return lowered.find("/*") != std::string::npos || lowered.find("(select") != std::string::npos ||
           lowered.find("( select") != std::string::npos;
}

void runCorpus(benchmark::State& state, const Corpus& corpus, uint32_t flags, int64_t maxLength) {
    ks::ResetDigestSettings();
    ks::SetMaxDigestLength(maxLength);
    const uint64_t limit = ks::MaxDigestLength();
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
            ks::DigestResult d = ks::CustomDigest(std::span<char>(buffer.data(), buffer.size()), flags);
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
