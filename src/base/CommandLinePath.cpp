#include "base/CommandLinePath.h"

#include <QDir>

namespace calvora {

namespace {

// `directory` appears in `value` where a path begins (the start, or after "=" or ":") and ends there
// or goes on with "/".
bool valueNamesPathIn(const QString &value, const QString &directory)
{
    for (qsizetype at = value.indexOf(directory); at >= 0; at = value.indexOf(directory, at + 1)) {
        const bool begins = at == 0 || value.at(at - 1) == QLatin1Char('=') || value.at(at - 1) == QLatin1Char(':');
        const qsizetype end = at + directory.size();
        const bool ends = end == value.size() || value.at(end) == QLatin1Char('/');
        if (begins && ends) {
            return true;
        }
    }
    return false;
}

// The options of a comma-separated list, each with its ",," turned back into a comma.
QStringList optionsOf(const QString &argument)
{
    QStringList options;
    QString option;
    for (qsizetype i = 0; i < argument.size(); ++i) {
        if (argument.at(i) != QLatin1Char(',')) {
            option += argument.at(i);
        } else if (i + 1 < argument.size() && argument.at(i + 1) == QLatin1Char(',')) {
            option += QLatin1Char(',');
            ++i;
        } else {
            options.append(option);
            option.clear();
        }
    }
    options.append(option);
    return options;
}

} // namespace

bool argumentsNamePathIn(const QStringList &arguments, const QString &directory)
{
    if (directory.isEmpty()) {
        return false;
    }
    const QString cleaned = QDir::cleanPath(directory);
    for (const QString &argument : arguments) {
        if (valueNamesPathIn(argument, cleaned)) {
            return true;
        }
        for (const QString &option : optionsOf(argument)) {
            if (valueNamesPathIn(option, cleaned)) {
                return true;
            }
        }
    }
    return false;
}

} // namespace calvora
