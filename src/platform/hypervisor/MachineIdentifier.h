#pragma once

#include <QByteArray>
#include <QUuid>

#include <optional>

namespace calvora::hypervisor {

// A machine's stable identity: 16 random bytes (a UUID). The guest sees it as its SMBIOS system UUID.
class MachineIdentifier {
public:
    // A new, random identifier.
    MachineIdentifier();

    // Rebuilds an identifier from its stored bytes; none for bytes of another length or all zero.
    static std::optional<MachineIdentifier> fromDataRepresentation(const QByteArray &data);

    // The 16 bytes to store (RFC 4122 byte order).
    QByteArray dataRepresentation() const { return m_uuid.toRfc4122(); }
    QUuid uuid() const { return m_uuid; }

    bool operator==(const MachineIdentifier &) const = default;

private:
    explicit MachineIdentifier(const QUuid &uuid) : m_uuid(uuid) {}
    QUuid m_uuid;
};

} // namespace calvora::hypervisor
