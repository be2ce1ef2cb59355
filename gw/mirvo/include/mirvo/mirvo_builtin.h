// Built-in files: the satellite antenna file that is embedded in the program
// as one LZ4 frame (with content checksum) and written out on demand.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace mirvo {

// Streaming LZ4 frame decoder that writes its output to an open file.
class LZ4Decompress {
public:
    LZ4Decompress();  // throws std::runtime_error when no context can be had
    virtual ~LZ4Decompress();
    // Decompresses the next piece of a frame; a length of 0 ends the stream.
    // 0 a frame was completed (or the stream ended cleanly); > 0 the frame
    // needs more input; -10 end of stream inside a frame; -12 decoder error
    // (corrupt data, bad checksum); -14 writing the output failed.
    virtual int Feed(const void* data, size_t length);
    virtual int SetOutput(std::FILE* out);  // not owned; 0
    virtual void CreateContext();

    uint64_t InputTotal() const;
    uint64_t OutputTotal() const;

private:
    struct Internal;
    std::unique_ptr<Internal> in_;
};

class BuiltinFiles {
public:
    // The data embedded at build time (none when the build has no file).
    BuiltinFiles();
    // Other framed data, kept by reference (an embedding application or a test).
    BuiltinFiles(const uint8_t* frame, size_t size);
    virtual ~BuiltinFiles();

    // True when there is a satellite antenna file to extract.
    bool HasSvAtx() const { return size_ > 0; }

    // Writes the decompressed satellite antenna file to `path`: the data go
    // to a new file next to it (created exclusively, never through a
    // symbolic link, mode 0600) that is renamed to `path` once complete, so
    // a failure leaves no partial file. 0; -1 empty path or no data; -20 the
    // file cannot be created for lack of permission; -30 other failure to
    // create it (reported when verbose); the decoder's code (after "ERROR:
    // lz4dec(IGS20SvOnlyAtxData) failed, rc="); or the failure of closing or
    // renaming the file (-30).
    virtual int Extract(const std::string& path, bool verbose);

private:
    const uint8_t* data_;
    size_t size_;
};

}  // namespace mirvo
