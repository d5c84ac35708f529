#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

namespace calvora {

// RFB "VNC Authentication": the server sends a 16-byte challenge and the client answers with it
// DES-encrypted under the password. Only that one use of DES lives here; it is not for anything else.
namespace VNCAuthentication {

// Length of the challenge and of the answer.
inline constexpr int challengeLength = 16;

// One DES block encrypted under a 64-bit key (the parity bits of the key are ignored). Both are read
// big-endian: the first byte of the block on the wire is the top byte of the value.
quint64 desEncryptBlock(quint64 key, quint64 block);

// The answer to `challenge` (16 bytes): both halves DES-encrypted (ECB) under a key made of the
// password's first 8 UTF-8 bytes, zero padded, with the bits of each byte reversed as RFB requires.
// Returns an empty array when the challenge is not 16 bytes long.
QByteArray challengeResponse(const QByteArray &challenge, const QString &password);

} // namespace VNCAuthentication

} // namespace calvora
