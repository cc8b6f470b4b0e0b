/*
 * Decodes the parameter values of a COM_STMT_EXECUTE and rebuilds the statement's text with those
 * values in place of its "?" marks. ProcessExecuteParams checks the null bitmap, the
 * new-params-bound flag and the type list, storing types when they are sent. It then hands a
 * DeferredExecuteText a copy of the payload, and decoding happens only on its first String() call,
 * whose result is cached. decodeParameter reads one value by its column type, and rebuildQuery
 * renders the values in order, with escapeBytes for strings and the shortest digits for floats.
 */
#include "mysql/statement.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstring>

#include "log/log.h"
#include "mysql/protocol.h"

namespace ks::mysql {

namespace {

// Reads `width` bytes at pos as a little-endian unsigned value, most significant byte first: bytes
// 0x34 0x12 with width 2 give 0x1234. The caller must have checked the bounds.
uint64_t leN(std::span<const uint8_t> b, size_t pos, int width) {
    uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | b[pos + static_cast<size_t>(i)];
    return v;
}

// Renders the bytes as space-separated decimal numbers in brackets, so {1, 255} gives "[1 255]".
// It is used only in log lines.
std::string hexList(std::span<const uint8_t> b) {
    std::string out = "[";
    for (size_t i = 0; i < b.size(); ++i) {
        if (i) out.push_back(' ');
        out += std::to_string(b[i]);
    }
    out.push_back(']');
    return out;
}

// Renders the shortest digits of a value given in scientific form by to_chars.
std::string renderShortest(const char* sci, size_t sciLen, auto value) {
    std::string_view s(sci, sciLen);
    // Text without an exponent is returned unchanged.
    const size_t e = s.find('e');
    if (e == std::string_view::npos) return std::string(s);
    int exp = 0;
    // A leading '+' is skipped because from_chars does not accept one.
    std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
    // Exponents from -4 to 5 are printed in fixed notation with the shortest digits instead, so
    // 1.5e+02 becomes "150" and 1e-04 becomes "0.0001".
    if (exp >= -4 && exp < 6) {
        char buf[64];
        auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
        return std::string(buf, res.ptr);
    }
    std::string out(s.substr(0, e));
    out += 'e';
    out += exp < 0 ? '-' : '+';
    const int a = exp < 0 ? -exp : exp;
    // The exponent is padded to at least two digits: a mantissa of 1.234 with exponent 7 becomes
    // "1.234e+07".
    if (a < 10) out += '0';
    out += std::to_string(a);
    return out;
}

template <class F>
std::string shortestFloat(F v) {
    // NaN and the infinities get fixed names rather than to_chars' own text.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // With no precision given, to_chars produces the shortest digits that read back to the same
    // value.
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    return renderShortest(buf, static_cast<size_t>(res.ptr - buf), v);
}

// Reads a length-encoded integer. A first byte of 0 to 250 is the value itself, while 252, 253 and
// 254 are followed by 2, 3 or 8 little-endian bytes. 251 and 255 are rejected. pos advances only
// on success, and Eof means the prefix's bytes are not all buffered.
Result<uint64_t> paramLenenc(std::span<const uint8_t> b, size_t& pos) {
    if (pos >= b.size()) return Error::Eof();
    const uint8_t first = b[pos];
    int width = 0;
    switch (first) {
        case 251:
        case 255: return Error(fmt::format("invalid len prefix {}", first));
        case 252: width = 2; break;
        case 253: width = 3; break;
        case 254: width = 8; break;
        default: ++pos; return uint64_t(first);
    }
    if (pos + 1 + static_cast<size_t>(width) > b.size()) return Error::Eof();
    const uint64_t v = leN(b, pos + 1, width);
    pos += 1 + static_cast<size_t>(width);
    return v;
}

Result<ParamValue> decodeString(std::span<const uint8_t> b, size_t& pos) {
    const size_t start = pos;
    auto len = paramLenenc(b, pos);
    if (!len) return len.error();
    // Lengths of 16 MiB or more are refused, and pos is restored to the prefix.
    if (*len >= 0x1000000) {
        pos = start;
        return Error("string too long");
    }
    const size_t n = static_cast<size_t>(*len);
    // On a short buffer pos goes back to the prefix. Eof is returned only when the prefix ended
    // the buffer and a non-empty string was due; otherwise the error is a generic one.
    if (pos + n > b.size()) {
        const bool nothing = pos >= b.size();
        pos = start;
        if (nothing && n > 0) return Error::Eof();
        return Error("could not read entire string");
    }
    ParamValue v;
    v.kind = ParamValue::Kind::Text;
    v.text.assign(b.begin() + static_cast<std::ptrdiff_t>(pos), b.begin() + static_cast<std::ptrdiff_t>(pos + n));
    pos += n;
    return v;
}

// The length byte picks the form: 0 renders "0", 4 a date, 7 a date and time, and 11 adds
// microseconds; any other length is an error. The year is not zero-padded, so year 1, month 2, day
// 3 gives "1-02-03".
Result<ParamValue> decodeDateTime(std::span<const uint8_t> b, size_t& pos) {
    if (pos >= b.size()) return Error::Eof();
    const uint8_t len = b[pos];
    if (len != 0 && len != 4 && len != 7 && len != 11) return Error("unsupported dt fmt");
    if (pos + 1 + len > b.size()) return Error::Eof();
    const size_t p = pos + 1;
    ParamValue v;
    v.kind = ParamValue::Kind::Text;
    std::string s;
    if (len == 0) {
        s = "0";
    } else {
        const auto year = static_cast<unsigned>(leN(b, p, 2));
        const unsigned month = b[p + 2], day = b[p + 3];
        if (len == 4) {
            s = fmt::format("{}-{:02}-{:02}", year, month, day);
        } else {
            const unsigned h = b[p + 4], mi = b[p + 5], se = b[p + 6];
            const uint64_t micro = len == 11 ? leN(b, p + 7, 4) : 0;
            // Microseconds are shown only when they are nonzero and below one million; otherwise a
            // length-11 value uses the seconds-only form.
            if (len == 11 && micro != 0 && micro < 1000000) {
                s = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", year, month, day, h, mi, se, micro);
            } else {
                s = fmt::format("{}-{:02}-{:02} {:02}:{:02}:{:02}", year, month, day, h, mi, se);
            }
        }
    }
    v.text.assign(s.begin(), s.end());
    // pos moves past the length byte and its `len` bytes.
    pos = p + len;
    return v;
}

}  // namespace

std::string formatFloat(double v) { return shortestFloat(v); }
std::string formatFloat32(float v) { return shortestFloat(v); }

// Reads one binary-protocol value of the given column type at pos, advancing pos past it. Any type
// not listed below NEWDECIMAL gives "unknown parameter type", and String() logs that error
// together with the raw bytes.
Result<ParamValue> decodeParameter(std::span<const uint8_t> b, size_t& pos, uint8_t type, bool isUnsigned) {
    // Reads `width` little-endian bytes. For signed values it shifts them to the top of 64 bits
    // and back arithmetically to extend the sign, so 0xFF with width 1 becomes -1; with width 8
    // the shift is zero.
    auto fixed = [&](int width) -> Result<ParamValue> {
        if (pos + static_cast<size_t>(width) > b.size()) return Error::Eof();
        const uint64_t raw = leN(b, pos, width);
        pos += static_cast<size_t>(width);
        ParamValue v;
        if (isUnsigned) {
            v.kind = ParamValue::Kind::Unsigned;
            v.u = raw;
        } else {
            v.kind = ParamValue::Kind::Signed;
            const int shift = 64 - 8 * width;
            v.i = static_cast<int64_t>(raw << shift) >> shift;
        }
        return v;
    };
    switch (static_cast<ColumnType>(type)) {
        case ColumnType::Decimal:
        case ColumnType::VarChar:
        case ColumnType::Bit: return decodeString(b, pos);
        case ColumnType::Tiny: return fixed(1);
        case ColumnType::Short: return fixed(2);
        case ColumnType::Long: return fixed(4);
        // The binary protocol sends INT24 values in four bytes, like LONG.
        case ColumnType::Int24: return fixed(4);
        case ColumnType::LongLong: return fixed(8);
        case ColumnType::Float: {
            if (pos + 4 > b.size()) return Error::Eof();
            const auto raw = static_cast<uint32_t>(leN(b, pos, 4));
            pos += 4;
            // The bit pattern is copied into a float rather than converted numerically.
            float f;
            std::memcpy(&f, &raw, 4);
            ParamValue v;
            v.kind = ParamValue::Kind::Float32;
            v.f = f;
            return v;
        }
        case ColumnType::Double: {
            if (pos + 8 > b.size()) return Error::Eof();
            const uint64_t raw = leN(b, pos, 8);
            pos += 8;
            double d;
            std::memcpy(&d, &raw, 8);
            ParamValue v;
            v.kind = ParamValue::Kind::Float64;
            v.f = d;
            return v;
        }
        // A NULL-typed parameter consumes no bytes.
        case ColumnType::Null: return ParamValue{};
        case ColumnType::Date:
        case ColumnType::DateTime: return decodeDateTime(b, pos);
        default:
            // NEWDECIMAL and everything above it (ENUM, SET, the BLOBs, VAR_STRING,
            // STRING, GEOMETRY) travel as length-encoded strings.
            if (type >= static_cast<uint8_t>(ColumnType::NewDecimal)) return decodeString(b, pos);
            return Error("unknown parameter type");
    }
}

// If every byte is NUL, backspace, tab, newline, CR or printable ASCII, the value is quoted, with
// those controls, the double quote and the backslash escaped. Otherwise the whole value becomes
// lowercase hex after "0x". So a"b gives "a\"b", and bytes 0x01 0xFF give 0x01ff.
std::string escapeBytes(std::span<const uint8_t> b) {
    bool printable = true;
    for (uint8_t c : b) {
        if (!(c == 0 || c == 8 || c == 9 || c == 10 || c == 13 || (c >= 0x20 && c <= 0x7E))) {
            printable = false;
            break;
        }
    }
    std::string out;
    if (!printable) {
        static constexpr char kHex[] = "0123456789abcdef";
        out.reserve(2 + 2 * b.size());
        out = "0x";
        for (uint8_t c : b) {
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
        return out;
    }
    out.reserve(b.size() + 2);
    out.push_back('"');
    for (uint8_t c : b) {
        switch (c) {
            case 0: out += "\\0"; break;
            case 8: out += "\\b"; break;
            case 9: out += "\\t"; break;
            case 10: out += "\\n"; break;
            case 13: out += "\\r"; break;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default: out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
    return out;
}

// Replaces the first n "?" marks in order with the rendered values. Any further marks stay in the
// last piece: "a=? and b=?" with one value splits into "a=" and " and b=?".
std::string rebuildQuery(std::string_view text, const std::vector<ParamValue>& values, uint64_t queryId) {
    const size_t n = values.size();
    // Split into at most n + 1 pieces, the last keeping any further "?".
    std::vector<std::string_view> pieces;
    size_t from = 0;
    while (pieces.size() < n) {
        const size_t q = text.find('?', from);
        if (q == std::string_view::npos) break;
        pieces.push_back(text.substr(from, q - from));
        from = q + 1;
    }
    pieces.push_back(text.substr(from));
    // Fewer pieces than n + 1 means fewer marks than values. The mismatch is logged only when
    // queryId is nonzero, and the result is empty.
    if (pieces.size() < n + 1) {
        if (queryId) {
            log::Printf("rebuildQuery {:016x} parameter mismatch: {} arguments and {} parameters!", queryId, n,
                        pieces.size() - 1);
        }
        return {};
    }
    std::string out;
    out.reserve(text.size() + 16 * n);
    for (size_t i = 0; i < n; ++i) {
        out.append(pieces[i]);
        const ParamValue& v = values[i];
        switch (v.kind) {
            case ParamValue::Kind::Null: out += "NULL"; break;
            case ParamValue::Kind::Signed: out += std::to_string(v.i); break;
            case ParamValue::Kind::Unsigned: out += std::to_string(v.u); break;
            case ParamValue::Kind::Float32: out += formatFloat32(static_cast<float>(v.f)); break;
            case ParamValue::Kind::Float64: out += formatFloat(v.f); break;
            case ParamValue::Kind::Text: out += escapeBytes(v.text); break;
        }
    }
    out.append(pieces[n]);
    return out;
}

// Copies the payload, text and types, and clears the cached result so that the next String()
// decodes again.
void DeferredExecuteText::Set(std::span<const uint8_t> buf, const std::string& text, uint64_t queryId,
                              const Bytes& savedTypes, size_t paramsOfs, uint16_t numParams) {
    buf_.assign(buf.begin(), buf.end());
    s_.clear();
    done_ = false;
    text_.assign(text);
    queryId_ = queryId;
    savedTypes_.assign(savedTypes.begin(), savedTypes.end());
    paramsOfs_ = paramsOfs;
    numParams_ = numParams;
}

// Returns false when any buffer's capacity grew past 2048 bytes; otherwise it empties the producer
// so it can be reused.
bool DeferredExecuteText::Recycle() {
    // A producer that held a long statement gives its memory back rather than keep it
    // for the next one.
    constexpr size_t kKeptCapacity = 2048;
    if (buf_.capacity() > kKeptCapacity || s_.capacity() > kKeptCapacity || text_.capacity() > kKeptCapacity ||
        savedTypes_.capacity() > kKeptCapacity) {
        return false;
    }
    Set({}, {}, 0, {}, 0, 0);
    return true;
}

// Decodes only once: later calls return the cached s_, which stays empty after any failure. buf_
// is cleared on every path.
std::string DeferredExecuteText::String() {
    if (done_) return s_;
    done_ = true;
    const size_t p = numParams_;
    // The types take two bytes per parameter: the type, then a flags byte holding
    // kParamUnsignedFlag.
    if (savedTypes_.size() != 2 * p) {
        if (queryId_)
            log::Printf("PEP QueryID={:016x} len(savedTypes)={} numParams={}", queryId_, savedTypes_.size(), p);
        buf_.clear();
        return s_;
    }
    // The null bitmap has one bit per parameter, starting at bit 0 of its first byte. Nine
    // parameters take 2 bytes, and parameter 8 is bit 0 of the second byte.
    const size_t m = (p + 7) / 8;
    std::span<const uint8_t> all(buf_);
    std::span<const uint8_t> nullBitmap = all.subspan(0, std::min(m, all.size()));
    std::vector<ParamValue> values;
    values.reserve(p);
    // The values start after the bitmap, the bound flag and any types that were sent, which is
    // paramsOfs_.
    size_t pos = paramsOfs_;
    for (size_t i = 0; i < p; ++i) {
        if (i / 8 < nullBitmap.size() && (nullBitmap[i / 8] >> (i % 8)) & 1) {
            values.emplace_back();
            continue;
        }
        const uint8_t type = savedTypes_[2 * i];
        const bool uns = (savedTypes_[2 * i + 1] & kParamUnsignedFlag) != 0;
        auto v = decodeParameter(all, pos, type, uns);
        if (!v) {
            if (queryId_) {
                if (v.error().text() == "unknown parameter type") {
                    // Logs at most 64 bytes, starting where the failing parameter began.
                    const size_t upto = std::min(all.size(), pos + 64);
                    log::Printf(
                        "PEP decodeParameter UnknownParamType QueryID={:016x} paramNr={} paramType={}/{} nullBitmap={} "
                        "savedTypes={} buf={}",
                        queryId_, i, type, savedTypes_[2 * i + 1], hexList(nullBitmap), hexList(savedTypes_),
                        hexList(all.subspan(std::min(pos, all.size()), upto - std::min(pos, all.size()))));
                } else {
                    log::Printf(
                        "PEP decodeParameter QueryID={:016x} paramNr={} paramType={}/{} nullBitmap={} savedTypes={} "
                        "err={}",
                        queryId_, i, type, savedTypes_[2 * i + 1], hexList(nullBitmap), hexList(savedTypes_),
                        v.error().text());
                }
            }
            buf_.clear();
            return s_;
        }
        values.push_back(std::move(*v));
    }
    s_ = rebuildQuery(text_, values, queryId_);
    buf_.clear();
    // After a successful decode the payload's memory is released, not just emptied.
    buf_.shrink_to_fit();
    return s_;
}

// params starts at the null bitmap. The result is nullptr when the payload cannot be followed, and
// the plain text when there are no parameters.
std::unique_ptr<TextProducer> ProcessExecuteParams(std::span<const uint8_t> params, const std::string& text,
                                                   uint16_t numParams, Bytes& paramTypes, uint64_t queryId,
                                                   std::unique_ptr<TextProducer>* spare) {
    const size_t p = numParams;
    if (p == 0) return std::make_unique<FixedText>(text);
    const size_t payloadLen = params.size();
    const size_t m = (p + 7) / 8;
    // The payload needs at least the bitmap plus the bound-flag byte.
    if (payloadLen < m + 1) {
        if (queryId) log::Printf("PEP QueryID={:016x} short payloadLength={} numParams={}", queryId, payloadLen, p);
        return nullptr;
    }
    const std::span<const uint8_t> buf = params;
    // The byte after the bitmap is the new-params-bound flag. With 1, 2·p type bytes follow and
    // are stored in paramTypes for later executes. With 0, types stored earlier must be exactly
    // 2·p bytes long. Any other value is rejected. For p=3: the bitmap is byte 0, the flag byte 1,
    // the types bytes 2–7, and the values start at 8.
    const uint8_t bound = buf[m];
    size_t ofs = 0;
    if (bound == 1) {
        if (payloadLen < m + 1 + 2 * p) {
            if (queryId) {
                log::Printf("PEP QueryID={:016x} type buf overflow numParams={} payloadLength={} paramsOfs={}", queryId,
                            p, payloadLen, m + 1);
            }
            return nullptr;
        }
        paramTypes.assign(buf.begin() + static_cast<std::ptrdiff_t>(m + 1),
                          buf.begin() + static_cast<std::ptrdiff_t>(m + 1 + 2 * p));
        ofs = m + 1 + 2 * p;
    } else if (bound == 0) {
        if (paramTypes.size() != 2 * p) {
            if (queryId) {
                log::Printf("PEP QueryID={:016x} no saved types numParams={} paramTypes={}", queryId, p,
                            hexList(paramTypes));
            }
            return nullptr;
        }
        ofs = m + 1;
    } else {
        if (queryId) log::Printf("PEP QueryID={:016x} newParamsBoundFlag={}", queryId, bound);
        return nullptr;
    }
    std::unique_ptr<DeferredExecuteText> out;
    // The spare is reused only if it is a DeferredExecuteText. release() moves ownership out of
    // spare, leaving it empty; any other producer stays in spare.
    if (spare && *spare) {
        if (auto* reused = (*spare)->AsExecuteText()) {
            spare->release();
            out.reset(reused);
        }
    }
    if (!out) out = std::make_unique<DeferredExecuteText>();
    // The payload is copied so that decoding can wait until the text is asked for.
    out->Set(buf, text, queryId, paramTypes, ofs, numParams);
    return out;
}

}  // namespace ks::mysql
