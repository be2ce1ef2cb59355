// Built-in files and the streaming LZ4 frame decoder.
#include "mirvo/mirvo_builtin.h"

#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace mirvo {

// Written at build time (an empty item when the build embeds no file).
extern const unsigned char BuiltinSvAtxData[];
extern const uint32_t BuiltinSvAtxDataSize;

namespace {

// Lets unique_ptr release the context through the LZ4 frame API instead of delete.
struct LZ4ContextFree {
    void operator()(LZ4F_dctx* c) const { LZ4F_freeDecompressionContext(c); }
};

}  // namespace

struct LZ4Decompress::Internal {
    std::FILE* output = nullptr;
    std::unique_ptr<LZ4F_dctx, LZ4ContextFree> context;
    // Output chunk of 64 KiB: each LZ4F_decompress call fills at most this much, and Feed loops
    // until the input is used up.
    std::vector<uint8_t> buffer = std::vector<uint8_t>(65536, 0);
    // Counts since the current frame began; Feed treats a nonzero inputTotal as a frame in
    // progress, and both are zeroed when a frame ends or a context is made.
    uint64_t inputTotal = 0;
    uint64_t outputTotal = 0;

    void FreeContext() { context.reset(); }
};

LZ4Decompress::LZ4Decompress() : in_(std::make_unique<Internal>()) { CreateContext(); }

LZ4Decompress::~LZ4Decompress() { in_->FreeContext(); }

int LZ4Decompress::SetOutput(std::FILE* out) {
    in_->output = out;
    return 0;
}

uint64_t LZ4Decompress::InputTotal() const { return in_->inputTotal; }
uint64_t LZ4Decompress::OutputTotal() const { return in_->outputTotal; }

void LZ4Decompress::CreateContext() {
    in_->FreeContext();
    LZ4F_dctx* made = nullptr;
    const LZ4F_errorCode_t rc = LZ4F_createDecompressionContext(&made, LZ4F_VERSION);
    if (LZ4F_isError(rc)) {
        std::fprintf(stderr, "ERROR: Can't create LZ4F context : %s\n", LZ4F_getErrorName(rc));
        throw std::runtime_error("Can't create LZ4F context");
    }
    in_->context.reset(made);
    in_->inputTotal = 0;
    in_->outputTotal = 0;
}

// Returns 0 when a frame has ended, a positive size hint when the frame needs more input, or -10,
// -12 or -14 on failure; a zero length marks end of stream.
int LZ4Decompress::Feed(const void* data, size_t length) {
    // A context freed by an earlier error or end of stream is made again here, so the next call
    // starts a new frame.
    if (!in_->context) CreateContext();
    if (length == 0) {
        // End of stream: a frame still in progress is an error.
        const bool inFrame = in_->inputTotal > 0;
        in_->FreeContext();
        in_->inputTotal = 0;
        in_->outputTotal = 0;
        if (inFrame) {
            std::fprintf(stderr, "WARNING: LZ4F decompression failed at EOF: %s\n", "frame incomplete");
            return -10;
        }
        return 0;
    }
    const uint8_t* src = static_cast<const uint8_t*>(data);
    size_t left = length;
    for (;;) {
        size_t dstSize = in_->buffer.size();
        size_t srcSize = left;
        const size_t hint = LZ4F_decompress(in_->context.get(), in_->buffer.data(), &dstSize, src, &srcSize, nullptr);
        if (LZ4F_isError(hint)) {
            std::fprintf(stderr, "WARNING: LZ4F_decompress() fail: %s\n", LZ4F_getErrorName(hint));
            // The context cannot go on after an error; the next call starts afresh.
            in_->FreeContext();
            return -12;
        }
        in_->inputTotal += srcSize;
        in_->outputTotal += dstSize;
        if (in_->output && dstSize > 0 && std::fwrite(in_->buffer.data(), 1, dstSize, in_->output) != dstSize) {
            std::fprintf(stderr, "ERROR: fwrite failed, %s\n", std::strerror(errno));
            return -14;
        }
        src += srcSize;
        left -= srcSize;
        // A hint of 0 means the frame is complete.
        if (hint == 0) break;
        // Input used up with the frame unfinished: the hint is capped at 0x7FFFFFFF so it fits the
        // int result.
        if (left == 0) return static_cast<int>(hint > 0x7FFFFFFF ? 0x7FFFFFFF : hint);
    }
    // Only one frame is decoded per call; trailing bytes are reported, but the call still returns
    // 0.
    if (left > 0) std::fprintf(stderr, "WARNING: LZ4F_decompress() excess input, %zu\n", left);
    if (in_->output) std::fflush(in_->output);
    in_->inputTotal = 0;
    in_->outputTotal = 0;
    return 0;
}

// When the embedded item has size 0, as mirvo_builtin_none.cpp defines it, Extract returns -1.
BuiltinFiles::BuiltinFiles() : data_(BuiltinSvAtxData), size_(BuiltinSvAtxDataSize) {}

BuiltinFiles::BuiltinFiles(const uint8_t* frame, size_t size) : data_(frame), size_(frame ? size : 0) {}

BuiltinFiles::~BuiltinFiles() = default;

// Decodes into path plus ".part" and renames only after a whole frame was written and the file
// closed, so path never receives a partial file; O_EXCL makes an existing .part file an error.
int BuiltinFiles::Extract(const std::string& path, bool verbose) {
    if (path.empty() || size_ == 0) return -1;
    const std::string part = path + ".part";
    const int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A permission error returns -20 without a message; other open errors return -30.
        if (errno == EACCES) return -20;
        if (verbose)
            std::fprintf(stderr, "ERROR: open_wtrunc_file(%s) failed: %s\n", part.c_str(), std::strerror(errno));
        return -30;
    }
    std::FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        unlink(part.c_str());
        return -30;
    }
    int rc;
    {
        LZ4Decompress dec;
        dec.SetOutput(f);
        // The whole item goes in one call with no end-of-stream call after it, so a truncated
        // frame yields a positive hint, which the nonzero check below treats as failure.
        rc = dec.Feed(data_, size_);
    }
    if (rc != 0) {
        std::fprintf(stderr, "ERROR: lz4dec(IGS20SvOnlyAtxData) failed, rc=%d\n", rc);
        std::fclose(f);
        unlink(part.c_str());
        return rc;
    }
    if (std::fclose(f) != 0 || rename(part.c_str(), path.c_str()) != 0) {
        if (verbose)
            std::fprintf(stderr, "ERROR: open_wtrunc_file(%s) failed: %s\n", path.c_str(), std::strerror(errno));
        unlink(part.c_str());
        return -30;
    }
    return 0;
}

}  // namespace mirvo
