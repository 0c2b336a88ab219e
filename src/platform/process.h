// What a POSIX entry does before anything else: standard streams that cannot
// be taken by the run's files, no core files, the signals' ends, descriptors;
// and a run's say over when a signal ends it.
#pragma once

namespace mappack {

void prepareProcess();

// While on, a terminating signal (SIGINT, SIGTERM, SIGHUP; a console's
// Ctrl+C or close on Windows) is noted instead of ending the process, so that
// a run can stop where it is safe, clean up and end by it then; a second one
// ends the process at once.
void deferTermination(bool on);
// Lets a terminating signal erase the progress line before it ends the
// process (on POSIX, prepareProcess() has seen to it already).
void watchTermination();
// The noted signal, or 0.
int terminationRequested();
// Ends the process by the noted signal, as the signal itself would have; returns if none was noted.
void endIfTerminationRequested();

}  // namespace mappack
