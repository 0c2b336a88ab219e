// What a POSIX entry does before anything else: standard streams that cannot
// be taken by the run's files, no core files, the signals' ends, descriptors.
#pragma once

namespace mappack {

void prepareProcess();

}  // namespace mappack
