/*
 * Implements the telemetry records and their two wire encodings. A Sample becomes Observations,
 * one per stored point, each stamped with the sample's host and timestamp, and outside texts are
 * scrubbed into metric-name components. The text form is one line per observation:
 * EncodeObservationText writes it and DecodeObservationText reads it back. The binary form packs
 * the longest prefix of an observation list that fits into one big-endian datagram;
 * DecodeObservationsBinbuf reads it back. Both encoders call CheckSpecimenType first, so an
 * unknown type byte throws before anything reaches the wire. The put/get helpers fix the byte
 * order to most-significant first whatever the machine's order is.
 */
#include "delivery/telemetry.h"

#include <fmt/format.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/error.h"

namespace ks {

// The Specimen is built from a copy of name before name is moved into the key, so the key and
// Specimen.Name hold the same text; insert_or_assign overwrites an earlier point of that name.
void Sample::Add(std::string name, double value, char type) {
    Specimen sp{name, value, type};
    Points.insert_or_assign(std::move(name), std::move(sp));
}

size_t ScrubMetricNameComponentInto(std::string_view text, std::string& out) {
    const size_t start = out.size();
    // The flag starts true whatever `out` already holds, so leading separators are dropped even
    // when appending after earlier text. For example "Foo.Bar--1" gives "foo_bar_1", and " x!"
    // gives "x_", because a trailing run still leaves one '_'.
    bool lastUnderscore = true;  // no '_' at the very start
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '?') {
            out.push_back(static_cast<char>(c));
            lastUnderscore = false;
        } else if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
            lastUnderscore = false;
        } else if (!lastUnderscore) {
            out.push_back('_');
            lastUnderscore = true;
        }
    }
    // Counting from the size at entry keeps the result independent of what `out` held before.
    return out.size() - start;
}

std::string ScrubMetricNameComponent(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    ScrubMetricNameComponentInto(text, out);
    return out;
}

// For example "db12_host3" gives "db?_host?". Every non-digit byte, non-ASCII ones included, is
// copied unchanged.
std::string DigestNumbers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inDigits = false;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            if (!inDigits) out.push_back('?');
            inDigits = true;
        } else {
            out.push_back(c);
            inDigits = false;
        }
    }
    return out;
}

void GetObservations(const Sample& sample, std::vector<Observation>& out) {
    // Clearing first lets a reused vector keep its capacity. The order of the result follows the
    // unordered_map's iteration, and Rate is always 0.
    out.clear();
    out.reserve(sample.Points.size());
    for (const auto& [name, sp] : sample.Points) {
        out.push_back(Observation{sample.Host, name, sp.Value, sp.Type, sample.Timestamp, 0});
    }
}

std::vector<Observation> GetObservations(const Sample& sample) {
    std::vector<Observation> out;
    GetObservations(sample, out);
    return out;
}

void CheckSpecimenType(char type) {
    switch (type) {
        case specimen_type::Count:
        case specimen_type::Delta:
        case specimen_type::Gauge:
        case specimen_type::Timing: return;
        // The message carries the raw type byte as its last character.
        default: throw ProgrammingFault(std::string("unimplemented type ") + type);
    }
}

namespace {

// Plain decimal with the fewest digits that read back to the same double; no exponent.
void appendPlainFloat(double v, std::string& out) {
    // NaN and the infinities are spelt out because from_chars reads "nan" and "inf" back without
    // regard to case.
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
        return;
    }
    // In fixed notation a finite double can need about 309 digits before the point, or over 320
    // after it for the smallest values, so 400 bytes hold any of them.
    char buf[400];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, res.ptr);
}

void putU16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void putU32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void putU64(uint8_t* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
uint16_t getU16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
uint32_t getU32(const uint8_t* p) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | p[i];
    return v;
}
uint64_t getU64(const uint8_t* p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}

}  // namespace

// A host of 0 means none and is left out. For example Host 42, Name "a.b" and a Timing of 1500 ns
// give "42 a.b 1.5us t".
void EncodeObservationText(const Observation& obs, std::string& out) {
    CheckSpecimenType(obs.Type);
    if (obs.Host != 0) {
        fmt::format_to(std::back_inserter(out), "{} ", obs.Host);
    }
    out += obs.Name;
    out.push_back(' ');
    if (obs.Type == specimen_type::Timing) {
        appendPlainFloat(obs.Value / 1000, out);
        out += "us";
    } else {
        appendPlainFloat(obs.Value, out);
    }
    out.push_back(' ');
    out.push_back(obs.Type);
}

