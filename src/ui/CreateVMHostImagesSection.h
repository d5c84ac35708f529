#pragma once

#include "virtualization/LibvirtHost.h"

#include <QList>
#include <QWidget>

class QLabel;
class QPushButton;
class QTreeWidget;

namespace calvora {

class CreateVMModel;

// The part of the media step for a VM on a libvirt host: the installation images already in the
// host's active storage pools (name, pool, size), to use one in place of uploading a local file.
// While they are listed, or when the host cannot list them, a sentence says so.
class CreateVMHostImagesSection : public QWidget {
    Q_OBJECT
public:
    enum Column { nameColumn, poolColumn, sizeColumn };

    explicit CreateVMHostImagesSection(CreateVMModel *model, QWidget *parent = nullptr);
    void refresh();

private:
    CreateVMModel *m_model;
    QLabel *m_heading;
    QLabel *m_status;
    QTreeWidget *m_list;
    QPushButton *m_refreshButton;
    QList<LibvirtImageVolume> m_shown; // the rows of m_list, rebuilt only when the images change
    bool m_refreshing = false;
};

} // namespace calvora
