/*
 * Supplies a query event for tests that drive the analytics loops. EventData holds one plain,
 * defaulted field per event property, and TestEvent inherits it and answers each QueryEvent
 * accessor from the matching field, so an event can be built from a braced EventData that sets
 * only the fields a test cares about. Application name, connection id, digest, empty-text reason
 * and timestamp have no field and always answer empty or default values. TextIsEmpty follows the
 * text field. MakeEvent wraps the record in a shared_ptr for code that takes shared events.
 */
#pragma once
// A plain query event record for feeding the analytics loops in tests.
#include <memory>

#include "query/query_event.h"

namespace ks::testing {

// Every field starts empty, false or zero except action, which is "q", and queryId, which is 1.
struct EventData {
    std::string action = "q";
    uint64_t affectedRows = 0;
    bool badIndex = false;
    std::string database{};
    bool digestTruncated = false;
    std::chrono::nanoseconds duration{0};
    std::string error{};
    uint64_t examinedRows = 0;
    bool blacklisted = false;
    bool cursorOp = false;
    std::chrono::nanoseconds lockTime{0};
    bool noIndex = false;
    std::string origin{};
    uint64_t queryId = 1;
    bool slow = false;
    std::vector<Tag> tags{};
    std::string text{};
    std::string user{};
    std::string verb{};
    uint32_t warnings = 0;
};

// TestEvent is both the QueryEvent interface and its own data, so a test can still read or change
// the fields directly after building the event.
struct TestEvent final : QueryEvent, EventData {
    // The constructor is not explicit, so an EventData converts to a TestEvent wherever one is
    // expected.
    TestEvent(EventData d) : EventData(std::move(d)) {}  // NOLINT: implicit on purpose

    std::string Action() const override { return action; }
    uint64_t AffectedRows() const override { return affectedRows; }
    std::string ApplicationName() const override { return {}; }
    bool BadIndexFlag() const override { return badIndex; }
    std::string ConnectionId() const override { return {}; }
    std::string Database() const override { return database; }
    std::string Digest() const override { return {}; }
    bool DigestIsTruncated() const override { return digestTruncated; }
    std::chrono::nanoseconds Duration() const override { return duration; }
    std::string Error() const override { return error; }
    uint64_t ExaminedRows() const override { return examinedRows; }
    bool IsBlacklisted() const override { return blacklisted; }
    bool IsCursorOp() const override { return cursorOp; }
    std::chrono::nanoseconds LockTime() const override { return lockTime; }
    bool NoIndexFlag() const override { return noIndex; }
    std::string Origin() const override { return origin; }
    uint64_t QueryID() const override { return queryId; }
    bool SlowQueryFlag() const override { return slow; }
    const std::vector<Tag>& Tags() const override { return tags; }
    // Text is the only accessor that is not const, matching the override it implements.
    std::string Text() override { return text; }
    std::string TextEmptyReason() const override { return {}; }
    bool TextIsEmpty() const override { return text.empty(); }
    CaptureTime Timestamp() const override { return {}; }
    std::string User() const override { return user; }
    std::string Verb() const override { return verb; }
    uint32_t Warnings() const override { return warnings; }
};

// The EventData is moved into the new object, so the caller's copy is left moved-from.
inline std::shared_ptr<TestEvent> MakeEvent(EventData e) { return std::make_shared<TestEvent>(std::move(e)); }

}  // namespace ks::testing
