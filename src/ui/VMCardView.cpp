/*
 * Shows one library card, either for a VM or for a bundle that cannot be opened. The constructor
 * builds the widgets for both uses once; setVirtualMachine() and setUnreadableBundle() choose the
 * subject, of which at most one is set at a time, and refresh() then fills the texts and shows or
 * hides the parts. The enabling of the VM's buttons comes from a VMActions of the card's own. A
 * left click writes the shown id to AppState, whose change signal leads to updateSelection() and a
 * repaint of the border.
 */
#include "ui/VMCardView.h"

#include "ui/AppState.h"
#include "base/ByteAmount.h"
#include "host/HostPlatform.h"
#include "host/VMConfigurationValidator.h"
#include "models/VirtualMachine.h"
#include "ui/ByteFormat.h"
#include "ui/components/Style.h"
#include "ui/VMActions.h"
#include "ui/WindowRouter.h"
#include "ui/components/ElidedLabel.h"
#include "ui/components/FlowLayout.h"
#include "ui/components/IconLabel.h"
#include "ui/components/VMStateBadge.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

namespace calvora {

namespace {

VMCardView::FolderOpener &folderOpener()
{
    // Created empty on first use and shared by all cards. While it is empty, showInFileManager()
    // uses the desktop's own service.
    static VMCardView::FolderOpener opener;
    return opener;
}

} // namespace

void VMCardView::setFolderOpener(FolderOpener opener) { folderOpener() = std::move(opener); }

VMCardView::VMCardView(VirtualMachine *vm, AppState *appState, WindowRouter *router, QWidget *parent)
    : QWidget(parent), m_appState(appState), m_router(router)
{
    setObjectName(QStringLiteral("vmCard"));
    setAttribute(Qt::WA_Hover);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(16, 16, 16, 16);
    column->setSpacing(12);

    // Header: name and guest, the state badge at the trailing edge.
    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    m_name = new QLabel(this);
    m_name->setObjectName(QStringLiteral("nameLabel"));
    QFont nameFont = Style::titleFont(3);
    nameFont.setWeight(QFont::DemiBold);
    m_name->setFont(nameFont);
    // Kept before anything recolours the name, so that refresh() can undo the secondary colour of
    // an unreadable bundle.
    m_namePalette = m_name->palette();
    m_guest = new QLabel(this);
    m_guest->setObjectName(QStringLiteral("guestLabel"));
    Style::setSecondary(m_guest);
    titles->addWidget(m_name);
    titles->addWidget(m_guest);
    // The titles take the spare width, which pushes the badge to the trailing edge.
    header->addLayout(titles, 1);
    m_badge = new VMStateBadge(VMState::poweredOff, this);
    header->addWidget(m_badge, 0, Qt::AlignTop);
    column->addLayout(header);

    // Hardware facts.
    auto *facts = new QGridLayout;
    facts->setHorizontalSpacing(16);
    facts->setVerticalSpacing(6);
    const QFont factsFont = Style::subheadlineFont();
    m_architecture = new IconLabel(QString(), QStringLiteral("cpu"), factsFont, Style::Tone::secondary, this);
    m_architecture->setObjectName(QStringLiteral("architectureLabel"));
    m_cores = new IconLabel(QString(), QStringLiteral("square.grid.2x2"), factsFont, Style::Tone::secondary, this);
    m_cores->setObjectName(QStringLiteral("coresLabel"));
    m_memory = new IconLabel(QString(), QStringLiteral("memorychip"), factsFont, Style::Tone::secondary, this);
    m_memory->setObjectName(QStringLiteral("memoryLabel"));
    m_disk = new IconLabel(QString(), QStringLiteral("internaldrive"), factsFont, Style::Tone::secondary, this);
    m_disk->setObjectName(QStringLiteral("diskLabel"));
    facts->addWidget(m_architecture, 0, 0);
    facts->addWidget(m_cores, 0, 1);
    facts->addWidget(m_memory, 1, 0);
    facts->addWidget(m_disk, 1, 1);
    // The empty third column takes the spare width, so the two columns of facts stay close
    // together at the leading edge.
    facts->setColumnStretch(2, 1);
    column->addLayout(facts);

    m_hostUsage = new QLabel(this);
    m_hostUsage->setObjectName(QStringLiteral("hostUsageLabel"));
    m_hostUsage->setFont(Style::captionFont());
    Style::setTertiary(m_hostUsage);
    column->addWidget(m_hostUsage);

    m_installation = new IconLabel(QString(), QStringLiteral("opticaldisc"), Style::captionFont(), Style::Tone::secondary, this);
    m_installation->setObjectName(QStringLiteral("installationLabel"));
    column->addWidget(m_installation);

    m_backend = new IconLabel(QString(), QStringLiteral("terminal"), Style::captionFont(), Style::Tone::secondary, this);
    m_backend->setObjectName(QStringLiteral("backendLabel"));
    column->addWidget(m_backend);

    m_problem = new ElidedLabel(this);
    m_problem->setObjectName(QStringLiteral("problemLabel"));
    m_problem->setFont(Style::captionFont());
    column->addWidget(m_problem);
    // An unreadable bundle's reason (wrapped) and path (one line, whole in the tooltip).
    m_reason = new QLabel(this);
    m_reason->setObjectName(QStringLiteral("reasonLabel"));
    m_reason->setWordWrap(true);
    m_reason->setFont(Style::subheadlineFont());
    m_reason->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_reason->hide();
    column->addWidget(m_reason);
    m_path = new ElidedLabel(this);
    m_path->setObjectName(QStringLiteral("pathLabel"));
    m_path->setFont(Style::captionFont());
    Style::setSecondary(m_path);
    m_path->hide();
    column->addWidget(m_path);

    // The cards of a grid row are equally tall: the buttons stay at the bottom edge.
    column->addStretch(1);

    m_unreadableActions = new QWidget(this);
    auto *unreadableRow = new QHBoxLayout(m_unreadableActions);
    unreadableRow->setContentsMargins(0, 0, 0, 0);
    m_showInFileManager = new QPushButton(QStringLiteral("Show in File Manager"), m_unreadableActions);
    m_showInFileManager->setAutoDefault(false);
    unreadableRow->addWidget(m_showInFileManager);
    unreadableRow->addStretch(1);
    m_unreadableActions->hide();
    column->addWidget(m_unreadableActions);
    connect(m_showInFileManager, &QPushButton::clicked, this, &VMCardView::showInFileManager);

    // Lifecycle buttons; the row wraps when the card is narrow.
    auto *buttonsHost = new QWidget(this);
    m_buttonsHost = buttonsHost;
    auto *buttons = new FlowLayout(buttonsHost, 8);
    buttons->setContentsMargins(0, 0, 0, 0);
    // Has to exist before makeButton is called, which binds through it. The card is both its owner
    // and the widget its questions are asked over.
    m_actions = new VMActions(appState, router, this, this);
    // The order of the calls below is the order of the buttons in the row. Capturing by reference
    // is enough, because the lambda is used only inside this constructor.
    auto makeButton = [&](VMAction action, int binding = VMActions::plain) {
        auto *button = new QPushButton(buttonsHost);
        button->setAutoDefault(false);
        buttons->addWidget(button);
        m_actions->bind(button, action, binding);
        return button;
    };
    m_install = makeButton(VMAction::install, VMActions::hiddenWhileUnavailable);
    Style::makeProminent(m_install);
    m_start = makeButton(VMAction::start);
    m_shutDown = makeButton(VMAction::shutDown);
    m_restart = makeButton(VMAction::restart);
    m_stop = makeButton(VMAction::forceStop);
    m_pause = makeButton(VMAction::pause);
    m_resume = makeButton(VMAction::resume);
    m_console = makeButton(VMAction::console);
    m_settings = makeButton(VMAction::settings);
    m_settings->setText(QStringLiteral("Settings")); // the card's buttons open without asking more
    m_finishInstall = makeButton(VMAction::finishInstall, VMActions::hiddenWhileUnavailable);
    m_clone = makeButton(VMAction::clone);
    m_delete = makeButton(VMAction::deleteVM);
    column->addWidget(buttonsHost);

    if (appState) {
        connect(appState, &AppState::selectedVMIDChanged, this, &VMCardView::updateSelection);
        connect(&appState->vmManager()->library(), &VMLibrary::metadataProblemsChanged, this, &VMCardView::refresh);
    }
    // Comes last, because it runs refresh() and updateSelection(), which use the widgets made
    // above.
    setVirtualMachine(vm);
}

void VMCardView::setVirtualMachine(VirtualMachine *vm)
{
    // Only the same VM returns early. Null goes on, because the card may show an unreadable bundle
    // that has to be cleared, or its VM may have been destroyed.
    if (vm == m_vm && vm) {
        return;
    }
    if (m_vm) {
        disconnect(m_vm, nullptr, this, nullptr);
    }
    m_vm = vm;
    // Cleared before refresh() runs, which looks at the bundle first and would go on showing it.
    m_unreadable.reset();
    if (vm) {
        connect(vm, &VirtualMachine::changed, this, &VMCardView::refresh);
    }
    m_actions->setVirtualMachine(vm);
    refresh();
    updateSelection();
}

void VMCardView::setUnreadableBundle(const UnreadableBundle &bundle)
{
    // An empty optional is unequal to any bundle, so a card that shows a VM goes on; only the same
    // bundle again is skipped.
    if (m_unreadable == bundle) {
        return;
    }
    // Has to come before the assignment, because it resets m_unreadable. It also drops the old
    // VM's connections and disables the actions.
    setVirtualMachine(nullptr);
    m_unreadable = bundle;
    refresh();
    updateSelection();
}

// Puts a sample into the text lines and shows the optional rows of a VM's card together, which
// gives the layout with nothing left out. The state lasts only until the next VM or bundle is set,
// when visibility is worked out afresh.
void VMCardView::showEverythingForMeasurement()
{
    // Hides the parts of an unreadable bundle. Without a VM, refresh() returns before it writes
    // the texts, so it does not overwrite the samples.
    setVirtualMachine(nullptr);
    // A capital and a letter with a descender, so the sample takes up the line both above and
    // below the baseline.
    const QString sample = QStringLiteral("Xg");
    m_name->setText(sample);
    m_guest->setText(sample);
    m_hostUsage->setText(sample);
    m_problem->setText(sample);
    for (IconLabel *label : {m_architecture, m_cores, m_memory, m_disk, m_installation, m_backend}) {
        label->setText(sample);
    }
    m_badge->setState(VMState::poweredOff);
    // Includes the two buttons that their binding hides while disabled, Install and Finish
    // Install.
    for (QWidget *widget : std::initializer_list<QWidget *>{m_hostUsage, m_problem, m_installation, m_backend, m_install,
                                                            m_start, m_shutDown, m_restart, m_stop, m_pause, m_resume,
                                                            m_console, m_settings, m_finishInstall, m_clone, m_delete}) {
        widget->setVisible(true);
    }
}

// Matches the text a button has now, so on the card it is “Settings” and not “Settings…”. Hidden
// and disabled buttons are found too; null means that no text matched.
QPushButton *VMCardView::button(const QString &text) const
{
    for (QPushButton *candidate : {m_install, m_start, m_shutDown, m_restart, m_stop, m_pause, m_resume, m_console, m_settings,
                                   m_finishInstall, m_clone, m_delete, m_showInFileManager}) {
        if (candidate->text() == text) {
            return candidate;
        }
    }
    return nullptr;
}

// Handles three cases in this order: an unreadable bundle, no subject, and a VM. The first two
// return early, so what follows may use m_vm.
void VMCardView::refresh()
{
    const bool unreadable = m_unreadable.has_value();
    // Both groups are set on each run, because the same card can change from a VM to a bundle and
    // back.
    for (QWidget *machineOnly : std::initializer_list<QWidget *>{m_badge, m_architecture, m_cores, m_memory, m_disk,
                                                                 m_backend, m_buttonsHost}) {
        machineOnly->setVisible(!unreadable);
    }
    for (QWidget *bundleOnly : std::initializer_list<QWidget *>{m_reason, m_path, m_unreadableActions}) {
        bundleOnly->setVisible(unreadable);
    }
    // Put back first on each run; otherwise a VM shown after an unreadable bundle would keep the
    // secondary colour.
    m_name->setPalette(m_namePalette);
    if (unreadable) {
        // Drawn as disabled: the name in the secondary colour and nothing of a VM, only the way to
        // its files.
        Style::setSecondary(m_name);
        m_name->setText(m_unreadable->folderName());
        m_guest->setText(QStringLiteral("Cannot be opened"));
        m_reason->setText(m_unreadable->reason);
        m_path->setText(m_unreadable->path);
        m_path->setToolTip(m_unreadable->path);
        // These three are in neither group above, because for a VM their visibility depends on its
        // data; here they are hidden outright.
        for (QWidget *line : std::initializer_list<QWidget *>{m_hostUsage, m_installation, m_problem}) {
            line->hide();
        }
        setAccessibleName(m_unreadable->folderName());
        setAccessibleDescription(QStringLiteral("Cannot be opened: ") + m_unreadable->reason);
        return;
    }
    // Removes the “Cannot be opened” description that an earlier bundle may have left.
    setAccessibleDescription(QString());
    // The visible texts keep their last values here; only the accessible name is cleared.
    if (!m_vm) {
        setAccessibleName(QString());
        return;
    }
    const VMConfiguration &configuration = m_vm->configuration();
    m_name->setText(configuration.name);
    m_guest->setText(displayName(configuration.guestOS));
    m_badge->setState(m_vm->state());
    m_architecture->setText(architecture(configuration.guestOS));
    // A size this computer cannot give the VM (a damaged or foreign config.json) is shown as a problem,
    // with the validator's sentence as its tooltip, not as a fact.
    const VMHardwareRanges ranges = m_appState ? m_appState->vmManager()->systemCapabilities().ranges(configuration.backend)
                                               : VMHardwareRanges{{configuration.cpuCount, configuration.cpuCount},
                                                                  {configuration.memorySizeBytes, configuration.memorySizeBytes}};
    // Without an AppState there is no host to compare with, so both bounds of each range are the
    // configured value itself, for example 4 and 4 for 4 cores.
    const bool cpuCountFits = ranges.cpuCount.contains(configuration.cpuCount);
    m_cores->setText(cpuCountFits ? QString::number(configuration.cpuCount) + QStringLiteral(" cores")
                                  : QStringLiteral("Invalid CPU count"));
    // Set in both cases, so that a value that fits again clears the sentence of an earlier one.
    // The validator's error is built only for its text and is not thrown.
    m_cores->setToolTip(cpuCountFits ? QString()
                                     : QString::fromUtf8(VMConfigurationValidationError::invalidCPUCount(
                                                             configuration.cpuCount, ranges.cpuCount.lower,
                                                             ranges.cpuCount.upper)
                                                             .what()));
    const bool memoryFits = ranges.memory.contains(configuration.memorySizeBytes);
    m_memory->setText(memoryFits ? binaryByteAmount(configuration.memorySizeBytes) + QStringLiteral(" RAM")
                                 : QStringLiteral("Invalid memory size"));
    m_memory->setToolTip(memoryFits ? QString()
                                    : QString::fromUtf8(VMConfigurationValidationError::invalidMemory(
                                                            configuration.memorySizeBytes, ranges.memory.lower,
                                                            ranges.memory.upper)
                                                            .what()));
    m_disk->setText(ByteFormat::wholeGiB(configuration.diskSizeBytes) + QStringLiteral(" disk"));

    const auto usage = m_vm->actualDiskUsageBytes();
    // An unknown usage hides the line instead of showing a size of zero.
    m_hostUsage->setVisible(usage.has_value());
    m_hostUsage->setText(usage ? QStringLiteral("Host usage: ") + ByteFormat::fileSize(*usage) : QString());

    const VMInstallationState installation = m_vm->installationState();
    // The line disappears only with a completed installation; any other state is spelled out.
    m_installation->setVisible(installation != VMInstallationState::completed);
    m_installation->setText(displayName(installation));

    m_backend->setText(HostPlatform::backendName(configuration.backend));
    m_backend->setSystemImage(HostPlatform::backendSymbol(configuration.backend));

    // The last failure, else a damaged metadata.json (kept, not lost) that the last load found: a
    // short line, the whole sentence with its reason in the tooltip.
    std::optional<QString> problem = m_vm->lastError();
    QString problemDetail = problem.value_or(QString());
    // The library is asked only when there is no last error, so a damaged metadata file never
    // replaces the VM's own failure.
    if (const std::optional<QString> metadataProblem =
            m_appState && !problem ? m_appState->vmManager()->library().metadataProblem(m_vm->id()) : std::nullopt) {
        problem = QStringLiteral("metadata.json is damaged and kept; the VM uses fresh metadata.");
        problemDetail = *metadataProblem;
    }
    // Text and tooltip are written even when there is no problem, which clears those of an earlier
    // one.
    m_problem->setVisible(problem.has_value());
    m_problem->setText(problem.value_or(QString()));
    m_problem->setToolTip(problemDetail);

    // A guest that ignored Shut Down: Force Stop is what is left.
    m_stop->setToolTip(m_vm->shutdownOverdue() ? QStringLiteral("The guest has not shut down; Force Stop ends it now.")
                                               : QString());
    setAccessibleName(configuration.name);
}

// The id for selecting the card: the bundle's, else the VM's, else none for a card without a
// subject.
std::optional<QUuid> VMCardView::shownID() const
{
    if (m_unreadable) {
        return m_unreadable->id();
    }
    return m_vm ? std::optional<QUuid>(m_vm->id()) : std::nullopt;
}

void VMCardView::showInFileManager()
{
    if (!m_unreadable) {
        return;
    }
    // fromLocalFile() encodes characters such as # that would otherwise be read as part of the
    // URL's syntax.
    const QUrl folder = QUrl::fromLocalFile(m_unreadable->path);
    const FolderOpener &opener = folderOpener();
    // An opener that was set replaces the desktop service completely. Either one answers false
    // when the folder could not be opened, and that becomes the error message.
    const bool opened = opener ? opener(folder) : QDesktopServices::openUrl(folder);
    if (!opened && m_appState) {
        m_appState->setErrorMessage(
            QStringLiteral("The folder %1 could not be shown in a file manager.").arg(m_unreadable->path));
    }
}

void VMCardView::updateSelection()
{
    const std::optional<QUuid> shown = shownID();
    // `shown` is tested first, because a card without a subject would otherwise match an empty
    // selection and be drawn as selected.
    const bool selected = shown && m_appState && m_appState->selectedVMID() == shown;
    // Repaints only when the answer changed, since a new selection reaches each card but usually
    // alters few of them.
    if (selected != m_selected) {
        m_selected = selected;
        update();
    }
}

void VMCardView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Inset by half a pixel so that a pen of width 1 covers whole pixels: on a card 200 wide the
    // box runs from 0.5 to 199.5, and the line fills the first and the last pixel column.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // Colours from the palette only, so the card follows a light or dark desktop.
    const QColor fill = palette().color(QPalette::Base);
    QPainterPath path;
    path.addRoundedRect(box, 16, 16);
    // A bundle that cannot be opened is drawn as a disabled card.
    painter.fillPath(path, m_unreadable ? palette().color(QPalette::Disabled, QPalette::Window) : fill);
    // The border alone marks the selection, by the highlight colour and double width.
    QPen border(m_selected ? palette().color(QPalette::Highlight) : Style::quaternary(), m_selected ? 2 : 1);
    painter.setPen(border);
    painter.drawPath(path);
}

void VMCardView::mousePressEvent(QMouseEvent *event)
{
    // An unreadable bundle can be selected as well, through its own id. The repaint follows from
    // selectedVMIDChanged and is not asked for here.
    if (const std::optional<QUuid> shown = shownID(); event->button() == Qt::LeftButton && shown && m_appState) {
        m_appState->setSelectedVMID(shown);
    }
    // QWidget's handler ignores the event, so the press still travels on to the parent widget.
    QWidget::mousePressEvent(event);
}

} // namespace calvora
