#pragma once

#include <optional>
#include <string>
#include <vector>

namespace calvora::layers {

// A direct include that the rules refuse today but that is known and on its way out. Each must still
// be present: an entry whose include has gone is reported, so the list only shrinks.
struct KnownException {
    std::string file;   // relative to src/, e.g. "ui/VMSettingsView.h"
    std::string header; // relative to src/
};

// The layers of src/ and what each may include.
class LayerRules {
public:
    // The rank of a folder of src/ ("ui/components"), lowest first; nullopt for a folder that is no layer.
    static std::optional<int> rank(const std::string &folder);
    static std::vector<std::string> folders();

    // The widgets and the application: they reach the machinery only through src/virtualization.
    static bool isPresentation(const std::string &folder);
    // What presentation must not include: src/libvirt, src/qemu, src/platform and the concrete back ends.
    static bool isMachinery(const std::string &header);
    static bool mayUseWidgets(const std::string &folder) { return isPresentation(folder); }
    static bool mayUseLibvirtHeaders(const std::string &folder) { return folder == "libvirt"; }
    // The VNC client decodes pixels; it knows nothing of Qt's keyboard and mouse events.
    static bool isDisplay(const std::string &folder) { return folder == "display"; }
};

} // namespace calvora::layers
