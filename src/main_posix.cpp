// Program entry on POSIX hosts: arguments are already UTF-8 bytes.
#include <csignal>
#include <string>
#include <vector>

#include "map.h"

int main(int argc, char** argv) {
    // A reader that went away must not kill the run between the digest line and
    // the replacement; writes to it just fail.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv, argv + argc);
    return mappack::runMappack(args);
}
