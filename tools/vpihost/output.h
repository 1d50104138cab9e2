// Live output of vpihost: the driver's lines and alerts as they happen, on
// stdout at --log-level (or only the connection events with --events) and
// in a --log-file with time stamps; and a single progress line that only a
// terminal gets. Every line is flushed when written, so `tail -f` of a
// redirected run shows it at once.
#pragma once

#include <cstdio>
#include <string>

#include "orvhost/orvhost_control.h"

namespace vpihost {

class Watch;

struct OutputOptions {
  int logLevel = -1;    // print driver lines at or above it; < 0 none
  bool events = false;  // print (and log) only alerts and connection events
  bool trace = false;   // print (and log) the driver's frame trace lines
  std::string logFile;  // appended to; empty: none
};

// Opens the log file and makes `out` line-buffered; error carries the OS's
// text. Installs the host library's observer.
bool StartOutput(const OutputOptions& options, FILE* out, std::string& error);
void StopOutput();

// A line of the program's own output (a newline is added); clears the
// progress line first.
void OutLine(const std::string& text);
// A line of the program's own that the log file gets too, time-stamped as
// "... vpihost: TEXT": the result lines, the causes.
void Report(const std::string& text);
// A word of the host's about a driver line of that level just logged:
// "vpihost: TEXT" wherever that line went (the screen, the log file).
void NoteOnDriverLine(int level, const std::string& text);
// The progress line: shown only when the output is a terminal, at most four
// times a second, cut to the terminal's width; an empty text clears it.
void Progress(const std::string& text);
// The columns a progress line may take (one less than the terminal's
// width, which a resize changes); 0 when the output is no terminal.
int ProgressColumns();

// The collection watch of the running host gets every observed line and value.
void SetWatch(Watch* watch);

// A connection event line, "VPIKTXnn ss:...": the station, else -1.
int EventStation(const std::string& line);

// The system's text of an errno value, for messages.
std::string OsError(int error);

// Local time now as the log file writes it: "2026-03-05 09:00:06.123".
std::string Stamp();
// Whether the stream is a terminal.
bool IsTerminal(FILE* stream);

}  // namespace vpihost
