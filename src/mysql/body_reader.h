#pragma once
// A cursor over the payload of one framed packet (see framing.h). Its reads have the
// same all-or-nothing contract as TcpReader's: a read that does not fit leaves the
// position unchanged. It can never see past the packet it was made for.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace ks::mysql {

class BodyReader {
public:
    explicit BodyReader(std::span<const uint8_t> body) : body_(body) {}

    size_t Remaining() const { return body_.size() - pos_; }
    bool HasBytes(size_t n) const { return n <= Remaining(); }
    size_t Position() const { return pos_; }
    void SetPosition(size_t pos) { pos_ = pos <= body_.size() ? pos : body_.size(); }
    // The unread bytes.
    std::span<const uint8_t> Rest() const { return body_.subspan(pos_); }

    std::optional<uint8_t> ReadByte() {
        if (!HasBytes(1)) return std::nullopt;
        return body_[pos_++];
    }
    // Little-endian unsigned integer of 1..8 bytes.
    std::optional<uint64_t> ReadUintLE(size_t width) {
        if (!HasBytes(width)) return std::nullopt;
        uint64_t v = 0;
        for (size_t i = width; i > 0; --i) v = (v << 8) | body_[pos_ + i - 1];
        pos_ += width;
        return v;
    }
    bool Skip(size_t n) {
        if (!HasBytes(n)) return false;
        pos_ += n;
        return true;
    }
    // Whether the next bytes equal `prefix` (nothing is consumed).
    bool StartsWith(std::span<const uint8_t> prefix) const {
        return HasBytes(prefix.size()) && std::memcmp(body_.data() + pos_, prefix.data(), prefix.size()) == 0;
    }
    // Moves past the first `delimiter`; bytes skipped with the delimiter, 0 when none.
    size_t SkipPast(uint8_t delimiter) {
        const size_t d = find(delimiter);
        if (d == kNone) return 0;
        pos_ += d + 1;
        return d + 1;
    }
    // The bytes before the next zero byte, which is consumed too. Without a zero byte:
    // none, or all the rest when `acceptUnterminated`.
    std::optional<std::string_view> ReadCString(bool acceptUnterminated) {
        const size_t d = find(0);
        if (d == kNone) {
            if (!acceptUnterminated) return std::nullopt;
            const std::string_view all = view(pos_, Remaining());
            pos_ = body_.size();
            return all;
        }
        const std::string_view s = view(pos_, d);
        pos_ += d + 1;
        return s;
    }
    // n bytes as text.
    std::optional<std::string_view> ReadText(size_t n) {
        if (!HasBytes(n)) return std::nullopt;
        const std::string_view s = view(pos_, n);
        pos_ += n;
        return s;
    }

private:
    static constexpr size_t kNone = static_cast<size_t>(-1);
    size_t find(uint8_t b) const {
        const void* p = Remaining() ? std::memchr(body_.data() + pos_, b, Remaining()) : nullptr;
        return p ? static_cast<size_t>(static_cast<const uint8_t*>(p) - (body_.data() + pos_)) : kNone;
    }
    std::string_view view(size_t from, size_t n) const {
        return std::string_view(reinterpret_cast<const char*>(body_.data() + from), n);
    }

    std::span<const uint8_t> body_;
    size_t pos_ = 0;
};

}  // namespace ks::mysql
