// TEMPORARY STUB: the digester body lands within the hour; only the interface is final.
#include "digest/digester.h"

#include "core/ids.h"

namespace ks {

DigestResult Digest(std::span<char> statement, SqlDigestFlags flags, std::string_view tagDelimiters) {
    DigestResult r;
    r.Digest = std::string_view(statement.data(), statement.size());
    r.QueryID = IDFromString(r.Digest);
    return r;
}

DigestResult CustomDigest(std::span<char> statement, SqlDigestFlags flags) {
    return Digest(statement, flags | SqlDigestFlags::Mysql);
}

DigestResult CustomDigest(std::string& statement, SqlDigestFlags flags) {
    DigestResult r = CustomDigest(std::span<char>(statement.data(), statement.size()), flags);
    statement.resize(r.Digest.size());
    r.Digest = statement;
    return r;
}

std::string GetVerb(std::string_view digest) { return {}; }

std::string BuildTablesText(std::vector<std::string> names, size_t totalLength) { return {}; }

}  // namespace ks
