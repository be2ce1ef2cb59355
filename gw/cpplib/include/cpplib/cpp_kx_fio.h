// Time-named files for the service layer: CppKxFio owns one kx_fio control
// (naming by time, input search, the current file's name and times);
// CppKxFioWriter adds an output stream buffer on the rotating output file,
// printf-style writing, and the redirection of the process's standard output
// and error into the current file, renewed whenever the file changes.
//
// A writer is not locked: one thread uses it at a time.
#pragma once

#include <cstdint>
#include <ostream>
#include <streambuf>
#include <string>

#include "kx_fio/kx_fio.h"

namespace tlwcpplib {

// The control of one CppKxFio: the kx_fio record and the split state.
struct KxFioControlEx {
    kx_fio_control c;
    double ext_value;    // kept at 0
    int64_t ext_count;   // kept at 0
    char split;          // split mode
    char split_code[4];  // hour letter and two minute digits
    int split_offset;    // minute of the hour at which the split file starts
    int split_length;    // minutes
};

class FileInfo {
public:
    virtual ~FileInfo() = default;
    std::string name;
    int64_t reserved_a = -1;
    int reserved_b = 0;
    std::string path;
    std::string owner;
    std::string suffix;
    int year = -1;
    int day = -1;
    std::string session;
    int ext_value = -1;
    int ext_count = -1;
    int reserved_c = -1;
    int reserved_d = -1;
    int64_t reserved_e = 0;
};

class CppKxFio {
public:
    // Length in minutes; with split and a length of 1..59 the files are
    // hourly names with the minute of the split interval in them.
    CppKxFio(const char* owner, const char* suffix, int64_t length, bool split = false);
    virtual ~CppKxFio();
    CppKxFio(const CppKxFio&) = delete;
    CppKxFio& operator=(const CppKxFio&) = delete;

    // Builds the name of the file for the time; 1 when it exists, else 0.
    virtual int kx_get_file_name(int64_t week, double sow);
    // Finds the next input file (GetName); 0 found, 100 not.
    virtual int OpenNextInput(bool next);
    virtual std::string GetName();
    virtual FileInfo GetFileInfo();
    virtual std::string GetPath();
    virtual std::string GetOwner();
    virtual std::string GetSuffix();
    // End of the current file (split mode: of the split interval).
    virtual double GetFileSow();
    virtual int64_t GetFileWeek();
    // Start of the current file; returns the seconds of week.
    virtual double GetFileTime(int64_t* week, double* sow);
    virtual double GetFileTimeSow();
    virtual int64_t GetFileTimeWeek();
    virtual int GetYear();
    virtual int GetDay();
    virtual std::string GetSession();
    virtual int GetSplitMinutes();
    virtual bool IsSplit();
    virtual void SetPath(const char* path);
    virtual void SetOpenMode(int mode);
    // 0..2 (append, update, overwrite): 0; else -1.
    virtual int SetMode(int mode);

protected:
    int debug_ = 0;
    KxFioControlEx* ctl_ = nullptr;
    int mode_ = 0;
};

class CppKxFioWriter : public CppKxFio, public std::basic_streambuf<char> {
public:
    CppKxFioWriter(const char* owner, const char* suffix, int64_t length);
    ~CppKxFioWriter() override;

    // The stream on this buffer, created on first use.
    virtual std::ostream& GetStream();
    // Opens the file for the time: the result of kx_open_next_file (or
    // kx_open_prev_file after SetBackward(true)). When a file was opened the
    // redirections switched on are renewed on it.
    virtual int OpenByTime(int64_t week, double sow);
    virtual int OpenNextPrev(int64_t year, int64_t day, double seconds_of_day);
    // 0; -1 when the stream is bad or the buffer or file could not be written.
    virtual int Flush();
    // Characters written (negative on an output error); 0 without a format,
    // a file, or when the buffered text could not be written first.
    virtual int Printf(const char* format, ...) __attribute__((format(printf, 2, 3)));
    virtual void SetBackward(bool backward);
    // Descriptor of the file: -1 no control, -2 no file, -3 no descriptor.
    virtual int FileNo();
    // Standard output (error) into the current file and every later one: 0;
    // -1 when the redirection failed. Without a file yet it starts at the
    // next opening.
    virtual int RedirectStdout();
    virtual int RedirectStderr();

protected:
    int_type overflow(int_type ch) override;
    int sync() override;
    std::streamsize xsputn(const char* data, std::streamsize n) override;
    std::basic_streambuf<char>* setbuf(char* buffer, std::streamsize n) override;

private:
    static int on_close(kx_fio_control* c);
    static int on_open(kx_fio_control* c);
    // Writes the put area to the file; what could not be written stays.
    bool write_put_area();

    std::ostream* stream_ = nullptr;
    bool backward_ = false;
    char* buffer_ = nullptr;
    int buffer_size_ = 1024;
    kx_fio_hooks* saved_hooks_ = nullptr;
    kx_fio_hooks* hooks_ = nullptr;
    bool redirect_stdout_ = false;
    bool redirect_stderr_ = false;
};

// Writes "Info: output redirection into '<name>'" to std_fd (when the name
// is not empty), then makes std_fd a duplicate of file_fd. 0; -1 (perror).
int redirect_stdxxx(int std_fd, int file_fd, const char* name);

}  // namespace tlwcpplib
