// Writes the digest benchmark's statement corpus, repeated up to a size, as input for
// ks-sql-digest: one statement per line, or NUL-separated with -0.
//
// usage: write-digest-corpus OUT [MEGABYTES] [-0]
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "corpus.h"

int main(int argc, char** argv) {
    std::string out;
    size_t megabytes = 50;
    char separator = '\n';
    int positional = 0;
    // Arguments may come in any order: -0 anywhere switches the separator, the first other
    // argument is the output path, and any later one sets the size, with the last one winning.
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "-0") {
            separator = '\0';
        } else if (positional == 0) {
            out = arg;
            ++positional;
        } else {
            // strtoull returns 0 for non-numeric text, which makes the target zero and leaves the
            // file empty.
            megabytes = std::strtoull(argv[i], nullptr, 10);
            ++positional;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "usage: write-digest-corpus OUT [MEGABYTES] [-0]\n");
        return 2;
    }
    const ks::bench::Corpus corpus = ks::bench::makeCorpus(true, true, true);
    std::string text;
    for (const auto& s : corpus.statements) {
        text += s;
        text += separator;
    }
    std::FILE* f = std::fopen(out.c_str(), "wb");
    if (f == nullptr) {
        std::perror(out.c_str());
        return 1;
    }
    // Megabytes are decimal (10^6 bytes). Only whole copies of the corpus are written, so the file
    // ends on a statement boundary and may pass the target by up to one copy.
    const size_t target = megabytes * 1000 * 1000;
    size_t written = 0;
    while (written < target) {
        if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) {
            std::perror(out.c_str());
            return 1;
        }
        written += text.size();
    }
    if (std::fclose(f) != 0) {
        std::perror(out.c_str());
        return 1;
    }
    // The statement count is the corpus size times the number of whole copies written.
    std::printf("%s: %zu statements, %zu bytes\n", out.c_str(), corpus.statements.size() * (written / text.size()),
                written);
    return 0;
}
