// The process-wide logger: one line on standard error per call, with the
// local date and time in front ("2026/12/17 02:00:00 message").
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace orlinq::log {

// "YYYY/MM/DD HH:MM:SS " for the current local time.
std::string stamp();

// Where a line goes: the process's own lines to standard error; an engine
// running inside the process writes its lines to standard output.
enum class Stream { error, output };

// `text` with every control character (a line break among them) written
// as \xNN: text from the network (a host name, a server's answer) cannot
// start a line of its own.
std::string printable(std::string_view text);

// Writes stamp, message and a line break in one write (lines of all threads
// stay whole).
void line(std::string_view message, Stream to = Stream::error);

// While set, also hands every line (stamp and line break included) to sink,
// one call at a time; an empty sink stops that.
void setSink(std::function<void(std::string_view)> sink);

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace orlinq::log
