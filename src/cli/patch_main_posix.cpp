// mappack-patch's entry on POSIX hosts: arguments are already UTF-8 bytes.
#include <string>
#include <vector>

#include "platform/process.h"
#include "cli/patch_run.h"

int main(int argc, char** argv) {
    mappack::prepareProcess();
    std::vector<std::string> args(argv, argv + argc);
    return mappack::runPatch(args);
}
