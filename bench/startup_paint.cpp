// Starts the real Calvora executable under its own Xvfb and times its first paint against the bare Qt
// window program of this tree (bench_bare_window), side by side: each round runs the bare window, the
// bare window with one line of text (which sets up fonts and lays out text, as any window with words
// must), Calvora with a library of 1,000 VMs and Calvora with an empty library, one after the other.
//
// A paint is what the X server sees: the DAMAGE extension reports the first drawing into a new
// top-level window, so both programs are measured the same way from outside. After the first paint
// the program is left until nothing has been drawn for a while ("settled": for Calvora with a library
// that is when its cards are on screen); then its resident memory is read from /proc and it is ended
// with SIGTERM.
//
// Usage: bench_startup_paint [--rounds N] [--library DIR] [calvora executable ...]
//   --rounds N      rounds after the cold one (default 7)
//   --library DIR   the 1,000-VM home: written there when it has no library yet, and kept, so the same
//                   library can be looked at by hand (heaptrack, perf)
//   executables     Calvora executables to measure; without one, the executable of this build tree.
//                   With several (say a build before a change and one after), each round runs them
//                   one after the other against the same bare window run, so they are compared side
//                   by side in one run.
// Prints, for each executable and figure, Calvora's median and, for each of the two references, its
// median, the median and spread of the per-round ratios and the first (cold) round's ratio on its own.

#include "XvfbServer.h"

#include "BenchLibrary.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <vector>

using namespace calvora;

namespace {

constexpr int kLibrarySize = 1000;
constexpr int kDefaultRounds = 7;    // after the cold one
constexpr int kStartTimeoutMs = 30000;
constexpr int kQuietMs = 500;        // nothing drawn for this long: settled
constexpr int kMinimumWidth = 400;   // smaller windows (tool tips, helpers) are not the main window
constexpr int kMinimumHeight = 300;

struct Run {
    double firstPaintMs = -1;
    double settledMs = -1;
    double rssMiB = -1;
    bool ok() const { return firstPaintMs >= 0 && rssMiB > 0; }
};

// Watches the X server for new top-level windows and the drawing into them.
class PaintWatcher {
public:
    ~PaintWatcher()
    {
        if (m_connection) {
            xcb_disconnect(m_connection);
        }
    }

    bool open(const QString &display)
    {
        m_connection = xcb_connect(display.toLocal8Bit().constData(), nullptr);
        if (xcb_connection_has_error(m_connection)) {
            return false;
        }
        const xcb_query_extension_reply_t *damage = xcb_get_extension_data(m_connection, &xcb_damage_id);
        if (!damage || !damage->present) {
            return false;
        }
        m_damageEvent = damage->first_event + XCB_DAMAGE_NOTIFY;
        xcb_damage_query_version_reply_t *version = xcb_damage_query_version_reply(
            m_connection, xcb_damage_query_version(m_connection, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION),
            nullptr);
        if (!version) {
            return false;
        }
        free(version);
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_connection);
        return true;
    }

    // Forgets the windows of the previous program.
    void reset()
    {
        drain(0);
        for (const auto &entry : m_windows) {
            if (entry.second.damage) {
                xcb_damage_destroy(m_connection, entry.second.damage);
            }
        }
        m_windows.clear();
        xcb_flush(m_connection);
        m_firstPaint.reset();
        m_lastPaint.reset();
    }

    // Milliseconds on `clock` of the first and the last drawing into a large mapped window, once
    // nothing has been drawn for kQuietMs; nullopt for the first when none came in time.
    std::pair<std::optional<double>, std::optional<double>> waitForPaints(const QElapsedTimer &clock)
    {
        while (clock.elapsed() < kStartTimeoutMs) {
            const int wait = m_lastPaint ? int(std::max<double>(0, *m_lastPaint + kQuietMs - clock.nsecsElapsed() / 1e6))
                                         : 50;
            if (m_lastPaint && wait == 0) {
                break;
            }
            drain(wait, &clock);
        }
        return {m_firstPaint, m_lastPaint};
    }

private:
    struct Window {
        int width = 0;
        int height = 0;
        bool mapped = false;
        xcb_damage_damage_t damage = 0;
    };

    void drain(int timeoutMs, const QElapsedTimer *clock = nullptr)
    {
        pollfd descriptor{xcb_get_file_descriptor(m_connection), POLLIN, 0};
        if (!xcb_poll_for_queued_event(m_connection)) {
            ::poll(&descriptor, 1, timeoutMs);
        }
        while (xcb_generic_event_t *event = xcb_poll_for_event(m_connection)) {
            handle(event, clock);
            free(event);
        }
        xcb_flush(m_connection);
    }

