#pragma once

#include "LayerRules.h"

#include <filesystem>
#include <string>
#include <vector>

namespace calvora::layers {

// Checks the includes of src/ as the compiler saw them in one build tree: each source's dependency
// file says which headers the compiler read; each #include line (any spelling: quotes, angle
// brackets, relative paths, any extension) is resolved along that compilation's search path and
// counts when the compiler read the file it names. Every header of src/ the compiler read must be
// explained by such an include, so no form escapes the check.
struct LayerCheckInput {
    std::filesystem::path sourceRoot;         // src/
    std::filesystem::path compileCommands;    // the build tree's compile_commands.json
    std::filesystem::path dependencyFiles;    // searched for *.o.d (the objects of src/)
    std::vector<std::filesystem::path> widgetDirectories;  // QtWidgets' include folders
    std::vector<std::filesystem::path> libvirtDirectories; // libvirt's include folder
    std::vector<KnownException> exceptions;
};

struct LayerCheckResult {
    std::vector<std::string> problems; // one line each, sorted; empty when the tree keeps its layers
    int compiledSources = 0;
    int includes = 0; // includes between two files of src/ that were checked
};

// Throws std::runtime_error when the build tree cannot be read (no compile commands).
LayerCheckResult checkLayers(const LayerCheckInput &input);

} // namespace calvora::layers
