/*
 * Checks that VM configuration and metadata records survive being read and written, using fixture
 * files and the seed corpora of the fuzz targets. The core is roundTrip, which decodes bytes,
 * encodes the record, decodes that text and encodes once more, and reports the first difference as
 * a sentence. The table-driven tests first compare what was decoded with expected values and then
 * pass the same bytes to roundTrip; the corpus test applies it to whole folders. The remaining
 * tests build or edit records in memory to check how keys the decoder does not know are kept apart
 * from those it does.
 */
#include "TestRegistry.h"

#include "base/RecordCoding.h"
#include "models/VMConfiguration.h"
#include "models/VMPersistedMetadata.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QTest>

#include <optional>

using namespace calvora;

namespace {

// The macro is joined to the text by the compiler, so it has to expand to a string literal.
QString fixturePath(const QString &relative) { return QStringLiteral(CALVORA_FIXTURES_DIR "/records/") + relative; }

// Ends the whole run when a file cannot be opened. Returning empty bytes instead would look like a
// record that the decoder refuses, which several rows expect.
QByteArray readFixture(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        qFatal("Cannot read the fixture %s", qPrintable(path));
    }
    return file.readAll();
}

// Every file of the record fixtures of one kind and of the fuzz target's seed corpus.
QStringList corpusFiles(const QString &fixtureFolder, const QString &fuzzTarget)
{
    QStringList files;
    const QStringList folders{fixturePath(fixtureFolder),
                              QStringLiteral(CALVORA_FIXTURES_DIR "/../../fuzz/corpus/") + fuzzTarget};
    // A folder that does not exist simply adds no files, without an error; the minimum count in
    // the corpus test guards against that. Sorting by name keeps the order of the checks the same
    // from run to run.
    for (const QString &folder : folders) {
        const QDir directory(folder);
        for (const QString &name : directory.entryList(QDir::Files, QDir::Name)) {
            files.append(directory.filePath(name));
        }
    }
    return files;
}

// Turns a refusal by the decoder into an empty optional. Exceptions of other types pass through,
// so an unexpected failure is not taken for an ordinary refusal.
template <typename Record>
std::optional<Record> decode(const QByteArray &bytes)
{
    try {
        return Record::fromJson(decodeRecordObject(bytes));
    } catch (const RecordDecodingError &) {
        return std::nullopt;
    }
}

// Has three outcomes: not decoded with no fault for refused input, decoded with no fault for a
// good round trip, and decoded with a fault that says what went wrong.
struct RoundTrip {
    bool decoded = false;
    QString fault; // empty when the record reads back the same
};

// Decode, encode as the file is written, decode again: the same record, and the same text once more.
template <typename Record>
RoundTrip roundTrip(const QByteArray &bytes)
{
    const std::optional<Record> read = decode<Record>(bytes);
    if (!read) {
        // Refused input is no fault here, since the property speaks only of records that the
        // decoder accepts. Callers that expect a record to decode check that themselves.
        return {};
    }
    QByteArray written;
    try {
        written = encodeRecord(read->toJson());
    } catch (const RecordEncodingError &error) {
        // A record that was accepted but cannot be written counts as a fault: it could be loaded
        // but never saved again.
        return {true, QStringLiteral("the decoded record does not encode: ") + error.description()};
    }
    const std::optional<Record> readAgain = decode<Record>(written);
    if (!readAgain) {
        return {true, QStringLiteral("its encoding is refused:\n") + QString::fromUtf8(written)};
    }
    // Compares the records by their own equality, so a field that the operator leaves out would go
    // unnoticed at this step.
    if (!(*readAgain == *read)) {
        return {true, QStringLiteral("its encoding reads back as another record:\n") + QString::fromUtf8(written)};
    }
    // Comparing the bytes shows that the written form is stable: saving an unchanged record again
    // yields the same file.
    if (encodeRecord(readAgain->toJson()) != written) {
        return {true, QStringLiteral("a second encoding differs from the first")};
    }
    return {true, {}};
}