    void handle(xcb_generic_event_t *event, const QElapsedTimer *clock)
    {
        const uint8_t type = event->response_type & 0x7f;
        if (type == XCB_CREATE_NOTIFY) {
            auto *created = reinterpret_cast<xcb_create_notify_event_t *>(event);
            if (created->parent != m_root) {
                return;
            }
            Window &window = m_windows[created->window];
            window.width = created->width;
            window.height = created->height;
            window.damage = xcb_generate_id(m_connection);
            xcb_damage_create(m_connection, window.damage, created->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
        } else if (type == XCB_CONFIGURE_NOTIFY) {
            auto *configured = reinterpret_cast<xcb_configure_notify_event_t *>(event);
            if (auto it = m_windows.find(configured->window); it != m_windows.end()) {
                it->second.width = configured->width;
                it->second.height = configured->height;
            }
        } else if (type == XCB_MAP_NOTIFY) {
            auto *mapped = reinterpret_cast<xcb_map_notify_event_t *>(event);
            if (auto it = m_windows.find(mapped->window); it != m_windows.end()) {
                it->second.mapped = true;
            }
        } else if (type == XCB_DESTROY_NOTIFY) {
            auto *destroyed = reinterpret_cast<xcb_destroy_notify_event_t *>(event);
            m_windows.erase(destroyed->window);
        } else if (type == m_damageEvent) {
            auto *damaged = reinterpret_cast<xcb_damage_notify_event_t *>(event);
            xcb_damage_subtract(m_connection, damaged->damage, XCB_NONE, XCB_NONE);
            const auto it = m_windows.find(damaged->drawable);
            if (!clock || it == m_windows.end() || !it->second.mapped || it->second.width < kMinimumWidth
                || it->second.height < kMinimumHeight) {
                return;
            }
            const double now = double(clock->nsecsElapsed()) / 1e6;
            if (!m_firstPaint) {
                m_firstPaint = now;
            }
            m_lastPaint = now;
        }
    }

    xcb_connection_t *m_connection = nullptr;
    xcb_window_t m_root = 0;
    uint8_t m_damageEvent = 0;
    std::map<xcb_window_t, Window> m_windows;
    std::optional<double> m_firstPaint;
    std::optional<double> m_lastPaint;
};

double residentMiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').first().toDouble() / 1024.0;
        }
    }
    return -1;
}

Run runOnce(PaintWatcher &watcher, const QString &display, const QString &program, const QString &home,
            const QStringList &arguments = {})
{
    watcher.reset();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), display);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    environment.insert(QStringLiteral("HOME"), home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    QProcess process;
    process.setProcessEnvironment(environment);
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());

    Run run;
    QElapsedTimer clock;
    clock.start();
    process.start();
    if (process.waitForStarted(5000)) {
        const auto [first, last] = watcher.waitForPaints(clock);
        if (first && last) {
            run.firstPaintMs = *first;
            run.settledMs = *last;
            run.rssMiB = residentMiB(process.processId());
        }
        process.terminate();
        if (!process.waitForFinished(10000)) {
            process.kill();
            process.waitForFinished(2000);
        }
    }
    return run;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Calvora's values against one reference's, round by round.
struct Against {
    std::vector<double> reference, ratios;
    double coldRatio = 0;
};

struct Figure {
    const char *what;
    const char *unit;
    std::vector<double> calvora;
    Against bare;     // the bare window
    Against withText; // the bare window with one line of text

    void add(int round, double mine, double bareValue, double textValue)
    {
        if (round == 0) {
            bare.coldRatio = mine / bareValue;
            withText.coldRatio = mine / textValue;
            return;
        }
        calvora.push_back(mine);
        bare.reference.push_back(bareValue);
        bare.ratios.push_back(mine / bareValue);
        withText.reference.push_back(textValue);
        withText.ratios.push_back(mine / textValue);
    }

    void print(const char *prefix) const
    {
        const auto describe = [this](const char *name, const Against &against) {
            const auto [low, high] = std::minmax_element(against.ratios.begin(), against.ratios.end());
            return QStringLiteral("%1 %2 %3, ratio %4 (spread %5-%6), cold round %7")
                .arg(QLatin1String(name))
                .arg(median(against.reference), 0, 'f', 1)
                .arg(QLatin1String(unit))
                .arg(median(against.ratios), 0, 'f', 2)
                .arg(*low, 0, 'f', 2)
                .arg(*high, 0, 'f', 2)
                .arg(against.coldRatio, 0, 'f', 2);
        };
        std::printf("startup_paint: %s%s: Calvora %.1f %s; %s; %s\n", prefix, what, median(calvora), unit,
                    qPrintable(describe("bare window", bare)),
                    qPrintable(describe("bare window with a line of text", withText)));
    }
};

// The four figures of one Calvora executable.
struct Measured {
    QString executable;
    Figure paintFull{"first paint, 1000 VMs", "ms", {}, {}, {}};
    Figure paintEmpty{"first paint, empty library", "ms", {}, {}, {}};
    Figure shownFull{"cards on screen (settled), 1000 VMs, against the first paint of each", "ms", {}, {}, {}};
    Figure memoryFull{"resident memory, 1000 VMs", "MiB", {}, {}, {}};
};

