#pragma once

#include <QString>
#include <QtGlobal>

namespace calvora {

// The byte-count texts of the interface.
namespace ByteFormat {

// File-size style: decimal units with one fractional digit, for example "12.4 GB".
QString fileSize(quint64 bytes);
// Memory style: binary units, whole values without a fraction, for example "16 GB".
QString memory(quint64 bytes);
// Whole gibibytes (rounded down) followed by " GB", for example "8 GB".
QString wholeGiB(quint64 bytes);
// "1 TB" from 2^40 bytes up, otherwise whole gibibytes followed by " GB".
QString diskOption(quint64 bytes);

} // namespace ByteFormat
} // namespace calvora
