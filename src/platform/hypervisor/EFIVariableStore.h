#pragma once

#include <QString>

namespace calvora::hypervisor {

// The file that holds a machine's UEFI variables (boot entries and settings) across runs. Its bytes
// are the firmware's own flash image; the engine maps it as the writable second pflash device.
class EFIVariableStore {
public:
    // Uses the existing file at `path` as it is.
    explicit EFIVariableStore(QString path) : m_path(std::move(path)) {}

    // Creates a new store at `path` as a sparse copy of the firmware's variables template. The copy
    // goes to a temporary file that is renamed into place, so a failed or interrupted creation never
    // leaves a half-written store. Fails with HypervisorError when something already exists at `path`
    // or the copy cannot be made.
    static EFIVariableStore create(const QString &path, const QString &templatePath);

    const QString &path() const { return m_path; }

    bool operator==(const EFIVariableStore &) const = default;

private:
    QString m_path;
};

} // namespace calvora::hypervisor
