// Growable byte buffer for messages, bodies and replies.
//
// Owns its block. Not shared between threads. The held bytes are not
// terminated: read exactly used() bytes.
#pragma once
#include <cstdint>
#include <memory>

class CzzBuffer
{
public:
    // A zero-filled block of initialCapacity bytes; growth spare bytes are
    // added on top of what an append needs whenever the block must grow.
    explicit CzzBuffer(int initialCapacity, int growth = 1024);
    virtual ~CzzBuffer() = default;
    // A moved-from buffer is empty, with capacity 0.
    CzzBuffer(CzzBuffer&& other) noexcept;
    CzzBuffer& operator=(CzzBuffer&& other) noexcept;
    CzzBuffer(const CzzBuffer&) = delete;
    CzzBuffer& operator=(const CzzBuffer&) = delete;

    // Copies count bytes behind the held ones; returns the new used count.
    int append(const void* bytes, int count);
    // Counts count more bytes as held that the caller wrote into the spare
    // capacity at data() + used() (a read straight into the block), at most up
    // to the capacity; returns the new used count.
    int commit(int count);
    // Keeps the first count held bytes and drops the rest (count below
    // used()); the block stays.
    void truncate(int count);

    char* data() { return data_.get(); }
    const char* data() const { return data_.get(); }
    int used() const { return used_; }
    uint32_t capacity() const { return capacity_; }
    int growth() const { return growth_; }

private:
    int used_ = 0;
    uint32_t capacity_ = 0;
    int growth_ = 1024;
    std::unique_ptr<char[]> data_;
};
