/*
 * Finds the file an include directive refers to, using the folders named in a source's compile
 * command. Loading the database splits each entry's command into arguments, builds ordered folder
 * lists from them and stores these under the normalized source path. The search looked up for a
 * source then tries its lists in order for a directive read from a file. Searches from one
 * database share a map of paths already tested, so a header created or deleted after its first
 * test goes unnoticed.
 */
#include "IncludeSearch.h"

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <fstream>
#include <regex>
#include <stdexcept>

namespace calvora::layers {

namespace fs = std::filesystem;

// Works line by line without evaluating conditions, so directives in branches that #if would leave
// out are returned too. Line numbers start at 1.
std::vector<IncludeDirective> IncludeDirective::readAll(const fs::path &file)
{
    static const std::regex include(R"re(^\s*#\s*(include|include_next|import)\s*(<([^>]+)>|"([^"]+)"))re");
    std::vector<IncludeDirective> directives;
    std::ifstream in(file);
    std::string text;
    int number = 0;
    bool inComment = false;
    while (std::getline(in, text)) {
        ++number;
        if (!inComment && text.find('#') == std::string::npos && text.find("/*") == std::string::npos)
            continue;
        // Lines inside a /* */ comment hold no directive; a comment that opens after a directive on
        // its line does not hide the directive.
        if (inComment) {
            const auto end = text.find("*/");
            if (end == std::string::npos)
                continue;
            inComment = false;
            text = text.substr(end + 2);
        }
        std::smatch match;
        if (std::regex_search(text, match, include)) {
            IncludeDirective directive;
            directive.line = number;
            // Group 3 takes part only in the <...> form, group 4 only in the quoted one.
            directive.angled = match[3].matched;
            directive.spelling = directive.angled ? match[3].str() : match[4].str();
            directives.push_back(directive);
        }
        const auto open = text.rfind("/*");
        if (open != std::string::npos && text.find("*/", open + 2) == std::string::npos
            && text.substr(0, open).find("//") == std::string::npos)
            inComment = true;
    }
    return directives;
}

// A quoted name is tried beside the includer, then in the quote folders, then in the common list;
// an angled one goes straight to the common list. The first hit wins, so list order decides
// between headers of the same name.
std::optional<fs::path> IncludeSearch::resolve(const fs::path &includer, const IncludeDirective &directive) const
{
    const fs::path name(directive.spelling);
    if (name.is_absolute())
        return fs::exists(name) ? std::optional(name.lexically_normal()) : std::nullopt;
    // Many files ask the same folders for the same names.
    auto &exists = *knownFiles;
    // Misses are remembered as well as hits. Normalizing first lets "/p/src/../inc/a.h" and
    // "/p/inc/a.h" share one entry.
    auto tryIn = [&](const fs::path &directory) -> std::optional<fs::path> {
        const fs::path candidate = (directory / name).lexically_normal();
        auto it = exists.find(candidate);
        if (it == exists.end()) {
            std::error_code error;
            // With the error code argument a failed check counts as not found and does not throw.
            it = exists.emplace(candidate, fs::is_regular_file(candidate, error)).first;
        }
        if (it->second)
            return candidate;
        return std::nullopt;
    };
    if (!directive.angled) {
        if (auto found = tryIn(includer.parent_path()))
            return found;
        for (const auto &directory : quoteDirectories)
            if (auto found = tryIn(directory))
                return found;
    }
    for (const auto &directory : directories)
        if (auto found = tryIn(directory))
            return found;
    return std::nullopt;
}

// Follows shell rules for quotes and backslashes only; variables and wildcards stay plain text.
// For example, -DX='a b' becomes the single word -DX=a b. An unclosed quote runs to the end of the
// text and its word is kept.
std::vector<std::string> splitCommandLine(const std::string &command)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    char quote = 0;
    for (std::size_t i = 0; i < command.size(); ++i) {
        const char c = command[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                word += c;
            continue;
        }
        // Inside double quotes a backslash escapes only a double quote, backslash, dollar sign or
        // backtick; in "a\nb" both the backslash and the n stay.
        if (quote == '"') {
            if (c == '"')
                quote = 0;
            else if (c == '\\' && i + 1 < command.size() && std::string("\"\\$`").find(command[i + 1]) != std::string::npos)
                word += command[++i];
            else
                word += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            // Set at the opening quote, so that "" yields an empty argument instead of none.
            inWord = true;
        } else if (c == '\\' && i + 1 < command.size()) {
            word += command[++i];
            inWord = true;
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (inWord)
                words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord)
        words.push_back(word);
    return words;
}

namespace {

// The compiler's own folders for C++ headers, as it reports them with -v.
std::vector<fs::path> builtInDirectories(const std::string &compiler)
{
    // Kept per compiler name, so entries with the same compiler start it once. An empty list from
    // a failed run is kept as well.
    static std::map<std::string, std::vector<fs::path>> known;
    if (const auto it = known.find(compiler); it != known.end())
        return it->second;
    std::vector<fs::path> directories;
    // With -v the folder list goes to the error stream, hence the redirection into the pipe.
    const std::string command = "'" + compiler + "' -x c++ -E -v /dev/null -o /dev/null 2>&1";
    if (FILE *pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        bool inList = false;
        while (std::fgets(buffer, sizeof buffer, pipe)) {
            std::string line(buffer);
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                line.pop_back();
            if (line.rfind("#include <...> search starts here:", 0) == 0) {
                inList = true;
            } else if (line.rfind("End of search list.", 0) == 0) {
                inList = false;
            } else if (inList && !line.empty() && line.front() == ' ') {
                // Folder lines are indented by one space, which is dropped here: " /usr/include"
                // becomes "/usr/include".
                directories.push_back(fs::path(line.substr(1)).lexically_normal());
            }
        }
        ::pclose(pipe);
    }
    known.emplace(compiler, directories);
    return directories;
}

IncludeSearch searchFromCommand(const std::vector<std::string> &arguments, const fs::path &workingDirectory)
{
    IncludeSearch search;
    search.workingDirectory = workingDirectory.lexically_normal();
    std::vector<fs::path> quoted, plain, system, after;
    // Relative folders count from the entry's directory, not this process's: "../inc" with
    // /p/build gives /p/inc.
    auto absolute = [&](const std::string &directory) {
        fs::path path(directory);
        return (path.is_relative() ? workingDirectory / path : path).lexically_normal();
    };
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const auto &argument = arguments[i];
        // Accepts both "-I dir" and "-Idir". In the first form ++i moves the outer loop past the
        // value, so it is not examined as a flag itself. A flag that ends the command without a
        // value adds nothing.
        auto take = [&](const std::string &flag, std::vector<fs::path> &into) {
            if (argument == flag) {
                if (i + 1 < arguments.size())
                    into.push_back(absolute(arguments[++i]));
                return true;
            }
            if (argument.rfind(flag, 0) == 0) {
                into.push_back(absolute(argument.substr(flag.size())));
                return true;
            }
            return false;
        };
        take("-iquote", quoted) || take("-isystem", system) || take("-idirafter", after) || take("-I", plain);
    }
    search.quoteDirectories = quoted;
    search.directories = plain;
    // A folder named both with -I and -isystem is searched as a system folder, in the -isystem place.
    std::erase_if(search.directories, [&](const fs::path &d) { return std::find(system.begin(), system.end(), d) != system.end(); });
    search.directories.insert(search.directories.end(), system.begin(), system.end());
    // The compiler's own folders come after -I and -isystem but before -idirafter. One that is
    // already listed keeps its earlier place.
    if (!arguments.empty())
        for (const auto &directory : builtInDirectories(arguments.front()))
            if (std::find(search.directories.begin(), search.directories.end(), directory) == search.directories.end())
                search.directories.push_back(directory);
    search.directories.insert(search.directories.end(), after.begin(), after.end());
    return search;
}

} // namespace

CompileCommands::CompileCommands(const fs::path &database)
{
    QFile file(QString::fromStdString(database.string()));
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + database.string());
    const auto document = QJsonDocument::fromJson(file.readAll());
    // Invalid JSON gives a null document, so it is reported the same way as JSON that is not an
    // array.
    if (!document.isArray())
        throw std::runtime_error(database.string() + " is not a compilation database");
    const auto knownFiles = std::make_shared<std::map<fs::path, bool>>();
    for (const auto &value : document.array()) {
        const auto entry = value.toObject();
        const fs::path directory(entry.value(QStringLiteral("directory")).toString().toStdString());
        std::vector<std::string> arguments;
        if (entry.contains(QStringLiteral("arguments"))) {
            for (const auto &argument : entry.value(QStringLiteral("arguments")).toArray())
                arguments.push_back(argument.toString().toStdString());
        } else {
            arguments = splitCommandLine(entry.value(QStringLiteral("command")).toString().toStdString());
        }
        fs::path source(entry.value(QStringLiteral("file")).toString().toStdString());
        if (source.is_relative())
            source = directory / source;
        auto search = searchFromCommand(arguments, directory);
        search.knownFiles = knownFiles;
        // When the database lists a source twice, the later entry replaces the earlier one.
        m_searches[source.lexically_normal()] = search;
    }
}

std::optional<fs::path> CompileCommands::sourceNamed(const fs::path &written) const
{
    if (written.is_absolute()) {
        const auto it = m_searches.find(written.lexically_normal());
        return it == m_searches.end() ? std::nullopt : std::optional(it->first);
    }
    // The same relative name can mean different files from different directories, so it is joined
    // to the working directory of each search in turn. With /p/build, "../src/a.cpp" finds
    // /p/src/a.cpp. The first match is returned.
    for (const auto &[source, search] : m_searches)
        if ((search.workingDirectory / written).lexically_normal() == source)
            return source;
    return std::nullopt;
}

std::optional<IncludeSearch> CompileCommands::searchFor(const fs::path &source) const
{
    const auto named = sourceNamed(source);
    if (!named)
        return std::nullopt;
    // The name is a key taken from the map, so at() finds it. The returned copy still shares the
    // map of tested paths.
    return m_searches.at(*named);
}

} // namespace calvora::layers
