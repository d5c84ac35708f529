// Loads a library of generated bundles through the VM manager and, side by side, reads and parses the
// same config.json and metadata.json files as plain JSON; prints the ratio and the time per bundle.

#include "BenchLibrary.h"

#include "host/HypervisorCapabilities.h"
#include "virtualization/VMManager.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace calvora;

namespace {

constexpr int bundleCount = 1000;
constexpr int rounds = 7;

QCoro::Task<> loadOnce(VMManager *manager, bool *done)
{
    co_await manager->library().loadVirtualMachines();
    *done = true;
}

// Milliseconds for one load of the whole library by a new manager.
double calvoraLoad(const QString &root, qsizetype *loaded)
{
    VMManager::Dependencies deps;
    deps.storage = VMStorage(root);
    deps.hypervisorCapabilities =
        std::make_shared<hypervisor::FixedHypervisorCapabilities>(true, 1, 8, 128ULL << 20, 16 * kGiB);
    deps.systemInfoService = SystemInfoService(deps.hypervisorCapabilities);
    VMManager manager(std::move(deps));
    bool done = false;
    QElapsedTimer timer;
    timer.start();
    auto task = loadOnce(&manager, &done);
    while (!done) {
        QCoreApplication::processEvents();
    }
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    *loaded = manager.library().virtualMachines().size();
    return ms;
}

// Milliseconds to list the root, read every bundle's two JSON files and parse them, nothing else.
double rawRead(const QString &root, qint64 *bytes, qint64 *objects)
{
    QElapsedTimer timer;
    timer.start();
    qint64 total = 0;
    qint64 parsed = 0;
    const QStringList bundles = QDir(root).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString &bundle : bundles) {
        for (const char *name : {"config.json", "metadata.json"}) {
            QFile file(root + '/' + bundle + '/' + QLatin1String(name));
            if (file.open(QIODevice::ReadOnly)) {
                const QByteArray data = file.readAll();
                total += data.size();
                QJsonParseError error;
                const QJsonDocument document = QJsonDocument::fromJson(data, &error);
                if (error.error == QJsonParseError::NoError && document.isObject() && !document.object().isEmpty()) {
                    ++parsed;
                }
            }
        }
    }
    *bytes = total;
    *objects = parsed;
    return double(timer.nsecsElapsed()) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QString root = dir.filePath("Virtual Machines");
    bench::writeLibrary(root, bundleCount);

    std::vector<double> calvora, raw, ratios;
    qsizetype loaded = 0;
    qint64 bytes = 0;
    qint64 objects = 0;
    // The first pair runs on a cold page cache and cold code paths: it is reported on its own.
    const double coldCalvora = calvoraLoad(root, &loaded);
    const double coldRaw = rawRead(root, &bytes, &objects);
    for (int round = 0; round < rounds; ++round) {
        calvora.push_back(calvoraLoad(root, &loaded));
        raw.push_back(rawRead(root, &bytes, &objects));
        ratios.push_back(calvora.back() / raw.back());
    }
    const double calvoraMs = median(calvora);
    const double rawMs = median(raw);
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("library_load: %lld bundles loaded (%lld JSON bytes, %lld documents parsed), median of %d rounds\n",
                qint64(loaded), bytes, objects, rounds);
    std::printf("library_load: Calvora %.2f ms, read and parse %.2f ms, ratio %.1f (spread %.1f-%.1f), "
                "cold round %.1f, %.1f us per bundle\n",
                calvoraMs, rawMs, median(ratios), *low, *high, coldCalvora / coldRaw, calvoraMs * 1000.0 / bundleCount);
    return loaded == bundleCount ? 0 : 1;
}
