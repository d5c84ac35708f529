#pragma once

#include "models/VMConfiguration.h"
#include "ui/FileChooser.h"

#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <QCoroTask>

#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

namespace calvora {

class AppState;
class CreateVMModel;
class CreateVMStep;
class VMCreationProgress;
class WindowRouter;

// The "New Virtual Machine" sheet: five steps (operating system, installation media, hardware, name
// and location, summary) that fill in a CreateVMModel, then create the VM through the manager and,
// when asked, begin its installation and open its console window. The sheet closes itself (accept)
// once the VM exists; "Cancel" closes it without creating anything (reject). For a VM on a libvirt host
// the upload of its images shows its progress in the sheet, and "Cancel" stops it: nothing is left
// behind and the sheet stays open with its values.
class CreateVMView : public QDialog {
    Q_OBJECT
public:
    using FileChooser = calvora::FileChooser;

    CreateVMView(AppState *appState, WindowRouter *router, QWidget *parent = nullptr);
    ~CreateVMView() override;

    // The answers.
    CreateVMModel *model() const { return m_model; }

    // ---- View state ----
    int step() const { return m_step; }
    GuestOperatingSystem guestOS() const;
    InstallationMediaType mediaType() const;
    const std::optional<QUrl> &isoURL() const;
    const std::optional<QUrl> &virtioDriversURL() const;
    qint64 cpuCount() const;
    quint64 memoryBytes() const;
    quint64 diskBytes() const;
    VMNetworkMode networkMode() const;
    const QString &vmName() const;
    const QUrl &storageLocation() const;
    bool startInstallationAfterCreate() const;
    bool isCreating() const { return m_isCreating; }
    const std::optional<QString> &errorMessage() const { return m_errorMessage; }

    // May the user leave the current step.
    bool canContinue() const;
    // The configuration createVM() would hand to the manager now.
    VMConfiguration buildConfiguration() const;

    // The open panel's filters for images: disk images (ISO, IMG) first, then all files.
    static QStringList imageNameFilters();

    // ---- Actions ----
    // The image panels start in the folder of the last image chosen in this session (else the home
    // folder); the location panel starts in the current location.
    void chooseISO();
    void chooseVirtioDriversISO();
    void chooseStorageLocation();
    // Creates the VM, optionally begins its installation and opens its console, then closes the
    // sheet. When the VM cannot be created the sheet stays open with its values and shows "Could Not
    // Create VM". Once it exists the sheet closes in any case; an installation that could not begin is
    // reported in the main window's alert (AppState's errorMessage).
    QCoro::Task<> createVM();

    // Closes without creating; while a creation is running, cancels the upload of a VM on a libvirt
    // host and is otherwise ignored.
    void reject() override;

    // Replaces the open panel (tests and the screenshot script answer without a real dialog).
    void setFileChooser(FileChooser chooser);

    // ---- Widgets (for tests and screenshots) ----
    QProgressBar *progressBar() const { return m_progress; }
    QStackedWidget *stepStack() const { return m_stack; }
    QPushButton *backButton() const { return m_back; }
    QPushButton *continueButton() const { return m_continue; }
    QPushButton *createButton() const { return m_create; }
    QPushButton *cancelButton() const { return m_cancel; }
    // The upload's progress bar and text (shown while images go to a libvirt host).
    QProgressBar *uploadBar() const { return m_uploadBar; }
    QLabel *uploadLabel() const { return m_uploadLabel; }
    // The alert, while one is shown; otherwise nullptr.
    QMessageBox *errorAlert() const { return m_alert; }

Q_SIGNALS:
    // After every change of the view state above (the screenshot script waits on it).
    void stateChanged();
    // After createVM() has finished; true once the VM exists.
    void creationFinished(bool succeeded);

private:
    CreateVMStep *currentStep() const { return m_steps.at(m_step); }
    void setStep(int step);
    void setErrorMessage(const std::optional<QString> &message);
    void setCreating(bool creating);
    void refresh();
    void refreshButtons();
    void showAlertIfNeeded();
    void goBack();
    void goForward();
    void showUpload(qint64 done, qint64 total);

    QPointer<AppState> m_appState;
    QPointer<WindowRouter> m_router;
    CreateVMModel *m_model;
    FileChooser m_fileChooser;

    int m_step = 0;
    bool m_isCreating = false;
    std::optional<QString> m_errorMessage;

    QList<CreateVMStep *> m_steps;
    QProgressBar *m_progress = nullptr;
    QStackedWidget *m_stack = nullptr;
    QPushButton *m_back = nullptr;
    QPushButton *m_continue = nullptr;
    QPushButton *m_create = nullptr;
    QPushButton *m_cancel = nullptr;
    QPointer<QMessageBox> m_alert;
    QWidget *m_uploadPanel = nullptr;
    QLabel *m_uploadLabel = nullptr;
    QProgressBar *m_uploadBar = nullptr;
    QPointer<VMCreationProgress> m_creationProgress;
};

} // namespace calvora
