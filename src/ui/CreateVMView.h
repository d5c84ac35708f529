#pragma once

#include "models/VMConfiguration.h"

#include <QDialog>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <QCoroTask>

#include <functional>
#include <optional>

class QButtonGroup;
class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QLineEdit;

class QProgressBar;
class QPushButton;
class QSpinBox;
class QStackedWidget;
class QVBoxLayout;

namespace calvora {

class AppState;
class VirtualMachine;
class WindowRouter;

// What an open panel is asked for: files (with name filters) or a directory, and its message.
struct FileChooserRequest {
    bool chooseDirectories = false;
    bool canCreateDirectories = false;
    QStringList nameFilters; // empty for directories
    QString message;         // panel title; empty for the default
    QString startDirectory;
};

// The "New Virtual Machine" sheet: five steps (operating system, installation media, hardware, name
// and location, summary) that assemble a configuration, create the VM through the manager and, when
// asked, begin its installation and open its console window. The sheet closes itself (accept) only
// after a successful creation; "Cancel" closes it without creating anything (reject).
class CreateVMView : public QDialog {
    Q_OBJECT
public:
    // Shows the platform's modal open panel; none when the user cancels.
    using FileChooser = std::function<std::optional<QUrl>(QWidget *parent, const FileChooserRequest &request)>;

    CreateVMView(AppState *appState, WindowRouter *router, QWidget *parent = nullptr);
    ~CreateVMView() override;

    // ---- View state ----
    int step() const { return m_step; }
    GuestOperatingSystem guestOS() const { return m_guestOS; }
    InstallationMediaType mediaType() const { return m_mediaType; }
    const std::optional<QUrl> &isoURL() const { return m_isoURL; }
    const std::optional<QUrl> &virtioDriversURL() const { return m_virtioDriversURL; }
    qint64 cpuCount() const { return m_cpuCount; }
    quint64 memoryBytes() const { return m_memoryBytes; }
    quint64 diskBytes() const { return m_diskBytes; }
    VMNetworkMode networkMode() const { return m_networkMode; }
    const QString &vmName() const { return m_vmName; }
    const QUrl &storageLocation() const { return m_storageLocation; }
    bool startInstallationAfterCreate() const { return m_startInstallationAfterCreate; }
    bool isCreating() const { return m_isCreating; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    // May the user leave the current step.
    bool canContinue() const;
    // The configuration createVM() would hand to the manager now.
    VMConfiguration buildConfiguration() const;

    // ---- Actions ----
    void chooseISO();
    void chooseVirtioDriversISO();
    void chooseStorageLocation();
    // Creates the VM, optionally begins its installation and opens its console, then closes the
    // sheet. On failure the sheet stays open with its values and shows "Could Not Create VM".
    QCoro::Task<> createVM();

    // Closes without creating; ignored while a creation is running.
    void reject() override;

    // Replaces the open panel (tests and the screenshot script answer without a real dialog).
    void setFileChooser(FileChooser chooser);
    // The platform's open panel (QFileDialog).
    static std::optional<QUrl> runFileDialog(QWidget *parent, const FileChooserRequest &request);

    // ---- Widgets (for tests and screenshots) ----
    QProgressBar *progressBar() const { return m_progress; }
    QStackedWidget *stepStack() const { return m_stack; }
    QPushButton *backButton() const { return m_back; }
    QPushButton *continueButton() const { return m_continue; }
    QPushButton *createButton() const { return m_create; }
    QPushButton *cancelButton() const { return m_cancel; }
    // The alert, while one is shown; otherwise nullptr.
    QMessageBox *errorAlert() const { return m_alert; }

Q_SIGNALS:
    // After every change of the view state above (the screenshot script waits on it).
    void stateChanged();
    // After createVM() has finished, successfully or not.
    void creationFinished(bool succeeded);

private:
    void buildOSStep();
    void buildMediaStep();
    void buildHardwareStep();
    void buildNameStep();
    void buildSummaryStep();

    void setStep(int step);
    void setGuestOS(GuestOperatingSystem guestOS);
    void setErrorMessage(const std::optional<QString> &message);
    void setCreating(bool creating);
    void refresh();
    void refreshMediaStep();
    void refreshNameStep();
    void refreshSummary();
    void refreshButtons();
    void showAlertIfNeeded();
    void goBack();
    void goForward();

    QPointer<AppState> m_appState;
    QPointer<WindowRouter> m_router;
    FileChooser m_fileChooser;

    int m_step = 0;
    GuestOperatingSystem m_guestOS = GuestOperatingSystem::windows11ARM64;
    InstallationMediaType m_mediaType = InstallationMediaType::iso;
    std::optional<QUrl> m_isoURL;
    std::optional<QUrl> m_virtioDriversURL;
    qint64 m_cpuCount = 4;
    quint64 m_memoryBytes = 8 * kGiB;
    quint64 m_diskBytes = 128 * kGiB;
    VMNetworkMode m_networkMode = VMNetworkMode::nat;
    QString m_vmName = QStringLiteral("Windows 11");
    QUrl m_storageLocation;
    bool m_startInstallationAfterCreate = true;
    bool m_isCreating = false;
    std::optional<QString> m_errorMessage;

    QProgressBar *m_progress = nullptr;
    QStackedWidget *m_stack = nullptr;
    QPushButton *m_back = nullptr;
    QPushButton *m_continue = nullptr;
    QPushButton *m_create = nullptr;
    QPushButton *m_cancel = nullptr;
    QPointer<QMessageBox> m_alert;

    // Step 0
    QButtonGroup *m_osGroup = nullptr;
    // Step 1
    QButtonGroup *m_mediaGroup = nullptr;
    QWidget *m_isoSection = nullptr;
    QLabel *m_isoLabel = nullptr;
    QWidget *m_virtioSection = nullptr;
    QLabel *m_virtioLabel = nullptr;
    // Step 2
    QSpinBox *m_cpuStepper = nullptr;
    QLabel *m_cpuLabel = nullptr;
    QComboBox *m_memoryPicker = nullptr;
    QComboBox *m_diskPicker = nullptr;
    QComboBox *m_networkPicker = nullptr;
    // Step 3
    QLineEdit *m_nameField = nullptr;
    QLabel *m_locationLabel = nullptr;
    // Step 4
    QWidget *m_summaryRows = nullptr;
    QVBoxLayout *m_summaryLayout = nullptr;
    QLabel *m_summaryNote = nullptr;
    QCheckBox *m_installToggle = nullptr;
};

} // namespace calvora
