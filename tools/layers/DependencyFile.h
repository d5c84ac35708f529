#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace calvora::layers {

// One make-style dependency file as g++ writes it with -MD: the object, then the source it was
// compiled from, then every file the preprocessor opened on the way (transitively, in no nesting).
struct DependencyFile {
    std::string target;
    std::filesystem::path source;
    std::vector<std::filesystem::path> prerequisites; // the source first, then every header read

    // Nullopt when the file cannot be read or names no prerequisite. Paths stay as written (relative
    // ones are relative to the compiler's working directory).
    static std::optional<DependencyFile> read(const std::filesystem::path &file);
    static std::optional<DependencyFile> parse(const std::string &text);
};

} // namespace calvora::layers
