/*
 * Test double for the query-event interface, with every field settable. SampleEventData holds
 * plain fields with defaults: action "query", a 5 ms duration, query id 1 and text "select 1".
 * SampleEvent inherits both the QueryEvent interface and that data, and each override returns a
 * field or a fixed value such as 0, false or an empty verb. Text is the only non-const accessor;
 * it counts its calls in textCalls so a test can check how often a filter read the text.
 * InternalSampleEvent also implements QueryEventInternal and hands back a copy of a map of byte
 * vectors.
 */
#pragma once
// A query event with every field settable, for the sampling tests.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "query/query_event.h"

namespace ks::testing {

// Tests fill this with designated initializers, which C++ requires in declaration order, so a call
// such as {.tags = ..., .text = ""} only compiles while tags stays declared before text.
struct SampleEventData {
    std::string action = "query";
    std::string applicationName{};
    std::string connectionId{};
    std::string database{};
    std::string digest{};
    std::chrono::nanoseconds duration{std::chrono::milliseconds(5)};
    std::string error{};
    bool blacklisted = false;
    bool cursorOp = false;
    std::string origin{};
    uint64_t queryId = 1;
    std::vector<Tag> tags{};
    std::string text = "select 1";
    std::string textEmptyReason{};
    CaptureTime timestamp{};
    std::string user{};
    uint32_t warnings = 0;
};

struct SampleEvent : QueryEvent, SampleEventData {
    // The converting constructor is left implicit so that a braced SampleEventData can be passed
    // wherever a SampleEvent is expected.
    SampleEvent(SampleEventData d) : SampleEventData(std::move(d)) {}  // NOLINT: implicit on purpose

    std::string Action() const override { return action; }
    // Affected and examined rows, lock time and the index and slow-query flags are fixed, so no
    // test can vary them through this type.
    uint64_t AffectedRows() const override { return 0; }
    std::string ApplicationName() const override { return applicationName; }
    bool BadIndexFlag() const override { return false; }
    std::string ConnectionId() const override { return connectionId; }
    std::string Database() const override { return database; }
    std::string Digest() const override { return digest; }
    bool DigestIsTruncated() const override { return false; }
    std::chrono::nanoseconds Duration() const override { return duration; }
    std::string Error() const override { return error; }
    uint64_t ExaminedRows() const override { return 0; }
    bool IsBlacklisted() const override { return blacklisted; }
    bool IsCursorOp() const override { return cursorOp; }
    std::chrono::nanoseconds LockTime() const override { return {}; }
    bool NoIndexFlag() const override { return false; }
    std::string Origin() const override { return origin; }
    uint64_t QueryID() const override { return queryId; }
    bool SlowQueryFlag() const override { return false; }
    const std::vector<Tag>& Tags() const override { return tags; }
    // Not const because it counts its calls; TextIsEmpty reads the field directly and leaves the
    // count alone.
    std::string Text() override {
        ++textCalls;
        return text;
    }
    std::string TextEmptyReason() const override { return textEmptyReason; }
    // Derived from text, so setting .text = "" is enough to make the event report empty text.
    bool TextIsEmpty() const override { return text.empty(); }
    CaptureTime Timestamp() const override { return timestamp; }
    std::string User() const override { return user; }
    // Always empty, whatever the data holds.
    std::string Verb() const override { return {}; }
    uint32_t Warnings() const override { return warnings; }

    // Starts at 0 for each event and is incremented only by Text.
    int textCalls = 0;
};

// An event that also offers internal data.
struct InternalSampleEvent final : SampleEvent, QueryEventInternal {
    // Both the event data and the map are moved in; Internal returns the map by value, so callers
    // get a copy and cannot change the stored one.
    InternalSampleEvent(SampleEventData d, std::map<std::string, std::vector<uint8_t>> m)
        : SampleEvent(std::move(d)), internal(std::move(m)) {}
    std::map<std::string, std::vector<uint8_t>> Internal() const override { return internal; }
    std::map<std::string, std::vector<uint8_t>> internal;
};

}  // namespace ks::testing
