/*
 * Keeps bytes in one heap block that append replaces with a larger one when new bytes don't fit,
 * so pointers from data() go stale then. Callers append copies, or read straight into the spare
 * room and commit the count. Both ways rely on used_ staying between 0 and capacity_.
 */
#include "base/zz_buffer.h"
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

CzzBuffer::CzzBuffer(int initialCapacity, int growth)
    : capacity_(initialCapacity > 0 ? static_cast<uint32_t>(initialCapacity) : 0),
      growth_(growth > 0 ? growth : 0),
      data_(new char[capacity_]())
{
}

CzzBuffer::CzzBuffer(CzzBuffer&& other) noexcept
    : used_(other.used_), capacity_(other.capacity_), growth_(other.growth_), data_(std::move(other.data_))
{
    // Moving the unique_ptr empties only data_; without these resets the source would claim bytes
    // it no longer has.
    other.used_ = 0;
    other.capacity_ = 0;
}

CzzBuffer& CzzBuffer::operator=(CzzBuffer&& other) noexcept
{
    if (this != &other) {
        used_ = other.used_;
        capacity_ = other.capacity_;
        growth_ = other.growth_;
        data_ = std::move(other.data_);
        other.used_ = 0;
        other.capacity_ = 0;
    }
    return *this;
}

int CzzBuffer::append(const void* bytes, int count)
{
    if (count <= 0 || !bytes)
        return used_;
    uint64_t needed = static_cast<uint64_t>(used_) + static_cast<uint64_t>(count);
    if (needed > capacity_) {
        // With 10 bytes held in a block of 16, appending 10 at growth 1024 makes a block of 1044.
        // The limit keeps used_ within int.
        if (needed + static_cast<uint64_t>(growth_) > INT32_MAX)
            throw std::bad_alloc();
        uint32_t grown = static_cast<uint32_t>(needed + static_cast<uint64_t>(growth_));
        std::unique_ptr<char[]> block(new char[grown]());
        if (used_ > 0)
            std::memcpy(block.get(), data_.get(), static_cast<size_t>(used_));
        data_ = std::move(block);
        capacity_ = grown;
    }
    std::memcpy(data_.get() + used_, bytes, static_cast<size_t>(count));
    used_ += count;
    return used_;
}

int CzzBuffer::commit(int count)
{
    // With 10 of 16 bytes used, a count of 20 adds only 6.
    if (count > 0)
        used_ += static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(count), capacity_ - static_cast<uint32_t>(used_)));
    return used_;
}

void CzzBuffer::truncate(int count)
{
    if (count >= 0 && count < used_)
        used_ = count;
}