bool DecodeObservationText(std::string_view line, Observation& out) {
    std::string_view fields[4];
    size_t n = 0;
    size_t pos = 0;
    // Fields are split on single blanks, so two blanks in a row produce an empty field and the
    // line is rejected.
    while (pos < line.size()) {
        const size_t sp = line.find(' ', pos);
        const size_t end = sp == std::string_view::npos ? line.size() : sp;
        if (end == pos || n == 4) return false;  // an empty field or too many
        fields[n++] = line.substr(pos, end - pos);
        if (sp == std::string_view::npos) break;
        pos = sp + 1;
        if (pos == line.size()) return false;  // a trailing space
    }
    // Name, value and type are required. A fourth field can only be a leading host.
    if (n < 3) return false;
    Observation o;
    size_t i = 0;
    if (n == 4) {
        const std::string_view h = fields[i++];
        const auto [ptr, ec] = std::from_chars(h.data(), h.data() + h.size(), o.Host);
        if (ec != std::errc() || ptr != h.data() + h.size()) return false;
    }
    const std::string_view name = fields[i++];
    std::string_view value = fields[i++];
    const std::string_view type = fields[i];
    if (name.size() > kMaxNameLen || type.size() != 1) return false;
    switch (type[0]) {
        case specimen_type::Count:
        case specimen_type::Delta:
        case specimen_type::Gauge:
        case specimen_type::Timing: break;
        default: return false;
    }
    double scale = 1;
    // The "us" suffix is honoured only on timings and only with a number before it. A timing
    // without the suffix is taken as nanoseconds as written.
    if (type[0] == specimen_type::Timing && value.size() > 2 && value.substr(value.size() - 2) == "us") {
        value.remove_suffix(2);
        scale = 1000;
    }
    // from_chars accepts no leading '+'. Dropping one lets the encoder's "+Inf" read back.
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    const auto [ptr, ec] = std::from_chars(value.data(), value.data() + value.size(), o.Value);
    if (ec != std::errc() || ptr != value.data() + value.size()) return false;
    // For example "1.5us" parses as 1.5 and comes back as 1500.
    o.Value *= scale;
    o.Name.assign(name);
    o.Type = type[0];
    // `o` is filled aside, so `out` is untouched by any failed line; Timestamp and Rate stay 0.
    out = std::move(o);
    return true;
}

BinbufResult EncodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf) {
    // A sizing pass runs first so that nothing is written unless at least one entry fits. For
    // example two observations named "a.b" and "cpu" need 16 + 13 + 13 = 42 bytes.
    size_t total = kBinHeaderSize;
    size_t n = 0;
    // The length and count fields are 16 bits wide.
    const size_t limit = std::min<size_t>(buf.size(), 0xFFFF);
    for (const Observation& o : obs) {
        // The type is checked before the fit, so even the entry that ends the datagram throws on a
        // bad type.
        CheckSpecimenType(o.Type);
        // The length goes into a single byte, so a longer name stops the list here.
        if (o.Name.size() > kMaxNameLen) break;
        const size_t next = total + kBinEntryOverhead + o.Name.size();
        if (next > limit || n == 0xFFFF) break;
        total = next;
        ++n;
    }
    // When nothing fits, the result is {0, 0} and the buffer is not touched.
    if (n == 0) return {};
    uint8_t* p = buf.data();
    putU16(p, static_cast<uint16_t>(total));
    putU16(p + 2, static_cast<uint16_t>(n));
    // Only the first observation's host and timestamp go into the header; the decoder stamps every
    // entry with them.
    putU64(p + 4, obs[0].Host);
    putU32(p + 12, obs[0].Timestamp);
    p += kBinHeaderSize;
    for (size_t i = 0; i < n; ++i) {
        const Observation& o = obs[i];
        // The raw IEEE bits are stored, so NaN payloads and signed zeros survive the round trip.
        putU64(p, std::bit_cast<uint64_t>(o.Value));
        p[8] = static_cast<uint8_t>(o.Type);
        p[9] = static_cast<uint8_t>(o.Name.size());
        std::memcpy(p + 10, o.Name.data(), o.Name.size());
        p += kBinEntryOverhead + o.Name.size();
    }
    return {n, total};
}

bool DecodeObservationsBinbuf(std::span<const uint8_t> data, std::vector<Observation>& out, size_t& consumed) {
    // `consumed` stays 0 unless the whole datagram is valid. Entries are appended to `out` as they
    // are read, so a datagram that fails later leaves the earlier ones in `out`.
    consumed = 0;
    if (data.size() < kBinHeaderSize) return false;
    const size_t total = getU16(data.data());
    const size_t count = getU16(data.data() + 2);
    // The total includes the header, so a value below 16 cannot be a datagram.
    if (total < kBinHeaderSize || total > data.size()) return false;
    const uint64_t host = getU64(data.data() + 4);
    const Ts ts = getU32(data.data() + 12);
    size_t off = kBinHeaderSize;
    for (size_t i = 0; i < count; ++i) {
        // Each entry is bounded by the declared total rather than by data.size(), so a following
        // datagram in the same stream is never read into.
        if (off + kBinEntryOverhead > total) return false;
        const uint8_t* p = data.data() + off;
        const size_t len = p[9];
        if (off + kBinEntryOverhead + len > total) return false;
        Observation o;
        o.Host = host;
        o.Timestamp = ts;
        o.Value = std::bit_cast<double>(getU64(p));
        o.Type = static_cast<char>(p[8]);
        o.Name.assign(reinterpret_cast<const char*>(p + 10), len);
        out.push_back(std::move(o));
        off += kBinEntryOverhead + len;
    }
    // Bytes left inside the total after `count` entries make the datagram malformed.
    if (off != total) return false;
    consumed = total;
    return true;
}

}  // namespace ks
