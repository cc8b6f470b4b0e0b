#pragma once
// Telemetry records every metric producer hands to the aggregator sender, the cleaning
// of outside texts into metric-name components, and the two wire encodings.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ks {

// A point in time as Unix seconds.
using Ts = uint32_t;

// One-byte specimen types.
namespace specimen_type {
inline constexpr char Count = 'c';   // a count or sum for the interval just ended
inline constexpr char Delta = 'd';   // a running total since the agent started
inline constexpr char Gauge = 'g';   // a level
inline constexpr char Timing = 't';  // a time in nanoseconds
}  // namespace specimen_type

struct Specimen {
    std::string Name;
    double Value = 0;
    char Type = specimen_type::Count;
    friend bool operator==(const Specimen&, const Specimen&) = default;
};

struct Sample {
    uint64_t Host = 0;
    Ts Timestamp = 0;
    // Keyed by the specimen's Name.
    std::unordered_map<std::string, Specimen> Points;

    // Stores a point under its name (replacing one of the same name).
    void Add(std::string name, double value, char type);
};

struct Observation {
    uint64_t Host = 0;
    std::string Name;
    double Value = 0;
    char Type = specimen_type::Count;
    Ts Timestamp = 0;
    double Rate = 0;
    friend bool operator==(const Observation&, const Observation&) = default;
};

// Keeps digits, lower-case letters and '?', lowers capitals, turns every run of other
// bytes into one '_' and never starts with '_'.
std::string ScrubMetricNameComponent(std::string_view text);
// Same, appending to `out` (no allocation once `out` has grown); returns bytes added.
size_t ScrubMetricNameComponentInto(std::string_view text, std::string& out);

// Replaces every run of ASCII digits by one '?'.
std::string DigestNumbers(std::string_view text);

// One observation per point, each carrying the sample's host and timestamp.
std::vector<Observation> GetObservations(const Sample& sample);
void GetObservations(const Sample& sample, std::vector<Observation>& out);

// Throws ProgrammingFault("unimplemented type X") for a type byte other than c, d, g, t.
void CheckSpecimenType(char type);

// Appends the text line of one observation ("42 a.b 1.5 c"), without a line feed.
void EncodeObservationText(const Observation& obs, std::string& out);
// Reads one such line back (without its line feed): an optional decimal host, the
// name, the value (a timing's "<micros>us" comes back in nanoseconds) and the type
// byte. The line carries no timestamp: `out.Timestamp` is left 0. Returns false on a
// malformed line.
bool DecodeObservationText(std::string_view line, Observation& out);

// Binary datagram layout (big-endian): u16 total length, u16 count, u64 host,
// u32 timestamp, then per observation: f64 value bits, type byte, u8 name length, name.
inline constexpr size_t kBinHeaderSize = 16;
inline constexpr size_t kBinEntryOverhead = 10;
inline constexpr size_t kMaxNameLen = 255;

// Buffer capacities per transport.
inline constexpr size_t kDatagramBufferSize = 508;
inline constexpr size_t kStreamBufferSize = 7735;
inline constexpr size_t kTextBufferSize = 1016;

struct BinbufResult {
    size_t observations = 0;  // how many were taken from the front of the list
    size_t bytes = 0;         // datagram length written into the buffer
};

// Encodes as many observations, from the front, as fit into `buf`. Takes none (and
// writes nothing) when the first does not fit. A name longer than 255 bytes never fits.
BinbufResult EncodeObservationsBinbuf(std::span<const Observation> obs, std::span<uint8_t> buf);

// Reads one datagram back (for receivers and tests). Returns false on a malformed one.
// `consumed` is the datagram's length, so a stream of datagrams can be split.
bool DecodeObservationsBinbuf(std::span<const uint8_t> data, std::vector<Observation>& out, size_t& consumed);

}  // namespace ks
