// CzzMemoryBudget: the bytes the server holds for requests (from the first byte read
// until the request is destroyed) and for programs' output, against the total it may
// hold (memory_mb). A claim that would pass the total is refused, and the request or
// the output that needed it fails as if its memory could not be had.
//
// The server's one budget is made on first use and lives until the process ends;
// claims may be taken and given back on any thread. A CzzMemoryClaim belongs to
// one thread at a time and gives its bytes back when destroyed.
#pragma once
#include <atomic>
#include <cstdint>

class CzzMemoryBudget
{
public:
    static CzzMemoryBudget& server();

    // 0: no total (the default until the listener sets the configured one).
    void setTotal(int64_t bytes) { total_ = bytes; }
    int64_t total() const { return total_; }
    int64_t held() const { return held_; }

    // Claims bytes; false, claiming nothing, when the total would be passed.
    bool take(int64_t bytes);
    // Claims bytes even beyond the total: what every connection needs to be read at all.
    void force(int64_t bytes) { held_ += bytes; }
    void give(int64_t bytes) { held_ -= bytes; }

private:
    std::atomic<int64_t> held_{0};
    std::atomic<int64_t> total_{0};
};

class CzzMemoryClaim
{
public:
    CzzMemoryClaim() = default;
    ~CzzMemoryClaim() { release(); }
    CzzMemoryClaim(CzzMemoryClaim&& other) noexcept : bytes_(other.bytes_) { other.bytes_ = 0; }
    CzzMemoryClaim& operator=(CzzMemoryClaim&& other) noexcept;
    CzzMemoryClaim(const CzzMemoryClaim&) = delete;
    CzzMemoryClaim& operator=(const CzzMemoryClaim&) = delete;

    // Claims up to bytes in all (never less than held already); false when refused.
    bool growTo(int64_t bytes);
    // The same, beyond the total if need be.
    void forceTo(int64_t bytes);
    // Gives back what is held beyond bytes.
    void shrinkTo(int64_t bytes);
    int64_t bytes() const { return bytes_; }
    void release();

private:
    int64_t bytes_ = 0;
};
