#include "TestRegistry.h"

#include "LayerCheck.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace calvora::layers;

namespace {

using Files = QMap<QString, QString>; // path under the fixture → content

// A tiny source tree compiled by the real compiler (preprocessing only) the way the build compiles
// src/: each source gets a dependency file and an entry in compile_commands.json. Beside src/ lie a
// fake QtWidgets and QtGui (qt/) and a fake libvirt (system/libvirt), searched as system folders.
class FixtureTree {
public:
    explicit FixtureTree(const Files &files)
    {
        for (auto it = files.begin(); it != files.end(); ++it)
            write(it.key(), it.value());
        write(QStringLiteral("qt/QtWidgets/QWidget"), QStringLiteral("#pragma once\n"));
        write(QStringLiteral("qt/QtGui/QKeyEvent"), QStringLiteral("#pragma once\n"));
        write(QStringLiteral("system/libvirt/libvirt.h"), QStringLiteral("#pragma once\n"));
    }

    // Compiles every source under src/; false (with the compiler's words in `error`) when one fails.
    bool compile(QString &error)
    {
        QJsonArray commands;
        const QString build = path(QStringLiteral("build"));
        QDir().mkpath(build);
        const QStringList flags{QStringLiteral("-I") + path(QStringLiteral("src")),
                                QStringLiteral("-isystem"), path(QStringLiteral("qt/QtWidgets")),
                                QStringLiteral("-isystem"), path(QStringLiteral("qt/QtGui")),
                                QStringLiteral("-isystem"), path(QStringLiteral("qt")),
                                QStringLiteral("-isystem"), path(QStringLiteral("system"))};
        for (const auto &source : m_sources) {
            const QString object = QStringLiteral("src/CMakeFiles/fixture.dir/") + source + QStringLiteral(".o");
            QDir().mkpath(QFileInfo(build + QLatin1Char('/') + object).path());
            QStringList arguments = flags;
            arguments << QStringLiteral("-std=c++20") << QStringLiteral("-E") << QStringLiteral("-MD")
                      << QStringLiteral("-MT") << object << QStringLiteral("-MF") << object + QStringLiteral(".d")
                      << QStringLiteral("-o") << QStringLiteral("/dev/null") << path(QStringLiteral("src/") + source);
            QProcess compiler;
            compiler.setWorkingDirectory(build);
            compiler.start(QStringLiteral(CALVORA_CXX_COMPILER), arguments);
            if (!compiler.waitForFinished(60000) || compiler.exitCode() != 0) {
                error = source + QStringLiteral(": ") + QString::fromLocal8Bit(compiler.readAllStandardError());
                return false;
            }
            QStringList command{QStringLiteral(CALVORA_CXX_COMPILER)};
            command << arguments;
            commands.append(QJsonObject{{QStringLiteral("directory"), build},
                                        {QStringLiteral("command"), command.join(QLatin1Char(' '))},
                                        {QStringLiteral("file"), path(QStringLiteral("src/") + source)}});
        }
        QFile database(build + QStringLiteral("/compile_commands.json"));
        if (!database.open(QIODevice::WriteOnly))
            return false;
        database.write(QJsonDocument(commands).toJson());
        return true;
    }

    LayerCheckResult check(const std::vector<KnownException> &exceptions = {}) const
    {
        LayerCheckInput input;
        input.sourceRoot = path(QStringLiteral("src")).toStdString();
        input.compileCommands = path(QStringLiteral("build/compile_commands.json")).toStdString();
        input.dependencyFiles = path(QStringLiteral("build/src/CMakeFiles")).toStdString();
        input.widgetDirectories = {path(QStringLiteral("qt/QtWidgets")).toStdString()};
        input.libvirtDirectories = {path(QStringLiteral("system/libvirt")).toStdString()};
        input.exceptions = exceptions;
        return checkLayers(input);
    }

    QString path(const QString &relative) const { return m_dir.path() + QLatin1Char('/') + relative; }

    // Not compiled: a source the build tree has no dependency file for.
    void addUncompiled(const QString &relative, const QString &content) { writeFile(relative, content); }

private:
    void write(const QString &relative, const QString &content)
    {
        writeFile(relative, content);
        if (relative.startsWith(QLatin1String("src/")) && relative.endsWith(QLatin1String(".cpp")))
            m_sources << relative.mid(4);
    }
    void writeFile(const QString &relative, const QString &content)
    {
        QDir().mkpath(QFileInfo(path(relative)).path());
        QFile file(path(relative));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content.toUtf8());
    }

