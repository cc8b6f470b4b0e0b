// COM_QUERY and the request of COM_STMT_PREPARE: the statement is digested, and the
// session follows USE and SET sql_mode.
#include <re2/re2.h>

#include "core/ids.h"
#include "digest/digester.h"
#include "log/log.h"
#include "mysql/compressed.h"
#include "mysql/connection.h"
#include "mysql/query_text.h"

namespace ks::mysql {

namespace {

// Room the digest scratch of a decoding thread keeps after a longer statement.
constexpr size_t kDigestScratchKeep = size_t(1) << 20;

// Verbs of four characters or fewer that are real statements; any other short verb
// means the bytes were not a statement.
bool plausibleShortVerb(std::string_view verb) {
    static constexpr std::string_view kShort[] = {"do",   "xa",   "set",  "use",  "call", "desc", "drop",
                                                  "help", "kill", "load", "lock", "show", "stop", "with"};
    for (auto v : kShort) {
        if (verb == v) return true;
    }
    return false;
}

// A statement made of comments only (a dump's "-- ..." lines sent alone): the server
// answers it, so it is reported, with an empty digest and verb.
bool onlyComments(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && static_cast<uint8_t>(text[i]) <= ' ') ++i;
    const std::string_view rest = text.substr(i);
    return rest.starts_with("/*") || rest.starts_with("--") || rest.starts_with("#");
}

}  // namespace

bool MySQLConnectionState::handleQuery(const FramedPacket& p) {
    Exchange& ex = exchange_;
    // The statement must be the whole of its flight, and a few bytes long at least.
    if (!p.lastInFlight || p.body.size() < 2) return false;
    const auto* text = reinterpret_cast<const char*>(p.body.data() + 1);
    const size_t textLen = p.body.size() - 1;
    const std::string_view candidate(text, textLen);
    const bool commentsOnly = onlyComments(candidate);
    if (p.body.size() < 4 && !commentsOnly) return false;
    // The text is digested in place, in a buffer of the decoding thread rather than of
    // the connection: thousands of connections need not each keep room for the longest
    // statement they ever sent. Room for a huge one is given back at the next statement.
    thread_local std::string digestBuf;
    if (digestBuf.capacity() > kDigestScratchKeep && textLen <= kDigestScratchKeep) std::string().swap(digestBuf);
    digestBuf.assign(text, textLen);
    const DecoderConfig& cfg = *config_;
    DigestSwitches& switches = cfg.switches();
    const SqlDigestFlags flags = switches.level.GetFlags() | session_.digestFlags;
    DigestResult d =
        CustomDigest(std::span<char>(digestBuf.data(), digestBuf.size()), flags, cfg.digest(), switches.tagBlacklist);

    const std::string& verb = d.Verb;
    if (verb.size() <= 4 && !plausibleShortVerb(verb) && !(d.Digest.empty() && commentsOnly)) return false;
    if (verb == "use") {
        std::string db = UseStatementDatabase(candidate);
        if (db.empty()) {
            log::Debugf("USE with invalid db name");
            return false;
        }
        session_.pendingDatabase = std::move(db);
    }
    if (verb == "set") {
        const AnsiQuotesPolicy pol = cfg.ansiQuotes();
        if ((pol == AnsiQuotesPolicy::AutoOff || pol == AnsiQuotesPolicy::AutoOn) &&
            d.Digest.find("sql_mode") != std::string_view::npos) {
            auto mode = SqlModeAnsiQuotes(candidate);
            if (mode) session_.digestFlags = cfg.settings().baseDigestFlags | SqlDigestFlags(*mode);
        }
    }
    const CommentRestriction& cr = cfg.comments();
    if (!cfg.settings().retainQueryText) {
        // Nothing will read the text: it is not kept (a 16 MB statement would be).
        ex.text.clear();
        ex.textEmptyReason = "sampling-disabled";
    } else if (cr.mode == CommentRestriction::Off || candidate.empty()) {
        ex.text.assign(candidate);
    } else if (cr.mode == CommentRestriction::Any) {
        ex.text.assign(d.Comments);
    } else {
        re2::StringPiece input(d.Comments);
        re2::StringPiece whole;
        if (!d.Comments.empty() && cr.pattern->Match(input, 0, input.size(), RE2::UNANCHORED, &whole, 1)) {
            const std::string_view m(whole.data(), whole.size());
            ex.text.clear();
            if (m.substr(0, 2) != "/*") ex.text = "/* ";
            ex.text += m;
            if (m.size() < 2 || m.substr(m.size() - 2) != "*/") ex.text += " */";
        } else {
            ex.text.clear();
        }
    }
    // Only what a reader of the text can use is kept: samples and the query log take
    // at most this many bytes (one more tells them the text was longer).
    if (const size_t keep = cfg.settings().maxTextBytes; keep != 0 && ex.text.size() > keep) {
        ex.text.resize(keep);
        ex.text.shrink_to_fit();
    }
    if (ex.action == "prepare") ex.preparingText = ex.text.empty() ? std::string("/**/") : ex.text;
    ex.verb = verb;
    ex.tags = d.Tags.empty() ? nullptr : std::make_shared<const std::vector<Tag>>(std::move(d.Tags));
    ex.queryID = d.QueryID ? d.QueryID : IDFromString(d.Digest);
    ex.digest.assign(d.Digest.data(), d.Digest.size());
    ex.digestTruncated = d.Truncated;
    ex.state = TransactionState::RequestComplete;
    if (session_.protocol == Protocol::Unknown) session_.protocol = Protocol::Plain;
    ex.blacklist = cfg.isBlacklistedDigest(ex.digest);
    if (session_.database.empty()) session_.database = kUnknownDatabase;
    if (session_.user.empty()) session_.user = kUnknownUser;
    return true;
}

DecoderResponse MySQLConnectionState::handleLocalFile(TcpReader& r) {
    // All of the flight is file data (or the empty packet that ends it); a packet's rest
    // may come in the next flight, so nothing is kept buffered.
    if (session_.protocol == Protocol::Compressed) {
        if (inflateFlight(r) != CompressedStatus::Ok) return DecoderResponse::NeedMoreData;
        TcpReader zr(compressed_->stream);
        walker_.TakeFileBytes(zr);
        return DecoderResponse::Consumed;
    }
    walker_.TakeFileBytes(r);
    return DecoderResponse::Consumed;
}

}  // namespace ks::mysql
