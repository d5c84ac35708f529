#pragma once

#include "host/QEMUDependencyService.h"
#include "models/VMBuildMode.h"
#include "models/VMConfiguration.h"
#include "qemu/QEMUArguments.h"

#include <QString>
#include <QStringList>
#include <QUrl>

#include <optional>

namespace calvora {

// Turns a VM configuration into the argument list of qemu-system-aarch64 (without the program name).
class QEMUCommandBuilder {
public:
    // Host options of dependencies.qemuBinary as far as they are known (QEMUHostOptions::forBinary).
    explicit QEMUCommandBuilder(QEMUDependencies dependencies);
    QEMUCommandBuilder(QEMUDependencies dependencies, QEMUHostOptions hostOptions);

    // 46 arguments (the last two the machine's UUID, left out for a record without an id), plus 4
    // for an installation image and 4 for the driver image in installation mode; 2 fewer without a
    // network card. Throws CalvoraError::installationMediaUnavailable for a missing installation image and
    // configurationInvalid("Virtio driver ISO could not be opened.") for a missing driver image.
    QStringList buildArguments(const VMConfiguration &configuration, VMBuildMode mode, std::optional<QUrl> attachISO,
                               const QString &uefiVarsPath, const QString &tpmSocketPath,
                               const QString &qmpSocketPath) const;

    const QEMUDependencies &dependencies() const { return m_dependencies; }
    const QEMUHostOptions &hostOptions() const { return m_hostOptions; }

private:
    QEMUDependencies m_dependencies;
    QEMUHostOptions m_hostOptions;
};

} // namespace calvora