// Converts to UTC and drops fractions of a second, so 10:33:13 at offset +01:00 on 2026-12-17
// becomes "2026-12-17T09:33:13Z".
QString utc(const QDateTime &time) { return time.toUTC().toString(Qt::ISODate); }

} // namespace

// Whatever a record decoder accepts, the encoder writes again so that it reads back the same; keys
// this build does not know survive a rewrite.
class RecordRoundTripTest : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs this with configFixtures by its name and runs that function once per row. Each
    // row must fill the columns in the order in which they are declared.
    void configFixtures_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<QString>("storagePath");
        QTest::addColumn<QString>("createdAt"); // UTC; empty: not checked
        QTest::addColumn<QString>("modifiedAt");
        // Dates: only what lies in the years 0001–9999 once converted to UTC.
        QTest::newRow("year 10000 after offset") << "date-beyond-9999-after-offset.json" << false << "" << "" << "";
        // The offset decides: 0001-01-01T00:30:00+01:00 has a valid local year but falls on the
        // last day of year 0 in UTC. At the other end, 9999-12-31T23:30:00-01:00 falls in year
        // 10000.
        QTest::newRow("year 0 after offset") << "date-before-0001-after-offset.json" << false << "" << "" << "";
        QTest::newRow("first and last second") << "date-first-and-last-second.json" << true << "/srv/vms/Edges.vm"
                                               << "0001-01-01T00:00:00Z" << "9999-12-31T23:59:59Z";
        // Storage URLs: every spelling of a local directory, held in one form that writes back.
        QTest::newRow("encoded slash") << "url-encoded-slash.json" << true << "/srv/vms/Slash.vm" << "" << "";
        QTest::newRow("localhost") << "url-localhost.json" << true << "/srv/vms/Local.vm" << "" << "";
        QTest::newRow("repeated slashes") << "url-repeated-slashes.json" << true << "/srv/vms/Inner.vm" << "" << "";
        QTest::newRow("as an earlier build wrote it")
            << "url-earlier-build.json" << true << "/home/user/Virtual Machines/Win #1 ü.vm" << "" << "";
        QTest::newRow("other escapes") << "url-other-escapes.json" << true << "/srv/vms/[x]Aü.vm" << "" << "";
        QTest::newRow("escapes not UTF-8") << "url-not-utf8.json" << false << "" << "" << "";
        QTest::newRow("query") << "url-query.json" << false << "" << "" << "";
        // A directory on another machine or one with a query is not a plain local path, so these
        // are refused, while "localhost" above is accepted.
        QTest::newRow("host") << "url-host.json" << false << "" << "" << "";
        QTest::newRow("unknown keys") << "unknown-keys.json" << true << "/srv/vms/Extended.vm"
                                      << "2026-12-17T09:33:13Z" << "2026-12-18T10:00:00Z";
    }
    void configFixtures()
    {
        QFETCH(QString, file);
        QFETCH(bool, decodes);
        QFETCH(QString, storagePath);
        QFETCH(QString, createdAt);
        QFETCH(QString, modifiedAt);
        const QByteArray bytes = readFixture(fixturePath(QStringLiteral("config/") + file));
        const std::optional<VMConfiguration> read = decode<VMConfiguration>(bytes);
        // Compared before anything else, so a file that is accepted against expectation fails as
        // surely as one that is wrongly refused.
        QCOMPARE(read.has_value(), decodes);
        if (!read) {
            return;
        }
        QCOMPARE(read->storagePath(), storagePath);
        // The host is empty even for the "localhost" row: the different spellings end up in the
        // same form in memory.
        QCOMPARE(read->storageDirectory.host(), QString());
        // An empty creation date skips both dates, so a row that gives one has to give the other
        // too.
        if (!createdAt.isEmpty()) {
            QCOMPARE(utc(read->createdAt), createdAt);
            QCOMPARE(utc(read->modifiedAt), modifiedAt);
        }
        const RoundTrip trip = roundTrip<VMConfiguration>(bytes);
        QVERIFY2(trip.fault.isEmpty(), qPrintable(trip.fault));
    }

    void metadataFixtures_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("decodes");
        QTest::addColumn<QString>("lastBootedAt");
        QTest::addColumn<QString>("installationCompletedAt"); // empty: none
        QTest::newRow("year 10000 after offset") << "date-beyond-9999-after-offset.json" << false << "" << "";
        QTest::newRow("first and last second")
            << "date-first-and-last-second.json" << true << "9999-12-31T23:59:59Z" << "0001-01-01T00:00:00Z";
        QTest::newRow("unknown keys") << "unknown-keys.json" << true << "2026-12-17T09:33:13Z" << "";
    }
    void metadataFixtures()
    {
        QFETCH(QString, file);
        QFETCH(bool, decodes);
        QFETCH(QString, lastBootedAt);
        QFETCH(QString, installationCompletedAt);
        const QByteArray bytes = readFixture(fixturePath(QStringLiteral("metadata/") + file));
        const std::optional<VMPersistedMetadata> read = decode<VMPersistedMetadata>(bytes);
        QCOMPARE(read.has_value(), decodes);
        if (!read) {
            return;
        }
        // value() throws when there is no boot time, so each metadata row that decodes must have
        // one.
        QCOMPARE(utc(read->lastBootedAt.value()), lastBootedAt);
        // A missing completion time is turned into the empty string, which is how the rows write
        // "none".
        QCOMPARE(read->installationCompletedAt ? utc(*read->installationCompletedAt) : QString(),
                 installationCompletedAt);
        const RoundTrip trip = roundTrip<VMPersistedMetadata>(bytes);
        QVERIFY2(trip.fault.isEmpty(), qPrintable(trip.fault));
    }

    // The property the fuzz targets check, over their seed corpora and the fixtures.
    void everyCorpusRecordReadsBackTheSame()
    {
        int decoded = 0;
        for (const QString &path : corpusFiles(QStringLiteral("config"), QStringLiteral("config_json"))) {
            const RoundTrip trip = roundTrip<VMConfiguration>(readFixture(path));
            // The path is put in front because one test function covers many files and the fault
            // alone would not tell which one failed.
            QVERIFY2(trip.fault.isEmpty(), qPrintable(path + QStringLiteral(": ") + trip.fault));
            // Refused files pass the check above without testing anything, so only the decoded
            // ones are counted.
            decoded += trip.decoded ? 1 : 0;
        }
        for (const QString &path : corpusFiles(QStringLiteral("metadata"), QStringLiteral("metadata_json"))) {
            const RoundTrip trip = roundTrip<VMPersistedMetadata>(readFixture(path));
            QVERIFY2(trip.fault.isEmpty(), qPrintable(path + QStringLiteral(": ") + trip.fault));
            decoded += trip.decoded ? 1 : 0;
        }
        // The corpora hold records of every kind that decode, so the property is not checked on nothing.
        QVERIFY2(decoded >= 20, qPrintable(QStringLiteral("only %1 corpus records decode").arg(decoded)));
    }

    void unknownConfigKeysAreWrittenBack()
    {
        const QJsonObject original = decodeRecordObject(readFixture(fixturePath(QStringLiteral("config/unknown-keys.json"))));
        VMConfiguration c = VMConfiguration::fromJson(original);
        // In alphabetical order, because QJsonObject returns its keys sorted and the two lists are
        // compared position by position.
        const QStringList unknown{"autoStart", "bootOrder", "futureSetting", "sharedFolders", "usbDevices"};
        QCOMPARE(c.unknownKeys.keys(), unknown);
        QCOMPARE(c.toJson(), original); // nothing edited: the same object

        // Known fields are changed through the record, and the unknown keys must come through that
        // edit with their values untouched.
        c.name = QStringLiteral("Renamed");
        c.installationMediaPath = QStringLiteral("/isos/debian.iso");
        const QJsonObject edited = c.toJson();
        for (const QString &key : unknown) {
            QCOMPARE(edited.value(key), original.value(key));
        }
        QCOMPARE(edited.value("name").toString(), QString("Renamed"));
        QCOMPARE(edited.value("installationMediaPath").toString(), QString("/isos/debian.iso"));
    }

    void knownKeysAlwaysTakeTheRecordsValues()
    {
        VMConfiguration c = VMConfiguration::defaultConfiguration("Current", GuestOperatingSystem::linuxARM64);
        // Puts names the record knows among the unknown keys, next to one it really does not know.
        // When writing, the record's own value must win: "name" comes out as "Current", not
        // "Stale".
        c.unknownKeys = QJsonObject{{"name", "Stale"}, {"installationMediaPath", "/stale.iso"}, {"extra", 1}};
        const QJsonObject config = c.toJson();
        QCOMPARE(config.value("name").toString(), QString("Current"));
        // An absent value has to win as well; otherwise a path that was cleared would come back
        // from the stale copy.
        QVERIFY(!config.contains("installationMediaPath")); // the record has none
        QCOMPARE(config.value("extra").toInt(), 1);

        VMPersistedMetadata metadata;
        metadata.unknownKeys = QJsonObject{{"notes", "Stale"}, {"installationState", "completed"}, {"extra", 2}};
        const QJsonObject written = metadata.toJson();
        QVERIFY(!written.contains("notes"));
        // A new metadata record starts as "notStarted", and that default also beats the stale
        // "completed".
        QCOMPARE(written.value("installationState").toString(), QString("notStarted"));
        QCOMPARE(written.value("extra").toInt(), 2);
    }

    // A key the encoder writes but the decoder does not count as its own would be kept twice, and a
    // stale copy written back once the record drops the value.
    void everyWrittenKeyIsAKnownKey()
    {
        // Optional fields without a value can be left out of the JSON, as the test above shows for
        // the media path, so they are filled in here. A new optional field needs a value here too,
        // or its key is never checked.
        VMConfiguration c = VMConfiguration::defaultConfiguration("Full", GuestOperatingSystem::windows11ARM64);
        c.installationMediaPath = QStringLiteral("/isos/win.iso");
        c.installationMediaType = InstallationMediaType::iso;
        c.virtioDriversMediaPath = QStringLiteral("/isos/virtio.iso");
        c.secureBoot = false;
        c.libvirtConnectionURI = QStringLiteral("qemu:///system");
        c.libvirtDomainUUID = QUuid::createUuid();
        const QJsonObject config = c.toJson();
        for (const QString &key : config.keys()) {
            QVERIFY2(VMConfigurationCodec::knownKeys().contains(key), qPrintable(key));
        }
        // The same rule seen from the decoder's side: reading the full record back must leave
        // nothing over as unknown.
        QCOMPARE(VMConfiguration::fromJson(config).unknownKeys, QJsonObject());

        VMPersistedMetadata metadata;
        // The three optional values of the metadata are set for the same reason: their keys must
        // appear in the output to be checked.
        metadata.lastBootedAt = recordNow();
        metadata.installationCompletedAt = recordNow();
        metadata.notes = QStringLiteral("all keys");
        const QJsonObject written = metadata.toJson();
        for (const QString &key : written.keys()) {
            QVERIFY2(VMPersistedMetadata::knownKeys().contains(key), qPrintable(key));
        }
        QCOMPARE(VMPersistedMetadata::fromJson(written).unknownKeys, QJsonObject());
    }
};

CALVORA_TEST(RecordRoundTripTest);
#include "tst_RecordRoundTrip.moc"
