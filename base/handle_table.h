// Handles that outlive their records: the opaque pointer-sized values by which callers name the
// links and the connections that the library hands out.
//
// A record handed out takes an entry of the table, and its handle names the entry and the
// entry's generation: (generation << kIndexBits) | index, the generation counting from 1, so
// that no handle is 0. When the record goes its entry is emptied but keeps the handle; the next
// record to take that entry gets the next generation. A handle of a record that has gone
// therefore never names a later record, and a value that was never handed out names none
// (unless it happens to equal a live handle: a caller that makes up values is not guarded
// against).
//
// A handle comes back only when its entry's generation wraps: a 32-bit handle holds 22 bits of
// generation, a 64-bit one 54. Entries never used are taken before any is reused, and emptied
// entries are reused least recently emptied first, so with F entries free a handle comes back
// after no fewer than F * 2^22 hand-outs (with one link or connection at a time, 2^32).
//
// Not locked: its owner (the link registry, the connection registry) holds its own lock around
// every call. Constant-initialised and never allocated, so its use changes no allocation count.
#pragma once

#include <cstdint>

class HandleTable {
public:
    static constexpr int kIndexBits = 10;
    static constexpr uint32_t kEntries = 1u << kIndexBits;  // records handed out at once

    constexpr HandleTable() = default;
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // Gives `record` (not null) an entry and returns its handle; 0 when every entry holds one.
    uintptr_t add(void* record) {
        uint32_t index = 0;
        uintptr_t handle = 0;
        if (fresh_ < kEntries) {
            index = fresh_++;
            handle = (uintptr_t{1} << kIndexBits) | index;
        } else if (free_head_ != kNone) {
            index = free_head_;
            free_head_ = entries_[index].next_free;
            if (free_head_ == kNone) free_tail_ = kNone;
            handle = entries_[index].handle + kEntries;
            // Past the last generation the count starts again from 1, never at 0.
            if ((handle >> kIndexBits) == 0) handle += kEntries;
        } else {
            return 0;
        }
        entries_[index].handle = handle;
        entries_[index].record = record;
        return handle;
    }

    // The record that `handle` names, or null: one masked load and one compare.
    void* find(uintptr_t handle) const {
        const Entry& entry = entries_[handle & (kEntries - 1u)];
        return entry.handle == handle ? entry.record : nullptr;
    }

    // Empties the entry that `handle` names; a handle that names no record changes nothing.
    void remove(uintptr_t handle) {
        const uint32_t index = static_cast<uint32_t>(handle & (kEntries - 1u));
        Entry& entry = entries_[index];
        if (handle == 0 || entry.handle != handle || entry.record == nullptr) return;
        entry.record = nullptr;
        entry.next_free = kNone;
        if (free_tail_ == kNone) {
            free_head_ = index;
        } else {
            entries_[free_tail_].next_free = index;
        }
        free_tail_ = index;
    }

private:
    static constexpr uint32_t kNone = 0xFFFFFFFFu;

    struct Entry {
        uintptr_t handle;  // the handle last given out with this entry; 0 when never used
        void* record;      // null while the entry is free
        uint32_t next_free;
    };

    Entry entries_[kEntries] = {};
    uint32_t fresh_ = 0;          // entries fresh_ to kEntries - 1 were never used
    uint32_t free_head_ = kNone;  // the emptied entries, least recently emptied first
    uint32_t free_tail_ = kNone;
};
