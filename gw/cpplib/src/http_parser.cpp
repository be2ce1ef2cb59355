#include "cpplib/http_parser.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>

namespace tlwcpplib {

namespace {

constexpr std::string_view kIcyLine = "ICY 200 OK\r\n";
constexpr std::string_view kIcyHttp = "HTTP/0.9 200 OK\r\n";
constexpr std::string_view kTableLine = "SOURCETABLE 200 OK\r\n";
constexpr std::string_view kTableHttp = "HTTP/0.9 200 SOURCETABLE\r\n";
constexpr const char* kDataAfterClose = "Data after `Connection: close`";
constexpr const char* kBodyCallbackError = "`on_body` callback error";
constexpr const char* kHeaderTooLong = "header too long";

// How the bytes seen so far (held + block) compare with an NTRIP 1 status
// line: the whole line is there, it may still come, or it cannot.
enum class LineMatch { kFull, kPartial, kNo };

LineMatch match_line(std::string_view line, std::string_view held, const char* data, size_t len) {
    const size_t have = held.size() + len;
    const size_t n = have < line.size() ? have : line.size();
    for (size_t i = 0; i < n; ++i) {
        const char c = i < held.size() ? held[i] : data[i - held.size()];
        if (c != line[i]) return LineMatch::kNo;
    }
    return have >= line.size() ? LineMatch::kFull : LineMatch::kPartial;
}

// RFC 9110 token character.
bool is_token_char(unsigned char c) {
    return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

// Whether the bytes begin with the empty line or a header field name and its
// colon. A block that ends inside a possible name is taken as header only
// when it also carried the status line: casters send their header lines
// together with it.
bool header_line_ahead(const char* data, size_t len, bool with_status_line) {
    if (data[0] == '\r' || data[0] == '\n') return true;
    size_t i = 0;
    while (i < len && is_token_char(static_cast<unsigned char>(data[i]))) ++i;
    if (i == len) return with_status_line;
    return i > 0 && data[i] == ':';
}

}  // namespace

// llhttp callbacks: each fetches the object from the parser's user data and
// calls the virtual operation of the same event.
struct HttpParser::Trampolines {
    static HttpParser* obj(llhttp_t* p) { return p ? static_cast<HttpParser*>(p->data) : nullptr; }
    static int map(int rc) { return rc == 0 ? 0 : HPE_USER; }

