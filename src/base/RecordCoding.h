#pragma once

#include "base/DescribedError.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <optional>

namespace calvora {

// A config.json or metadata.json record that cannot be decoded.
class RecordDecodingError : public DescribedError {
public:
    explicit RecordDecodingError(const QString &text) { setDescription(text); }
};
using VMConfigurationDecodingError = RecordDecodingError;

// A record value that the file could not hold so that it reads back the same (a size beyond the signed
// 64-bit range, a date outside the years 0001–9999).
class RecordEncodingError : public DescribedError {
public:
    explicit RecordEncodingError(const QString &text) { setDescription(text); }
};

// Typed, strict access to the keys of a decoded bundle record. "required" keys must be present and
// of the right type (null is a wrong type); "optional" keys may be absent or null (none), but a
// present value of the wrong type fails the record. Failures throw RecordDecodingError.
class RecordReader {
public:
    explicit RecordReader(const QJsonObject &object) : m_object(object) {}

    QString requiredString(const QString &key) const;
    std::optional<QString> optionalString(const QString &key) const;
    qint64 requiredSigned(const QString &key) const;
    std::optional<qint64> optionalSigned(const QString &key) const;
    quint64 requiredUnsigned(const QString &key) const;
    std::optional<double> optionalNumber(const QString &key) const;
    std::optional<bool> optionalBool(const QString &key) const;
    // A date as decodeRecordDate() reads it; any other text fails the record.
    std::optional<QDateTime> optionalDate(const QString &key) const;

private:
    QJsonValue present(const QString &key) const;
    const QJsonObject &m_object;
};

// A JSON value that holds `value` exactly; values beyond the signed 64-bit range cannot be stored
// exactly and throw RecordEncodingError.
QJsonValue encodeUnsigned(quint64 value, const QString &key);

// The exact integer a JSON number stands for: integral and within the range doubles hold exactly
// (or stored as a 64-bit integer by the parser); none otherwise.
std::optional<qint64> exactInteger(const QJsonValue &value);

// Dates of both bundle records: ISO 8601 UTC without fractional seconds, "yyyy-MM-ddTHH:mm:ssZ".
// Only the years 0001–9999 (UTC) have that form, so the encoder refuses other times with
// RecordEncodingError naming `key`, and the decoder refuses text whose time lies outside them.
QString encodeRecordDate(const QDateTime &time, const QString &key = QStringLiteral("date"));
// Accepts "yyyy-MM-ddTHH:mm:ssZ" or the same with a ±hh:mm offset; none for any
// other text and for a time whose UTC year is outside 0001–9999.
std::optional<QDateTime> decodeRecordDate(const QString &text);
// The current time in whole seconds, UTC (what a record stores survives a write and read unchanged).
QDateTime recordNow();

// The entries of `object` whose keys are not in `knownKeys`. A decoder keeps them in its record and
// the encoder starts from them, so a rewrite by this build keeps what a newer one added.
QJsonObject unknownRecordKeys(const QJsonObject &object, const QStringList &knownKeys);

// Encodes a record as config.json / metadata.json are written: indented, keys sorted, UTF-8.
QByteArray encodeRecord(const QJsonObject &object);
// Parses one JSON object; throws RecordDecodingError for anything else (bad JSON, an array, …).
QJsonObject decodeRecordObject(const QByteArray &bytes);

} // namespace calvora
