#include "LayerRules.h"

#include <array>

namespace calvora::layers {

namespace {

// Lowest first. A folder includes only from itself and the folders before it; no two folders share a
// rank, so two folders never include each other. display sits right above base: the VNC client
// needs nothing but Qt and base.
constexpr std::array<const char *, 12> kLayers{
    "base",
    "display",
    "models",
    "host",
    "qemu",
    "platform/hypervisor",
    "libvirt",
    "virtualization/backend",
    "virtualization",
    "ui/components",
    "ui",
    "app",
};

bool startsWith(const std::string &text, const std::string &prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

std::optional<int> LayerRules::rank(const std::string &folder)
{
    for (std::size_t i = 0; i < kLayers.size(); ++i)
        if (folder == kLayers[i])
            return int(i);
    return std::nullopt;
}

std::vector<std::string> LayerRules::folders()
{
    return {kLayers.begin(), kLayers.end()};
}

bool LayerRules::isPresentation(const std::string &folder)
{
    return folder == "app" || folder == "ui" || startsWith(folder, "ui/");
}

bool LayerRules::isMachinery(const std::string &header)
{
    static const std::array<const char *, 3> concreteBackEnds{
        "virtualization/backend/QEMUBackendController.h",
        "virtualization/backend/HypervisorController.h",
        "virtualization/backend/LibvirtController.h",
    };
    if (startsWith(header, "libvirt/") || startsWith(header, "qemu/") || startsWith(header, "platform/"))
        return true;
    for (const char *backEnd : concreteBackEnds)
        if (header == backEnd)
            return true;
    return false;
}

} // namespace calvora::layers
