// calvora_check_layers: fails when a file of src/ includes from a folder above its own layer, when two
// folders include each other, or when a layer uses what it must not (widgets or input events below
// ui, input events in display, libvirt's headers outside src/libvirt, the machinery from ui or app).
// It reads what the compiler included in a build tree, so run it after a build (CTest does).
#include "LayerCheck.h"

#include <cstdio>
#include <exception>
#include <string>

using namespace calvora::layers;

namespace {

// Includes that break a rule today and are being taken out. Each entry fails the check once its
// include is gone, so this list only shrinks; never add to it.
const std::vector<KnownException> kKnownExceptions = {
};

void usage()
{
    std::fprintf(stderr,
                 "usage: calvora_check_layers --source SRC --compile-commands FILE --dependency-files DIR\n"
                 "                            [--widgets-dir DIR]... [--libvirt-dir DIR]...\n");
}

} // namespace

int main(int argc, char **argv)
{
    LayerCheckInput input;
    input.exceptions = kKnownExceptions;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) {
            usage();
            return 2;
        }
        const std::string value = argv[++i];
        if (option == "--source")
            input.sourceRoot = value;
        else if (option == "--compile-commands")
            input.compileCommands = value;
        else if (option == "--dependency-files")
            input.dependencyFiles = value;
        else if (option == "--widgets-dir")
            input.widgetDirectories.emplace_back(value);
        else if (option == "--libvirt-dir")
            input.libvirtDirectories.emplace_back(value);
        else {
            usage();
            return 2;
        }
    }
    if (input.sourceRoot.empty() || input.compileCommands.empty() || input.dependencyFiles.empty()) {
        usage();
        return 2;
    }
    try {
        const auto result = checkLayers(input);
        for (const auto &problem : result.problems)
            std::fprintf(stderr, "%s\n", problem.c_str());
        if (!result.problems.empty())
            return 1;
        if (result.compiledSources == 0) {
            std::fprintf(stderr, "check-layers: no compiled source of %s found under %s\n",
                         input.sourceRoot.c_str(), input.dependencyFiles.c_str());
            return 1;
        }
        std::printf("check-layers: %d sources, %d includes within src/, each within its own layer or downwards\n",
                    result.compiledSources, result.includes);
        return 0;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "check-layers: %s\n", error.what());
        return 2;
    }
}
