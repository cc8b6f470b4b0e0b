#pragma once
// Ordinary failures travel as values carrying their text; programming faults are
// exceptions (ProgrammingFault) caught at task boundaries.
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

namespace ks {

// An error value: empty means success. The end-of-data error is one distinguished
// value whose text is "EOF".
class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)), set_(true) {}

    static Error Eof() {
        Error e("EOF");
        e.eof_ = true;
        return e;
    }

    explicit operator bool() const { return set_; }
    bool ok() const { return !set_; }
    bool is_eof() const { return eof_; }
    const std::string& text() const { return text_; }

    friend bool operator==(const Error& a, const Error& b) {
        return a.set_ == b.set_ && a.eof_ == b.eof_ && a.text_ == b.text_;
    }

private:
    std::string text_;
    bool set_ = false;
    bool eof_ = false;
};

// A value or an error.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
    Result(Error err) : v_(std::move(err)) {}  // NOLINT(google-explicit-constructor)

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const {
        static const Error none;
        return ok() ? none : std::get<1>(v_);
    }

private:
    std::variant<T, Error> v_;
};

// A programming fault (invalid state, reader misuse, duplicate registration): aborts
// the current unit of work; task boundaries catch it, log it with a stack trace and
// restart the task or drop the connection.
class ProgrammingFault : public std::runtime_error {
public:
    explicit ProgrammingFault(const std::string& what) : std::runtime_error(what) {}
};

}  // namespace ks
