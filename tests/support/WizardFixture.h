#pragma once

#include "LibraryFixture.h"

#include "ui/AppState.h"
#include "ui/CreateVMView.h"
#include "ui/FileChooser.h"
#include "ui/WindowRouter.h"
#include "virtualization/LibvirtConnectionList.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QFile>
#include <QLabel>
#include <QList>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <deque>
#include <memory>
#include <optional>

namespace calvora::test {

// The create sheet, shown, over a library of its own, with a scripted open panel; the application's
// libvirt connections are those given (saved before the manager reads them).
struct Wizard {
    LibraryFixture library;
    std::unique_ptr<AppState> appState;
    WindowRouter router;
    std::unique_ptr<CreateVMView> sheet;
    // Answers of the open panel, in order; an empty optional is a cancelled panel.
    std::deque<std::optional<QUrl>> panelAnswers;
    QList<FileChooserRequest> panelRequests;

    explicit Wizard(bool qemuFound = false,
                    std::shared_ptr<const hypervisor::HypervisorCapabilities> capabilities = nullptr,
                    const QList<LibvirtConnectionEntry> &connections = {})
    {
        LibvirtConnectionList list;
        for (const LibvirtConnectionEntry &entry : connections) {
            list.add(entry.name, entry.uri);
        }
        library.capabilities = std::move(capabilities);
        appState = std::make_unique<AppState>(library.makeManager(qemuFound));
        sheet = std::make_unique<CreateVMView>(appState.get(), &router);
        sheet->setFileChooser([this](QWidget *, const FileChooserRequest &request) -> std::optional<QUrl> {
            panelRequests << request;
            if (panelAnswers.empty()) {
                return std::nullopt;
            }
            std::optional<QUrl> answer = panelAnswers.front();
            panelAnswers.pop_front();
            return answer;
        });
        sheet->show();
        QVERIFY(QTest::qWaitForWindowExposed(sheet.get()));
    }
    explicit Wizard(const QList<LibvirtConnectionEntry> &connections) : Wizard(false, nullptr, connections) {}

    template <typename T = QAbstractButton>
    T *find(const QString &name) const
    {
        T *widget = sheet->findChild<T *>(name);
        if (!widget) {
            qWarning("no widget named %s", qPrintable(name));
        }
        return widget;
    }
    // Clicks near the leading edge, where a radio row or check box has its text.
    void click(const QString &name) const
    {
        QAbstractButton *button = find(name);
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
    }
    void next() const { QTest::mouseClick(sheet->continueButton(), Qt::LeftButton); }
    void back() const { QTest::mouseClick(sheet->backButton(), Qt::LeftButton); }

    // A file in the fixture's HOME that the panel can answer with.
    QUrl makeFile(const QString &name) const
    {
        const QString path = library.home.path() + "/" + name;
        QFile file(path);
        if (file.open(QIODevice::WriteOnly)) {
            file.write(QByteArray(4096, '\0'));
        }
        return QUrl::fromLocalFile(path);
    }

    // Walks to the step with Continue, choosing "Existing VM disk" on the media step when no ISO is set.
    void goToStep(int step)
    {
        while (sheet->step() < step) {
            if (sheet->step() == 1 && !sheet->canContinue()) {
                click("Existing VM disk");
            }
            next();
        }
    }

    // Waits for the end of createVM(), which may have finished already; true when it succeeded.
    bool creationSucceeded(QSignalSpy &finished) const
    {
        if (finished.isEmpty() && !finished.wait(10000)) {
            qWarning("creation did not finish");
            return false;
        }
        if (!finished.first().first().toBool()) {
            qWarning("creation failed: %s", qPrintable(sheet->errorMessage().value_or(QString())));
        }
        return finished.first().first().toBool();
    }

    // The value the summary step shows in the row of that label; empty without the row.
    QString summaryValue(const QString &label) const
    {
        QWidget *row = sheet->findChild<QWidget *>(QStringLiteral("summaryStep"))->findChild<QWidget *>(label);
        return row ? row->findChild<QLabel *>(QStringLiteral("summaryValue"))->text() : QString();
    }
    bool hasSummaryRow(const QString &label) const
    {
        return sheet->findChild<QWidget *>(QStringLiteral("summaryStep"))->findChild<QWidget *>(label) != nullptr;
    }
};

} // namespace calvora::test