void printUsage()
{
    std::printf("usage: bench_startup_paint [--rounds N] [--library DIR] [calvora executable ...]\n"
                "  --rounds N      rounds after the cold one (default %d)\n"
                "  --library DIR   home of the 1,000-VM library: written when it holds none, kept afterwards\n"
                "  executables     measured side by side in each round (default: this build's calvora)\n",
                kDefaultRounds);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    int rounds = kDefaultRounds;
    QString libraryHome;
    std::vector<Measured> measured;
    const QStringList arguments = app.arguments().mid(1);
    for (qsizetype i = 0; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument == QLatin1String("--help") || argument == QLatin1String("-h")) {
            printUsage();
            return 0;
        }
        if ((argument == QLatin1String("--rounds") || argument == QLatin1String("--library")) && i + 1 < arguments.size()) {
            const QString value = arguments.at(++i);
            if (argument == QLatin1String("--library")) {
                libraryHome = QDir(value).absolutePath();
                continue;
            }
            bool ok = false;
            rounds = value.toInt(&ok);
            if (!ok || rounds < 1) {
                std::printf("startup_paint: --rounds takes a number of rounds of at least 1\n");
                return 2;
            }
            continue;
        }
        if (argument.startsWith(QLatin1Char('-'))) {
            printUsage();
            return 2;
        }
        // Another build's executable may be given to measure it against the same reference.
        measured.push_back(Measured{QFileInfo(argument).absoluteFilePath()});
    }
    if (measured.empty()) {
        measured.push_back(Measured{QStringLiteral(CALVORA_EXECUTABLE)});
    }
    const QString bare = QStringLiteral(BARE_WINDOW_EXECUTABLE);

    QTemporaryDir homes;
    if (libraryHome.isEmpty()) {
        libraryHome = homes.filePath(QStringLiteral("library"));
    }
    const QString emptyHome = homes.filePath(QStringLiteral("empty"));
    QDir().mkpath(emptyHome);
    const QString libraryRoot = libraryHome + QStringLiteral("/Virtual Machines");
    if (QDir(libraryRoot).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size() != kLibrarySize) {
        if (QDir(libraryRoot).exists() && !QDir(libraryRoot).isEmpty()) {
            std::printf("startup_paint: %s holds something other than the benchmark's library\n",
                        qPrintable(libraryRoot));
            return 2;
        }
        bench::writeLibrary(libraryRoot, kLibrarySize);
    }

    XvfbServer xvfb;
    if (!xvfb.start()) {
        std::printf("startup_paint: could not start Xvfb (install the xvfb package)\n");
        return 1;
    }
    PaintWatcher watcher;
    if (!watcher.open(xvfb.display())) {
        std::printf("startup_paint: the X server on %s has no DAMAGE extension\n", qPrintable(xvfb.display()));
        return 1;
    }

    for (int round = 0; round <= rounds; ++round) {
        const Run reference = runOnce(watcher, xvfb.display(), bare, emptyHome);
        const Run textReference = runOnce(watcher, xvfb.display(), bare, emptyHome, {QStringLiteral("--text")});
        if (!reference.ok() || !textReference.ok()) {
            std::printf("startup_paint: round %d: the bare window showed no window in time\n", round);
            return 1;
        }
        for (Measured &program : measured) {
            const Run full = runOnce(watcher, xvfb.display(), program.executable, libraryHome);
            const Run empty = runOnce(watcher, xvfb.display(), program.executable, emptyHome);
            if (!full.ok() || !empty.ok()) {
                std::printf("startup_paint: round %d: %s showed no window in time (1000 VMs %s, empty %s)\n", round,
                            qPrintable(program.executable), full.ok() ? "ok" : "failed", empty.ok() ? "ok" : "failed");
                return 1;
            }
            program.paintFull.add(round, full.firstPaintMs, reference.firstPaintMs, textReference.firstPaintMs);
            program.paintEmpty.add(round, empty.firstPaintMs, reference.firstPaintMs, textReference.firstPaintMs);
            program.shownFull.add(round, full.settledMs, reference.firstPaintMs, textReference.firstPaintMs);
            program.memoryFull.add(round, full.rssMiB, reference.rssMiB, textReference.rssMiB);
        }
    }
    std::printf("startup_paint: %d rounds after a cold one, each: bare window, bare window with a line of text, "
                "then for each executable Calvora "
                "with %d VMs and Calvora with none; Xvfb %s\n",
                rounds, kLibrarySize, qPrintable(xvfb.display()));
    for (const Measured &program : measured) {
        const QByteArray prefix =
            measured.size() > 1 ? QStringLiteral("[%1] ").arg(program.executable).toLocal8Bit() : QByteArray();
        for (const Figure *figure : {&program.paintFull, &program.paintEmpty, &program.shownFull, &program.memoryFull}) {
            figure->print(prefix.constData());
        }
    }
    return 0;
}
