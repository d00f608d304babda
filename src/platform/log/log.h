// Leveled logger. Every line goes to standard output at once, unbuffered
// (unless the thread holds a Batch open), under one process-wide lock, with
// the header
//   Lmmdd hh:mm:ss.uuuuuu ppppppp file.cc:line] message
// A newline is added unless the message ends with one; a message of several
// lines carries the header only on its first line.
//
//   LOG_INFO("Config loaded from file: %s", name);
//   LOG_ERROR("Invalid token: %+v", err);
//   LOG_INFO_V(LOGLEVEL_DEBUG, "Received health check");   // never at verbosity 0
//   LOG_FATAL("Usage: %s <Config file path>", argv0);       // exits with 255
//   LOG_FATAL_PRINT(err);                                   // values, Go Sprint rules
//
// FATAL writes its line, then the stack traces of the process's threads, and
// exits with status 255.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/format.h"

namespace zorvik::log {

enum class Severity { kInfo, kWarning, kError, kFatal };

// The service runs at verbosity 0; there is no setting to change it.
inline constexpr int kVerbosity = 0;
inline bool V(int level) { return kVerbosity >= level; }
// The level of debug lines, which verbosity 0 never writes.
inline constexpr int LOGLEVEL_DEBUG = 4;

// The header for a line logged now from file:line (exposed for tests).
std::string Header(Severity severity, std::string_view file, int line);

// Appends that header to *out.
void AppendHeader(std::string* out, Severity severity, std::string_view file, int line);

void Write(Severity severity, const char* file, int line, std::string_view message);
[[noreturn]] void WriteFatal(const char* file, int line, std::string_view message);

// Formats the message straight behind the header in a per-thread buffer and
// writes the line with one system call (what the LOG_ macros call).
void Writef(Severity severity, const char* file, int line, std::string_view format, std::span<const FormatArg> args);
void WritePrint(Severity severity, const char* file, int line, std::span<const FormatArg> args);

template <typename... Args>
void Logf(Severity severity, const char* file, int line, std::string_view format, const Args&... args) {
  const FormatArg a[] = {FormatArg(args)..., FormatArg("")};
  Writef(severity, file, line, format, std::span<const FormatArg>(a, sizeof...(Args)));
}

template <typename... Args>
void LogPrint(Severity severity, const char* file, int line, const Args&... args) {
  const FormatArg a[] = {FormatArg(args)..., FormatArg("")};
  WritePrint(severity, file, line, std::span<const FormatArg>(a, sizeof...(Args)));
}

// Holds the lines this thread writes while it lives and writes them with one
// system call when it ends, or as soon as they pass 64 KiB: for a server
// thread's burst of work that does not wait on anything, so that lines are
// never held while a thread blocks. Batches nest; lines go out when the
// outermost ends. A FATAL line writes every thread's held lines first. Lines
// going to a sink are never held.
class Batch {
 public:
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
};

// Writes every thread's held lines, then ends the process with `status` at
// once: no destructor runs and no thread is waited for, as after a FATAL
// line.
[[noreturn]] void Exit(int status);

// Stack trace of the calling thread, one frame a line.
std::string CurrentStackTrace();

// A destination that takes the place of standard output for whole lines
// (header included): the hook behind the tests' log capture. Write is called
// once a line, under the logger's lock, so it must not log.
class SinkIf {
 public:
  virtual ~SinkIf() = default;
  virtual void Write(std::string_view text) = 0;
};

// Sends lines to `sink` from now on (nullptr: standard output again) and
// returns the sink it replaces. A FATAL line goes to standard output as well.
SinkIf* SetSink(SinkIf* sink);

}  // namespace zorvik::log

#define ZLOG_AT(sev, ...) ::zorvik::log::Logf(::zorvik::log::Severity::sev, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...) ZLOG_AT(kInfo, __VA_ARGS__)
#define LOG_WARNING(...) ZLOG_AT(kWarning, __VA_ARGS__)
#define LOG_ERROR(...) ZLOG_AT(kError, __VA_ARGS__)
#define LOG_FATAL(...) ::zorvik::log::WriteFatal(__FILE__, __LINE__, ::zorvik::Sprintf(__VA_ARGS__))
#define LOG_INFO_V(level, ...)                          \
  do {                                                  \
    if (::zorvik::log::V(level)) LOG_INFO(__VA_ARGS__); \
  } while (0)
// Lines from a list of values rather than a format (Go's Sprint joining).
#define LOG_INFO_PRINT(...) ::zorvik::log::LogPrint(::zorvik::log::Severity::kInfo, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARNING_PRINT(...) \
  ::zorvik::log::LogPrint(::zorvik::log::Severity::kWarning, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR_PRINT(...) ::zorvik::log::LogPrint(::zorvik::log::Severity::kError, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_FATAL_PRINT(...) ::zorvik::log::WriteFatal(__FILE__, __LINE__, ::zorvik::Sprint(__VA_ARGS__))
