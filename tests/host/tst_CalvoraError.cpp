/*
 * Checks the text that CalvoraError gives for its kinds against literal strings. A data function
 * fills rows of kind, payload and expected text; the test builds one error from each row and reads
 * its text through description() and through what(), which must agree.
 */
#include "TestRegistry.h"

#include "host/CalvoraError.h"

#include <QTest>

using namespace calvora;

class CalvoraErrorTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void descriptions_data()
    {
        // The kind travels as an int, so the enum needs no metatype declaration; descriptions()
        // casts it back.
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("payload");
        QTest::addColumn<QString>("text");
        using K = CalvoraError::Kind;
        // The payload follows a fixed sentence and brings its own full stop.
        QTest::newRow("configurationInvalid") << int(K::configurationInvalid) << "Use Install to boot from installation media."
                                              << "Virtual machine configuration is invalid. Use Install to boot from installation media.";
        // This payload lands mid-sentence, ahead of the install hint, so it carries no full stop.
        QTest::newRow("qemuDependenciesMissing") << int(K::qemuDependenciesMissing) << "qemu-system-aarch64, swtpm"
                                                 << "QEMU dependencies are missing: qemu-system-aarch64, swtpm. Install them with your package manager: sudo apt install qemu-system-arm swtpm qemu-efi-aarch64";
        // internalError adds no words of its own: the payload is the whole text, so an empty
        // payload gives an empty text.
        QTest::newRow("internalError empty") << int(K::internalError) << "" << "";
        QTest::newRow("internalError") << int(K::internalError) << "Timed out waiting for QMP socket." << "Timed out waiting for QMP socket.";
        QTest::newRow("virtualizationUnavailable") << int(K::virtualizationUnavailable) << "" << "Virtualization is unavailable on this computer.";
        QTest::newRow("diskCreationFailed") << int(K::diskCreationFailed) << "" << "Virtual disk could not be created.";
        QTest::newRow("diskExpansionFailed") << int(K::diskExpansionFailed) << "" << "Virtual disk could not be expanded.";
        QTest::newRow("installationMediaUnavailable") << int(K::installationMediaUnavailable) << "" << "Installation media could not be opened.";
        QTest::newRow("operationInProgress") << int(K::operationInProgress) << "" << "Another virtualization operation is already in progress.";
        QTest::newRow("insufficientMemory") << int(K::insufficientMemory) << "" << "Not enough memory available.";
    }
    void descriptions()
    {
        QFETCH(int, kind);
        QFETCH(QString, payload);
        QFETCH(QString, text);
        const CalvoraError error(static_cast<CalvoraError::Kind>(kind), payload);
        QCOMPARE(error.description(), text);
        // what() returns plain bytes, so they are decoded as UTF-8 before the comparison.
        QCOMPARE(QString::fromUtf8(error.what()), text);
    }
};

CALVORA_TEST(CalvoraErrorTest);
#include "tst_CalvoraError.moc"
