// The programs' exit statuses: for each program the one table where how its
// run ended, and the kind of failure it ended with, becomes a status.
#pragma once

#include "base/failure.h"

namespace mappack {

// How the packager's run ended when it did not fail.
enum class MapEnd {
    Packaged,    // the package is in place
    HelpShown,   // the run was its usage
    NoMapGiven,  // no -c: a log line says so
};

// 0 packaged or help shown, 1 no -c, 2 a flag error or any failure.
int mappackStatus(const Result<MapEnd>& end);

// mappack-open's, as its usage states them: 0 the package holds (or the help
// or version was asked for), 1 it is refused, 2 usage, key or I/O problems.
int openStatus(const Result<>& end);

// mappack-patch's: 0 the run held (or the help or version was asked for), 1 a
// patch or package is refused, 2 usage, key or I/O problems.
int patchStatus(const Result<>& end);

}  // namespace mappack
