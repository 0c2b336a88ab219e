// mappack-patch's entry on Windows: the arguments arrive as UTF-16 and go on as UTF-8.
#include <string>
#include <vector>

#include "cli/patch_run.h"
#include "platform/text_win32.h"

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(argc));
    for (int i = 0; i < argc; ++i) args.push_back(mappack::win32::narrow(argv[i]));
    return mappack::runPatch(args);
}
