/*
 * Builds the digest benchmarks' statement corpus. It reads captured statements from a test-data
 * file and repeats them 20 times, then runs 40 rounds that generate long INSERT and/or SELECT
 * statements. Each round first draws a target size from a fixed-seed Mersenne Twister, then passes
 * that same generator to longInsert and longSelect, which draw words and literals from it. Because
 * every statement depends on the order of these draws, adding, removing or reordering one draw
 * changes every later statement. Corpus.bytes is summed only once all statements exist.
 */
#pragma once
// The statement corpus of the digest benchmarks: real captured statements and
// generated long INSERTs and SELECTs (1-8 KB), made the same way on every run.
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace ks::bench {

inline std::vector<std::string> capturedStatements() {
    std::vector<std::string> out;
    // Each line of the file is one statement; if the file cannot be opened, the first getline
    // fails and the captured part of the corpus comes out empty.
    std::ifstream in(std::string(KS_TEST_DATA) + "/digest/captured_statements.txt");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

inline std::string word(std::mt19937& rng) {
    static const char* kWords[] = {"customer_id", "order_total",      "created_at", "status", "name",     "email",
                                   "tmp_2024_q1", "shipping_address", "price",      "qty",    "sku_code", "updated_by"};
    // The modulus must match the 12 entries of kWords; adding a word without raising it leaves the
    // new word unused.
    return kWords[rng() % 12];
}

inline std::string literal(std::mt19937& rng) {
    // The modulus gives four kinds of literal in equal share: an integer below 100000, a quoted
    // run of 5 to 24 copies of one letter, a decimal, or NULL.
    switch (rng() % 4) {
        case 0: return std::to_string(rng() % 100000);
        case 1: {
            // Built in steps: GCC 12 warns falsely about "'" + std::string(...).
            const std::string letters(5 + rng() % 20, static_cast<char>('a' + rng() % 26));
            std::string quoted = "'";
            quoted += letters;
            quoted += '\'';
            return quoted;
        }
        case 2: return std::to_string(rng() % 1000) + "." + std::to_string(rng() % 100);
        default: return "NULL";
    }
}

inline std::string longInsert(std::mt19937& rng, size_t size) {
    std::string s = "INSERT INTO orders (customer_id, order_total, status, created_at, email) VALUES ";
    // The check runs before each row, so the text overshoots size by up to one row plus the
    // closing row below.
    while (s.size() < size) {
        s += "(";
        for (int i = 0; i < 5; ++i) s += (i ? ", " : "") + literal(rng);
        s += "), ";
    }
    // This row has no trailing separator, so it closes the list that the loop leaves ending in ",
    // ".
    s += "(1, 2, 3, 4, 5)";
    return s;
}

inline std::string longSelect(std::mt19937& rng, size_t size) {
    std::string s = "SELECT ";
    // The column list fills about half of the target size, and the WHERE conditions fill the rest.
    const size_t columnsEnd = size / 2;
    while (s.size() < columnsEnd) s += "o." + word(rng) + ", ";
    s += "o.id FROM orders o JOIN customers c ON c.id = o.customer_id WHERE ";
    while (s.size() < size) s += "o." + word(rng) + " = " + literal(rng) + " AND ";
    // This condition follows the trailing " AND " left by the loop, so the statement stays valid
    // SQL.
    s += "c.id IN (1, 2, 3, 4, 5) ORDER BY o.created_at LIMIT 100";
    return s;
}

struct Corpus {
    std::vector<std::string> statements;
    size_t bytes = 0;
};

inline Corpus makeCorpus(bool captured, bool inserts, bool selects) {
    Corpus c;
    std::mt19937 rng(20261215);
    if (captured) {
        // The captured statements repeated, so they weigh in the corpus like short traffic does.
        auto cap = capturedStatements();
        for (int i = 0; i < 20; ++i) c.statements.insert(c.statements.end(), cap.begin(), cap.end());
    }
    for (int i = 0; i < 40; ++i) {
        // The target is 1024 plus 0 to 7 KB, minus 0 to 511 bytes, which gives 513 to 8192. For
        // example, draws of 3 and 100 give 1024 + 3072 - 100 = 3996.
        size_t size = 1024 + (rng() % 8) * 1024 - rng() % 512;
        // With both kinds on, the insert and the select share one target size and draw from the
        // same generator, so turning one kind off changes the other's content.
        if (inserts) c.statements.push_back(longInsert(rng, size));
        if (selects) c.statements.push_back(longSelect(rng, size));
    }
    for (const auto& s : c.statements) c.bytes += s.size();
    return c;
}

}  // namespace ks::bench