    template <int (HttpParser::*Fn)()>
    static int Event(llhttp_t* p) {
        HttpParser* o = obj(p);
        return o ? map((o->*Fn)()) : HPE_USER;
    }
    template <int (HttpParser::*Fn)(const char*, size_t)>
    static int Data(llhttp_t* p, const char* at, size_t len) {
        HttpParser* o = obj(p);
        return o ? map((o->*Fn)(at, len)) : HPE_USER;
    }
    // Pieces of the header section are counted before they are kept.
    template <int (HttpParser::*Fn)(const char*, size_t)>
    static int HeaderData(llhttp_t* p, const char* at, size_t len) {
        HttpParser* o = obj(p);
        if (!o || !o->CountHeaderBytes(len)) return HPE_USER;
        return map((o->*Fn)(at, len));
    }
    // The end of the status line, the URL or a header line starts a new line.
    // A header line also counts its colon and line end, so that empty values
    // are not kept without bound either.
    template <int (HttpParser::*Fn)(), size_t kLineOverhead>
    static int LineEnd(llhttp_t* p) {
        HttpParser* o = obj(p);
        if (!o || !o->CountHeaderBytes(kLineOverhead)) return HPE_USER;
        o->header_line_bytes_ = 0;
        return map((o->*Fn)());
    }
    // Between two answers on one connection llhttp resets: what was kept of
    // the header section goes, and so does its count.
    static int reset(llhttp_t* p) {
        HttpParser* o = obj(p);
        if (!o) return HPE_USER;
        o->ClearHeaderCount();
        return map(o->OnReset());
    }
    // A completed answer after which the connection closes pauses llhttp so
    // that Feed can decide what becomes of the bytes that follow.
    static int message_complete(llhttp_t* p) {
        HttpParser* o = obj(p);
        if (!o) return HPE_USER;
        if (o->OnMessageComplete() != 0) return HPE_USER;
        if (o->in_execute_ && !llhttp_should_keep_alive(p)) {
            o->closed_ = true;
            return HPE_PAUSED;
        }
        return 0;
    }
};

HttpParser::HttpParser() { llhttp_settings_init(&settings_); }

HttpParser::~HttpParser() = default;

int HttpParser::Init(int type) {
    if (parser_) return -1;
    if (type != kTypeRequest && type != kTypeResponse) return -1;
    parser_.reset(new (std::nothrow) llhttp_t);
    if (!parser_) return -1;
    type_ = type;
    using T = Trampolines;
    settings_.on_message_begin = &T::Event<&HttpParser::OnMessageBegin>;
    settings_.on_url = &T::HeaderData<&HttpParser::OnUrl>;
    settings_.on_status = &T::HeaderData<&HttpParser::OnStatus>;
    settings_.on_header_field = &T::HeaderData<&HttpParser::OnHeaderField>;
    settings_.on_header_value = &T::HeaderData<&HttpParser::OnHeaderValue>;
    settings_.on_headers_complete = &T::Event<&HttpParser::OnHeadersComplete>;
    settings_.on_body = &T::Data<&HttpParser::OnBody>;
    settings_.on_message_complete = &T::message_complete;
    settings_.on_url_complete = &T::LineEnd<&HttpParser::OnUrlComplete, 0>;
    settings_.on_status_complete = &T::LineEnd<&HttpParser::OnStatusComplete, 0>;
    settings_.on_header_field_complete = &T::Event<&HttpParser::OnHeaderFieldComplete>;
    settings_.on_header_value_complete = &T::LineEnd<&HttpParser::OnHeaderValueComplete, 2>;
    settings_.on_chunk_header = &T::Event<&HttpParser::OnChunkHeader>;
    settings_.on_chunk_complete = &T::Event<&HttpParser::OnChunkComplete>;
    settings_.on_reset = &T::reset;
    llhttp_init(parser_.get(), static_cast<llhttp_type_t>(type), &settings_);
    parser_->data = this;
    return 0;
}

int HttpParser::Reset() {
    if (!parser_) return 0;
    llhttp_reset(parser_.get());
    SetErrorReason(std::string());
    ntrip1_ = false;
    own_caster_ = false;
    bytes_fed_ = 0;
    messages_begun_ = 0;
    closed_ = false;
    status_line_checked_ = false;
    icy_header_check_ = false;
    held_.clear();
    ClearHeaderCount();
    OnReset();
    return 0;
}

bool HttpParser::CountHeaderBytes(size_t len) {
    if (len > kMaxHeaderBytes - header_bytes_ || len > kMaxHeaderLine - header_line_bytes_) {
        header_too_long_ = true;
        SetErrorReason(kHeaderTooLong);
        return false;
    }
    header_bytes_ += len;
    header_line_bytes_ += len;
    return true;
}

void HttpParser::ClearHeaderCount() {
    header_bytes_ = 0;
    header_line_bytes_ = 0;
    header_too_long_ = false;
}

llhttp_t* HttpParser::GetLlhttp() { return parser_.get(); }

int HttpParser::Execute(const char* data, size_t len) {
    if (!data || len == 0) return 0;
    if (!parser_) return -1;
    bool with_status_line = false;
    if (type_ == kTypeResponse && !status_line_checked_) {
        const LineMatch icy = match_line(kIcyLine, held_, data, len);
        const LineMatch table = match_line(kTableLine, held_, data, len);
        if (icy == LineMatch::kPartial || table == LineMatch::kPartial) {
            // Too few bytes to tell an NTRIP 1 status line from anything else.
            held_.append(data, len);
            return 0;
        }
        status_line_checked_ = true;
        if (icy == LineMatch::kFull || table == LineMatch::kFull) {
            const bool is_icy = icy == LineMatch::kFull;
            const std::string_view line = is_icy ? kIcyLine : kTableLine;
            const std::string_view http = is_icy ? kIcyHttp : kTableHttp;
            const size_t used = line.size() - held_.size();
            held_.clear();
            ntrip1_ = true;
            const int rc = Feed(http.data(), http.size());
            if (rc != 0) return rc;
            icy_header_check_ = is_icy;
            with_status_line = true;
            data += used;
            len -= used;
            if (len == 0) return 0;
        } else {
            const int rc = FeedHeldBack();
            if (rc != 0) return rc;
        }
    }
    if (icy_header_check_) {
        // Casters differ after "ICY 200 OK\r\n": some send header lines and
        // an empty line, others start the stream at once (often in the middle
        // of a frame). Without a header line or the empty line ahead, the
        // header is ended here and the bytes are stream.
        icy_header_check_ = false;
        if (!header_line_ahead(data, len, with_status_line)) {
            const int rc = Feed("\r\n", 2);
            if (rc != 0) return rc;
        }
    }
    bytes_fed_ += len;
    return Feed(data, len);
}

int HttpParser::FeedHeldBack() {
    status_line_checked_ = true;
    if (held_.empty()) return 0;
    std::string held;
    held.swap(held_);
    bytes_fed_ += held.size();
    return Feed(held.data(), held.size());
}

int HttpParser::Feed(const char* data, size_t len) {
    if (!closed_) {
        in_execute_ = true;
        const int rc = llhttp_execute(parser_.get(), data, len);
        in_execute_ = false;
        if (rc != HPE_PAUSED || !closed_) return rc;
        // Paused right after the answer that closes the connection.
        const char* pos = llhttp_get_error_pos(parser_.get());
        if (pos < data || pos > data + len) pos = data + len;
        len -= static_cast<size_t>(pos - data);
        data = pos;
        parser_->reason = nullptr;
    }
    return FeedAfterClose(data, len);
}

int HttpParser::FeedAfterClose(const char* data, size_t len) {
    const int err = llhttp_get_errno(parser_.get());
    if (err != HPE_PAUSED) return err;  // an earlier error stays
    if (len == 0) return 0;
    if (lenient_data_after_close_) {
        // The own caster's stream follows its answer: it is body.
        if (OnBody(data, len) == 0) return 0;
        parser_->error = HPE_USER;
        parser_->error_pos = data;
        if (!parser_->reason) parser_->reason = kBodyCallbackError;
        return HPE_USER;
    }
    for (size_t i = 0; i < len; ++i) {
        if (data[i] == '\r' || data[i] == '\n') continue;
        parser_->error = HPE_CLOSED_CONNECTION;
        parser_->reason = kDataAfterClose;
        parser_->error_pos = data + i;
        return HPE_CLOSED_CONNECTION;
    }
    return 0;
}

HttpParser::BodyCallback HttpParser::SetBodyCallback(BodyCallback cb) {
    BodyCallback prev = body_cb_;
    body_cb_ = cb;
    return prev;
}

int HttpParser::Finish() {
    if (!parser_) return -1;
    if (!status_line_checked_) {
        const int rc = FeedHeldBack();
        if (rc != 0) return rc;
    }
    if (closed_) {
        const int err = llhttp_get_errno(parser_.get());
        return err == HPE_PAUSED ? 0 : err;
    }
    return llhttp_finish(parser_.get());
}

bool HttpParser::IsHeadersComplete() const { return headers_complete_; }
bool HttpParser::IsStatusComplete() const { return status_complete_; }
bool HttpParser::IsMessageComplete() const { return message_complete_; }

void HttpParser::SetErrorReason(const std::string& text) {
    error_reason_ = text;
    if (parser_.get()) llhttp_set_error_reason(parser_.get(), error_reason_.c_str());
}

std::string HttpParser::GetErrorReason() const {
    if (!parser_) return std::string();
    const char* r = llhttp_get_error_reason(parser_.get());
    return r ? std::string(r) : std::string();
}

std::string HttpParser::GetErrorName(int code) const {
    if (!parser_) return std::string();
    const char* n = llhttp_errno_name(static_cast<llhttp_errno_t>(code));
    return n ? std::string(n) : std::string();
}

bool HttpParser::IsNtrip1Response() const { return ntrip1_; }
bool HttpParser::IsOwnCaster() const { return own_caster_; }

int HttpParser::GetHeader(const std::string& name, std::vector<std::string>& values) const {
    values.clear();
    if (!headers_complete_) return 0;
    auto it = headers_.find(name);
    if (it != headers_.end()) values = it->second;
    return 0;
}

int HttpParser::OnBody(const char* data, size_t len) {
    return body_cb_.first ? body_cb_.first(body_cb_.second, data, len) : 0;
}

int HttpParser::OnStatus(const char* data, size_t len) {
    status_text_.append(data, len);
    return 0;
}

int HttpParser::OnUrl(const char* data, size_t len) {
    url_.append(data, len);
    return 0;
}

int HttpParser::OnHeaderField(const char* data, size_t len) {
    cur_field_.append(data, len);
    return 0;
}

int HttpParser::OnHeaderValue(const char* data, size_t len) {
    cur_value_.append(data, len);
    return 0;
}

int HttpParser::OnHeadersComplete() {
    headers_complete_ = true;
    auto it = headers_.find("Server");
    if (it != headers_.end() && !it->second.empty() && it->second.front().find("ORVANE_Caster") != std::string::npos) {
        own_caster_ = true;
        lenient_data_after_close_ = true;
    }
    return 0;
}

int HttpParser::OnStatusComplete() {
    status_complete_ = true;
    status_code_ = parser_ ? llhttp_get_status_code(parser_.get()) : 0;
    return 0;
}

int HttpParser::OnUrlComplete() {
    url_complete_ = true;
    return 0;
}

int HttpParser::OnHeaderFieldComplete() {
    cur_name_ = cur_field_;
    cur_field_.clear();
    headers_.try_emplace(cur_name_);
    return 0;
}

int HttpParser::OnHeaderValueComplete() {
    headers_[cur_name_].push_back(cur_value_);
    cur_value_.clear();
    return 0;
}

int HttpParser::OnMessageBegin() {
    ++messages_begun_;
    message_complete_ = false;
    return 0;
}

int HttpParser::OnMessageComplete() {
    std::fputs("DBG: HTTP Msg complete\n", stderr);
    message_complete_ = true;
    return 0;
}

int HttpParser::OnReset() {
    headers_complete_ = false;
    status_complete_ = false;
    status_text_.clear();
    status_code_ = 0;
    message_complete_ = false;
    cur_value_.clear();
    cur_field_.clear();
    cur_name_.clear();
    headers_.clear();
    url_complete_ = false;
    url_.clear();
    return 0;
}

int HttpParser::OnChunkHeader() { return 0; }
int HttpParser::OnChunkComplete() { return 0; }

}  // namespace tlwcpplib
