// Unbuffered writes to the standard streams. Every call hands its text to the
// kernel in one write(2) before it returns, so a progress line that ends in a
// carriage return reaches the terminal at once, and output written just before
// the process exits is never lost in a buffer.
#pragma once

#include <string_view>

#include "base/error.h"

namespace base {

// Makes sure that descriptors 0, 1 and 2 are open, putting /dev/null on any
// that is closed, so that no file or socket opened later takes the place of a
// standard stream and receives what is meant for it. Called first thing at
// start; remembers whether standard output was closed, which
// writeStdoutChecked then reports.
void holdStandardStreams();

// Ignores SIGPIPE for the whole process, so that a reader of standard output
// that has gone (`| head -c1`) makes a write fail with EPIPE, which the
// writers above handle like any failed write, instead of ending the run
// before its detection and report. Called at start, before any thread
// exists; programs that this one starts get SIGPIPE's default back.
void ignoreBrokenPipes();

// Writes all of `text` to standard output; a failed or short write is ignored,
// as nothing useful can be done about it.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// Writes all of `text` to `fd`, going on after short writes and interrupts;
// a failed write gives an error with `context` and its errno.
Status writeAll(int fd, std::string_view text, std::string_view context);

// Writes all of `text` to standard output and says whether it got there: an
// error when standard output was closed at start or a write fails (a full
// disk, a closed pipe).
Status writeStdoutChecked(std::string_view text);

}  // namespace base
