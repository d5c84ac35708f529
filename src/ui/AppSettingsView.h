#pragma once

#include <QPointer>
#include <QWidget>

class QFormLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace calvora {

class AppState;
class LibvirtConnectionsSection;

// The application settings: the host's capabilities, the recommended Windows VM, the state of the
// QEMU tools, the libvirt connections, the default storage location and the diagnostic log. Everything is read afresh each
// time the form is shown (or refresh() is called).
class AppSettingsView : public QWidget {
    Q_OBJECT
public:
    explicit AppSettingsView(AppState *appState, QWidget *parent = nullptr);

    void refresh();

    QPushButton *copyInstallCommandButton() const { return m_copyInstallCommand; }
    QPushButton *copyDiagnosticsButton() const { return m_copyDiagnostics; }
    QLabel *diagnosticsText() const { return m_diagnostics; }
    LibvirtConnectionsSection *connectionsSection() const { return m_connections; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void rebuildQEMUSection();

    QPointer<AppState> m_appState;
    QFormLayout *m_system;
    QFormLayout *m_recommended;
    QFormLayout *m_qemu;
    QFormLayout *m_storage;
    LibvirtConnectionsSection *m_connections;
    QLabel *m_diagnostics;
    QPushButton *m_copyInstallCommand = nullptr;
    QPushButton *m_copyDiagnostics;
};

} // namespace calvora