    QTemporaryDir m_dir;
    QStringList m_sources;
};

QString joined(const LayerCheckResult &result)
{
    QStringList lines;
    for (const auto &problem : result.problems)
        lines << QString::fromStdString(problem);
    return lines.join(QLatin1Char('\n'));
}

} // namespace

class LayerCheckTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void refusesWhatGoesUp_data()
    {
        QTest::addColumn<Files>("files");
        QTest::addColumn<QStringList>("expected"); // every line must be among the problems, and no other

        const QString pragma = QStringLiteral("#pragma once\n");
        const Files high{{QStringLiteral("src/ui/High.h"), pragma}, {QStringLiteral("src/ui/High.hpp"), pragma}};
        auto with = [&](Files files) {
            for (auto it = high.begin(); it != high.end(); ++it)
                files.insert(it.key(), it.value());
            return files;
        };
        QTest::newRow("quoted") << with({{QStringLiteral("src/base/Low.cpp"), QStringLiteral("#include \"ui/High.h\"\n")}})
                                << QStringList{QStringLiteral("check-layers: base/Low.cpp:1 includes ui/High.h (written \"ui/High.h\") from ui, a layer above base")};
        QTest::newRow("angle brackets")
            << with({{QStringLiteral("src/base/Low.cpp"), QStringLiteral("\n#  include <ui/High.h>\n")}})
            << QStringList{QStringLiteral("check-layers: base/Low.cpp:2 includes ui/High.h (written <ui/High.h>) from ui, a layer above base")};
        QTest::newRow("relative")
            << with({{QStringLiteral("src/base/Low.cpp"), QStringLiteral("#include \"../ui/High.h\"\n")}})
            << QStringList{QStringLiteral("check-layers: base/Low.cpp:1 includes ui/High.h (written \"../ui/High.h\") from ui, a layer above base")};
        QTest::newRow(".hpp")
            << with({{QStringLiteral("src/display/Low.cpp"), QStringLiteral("#include \"ui/High.hpp\"\n")}})
            << QStringList{QStringLiteral("check-layers: display/Low.cpp:1 includes ui/High.hpp (written \"ui/High.hpp\") from ui, a layer above display")};
        QTest::newRow("from a header, named where it is written")
            << with({{QStringLiteral("src/models/Low.h"), QStringLiteral("#pragma once\n#include \"ui/High.h\"\n")},
                     {QStringLiteral("src/models/Low.cpp"), QStringLiteral("#include \"Low.h\"\n")}})
            << QStringList{QStringLiteral("check-layers: models/Low.h:2 includes ui/High.h (written \"ui/High.h\") from ui, a layer above models")};
        QTest::newRow("a header no source includes")
            << with({{QStringLiteral("src/qemu/Orphan.h"), QStringLiteral("#pragma once\n#include <ui/High.h>\n")}})
            << QStringList{QStringLiteral("check-layers: qemu/Orphan.h:2 includes ui/High.h (written <ui/High.h>) from ui, a layer above qemu")};
        QTest::newRow("ui and ui/components in a loop")
            << Files{{QStringLiteral("src/ui/Main.h"), pragma},
                     {QStringLiteral("src/ui/Main.cpp"), QStringLiteral("#include \"ui/components/Card.h\"\n")},
                     {QStringLiteral("src/ui/components/Card.h"), pragma},
                     {QStringLiteral("src/ui/components/Card.cpp"), QStringLiteral("#include \"ui/Main.h\"\n")}}
            << QStringList{QStringLiteral("check-layers: ui/components/Card.cpp:1 includes ui/Main.h (written \"ui/Main.h\") from ui, a layer above ui/components"),
                           QStringLiteral("check-layers: folders ui and ui/components include each other: "
                                          "ui/Main.cpp includes ui/components/Card.h; ui/components/Card.cpp includes ui/Main.h")};
        QTest::newRow("virtualization and its back ends in a loop")
            << Files{{QStringLiteral("src/virtualization/Builder.h"), QStringLiteral("#pragma once\n#include \"virtualization/backend/Contract.h\"\n")},
                     {QStringLiteral("src/virtualization/backend/Contract.h"), pragma},
                     {QStringLiteral("src/virtualization/backend/Recipe.cpp"), QStringLiteral("#include \"../Builder.h\"\n")}}
            << QStringList{QStringLiteral("check-layers: virtualization/backend/Recipe.cpp:1 includes virtualization/Builder.h (written \"../Builder.h\") from virtualization, a layer above virtualization/backend"),
                           QStringLiteral("check-layers: folders virtualization and virtualization/backend include each other: "
                                          "virtualization/Builder.h includes virtualization/backend/Contract.h; "
                                          "virtualization/backend/Recipe.cpp includes virtualization/Builder.h")};
        QTest::newRow("ui past virtualization")
            << Files{{QStringLiteral("src/libvirt/Connection.h"), pragma},
                     {QStringLiteral("src/virtualization/backend/QEMUBackendController.h"), pragma},
                     {QStringLiteral("src/virtualization/backend/VMBackendController.h"), pragma},
                     {QStringLiteral("src/ui/View.cpp"), QStringLiteral("#include \"libvirt/Connection.h\"\n#include \"virtualization/backend/VMBackendController.h\"\n")},
                     {QStringLiteral("src/app/App.cpp"), QStringLiteral("#include <virtualization/backend/QEMUBackendController.h>\n")}}
            << QStringList{QStringLiteral("check-layers: ui/View.cpp:1 includes libvirt/Connection.h (written \"libvirt/Connection.h\"): ui reaches the machinery only through virtualization"),
                           QStringLiteral("check-layers: app/App.cpp:1 includes virtualization/backend/QEMUBackendController.h (written <virtualization/backend/QEMUBackendController.h>): app reaches the machinery only through virtualization")};
        QTest::newRow("widgets, input events and libvirt where they do not belong")
            << Files{{QStringLiteral("src/models/Record.cpp"), QStringLiteral("#include <QtWidgets/QWidget>\n")},
                     {QStringLiteral("src/display/Screen.cpp"), QStringLiteral("#include <QKeyEvent>\n")},
                     {QStringLiteral("src/display/Screen.h"), QStringLiteral("#pragma once\nclass QMouseEvent;\n")},
                     {QStringLiteral("src/virtualization/Host.cpp"), QStringLiteral("#include <libvirt/libvirt.h>\n")},
                     {QStringLiteral("src/libvirt/Api.cpp"), QStringLiteral("#include <libvirt/libvirt.h>\n")},
                     {QStringLiteral("src/ui/View.cpp"), QStringLiteral("#include <QWidget>\n#include <QKeyEvent>\n")}}
            << QStringList{QStringLiteral("check-layers: models/Record.cpp:1 includes %1 (written <QtWidgets/QWidget>): widgets belong to ui and above, not models"),
                           QStringLiteral("check-layers: display/Screen.cpp:1 includes %2 (written <QKeyEvent>): Qt input events belong to ui and above, not display"),
                           QStringLiteral("check-layers: display/Screen.cpp:1 names a Qt input event in the display layer"),
                           QStringLiteral("check-layers: display/Screen.h:2 names a Qt input event in the display layer"),
                           QStringLiteral("check-layers: virtualization/Host.cpp:1 includes %3 (written <libvirt/libvirt.h>): libvirt's headers are used only in src/libvirt")};
        QTest::newRow("an include the compiler cannot be seen to follow")
            << Files{{QStringLiteral("src/base/Other.h"), pragma},
                     {QStringLiteral("src/base/Low.cpp"), QStringLiteral("#define OTHER \"base/Other.h\"\n#include OTHER\n")}}
            << QStringList{QStringLiteral("check-layers: base/Low.cpp reads base/Other.h but no #include explains it (an include of a macro, or a forced include?)")};
        QTest::newRow("a folder with no layer")
            << Files{{QStringLiteral("src/tools/Tool.h"), pragma},
                     {QStringLiteral("src/base/Low.cpp"), QStringLiteral("#include \"tools/Tool.h\"\n")}}
            << QStringList{QStringLiteral("check-layers: tools/Tool.h is in tools, a folder with no layer")};
        // What the compiler skipped does not count, and every include here goes down or stays.
        QTest::newRow("downwards only")
            << with({{QStringLiteral("src/base/Low.h"), pragma},
                     {QStringLiteral("src/base/Low.cpp"), QStringLiteral("#include \"Low.h\"\n#if 0\n#include \"ui/High.h\"\n#endif\n/*\n#include \"ui/High.h\"\n*/\n")},
                     {QStringLiteral("src/display/Screen.cpp"), QStringLiteral("#include \"../base/Low.h\"\n")},
                     {QStringLiteral("src/ui/components/Card.h"), QStringLiteral("#pragma once\n#include <QWidget>\n#include \"display/../base/Low.h\"\n")},
                     {QStringLiteral("src/ui/View.cpp"), QStringLiteral("#include \"High.hpp\"\n#include <ui/components/Card.h>\n#include <QKeyEvent>\n")},
                     {QStringLiteral("src/app/main.cpp"), QStringLiteral("#include \"ui/High.h\"\n")}})
            << QStringList{};
    }

    void refusesWhatGoesUp()
    {
        QFETCH(Files, files);
        QFETCH(QStringList, expected);
        FixtureTree tree(files);
        QString error;
        QVERIFY2(tree.compile(error), qPrintable(error));
        const auto result = tree.check();
        QStringList wanted;
        for (const auto &line : expected)
            wanted << QString(line)
                          .replace(QLatin1String("%1"), tree.path(QStringLiteral("qt/QtWidgets/QWidget")))
                          .replace(QLatin1String("%2"), tree.path(QStringLiteral("qt/QtGui/QKeyEvent")))
                          .replace(QLatin1String("%3"), tree.path(QStringLiteral("system/libvirt/libvirt.h")));
        wanted.sort();
        QCOMPARE(joined(result), wanted.join(QLatin1Char('\n')));
    }

    void knownExceptionsOnlyShrink()
    {
        FixtureTree tree({{QStringLiteral("src/libvirt/Connection.h"), QStringLiteral("#pragma once\n")},
                          {QStringLiteral("src/ui/View.cpp"), QStringLiteral("#include \"libvirt/Connection.h\"\n")},
                          {QStringLiteral("src/ui/Other.cpp"), QStringLiteral("\n")}});
        QString error;
        QVERIFY2(tree.compile(error), qPrintable(error));
        // A listed include passes; an entry whose include has gone fails until it is struck off.
        QCOMPARE(joined(tree.check({{"ui/View.cpp", "libvirt/Connection.h"}})), QString());
        QCOMPARE(joined(tree.check({{"ui/View.cpp", "libvirt/Connection.h"}, {"ui/Other.cpp", "libvirt/Connection.h"}})),
                 QStringLiteral("check-layers: ui/Other.cpp no longer includes libvirt/Connection.h: "
                                "remove it from the list of known exceptions"));
    }

    void changedSinceTheBuildFails()
    {
        FixtureTree tree({{QStringLiteral("src/base/Low.h"), QStringLiteral("#pragma once\n")},
                          {QStringLiteral("src/base/Low.cpp"), QStringLiteral("#include \"Low.h\"\n")}});
        QString error;
        QVERIFY2(tree.compile(error), qPrintable(error));
        QCOMPARE(joined(tree.check()), QString());
        // The header gains an include the dependency file cannot know of until the next build.
        QFile header(tree.path(QStringLiteral("src/base/Low.h")));
        QVERIFY(header.open(QIODevice::Append));
        QVERIFY(header.setFileTime(QDateTime::currentDateTime().addSecs(60), QFileDevice::FileModificationTime));
        header.close();
        QCOMPARE(joined(tree.check()),
                 QStringLiteral("check-layers: base/Low.h changed after base/Low.cpp was compiled in this build tree: "
                                "build again before checking"));
    }

    void sourceNotBuiltFails()
    {
        FixtureTree tree({{QStringLiteral("src/base/Low.cpp"), QStringLiteral("\n")}});
        QString error;
        QVERIFY2(tree.compile(error), qPrintable(error));
        QCOMPARE(tree.check().compiledSources, 1);
        tree.addUncompiled(QStringLiteral("src/base/New.cpp"), QStringLiteral("#include \"ui/High.h\"\n"));
        QCOMPARE(joined(tree.check()),
                 QStringLiteral("check-layers: base/New.cpp has no dependency file in this build tree: build it first "
                                "(with CMake's Makefile generator, which keeps the compiler's depfiles)"));
    }
};

CALVORA_TEST(LayerCheckTest);

#include "tst_LayerCheck.moc"
