// HTTP/NTRIP answer parser: a thin class around llhttp that collects the
// status line, status code and header fields of an answer (at most
// kMaxHeaderBytes of them, no line over kMaxHeaderLine), hands the body
// (de-chunked for chunked answers) to a replaceable body callback, rewrites
// the NTRIP 1 status lines "ICY 200 OK" and "SOURCETABLE 200 OK" into HTTP
// status lines, and recognises the maker's own caster.
//
// Every llhttp event is routed to the virtual operation of the same name, so
// a derived class can override any of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <llhttp.h>

namespace tlwcpplib {

class HttpParser {
public:
    enum : int {
        kTypeRequest = HTTP_REQUEST,    // 1
        kTypeResponse = HTTP_RESPONSE,  // 2
    };

    // Bounds of what the parser keeps of the header section (status text or
    // URL, header names and values, trailers; each header line counts 2 bytes
    // more for its colon and line end): in all, and per line. Beyond either
    // the parse fails with HPE_USER and the reason "header too long"; the
    // body is not counted.
    static constexpr uint64_t kMaxHeaderBytes = 16 * 1024;
    static constexpr uint64_t kMaxHeaderLine = 8 * 1024;

    // Receives body bytes; a nonzero result stops the parse with llhttp's
    // user error (HPE_USER).
    using BodyFunc = int (*)(void* arg, const char* data, size_t len);
    using BodyCallback = std::pair<BodyFunc, void*>;

    HttpParser();
    virtual ~HttpParser();
    HttpParser(const HttpParser&) = delete;
    HttpParser& operator=(const HttpParser&) = delete;

    // 0; -1 when already initialised or the llhttp parser cannot be made.
    virtual int Init(int type);
    // Starts a new answer (every new connection): llhttp's reset, empty error
    // reason, flags and counters cleared, then OnReset. Always 0.
    virtual int Reset();
    virtual llhttp_t* GetLlhttp();
    // Feeds one received block: llhttp's error code (0 fine); -1 without
    // parser. Bytes that may still be the start of an NTRIP 1 status line are
    // held back until enough have arrived to decide.
    virtual int Execute(const char* data, size_t len);
    // Installs a body callback and returns the one it replaces.
    virtual BodyCallback SetBodyCallback(BodyCallback cb);
    // End of input: completes an answer whose body lasts until the connection
    // closes; an answer cut short gives llhttp's error code. -1 without parser.
    virtual int Finish();
    virtual bool IsHeadersComplete() const;
    virtual bool IsStatusComplete() const;
    virtual bool IsMessageComplete() const;
    virtual void SetErrorReason(const std::string& text);
    virtual std::string GetErrorReason() const;
    virtual std::string GetErrorName(int code) const;
    virtual bool IsNtrip1Response() const;
    virtual bool IsOwnCaster() const;
    // Values of a header field (exact, case-sensitive name) in arrival order;
    // empty before the header is complete. Always 0.
    virtual int GetHeader(const std::string& name, std::vector<std::string>& values) const;

    // llhttp events.
    virtual int OnBody(const char* data, size_t len);
    virtual int OnStatus(const char* data, size_t len);
    virtual int OnUrl(const char* data, size_t len);
    virtual int OnHeaderField(const char* data, size_t len);
    virtual int OnHeaderValue(const char* data, size_t len);
    virtual int OnHeadersComplete();
    virtual int OnStatusComplete();
    virtual int OnUrlComplete();
    virtual int OnHeaderFieldComplete();
    virtual int OnHeaderValueComplete();
    virtual int OnMessageBegin();
    virtual int OnMessageComplete();
    virtual int OnReset();
    virtual int OnChunkHeader();
    virtual int OnChunkComplete();

    // Collected answer.
    const std::string& GetStatusText() const { return status_text_; }
    int GetStatusCode() const { return status_code_; }
    const std::string& GetUrl() const { return url_; }
    bool IsUrlComplete() const { return url_complete_; }
    uint64_t GetBytesFed() const { return bytes_fed_; }
    uint64_t GetMessagesBegun() const { return messages_begun_; }
    // Header-section bytes kept since the last reset; never above
    // kMaxHeaderBytes.
    uint64_t GetHeaderBytes() const { return header_bytes_; }
    // The header section broke one of the bounds.
    bool IsHeaderTooLong() const { return header_too_long_; }

private:
    struct Trampolines;

    int Feed(const char* data, size_t len);
    int FeedAfterClose(const char* data, size_t len);
    int FeedHeldBack();
    // Counts len more header-section bytes: false, with the parse error set,
    // when they break a bound.
    bool CountHeaderBytes(size_t len);
    void ClearHeaderCount();

    std::unique_ptr<llhttp_t> parser_;
    int type_ = 0;
    llhttp_settings_t settings_{};
    uint64_t bytes_fed_ = 0;
    uint64_t messages_begun_ = 0;
    bool ntrip1_ = false;
    bool own_caster_ = false;
    std::string error_reason_;
    bool headers_complete_ = false;
    bool status_complete_ = false;
    std::string status_text_;
    int status_code_ = 0;
    bool message_complete_ = false;
    bool url_complete_ = false;
    std::string url_;
    std::string cur_value_;
    std::string cur_name_;
    std::string cur_field_;
    std::map<std::string, std::vector<std::string>> headers_;
    BodyCallback body_cb_{nullptr, nullptr};
    uint64_t header_bytes_ = 0;
    uint64_t header_line_bytes_ = 0;
    bool header_too_long_ = false;

    // llhttp 8 has no leniency for data after "Connection: close"; the class
    // keeps it itself. Once switched on it stays on for the parser's life.
    bool lenient_data_after_close_ = false;
    // Inside Execute: a completed answer that closes the connection pauses
    // llhttp, and what follows is handled by FeedAfterClose.
    bool in_execute_ = false;
    bool closed_ = false;
    // The first bytes of an answer, held back while they may still be the
    // start of an NTRIP 1 status line.
    bool status_line_checked_ = false;
    std::string held_;
    // After "ICY 200 OK": whether header lines follow is decided by the next
    // byte.
    bool icy_header_check_ = false;
};

}  // namespace tlwcpplib
