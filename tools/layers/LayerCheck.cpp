/*
 * Compares the #include lines of the source tree with what the compiler read, then tests each
 * surviving include against the layer rules. The run has two phases: dependency files and a walk
 * over the tree fill one set of includes, then each include is judged by its two folders. Judging
 * also collects the folder-to-folder edges and the exceptions met, so the loop search and the
 * check for outdated exceptions have to come last. Findings go into one sorted set, which becomes
 * the result.
 */
#include "LayerCheck.h"

#include "DependencyFile.h"
#include "IncludeSearch.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <tuple>

namespace calvora::layers {

namespace fs = std::filesystem;

namespace {

// Compares path text only and does not look at the disk, so both paths should be absolute and
// normalized. With /s/src as the directory, /s/src/ui/a.h gives ui/a.h and passes, while
// /s/srcx/a.h gives ../srcx/a.h and fails. The directory itself gives "." and counts as under it.
bool isUnder(const fs::path &path, const fs::path &directory)
{
    const auto relative = path.lexically_relative(directory);
    return !relative.empty() && *relative.begin() != ".." && relative.is_relative();
}

// The extension is compared with its case. A file that is neither header nor source by extension
// is passed over in the walk of the tree, but is still followed when a compiled file includes it.
bool isHeaderFile(const fs::path &path)
{
    static const std::set<std::string> extensions{".h", ".hh", ".hpp", ".hxx", ".h++", ".inl", ".ipp", ".tpp"};
    return extensions.count(path.extension().string()) > 0;
}

bool isSourceFile(const fs::path &path)
{
    static const std::set<std::string> extensions{".cpp", ".cc", ".cxx", ".c", ".C", ".c++"};
    return extensions.count(path.extension().string()) > 0;
}

// One include of a file by a file, as the compiler took it.
struct Include {
    // The includer, line and header form the key, so an include met in many compilations is kept
    // once. The same line stays twice if two search paths lead it to different headers.
    fs::path includer;
    int line = 0;
    std::string spelling;
    bool angled = false;
    fs::path header;

    bool operator<(const Include &other) const
    {
        return std::tie(includer, line, header) < std::tie(other.includer, other.line, other.header);
    }
};

// Holds the state of one check. Its sets are only added to, so an object serves a single run.
class Checker {
public:
    // Keeps a reference to the input, which must outlive the checker. The root is made absolute
    // and normalized here because every later folder name and isUnder test is taken against it.
    explicit Checker(const LayerCheckInput &input)
        : m_input(input)
        , m_root(fs::absolute(input.sourceRoot).lexically_normal())
    {
    }

    LayerCheckResult run()
    {
        const CompileCommands commands(m_input.compileCommands);
        std::set<fs::path> compiledSources;
        // A dependency file that cannot be read is skipped here; if its source is still in the
        // tree and no other dependency file covers it, checkFilesNoCompilationRead reports it as
        // not built.
        for (const auto &dependencyFile : dependencyFiles()) {
            const auto dependencies = DependencyFile::read(dependencyFile);
            if (!dependencies)
                continue;
            const auto source = commands.sourceNamed(dependencies->source);
            // Objects of other folders, generated sources, and objects left behind by a file that
            // has since moved or gone.
            if (!source || !isUnder(*source, m_root) || !fs::exists(*source))
                continue;
            const auto search = commands.searchFor(*source);
            // Paths are looked up in this set by their text, so each is joined to the working
            // directory if relative, then normalized: ../src/ui/a.h read from /b becomes
            // /src/ui/a.h.
            std::set<fs::path> read;
            for (const auto &prerequisite : dependencies->prerequisites)
                read.insert((prerequisite.is_relative() ? search->workingDirectory / prerequisite : prerequisite)
                                .lexically_normal());
            // Entered before the age test, so an outdated source gets the "build again" message
            // and not a second one saying it has no dependency file.
            compiledSources.insert(*source);
            if (const auto changed = changedSince(dependencyFile, read)) {
                report(relative(*changed) + " changed after " + relative(*source)
                       + " was compiled in this build tree: build again before checking");
                continue;
            }
            followIncludes(*source, *search, read);
        }
        // Needs the loop above to be finished, since it skips the headers that loop has already
        // followed.
        checkFilesNoCompilationRead(compiledSources);
        checkDisplayNamesNoInputEvents();

        for (const auto &include : m_includes)
            checkInclude(include);
        checkFolderLoops();
        for (const auto &exception : m_input.exceptions)
            if (!m_usedExceptions.count({exception.file, exception.header}))
                report(exception.file + " no longer includes " + exception.header
                       + ": remove it from the list of known exceptions");

        LayerCheckResult result;
        result.problems.assign(m_problems.begin(), m_problems.end());
        result.compiledSources = int(compiledSources.size());
        // Includes of headers outside src/ are checked as well but left out of this count.
        result.includes = int(std::count_if(m_includes.begin(), m_includes.end(),
                                            [&](const Include &i) { return isUnder(i.header, m_root); }));
        return result;
    }

private:
    std::vector<fs::path> dependencyFiles() const
    {
        std::vector<fs::path> files;
        std::error_code error;
        // A missing or unreadable folder sets the error code and ends the walk, which leaves the
        // list empty or short instead of throwing.
        for (fs::recursive_directory_iterator it(m_input.dependencyFiles, error), end; !error && it != end;
             it.increment(error)) {
            const auto name = it->path().filename().string();
            // The length test comes first so that the subtraction cannot wrap round. For
            // main.cpp.o.d, 12 characters long, the last four are compared from position 8.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".o.d") == 0 && it->is_regular_file())
                files.push_back(it->path());
        }
        // Directory iteration has no fixed order; sorting makes the run repeatable.
        std::sort(files.begin(), files.end());
        return files;
    }

