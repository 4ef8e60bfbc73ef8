// The process-wide logger. Every line is "YYYY/MM/DD HH:MM:SS message\n" in
// local time, written in one write under the logger's lock so lines from
// many threads never interleave. It has no levels.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace quillon {

void logLine(std::string_view message);
void logf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs the line and ends the process at once with exit code 1.
[[noreturn]] void logFatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Points the logger at dir/"helper.log" (and, when `console`, at standard
// error too), moving a file larger than logRotateSize aside to
// "helper.log.1" first. Never fails: it logs where it can. Returns the
// closer, to be called once; lines logged after it are dropped.
std::function<void()> setupLog(const std::string& dir, bool console);

inline constexpr long long logRotateSize = 4'194'304;

// Points the logger back at standard error only (the state before setupLog).
void logToStderr();

// The line prefix for the current local time, e.g. "2026/12/15 04:23:53 ".
std::string logPrefixNow();

}  // namespace quillon
