#pragma once
// Option value kinds: every option holds one Value that reads itself from text and
// prints itself as text.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/error.h"

namespace ks::config {

class Value {
public:
    virtual ~Value() = default;
    // Sets the value from text; an error leaves the value unchanged.
    virtual Error Set(std::string_view text) = 0;
    virtual std::string String() const = 0;
    // Boolean options take a value on the command line only as name=value.
    virtual bool IsBoolFlag() const { return false; }
};

using Duration = std::chrono::nanoseconds;

// Text forms of the scalar kinds.
Error SetFromText(bool& v, std::string_view text);
Error SetFromText(std::int64_t& v, std::string_view text);
Error SetFromText(std::uint64_t& v, std::string_view text);
Error SetFromText(double& v, std::string_view text);
Error SetFromText(Duration& v, std::string_view text);
Error SetFromText(std::string& v, std::string_view text);
std::string ToText(bool v);
std::string ToText(std::int64_t v);
std::string ToText(std::uint64_t v);
std::string ToText(double v);
std::string ToText(Duration v);
std::string ToText(const std::string& v);

// Scalars bound to a variable (owned by the registry or by the caller).
template <class T>
class ScalarValue : public Value {
public:
    explicit ScalarValue(T* target) : p_(target) {}
    Error Set(std::string_view text) override { return SetFromText(*p_, text); }
    std::string String() const override { return ToText(*p_); }
    bool IsBoolFlag() const override { return std::is_same_v<T, bool>; }
    const T& Get() const { return *p_; }

private:
    T* p_;
};

// One of a fixed set of words, each mapped to an integer.
class StringChoose : public Value {
public:
    // The default plus further allowed words, all mapped to 0.
    StringChoose(std::string def, std::vector<std::string> others);
    // A ready map and its default, which must be one of its keys (else ProgrammingFault).
    StringChoose(std::map<std::string, int> choices, std::string def);

    Error Set(std::string_view text) override;
    std::string String() const override { return choice_; }
    int Int() const;
    bool Is(std::string_view word) const { return choice_ == word; }

private:
    std::map<std::string, int> choices_;
    std::string choice_;
};

// A comma-separated list; empty items are dropped; setting replaces the whole list.
class StringSlice : public Value {
public:
    StringSlice() = default;
    explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

    // "empty list" when no item remains (the list is then left empty).
    Error Set(std::string_view text) override;
    std::string String() const override;
    const std::vector<std::string>& Items() const { return items_; }

private:
    std::vector<std::string> items_;
};

// Any type with its own set-from-text and to-text operations.
class CustomValue : public Value {
public:
    CustomValue(std::function<Error(std::string_view)> set, std::function<std::string()> get)
        : set_(std::move(set)), get_(std::move(get)) {}
    Error Set(std::string_view text) override { return set_(text); }
    std::string String() const override { return get_(); }

private:
    std::function<Error(std::string_view)> set_;
    std::function<std::string()> get_;
};

// Text parsers shared with the command line: Go-compatible integer syntax (decimal,
// 0x/0o/0b prefixes, leading-0 octal, "_" separators after a prefix).
Result<std::int64_t> ParseInt64(std::string_view s);
Result<std::uint64_t> ParseUint64(std::string_view s);
Result<bool> ParseBool(std::string_view s);
Result<double> ParseFloat(std::string_view s);

}  // namespace ks::config