    // A file of src/ the compiler read that is newer than the dependency file (or gone): the
    // dependency file no longer says what the compiler would include.
    std::optional<fs::path> changedSince(const fs::path &dependencyFile, const std::set<fs::path> &read) const
    {
        std::error_code error;
        const auto written = fs::last_write_time(dependencyFile, error);
        // Without a time to compare against nothing can be called current, so the dependency file
        // itself is returned as the changed one.
        if (error)
            return dependencyFile;
        for (const auto &file : read) {
            if (!isUnder(file, m_root))
                continue;
            // An equal time counts as unchanged. A failed query, as for a deleted file, counts as
            // changed.
            const auto modified = fs::last_write_time(file, error);
            if (error || modified > written)
                return file;
        }
        return std::nullopt;
    }

    // Reads each file once however many compilations include it. The returned reference stays
    // valid while other files are added, because std::map does not move its elements.
    const std::vector<IncludeDirective> &directivesOf(const fs::path &file)
    {
        auto it = m_directives.find(file);
        if (it == m_directives.end())
            it = m_directives.emplace(file, IncludeDirective::readAll(file)).first;
        return it->second;
    }

    // Walks from the source through the headers of src/ it includes, keeping each include whose file
    // the compiler read; then every header of src/ the compiler read must have been reached.
    void followIncludes(const fs::path &source, const IncludeSearch &search, const std::set<fs::path> &read)
    {
        // Starting with the source already reached, and queueing a header only on its first
        // insertion, makes headers that include each other end the walk.
        std::set<fs::path> reached{source};
        std::vector<fs::path> pending{source};
        while (!pending.empty()) {
            // A copy, because pop_back destroys the element and the push_back below may move the
            // others.
            const fs::path file = pending.back();
            pending.pop_back();
            for (const auto &directive : directivesOf(file)) {
                const auto header = search.resolve(file, directive);
                if (!header || !read.count(*header))
                    continue; // under an #if the compiler skipped
                // Headers outside src/ are recorded too, for the widget, input event and libvirt
                // rules, but are not entered: only what src/ itself writes is judged.
                m_includes.insert({file, directive.line, directive.spelling, directive.angled, *header});
                if (isUnder(*header, m_root) && reached.insert(*header).second)
                    pending.push_back(*header);
            }
        }
        for (const auto &file : read) {
            if (isUnder(file, m_root) && !reached.count(file))
                report(relative(source) + " reads " + relative(file)
                       + " but no #include explains it (an include of a macro, or a forced include?)");
        }
        m_compiledFiles.insert(reached.begin(), reached.end());
    }

