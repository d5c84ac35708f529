#include "TestRegistry.h"
#include "TestSupport.h"
#include "LibraryFixture.h"

#include "ui/AppState.h"
#include "app/CalvoraApp.h"
#include "app/DeferredIconStyle.h"
#include "virtualization/VMManager.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <QStyleFactory>
#include <QTest>

using namespace calvora;
using namespace calvora::test;

namespace {

QImage iconImage(const QIcon &icon, int size)
{
    return icon.pixmap(QSize(size, size)).toImage().convertToFormat(QImage::Format_ARGB32);
}

// Whether an image-format plug-in of Qt is mapped into this process.
bool imageFormatPluginLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("/imageformats/");
}

// The main window over an empty library, shown, loaded and drawn.
QImage mainWindowImage(bool *pluginLoadedWhileBuilt = nullptr)
{
    LibraryFixture fixture;
    CalvoraApp app(fixture.makeManager());
    if (pluginLoadedWhileBuilt) {
        *pluginLoadedWhileBuilt = imageFormatPluginLoaded();
    }
    app.show();
    VMManager *manager = app.appState()->vmManager();
    if (!spinUntil([manager] { return manager->library().hasLoadedLibrary(); })) {
        return {};
    }
    return app.mainWindow()->grab().toImage();
}

} // namespace

class DeferredIconStyleTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Every standard icon, deferred or not, draws exactly as the platform style's own.
    void iconsDrawAsThePlatformStylesOwn_data()
    {
        QTest::addColumn<int>("icon");
        QTest::addColumn<int>("size");
        QTest::newRow("menu bar overflow, 16") << int(QStyle::SP_ToolBarHorizontalExtensionButton) << 16;
        QTest::newRow("menu bar overflow, 32") << int(QStyle::SP_ToolBarHorizontalExtensionButton) << 32;
        QTest::newRow("tool bar overflow") << int(QStyle::SP_ToolBarVerticalExtensionButton) << 16;
        QTest::newRow("warning") << int(QStyle::SP_MessageBoxWarning) << 32;
    }
    void iconsDrawAsThePlatformStylesOwn()
    {
        QFETCH(int, icon);
        QFETCH(int, size);
        DeferredIconStyle style;
        const auto which = static_cast<QStyle::StandardPixmap>(icon);
        const QIcon deferred = style.standardIcon(which);
        const QIcon platform = style.baseStyle()->standardIcon(which);
        QVERIFY(!platform.isNull());
        QVERIFY(!deferred.isNull());
        QCOMPARE(deferred.actualSize(QSize(size, size)), platform.actualSize(QSize(size, size)));
        QCOMPARE(iconImage(deferred, size), iconImage(platform, size));
        // A copy of the icon draws the same too.
        const QIcon copy = deferred;
        QCOMPARE(iconImage(copy, size), iconImage(platform, size));
    }

    // The style named as the base is the one drawn over, as with -style or QT_STYLE_OVERRIDE.
    void theNamedStyleIsTheBase()
    {
        for (const QString &name : QStyleFactory::keys()) {
            DeferredIconStyle style(name);
            QVERIFY(style.baseStyle());
            QCOMPARE(style.baseStyle()->name().toLower(), name.toLower());
        }
        DeferredIconStyle desktop;
        QVERIFY(desktop.baseStyle());
    }

    // Under the style the main window is built without opening an image plug-in and looks exactly as
    // under the platform style.
    void theMainWindowIsBuiltWithoutImagePluginsAndLooksTheSame()
    {
        if (!isRunningAlone()) {
            // In a process of its own: no earlier test has loaded an image plug-in or changed the style.
            const QByteArray failure =
                runAlone("DeferredIconStyleTest", "theMainWindowIsBuiltWithoutImagePluginsAndLooksTheSame");
            QVERIFY2(failure.isEmpty(), failure.constData());
            return;
        }
        QVERIFY(!imageFormatPluginLoaded());
        auto *style = new DeferredIconStyle;
        QApplication::setStyle(style);
        bool pluginLoaded = true;
        const QImage deferred = mainWindowImage(&pluginLoaded);
        QVERIFY(!pluginLoaded);
        QVERIFY(!deferred.isNull());

        QApplication::setStyle(QStyleFactory::create(style->baseStyle()->name()));
        const QImage platform = mainWindowImage();
        QCOMPARE(deferred.size(), platform.size());
        QVERIFY(deferred == platform);
    }
};

CALVORA_TEST(DeferredIconStyleTest);
#include "tst_DeferredIconStyle.moc"
