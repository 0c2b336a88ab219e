// mappack-open's entry on POSIX hosts: arguments are already UTF-8 bytes.
#include <string>
#include <vector>

#include "open_run.h"
#include "process.h"

int main(int argc, char** argv) {
    mappack::prepareProcess();
    std::vector<std::string> args(argv, argv + argc);
    return mappack::runOpen(args);
}
