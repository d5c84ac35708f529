#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace calvora::layers {

// One #include (or #include_next) line of a file as written.
struct IncludeDirective {
    int line = 0;
    std::string spelling; // what stands between the quotes or angle brackets
    bool angled = false;

    // Every #include line of the file with a quoted or angle-bracket name; an #include of a macro
    // has none and is not returned (the dependency file still shows what it pulled in).
    static std::vector<IncludeDirective> readAll(const std::filesystem::path &file);
};

// Where one compiler invocation looks for headers, in the order it looks: the includer's own folder
// (quoted names only), -iquote folders (quoted only), -I, -isystem, the compiler's built-in folders,
// -idirafter.
struct IncludeSearch {
    std::filesystem::path workingDirectory; // where the compiler ran
    std::vector<std::filesystem::path> quoteDirectories;
    std::vector<std::filesystem::path> directories;
    // Which candidate files exist, shared by the searches of one build tree.
    std::shared_ptr<std::map<std::filesystem::path, bool>> knownFiles =
        std::make_shared<std::map<std::filesystem::path, bool>>();

    // The file the compiler opens for `directive` written in `includer`, or nullopt when none exists.
    std::optional<std::filesystem::path> resolve(const std::filesystem::path &includer,
                                                 const IncludeDirective &directive) const;
};

// The search order of each source file, from the build tree's compile_commands.json.
class CompileCommands {
public:
    // Throws std::runtime_error when the file cannot be read or is not a compilation database.
    explicit CompileCommands(const std::filesystem::path &database);

    // Nullopt for a source the database does not name. A relative `source` (as a dependency file may
    // write it) is taken against each command's working directory.
    std::optional<IncludeSearch> searchFor(const std::filesystem::path &source) const;
    // The source `written` names, made absolute the same way; nullopt when no command compiles it.
    std::optional<std::filesystem::path> sourceNamed(const std::filesystem::path &written) const;

private:
    std::map<std::filesystem::path, IncludeSearch> m_searches;
};

// Splits a command line the way a POSIX shell would (quotes and backslashes; no expansions).
std::vector<std::string> splitCommandLine(const std::string &command);

} // namespace calvora::layers
