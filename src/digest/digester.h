#pragma once
// The SQL digester: one left-to-right pass that normalises a statement in place
// (literals become "?", lists collapse, comments go, keywords are lowered) and
// collects the verb, the comment tags and, on request, the comment texts.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "digest/config.h"
#include "digest/flags.h"
#include "digest/switches.h"
#include "query/query_event.h"

namespace ks {

struct DigestResult {
    // The digest: a prefix of the buffer that was digested in place. It stays valid
    // as long as that buffer does.
    std::string_view Digest;
    std::string Verb;
    std::vector<Tag> Tags;
    // "/* body body */" when CollectComments is set and comments were found, else empty.
    std::string Comments;
    bool Truncated = false;
    // IDFromBytes of the digest.
    uint64_t QueryID = 0;
};

// Digests the statement in place with the configuration; tags named in the
// blacklist are dropped. tagDelimiters overrides the configured tag delimiters only
// when it is exactly two characters long. Safe to call from any number of threads
// with the same configuration and blacklist.
DigestResult Digest(std::span<char> statement, SqlDigestFlags flags, const DigestConfig& config,
                    const BlacklistedTags& blacklist, std::string_view tagDelimiters = {});

// Digest of a MySQL statement: the Mysql bit is added to the flags.
DigestResult CustomDigest(std::span<char> statement, SqlDigestFlags flags, const DigestConfig& config,
                          const BlacklistedTags& blacklist);

// Convenience for callers holding a string: digests it in place and shrinks it to
// the digest; the result's Digest views the string.
DigestResult CustomDigest(std::string& statement, SqlDigestFlags flags, const DigestConfig& config,
                          const BlacklistedTags& blacklist);

// The verb of a digest: the first lower-case word after version comments, blanks
// and "(".
std::string GetVerb(std::string_view digest);

// The marker that replaces a collapsed table list: " <tables: a, b> ", " <tables: a, ...> "
// or " <tables> ". Names equal to "..." stand for subqueries.
std::string BuildTablesText(std::vector<std::string> names, size_t totalLength);

}  // namespace ks