    // A header no compiled file includes is checked on its own words, searched from its folder and
    // src/; a source file with no dependency file was not built in this tree.
    void checkFilesNoCompilationRead(const std::set<fs::path> &compiledSources)
    {
        // With no compilation to go by, there is no set of read files to filter with, so an
        // include inside an inactive #if counts here as well.
        IncludeSearch plain;
        plain.directories = {m_root};
        std::error_code error;
        for (fs::recursive_directory_iterator it(m_root, error), end; !error && it != end; it.increment(error)) {
            if (!it->is_regular_file())
                continue;
            const fs::path file = it->path().lexically_normal();
            if (isSourceFile(file)) {
                if (!compiledSources.count(file))
                    report(relative(file) + " has no dependency file in this build tree: build it first "
                                            "(with CMake's Makefile generator, which keeps the compiler's depfiles)");
                continue;
            }
            if (!isHeaderFile(file) || m_compiledFiles.count(file))
                continue;
            for (const auto &directive : directivesOf(file))
                if (const auto header = plain.resolve(file, directive); header && isUnder(*header, m_root))
                    m_includes.insert({file, directive.line, directive.spelling, directive.angled, *header});
        }
    }

    // Searches the text itself, so it also finds a forward declaration or a use that needs no
    // include of its own. Only files directly in display are read, and a line is reported once
    // however many events it names.
    void checkDisplayNamesNoInputEvents()
    {
        static const std::regex inputEvent(R"(\bQ(Key|Mouse|Wheel|Touch|Tablet|Input|Pointer|SinglePoint)Event\b)");
        std::error_code error;
        for (fs::recursive_directory_iterator it(m_root, error), end; !error && it != end; it.increment(error)) {
            if (!it->is_regular_file() || !LayerRules::isDisplay(folderOf(it->path())))
                continue;
            std::ifstream in(it->path());
            std::string line;
            for (int number = 1; std::getline(in, line); ++number)
                if (std::regex_search(line, inputEvent))
                    report(relative(it->path()) + ":" + std::to_string(number)
                           + " names a Qt input event in the display layer");
        }
    }

    // Applies the rules to one include. An include can break several of them and is then reported
    // for each.
    void checkInclude(const Include &include)
    {
        const std::string from = folderOf(include.includer);
        const std::string where = relative(include.includer) + ":" + std::to_string(include.line);
        if (!isUnder(include.header, m_root)) {
            checkOutsideHeader(include, from, where);
            return;
        }
        const std::string to = folderOf(include.header);
        const std::string header = relative(include.header);
        // Rank alone would let this pass: ui has rank 10 and qemu rank 4, so the include points
        // downwards. A known exception lifts only this rule; the rank test below still applies to
        // it.
        if (LayerRules::isPresentation(from) && LayerRules::isMachinery(header)) {
            if (m_knownExceptions.count({relative(include.includer), header}))
                m_usedExceptions.insert({relative(include.includer), header});
            else
                report(where + " includes " + header + " (written " + written(include) + "): " + from
                       + " reaches the machinery only through virtualization");
        }
        if (from == to)
            return;
        const auto fromRank = LayerRules::rank(from);
        const auto toRank = LayerRules::rank(to);
        // The message carries no line number, so many includes from one such file collapse into
        // one problem.
        if (!fromRank)
            report(relative(include.includer) + " is in " + folderName(from) + ", a folder with no layer");
        if (!toRank)
            report(header + " is in " + folderName(to) + ", a folder with no layer");
        // Ranks are unique and the folders differ here, so equality cannot occur. An include from
        // host, rank 3, to ui, rank 10, is reported.
        if (fromRank && toRank && *toRank > *fromRank)
            report(where + " includes " + header + " (written " + written(include) + ") from " + to
                   + ", a layer above " + from);
        // Recorded even when a rank is missing or the include was refused, so the loop search sees
        // every edge between two different folders.
        m_folderIncludes[{from, to}].insert(relative(include.includer) + " includes " + header);
    }

    // Judges a header outside src/ by its location or file name. The given directories are made
    // absolute from the folder this program runs in, to match the form isUnder needs.
    void checkOutsideHeader(const Include &include, const std::string &from, const std::string &where)
    {
        auto under = [&](const std::vector<fs::path> &directories) {
            return std::any_of(directories.begin(), directories.end(), [&](const fs::path &directory) {
                return isUnder(include.header, fs::absolute(directory).lexically_normal());
            });
        };
        static const std::set<std::string> inputEventHeaders{"QKeyEvent", "QMouseEvent", "QWheelEvent", "qevent.h"};
        if (!LayerRules::mayUseWidgets(from)) {
            // The location is tested first, so a header in a widget folder gives the widget
            // message only, even if its name is also an input event header.
            if (under(m_input.widgetDirectories))
                report(where + " includes " + include.header.string() + " (written " + written(include)
                       + "): widgets belong to ui and above, not " + folderName(from));
            else if (inputEventHeaders.count(include.header.filename().string()))
                report(where + " includes " + include.header.string() + " (written " + written(include)
                       + "): Qt input events belong to ui and above, not " + folderName(from));
        }
        if (!LayerRules::mayUseLibvirtHeaders(from) && under(m_input.libvirtDirectories))
            report(where + " includes " + include.header.string() + " (written " + written(include)
                   + "): libvirt's headers are used only in src/libvirt");
    }

