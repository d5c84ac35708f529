#pragma once

#include "base/DescribedError.h"

#include <QString>

namespace calvora {

// A local QEMU run could not be prepared, started or controlled; what() is one sentence for the user.
class QEMURunError : public DescribedError {
public:
    explicit QEMURunError(const QString &text) { setDescription(text); }
};

} // namespace calvora
