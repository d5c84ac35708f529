#pragma once

#include "ui/components/ContentUnavailableView.h"

namespace calvora {

// The "Downloads" section: a note that Calvora downloads no installation images.
class DownloadsPlaceholderView : public ContentUnavailableView {
    Q_OBJECT
public:
    explicit DownloadsPlaceholderView(QWidget *parent = nullptr);
};

} // namespace calvora
