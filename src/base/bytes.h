// Byte sinks and sources: the archive writer and the sealer only ever see these,
// so one pass can feed a file, a digest and a cipher alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <vector>

#include "base/failure.h"

namespace mappack {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A buffer on its own pages: the kernel copies into page-aligned memory much
// faster than into memory a few bytes past a page boundary.
class AlignedBuffer {
public:
    static constexpr std::size_t Alignment = 4096;
    explicit AlignedBuffer(std::size_t size)
        : data_(static_cast<std::uint8_t*>(::operator new(size, std::align_val_t(Alignment)))), size_(size) {}
    std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() const { return {data_.get(), size_}; }

private:
    struct Free {
        void operator()(std::uint8_t* p) const { ::operator delete(p, std::align_val_t(Alignment)); }
    };
    std::unique_ptr<std::uint8_t, Free> data_;
    std::size_t size_;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    virtual Result<> write(ByteView data) = 0;
    virtual Result<> flush() { return {}; }
};

// Collects everything in memory; for small archives and tests.
class VectorSink final : public ByteSink {
public:
    Result<> write(ByteView data) override {
        bytes.insert(bytes.end(), data.begin(), data.end());
        return {};
    }
    Bytes bytes;
};

// Collects writes into large blocks so small records don't each cost a system call.
class BufferedSink final : public ByteSink {
public:
    BufferedSink(ByteSink& out, std::size_t capacity) : out_(out) { buf_.reserve(capacity); }
    Result<> write(ByteView data) override {
        if (buf_.size() + data.size() <= buf_.capacity()) {
            buf_.insert(buf_.end(), data.begin(), data.end());
            return {};
        }
        if (auto r = flushBuffer(); !r) return r;
        // Large blocks go straight through rather than being copied twice.
        if (data.size() >= buf_.capacity()) return out_.write(data);
        buf_.insert(buf_.end(), data.begin(), data.end());
        return {};
    }
    Result<> flush() override {
        if (auto r = flushBuffer(); !r) return r;
        return out_.flush();
    }

private:
    Result<> flushBuffer() {
        if (buf_.empty()) return {};
        auto r = out_.write(buf_);
        buf_.clear();
        return r;
    }
    ByteSink& out_;
    Bytes buf_;
};

}  // namespace mappack
