#pragma once

#include <string_view>

namespace orvik::service {

// Gives each of the descriptors 0, 1 and 2 that the parent left closed a stand-in on /dev/null,
// so that no descriptor the service opens later (the reactor's own, a socket, a log file) takes
// its number and gets read as requests or written with responses. A closed standard input then
// reads as an empty input; a closed standard output fails every write, as one whose reader has
// gone does; a closed standard error swallows what is written to it. Call first thing in main,
// before any thread or descriptor exists.
void ReserveStandardStreams();

// Writes one whole line to standard error (the diagnostics channel of the launching process);
// a failing write is dropped, as there is nobody left to tell.
void WriteStderrLine(std::string_view line);

} // namespace orvik::service
