#pragma once

namespace pimlet::platform {

// Points standard output and standard error at /dev/null where either descriptor is closed, so that
// a file opened later can never take descriptor 1 or 2 and receive log lines. Streams that are open
// (a terminal, a pipe, a file, the journal) stay as they are. False when a closed one could not be
// reopened.
bool ensure_standard_streams();

unsigned long current_process_id();

}  // namespace pimlet::platform
