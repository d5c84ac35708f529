#pragma once

#include "ui/CreateVMStep.h"

class QButtonGroup;
class QLabel;

namespace calvora {

class CreateVMHostImagesSection;

// Step 1: the installation media. For "ISO file" the image and, for Windows, the virtio driver image;
// the choose buttons ask the sheet, which owns the open panel. For a VM on a libvirt host, also the
// images already on that host.
class CreateVMMediaStep : public CreateVMStep {
    Q_OBJECT
public:
    explicit CreateVMMediaStep(CreateVMModel *model, QWidget *parent = nullptr);
    void refresh() override;
    bool canContinue() const override;

Q_SIGNALS:
    void chooseISORequested();
    void chooseVirtioDriversRequested();

private:
    QButtonGroup *m_mediaTypes;
    QWidget *m_isoSection = nullptr;
    QLabel *m_isoLabel = nullptr;
    QLabel *m_isoHint = nullptr;
    CreateVMHostImagesSection *m_hostImages = nullptr;
    QLabel *m_hostImagesHint = nullptr;
    QWidget *m_virtioSection = nullptr;
    QLabel *m_virtioLabel = nullptr;
};

} // namespace calvora
