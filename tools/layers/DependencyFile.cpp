/*
 * Turns the text of a make rule into a target, a source and a list of prerequisites. Reading loads
 * the file whole and hands it to the parser, which splits it into words and walks them once: words
 * up to the one ending in a colon form the target, those after it the prerequisites. A file that
 * cannot be opened and a rule without prerequisites give the same empty result.
 */
#include "DependencyFile.h"

#include <fstream>
#include <sstream>

namespace calvora::layers {

namespace {

// Splits the make rule into words: a backslash-newline continues the line, "\ " is a space inside a
// name, "$$" is a dollar sign.
std::vector<std::string> makeWords(const std::string &text)
{
    std::vector<std::string> words;
    std::string word;
    auto flush = [&] {
        if (!word.empty())
            words.push_back(word);
        word.clear();
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\\' && i + 1 < text.size()) {
            const char next = text[i + 1];
            if (next == '\n') {
                // A continuation ends the current word just as a blank does, so "a.h\" with "b.h"
                // on the next line gives two words.
                flush();
                ++i;
                continue;
            }
            if (next == '\r' && i + 2 < text.size() && text[i + 2] == '\n') {
                flush();
                i += 2;
                continue;
            }
            // Before other characters the backslash stays part of the word.
            if (next == ' ' || next == '#' || next == '\\') {
                word += next;
                ++i;
                continue;
            }
        }
        if (c == '$' && i + 1 < text.size() && text[i + 1] == '$') {
            word += '$';
            ++i;
            continue;
        }
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            flush();
            continue;
        }
        word += c;
    }
    flush();
    return words;
}

} // namespace

std::optional<DependencyFile> DependencyFile::parse(const std::string &text)
{
    // Only the first rule counts; -MP would add empty rules for every header after it.
    const auto words = makeWords(text);
    DependencyFile result;
    std::size_t i = 0;
    for (; i < words.size(); ++i) {
        const auto &w = words[i];
        if (!w.empty() && w.back() == ':') {
            result.target += w.substr(0, w.size() - 1);
            ++i;
            break;
        }
        result.target += (result.target.empty() ? "" : " ") + w;
    }
    for (; i < words.size(); ++i) {
        const auto &w = words[i];
        // With "a.o: a.cpp b.h" and then "b.h:", the word "b.h:" ends the list after a.cpp and
        // b.h.
        if (!w.empty() && w.back() == ':')
            break; // the next rule
        result.prerequisites.emplace_back(w);
    }
    // Text without a colon word ends here too, since the first loop has then used up the words.
    if (result.prerequisites.empty())
        return std::nullopt;
    result.source = result.prerequisites.front();
    return result;
}

std::optional<DependencyFile> DependencyFile::read(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str());
}

} // namespace calvora::layers
