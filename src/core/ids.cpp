#include "core/ids.h"

#include <pthread.h>

#include <array>
#include <functional>
#include <string>

#include "core/crypto.h"

namespace ks {

uint64_t IDFromBytes(std::span<const uint8_t> bytes) {
    const crypto::Md5Digest d = crypto::Md5(bytes);
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i) v = (v << 8) | d[i];
    return v;
}

uint64_t IDFromString(std::string_view text) {
    return IDFromBytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

namespace {

// Direct-mapped: a text's slot is fixed by its hash, and a miss replaces the slot. Texts
// longer than kMemoMaxText are not kept, which bounds the memo to about 256 KiB a thread.
constexpr size_t kMemoSlots = 512;
constexpr size_t kMemoMaxText = 512;

struct MemoEntry {
    std::string text;
    uint64_t id = 0;
    bool used = false;
};

using Memo = std::array<MemoEntry, kMemoSlots>;

// A thread's memo lives on the heap and a thread-specific key frees it when the thread
// ends. A thread_local array with a destructor would be simpler, but with mingw-w64's
// emulated thread-local storage that storage may already be freed when such destructors
// run, and the memo's strings would be destroyed in freed memory.
pthread_key_t memoKey() {
    static const pthread_key_t key = [] {
        pthread_key_t k{};
        pthread_key_create(&k, [](void* p) { delete static_cast<Memo*>(p); });
        return k;
    }();
    return key;
}

Memo& threadMemo() {
    thread_local Memo* memo = nullptr;
    if (!memo) {
        memo = new Memo();
        pthread_setspecific(memoKey(), memo);
    }
    return *memo;
}

}  // namespace

uint64_t RecurringIDFromString(std::string_view text) {
    if (text.size() > kMemoMaxText) return IDFromString(text);
    MemoEntry& e = threadMemo()[std::hash<std::string_view>{}(text) % kMemoSlots];
    if (e.used && e.text == text) return e.id;
    e.text.assign(text);
    e.id = IDFromString(text);
    e.used = true;
    return e.id;
}

}  // namespace ks