    // Folders that reach each other through includes, directly or round a longer loop.
    void checkFolderLoops()
    {
        // Starts as the direct edges and grows until each folder lists all it can reach. For a to
        // b, b to c and c to a, a gains c in the first pass and itself in the second; a folder
        // that reaches itself is in a loop.
        std::map<std::string, std::set<std::string>> reaches;
        for (const auto &[edge, examples] : m_folderIncludes)
            reaches[edge.first].insert(edge.second);
        bool grew = true;
        while (grew) {
            grew = false;
            for (auto &[folder, targets] : reaches) {
                // Gathered apart so that the set being walked does not change under the loop. Sets
                // only grow and the folders are finite, so the passes end.
                std::set<std::string> more;
                for (const auto &target : targets)
                    if (auto it = reaches.find(target); it != reaches.end())
                        more.insert(it->second.begin(), it->second.end());
                for (const auto &target : more)
                    grew |= targets.insert(target).second;
            }
        }
        std::set<std::string> seen;
        for (const auto &[folder, targets] : reaches) {
            if (seen.count(folder) || !targets.count(folder))
                continue;
            std::set<std::string> loop{folder};
            // A folder belongs to the loop when it is reached and reaches back. The lookup may add
            // an empty entry for a folder that includes nothing; std::map allows that during
            // iteration, and such an entry is skipped by the test above.
            for (const auto &target : targets)
                if (reaches[target].count(folder))
                    loop.insert(target);
            // Marks the whole loop, so it is reported once and not again from each member.
            seen.insert(loop.begin(), loop.end());
            std::string names, examples;
            for (const auto &name : loop)
                names += (names.empty() ? "" : " and ") + name;
            // Gives one include per edge inside the loop, the first in sorted order. An edge
            // exists only with at least one example, so begin() is valid.
            for (const auto &[edge, lines] : m_folderIncludes)
                if (loop.count(edge.first) && loop.count(edge.second))
                    examples += (examples.empty() ? "" : "; ") + *lines.begin();
            report("folders " + names + " include each other: " + examples);
        }
    }

    // Returns the form the layer names use, with forward slashes and relative to the root. A file
    // directly in the root gives the empty string, which has no rank.
    std::string folderOf(const fs::path &file) const
    {
        const auto folder = file.parent_path().lexically_relative(m_root).generic_string();
        return folder == "." ? std::string() : folder;
    }
    static std::string folderName(const std::string &folder) { return folder.empty() ? "src/ itself" : folder; }
    std::string relative(const fs::path &file) const { return file.lexically_relative(m_root).generic_string(); }
    static std::string written(const Include &include)
    {
        return include.angled ? "<" + include.spelling + ">" : "\"" + include.spelling + "\"";
    }
    // The set drops repeated messages and keeps them sorted, which gives the result its order.
    void report(const std::string &problem) { m_problems.insert("check-layers: " + problem); }

    const LayerCheckInput &m_input;
    const fs::path m_root;
    std::map<fs::path, std::vector<IncludeDirective>> m_directives;
    std::set<Include> m_includes;
    std::set<fs::path> m_compiledFiles;
    std::map<std::pair<std::string, std::string>, std::set<std::string>> m_folderIncludes;
    // Built from m_input, so it must stay declared after it: members are initialized in
    // declaration order.
    std::set<std::pair<std::string, std::string>> m_knownExceptions = [this] {
        std::set<std::pair<std::string, std::string>> known;
        for (const auto &exception : m_input.exceptions)
            known.insert({exception.file, exception.header});
        return known;
    }();
    // Filled by checkInclude; an exception absent from it at the end of the run is reported as
    // outdated.
    std::set<std::pair<std::string, std::string>> m_usedExceptions;
    std::set<std::string> m_problems;
};

} // namespace

LayerCheckResult checkLayers(const LayerCheckInput &input)
{
    return Checker(input).run();
}

} // namespace calvora::layers
