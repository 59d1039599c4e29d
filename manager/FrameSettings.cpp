/*
 * The settings page. It builds one scrollable column of panels holding switches, radio groups,
 * combos, line edits and link buttons. Start loads them from the shared configuration FCfg and the
 * local store FLocalCfg. Every toggle, selection change or edit losing focus runs OptionsChange,
 * which validates, saves everything back and sends it to the service; Stop saves once more. The
 * FValidating flag stops the setChecked calls made while loading or validating from feeding back
 * into OptionsChange. The page also keeps an auto-start desktop entry in step with RunOnStartup,
 * forwards the action buttons to the VPN service, and can scroll to a named panel.
 */
#include "FrameSettings.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QEasingCurve>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "FormBase.h"
#include "IPHelpers.h"
#include "Quelmar.Configuration.Core.h"
#include "Quelmar.DesktopEntry.h"
#include "Quelmar.Dialogs.h"
#include "Quelmar.IPC.Core.h"
#include "Quelmar.Security.h"
#include "ShellUtils.h"

namespace Quelmar {

namespace {

using I = TConfigItemID;

// The local store's key for the encrypted credentials text, which lives there whether or not it is
// also saved in the shared configuration.
const QString KeyCredentials = QStringLiteral("credentials");
const QString KeyConnectionState = QStringLiteral("ConnectionState");
const QString KeyFirewallEnabled = QStringLiteral("FirewallEnabled");
const QString AutoStartEntryName = QStringLiteral("Quelmar.desktop");
// Compared with the store's ConnectionState to decide whether the reconnect note is shown or
// hidden.
constexpr int StateConnected = rcStateConnected;
constexpr int StateConnecting = rcStateConnecting;

// The text of a setting; a deleted one reads as Null.
QString TextOf(const Variant& value) {
    return value.IsEmptyOrNull() ? QString() : value.ToString();
}

// Compares without regard to case, so "TCP" and "tcp" both match; an empty protocol matches
// neither name.
bool ProtocolIs(const QString& protocol, const char* name) {
    return protocol.compare(QLatin1String(name), Qt::CaseInsensitive) == 0;
}

// A missing or null state reads as 0.
int StateOf(const Variant& value) {
    return value.IsEmptyOrNull() ? 0 : value.ToInt();
}

// Selects the item with the text, adding it at the end when the list lacks it.
void SelectComboText(QComboBox* combo, const QString& text) {
    // Only an exact, case-sensitive item matches. A stored port of 8080 is not among the items, so
    // "8080" is appended and selected, and it stays in the list for later loads. The
    // currentIndexChanged this emits reaches OptionsChange, which returns at once while loading.
    int index = combo->findText(text, Qt::MatchFixedString | Qt::MatchCaseSensitive);
    if (index < 0) {
        combo->addItem(text);
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
}

// What a multi-line setting reads back as: every line followed by CR LF.
QString LinesText(const QPlainTextEdit* memo) {
    // Example: the memo text "a\nb" becomes "a\r\nb\r\n". An empty memo saves as an empty string
    // rather than a lone CR LF.
    const QString text = memo->toPlainText();
    if (text.isEmpty()) return text;
    QString lines;
    for (const QString& line : text.split(QLatin1Char('\n')))
        lines += line + QStringLiteral("\r\n");
    return lines;
}

// The reverse of LinesText: "a\r\nb\r\n" becomes "a\nb". Only one trailing line break is dropped,
// so the memo does not grow an empty last line on each load.
QString MemoText(const QString& lines) {
    QString text = lines;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    if (text.endsWith(QLatin1Char('\n'))) text.chop(1);
    return text;
}

// ScrollTo finds panels by the object names given here, so a panel's name must be "pnl" followed
// by its section.
template <class T> T* Named(T* object, const char* name) {
    object->setObjectName(QString::fromLatin1(name));
    return object;
}

// Compares pointers only; a null sender matches a null entry.
bool IsOneOf(const QObject* sender, std::initializer_list<const QObject*> controls) {
    for (const QObject* c : controls)
        if (sender == c) return true;
    return false;
}

} // namespace

// The controls exist from here on, but they hold no values until Start runs LoadOptions.
TfSettings::TfSettings(QWidget* owner) : TfBase(owner) {
    setObjectName(QStringLiteral("fSettings"));
    CreateControls();
}

// ---- Layout
// ------------------------------------------------------------------------------------------------

QWidget* TfSettings::AddPanel(const char* name) {
    // Panels go into lClient's vertical layout in the order they are added. That order is both the
    // page order and the order ScrollTo walks past hidden panels.
    auto* panel = Named(new QWidget(lClient), name);
    SetStyleLookup(panel, QStringLiteral("settingspanelstyle"));
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(16, 8, 16, 8);
    lClient->layout()->addWidget(panel);
    return panel;
}

// CreateControls connects the toggled signal of every check box child to OptionsChange, so a
// switch needs no connection of its own.
QCheckBox* TfSettings::AddSwitch(QWidget* panel, const char* name, const QString& text) {
    auto* sw = Named(new QCheckBox(text, panel), name);
    SetStyleLookup(sw, QStringLiteral("switchstyle"));
    panel->layout()->addWidget(sw);
    return sw;
}

// Plain text keeps the hint's characters from being read as markup.
QLabel* TfSettings::AddHint(QWidget* panel, const QString& text) {
    auto* hint = new QLabel(text, panel);
    hint->setTextFormat(Qt::PlainText);
    hint->setWordWrap(true);
    SetStyleLookup(hint, QStringLiteral("hintlabelstyle"));
    panel->layout()->addWidget(hint);
    return hint;
}

// The zero margins align the row with the panel's other controls. Callers parent their widgets to
// row->parentWidget(), the row widget made here.
QHBoxLayout* TfSettings::AddRow(QWidget* panel) {
    auto* row = new QWidget(panel);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    panel->layout()->addWidget(row);
    return layout;
}

// Each button is written through the pointer passed in, which is how the member fields get set.
// The group, owned by the page, makes the buttons exclusive, and the trailing stretch keeps them
// at the left.
QButtonGroup*
TfSettings::AddRadioGroup(QWidget* panel, const char* groupName,
                          std::initializer_list<std::pair<QRadioButton**, TNamedText>> buttons) {
    QHBoxLayout* row = AddRow(panel);
    auto* group = Named(new QButtonGroup(this), groupName);
    for (const auto& [button, named] : buttons) {
        *button = Named(new QRadioButton(named.second, row->parentWidget()), named.first);
        row->addWidget(*button);
        group->addButton(*button);
    }
    row->addStretch(1);
    return group;
}

// Every DNS edit goes into pnlCustomDNS. The event filter lets eventFilter save on focus out and
// check dots as they are typed.
QLineEdit* TfSettings::AddDNSEdit(const char* name, const QString& label) {
    QHBoxLayout* row = AddRow(pnlCustomDNS);
    auto* edit = Named(new QLineEdit(row->parentWidget()), name);
    edit->setMaxLength(MaxDNSLength);
    // Typed and pasted text alike keeps to digits and dots; the dot rules apply to typing.
    edit->setValidator(new QRegularExpressionValidator(
        QRegularExpression(QStringLiteral("[0-9.]{0,%1}").arg(MaxDNSLength)), edit));
    // Asks a virtual keyboard for a numeric layout.
    edit->setInputMethodHints(Qt::ImhFormattedNumbersOnly);
    edit->installEventFilter(this);
    row->addWidget(new QLabel(label, row->parentWidget()));
    row->addWidget(edit, 1);
    return edit;
}

// With a caption, the label takes the stretch and pushes the button to the right. Without one, the
// trailing stretch keeps the button at the left.
QPushButton* TfSettings::AddAction(QWidget* panel, const QString& text, const char* name,
                                   const QString& link) {
    QHBoxLayout* row = AddRow(panel);
    if (!text.isEmpty()) row->addWidget(new QLabel(text, row->parentWidget()), 1);
    auto* button = Named(new QPushButton(link, row->parentWidget()), name);
    SetStyleLookup(button, QStringLiteral("linkbuttonstyle"));
    row->addWidget(button);
    if (text.isEmpty()) row->addStretch(1);
    return button;
}

void TfSettings::CreateControls() {
    auto* frameLayout = new QVBoxLayout(this);
    frameLayout->setContentsMargins(0, 0, 0, 0);
    frameLayout->setSpacing(0);

    sbContent = Named(new QScrollArea(this), "sbContent");
    sbContent->setFrameShape(QFrame::NoFrame);
    sbContent->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The panels take the page's width; hidden panels take no room, so hiding one closes its gap.
    sbContent->setWidgetResizable(true);
    // lClient holds every panel; AddPanel, ScrollTo and the layout's stretch all rely on that.
    lClient = Named(new QWidget(sbContent), "lClient");
    auto* clientLayout = new QVBoxLayout(lClient);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    clientLayout->setSpacing(0);
    frameLayout->addWidget(sbContent, 1);

    pnlCred = AddPanel("pnlCred");
    QHBoxLayout* credRow = AddRow(pnlCred);
    edtCredUsername = Named(new QLineEdit(credRow->parentWidget()), "edtCredUsername");
    edtCredPassword = Named(new QLineEdit(credRow->parentWidget()), "edtCredPassword");
    edtCredPassword->setEchoMode(QLineEdit::Password);
    credRow->addWidget(new QLabel(QStringLiteral("Username:"), credRow->parentWidget()));
    credRow->addWidget(edtCredUsername, 1);
    credRow->addWidget(new QLabel(QStringLiteral("Password:"), credRow->parentWidget()));
    credRow->addWidget(edtCredPassword, 1);
    chkCredSave = Named(new QCheckBox(QStringLiteral("Save username and password"), pnlCred), "chkCredSave");
    pnlCred->layout()->addWidget(chkCredSave);

    pnlAutoStart = AddPanel("pnlAutoStart");
    swAutoStart = AddSwitch(pnlAutoStart, "swAutoStart", QStringLiteral("Start Quelmar at login"));
    pnlAutoConnect = AddPanel("pnlAutoConnect");
    swAutoConnect =
        AddSwitch(pnlAutoConnect, "swAutoConnect", QStringLiteral("Auto connect to last server used"));

    pnlProtocol = AddPanel("pnlProtocol");
    AddRadioGroup(pnlProtocol, "Protocol",
                  {{&rbProtocolUDP, {"rbProtocolUDP", QStringLiteral("UDP")}},
                   {&rbProtocolTCP, {"rbProtocolTCP", QStringLiteral("TCP")}}});
    AddHint(pnlProtocol,
            QStringLiteral("Sometimes changing between UDP and TCP can speed up a connection or allow "
                           "for a connection to break through if it’s being blocked by an upstream "
                           "firewall"));

    pnlPort = AddPanel("pnlPort");
    cbPort = Named(new QComboBox(pnlPort), "cbPort");
    // Index 0, "Default", stands for port 0 in SaveOptions and LoadPortSelection. Every other item
    // parses as a port number.
    cbPort->addItems({QStringLiteral("Default"), QStringLiteral("53"), QStringLiteral("111"),
                      QStringLiteral("443"), QStringLiteral("996"), QStringLiteral("1194"),
                      QStringLiteral("1195"), QStringLiteral("8292"), QStringLiteral("45453")});
    // Twelve is more than the nine items, so the whole list shows without scrolling.
    cbPort->setMaxVisibleItems(12);
    pnlPort->layout()->addWidget(cbPort);
    AddHint(pnlPort,
            QStringLiteral("Sometimes changing between ports can speed up a connection or allow for a "
                           "connection to break through if it’s being blocked by an upstream firewall"));

    pnlMin = AddPanel("pnlMin");
    AddRadioGroup(pnlMin, "Min",
                  {{&rbMinTray, {"rbMinTray", QStringLiteral("Tray")}},
                   {&rbMinTaskbar, {"rbMinTaskbar", QStringLiteral("Tray and Taskbar")}}});
    chkMin = Named(new QCheckBox(QStringLiteral("Always start minimized"), pnlMin), "chkMin");
    pnlMin->layout()->addWidget(chkMin);

    pnlUpdates = AddPanel("pnlUpdates");
    swUpdates = AddSwitch(pnlUpdates, "swUpdates", QStringLiteral("Check for Updates daily"));
    // lblUpdatesCheck is a push button styled as a link and connected to lblUpdatesCheckClick.
    lblUpdatesCheck = AddAction(pnlUpdates, QString(), "lblUpdatesCheck", QStringLiteral("Check now"));

    pnlSound = AddPanel("pnlSound");
    swSound = AddSwitch(pnlSound, "swSound", QStringLiteral("Sound notifications"));
    pnlReconnect = AddPanel("pnlReconnect");
    swReconnect =
        AddSwitch(pnlReconnect, "swReconnect", QStringLiteral("Auto reconnect to last server used"));
    // A panel of its own so UpdateDependentControls can show it only while swKillSw is on.
    pnlReconnectHint = AddPanel("pnlReconnectHint");
    AddHint(pnlReconnectHint, QStringLiteral("Auto Reconnect is unavailable when Kill Switch is turned on"));

    pnlKillSwFirewall = AddPanel("pnlKillSwFirewall");
    swKillSwFirewall =
        AddSwitch(pnlKillSwFirewall, "swKillSwFirewall", QStringLiteral("Kill Switch (via the firewall)"));
    AddHint(
        pnlKillSwFirewall,
        QStringLiteral("In case of VPN disconnection It blocks your Internet via the firewall until you try "
                       "to connect to a VPN server or if you click “Exit” in the app. It will also prevent "
                       "your IP from being exposed during the VPN connecting stage."));
    // Start shows this panel and disables the firewall kill switch when the local store says the
    // firewall is off.
    pnlFirewallOffHint = AddPanel("pnlFirewallOffHint");
    AddHint(pnlFirewallOffHint,
            QStringLiteral("This option is available only when the firewall service is enabled"));

    pnlKillSw = AddPanel("pnlKillSw");
    swKillSw = AddSwitch(pnlKillSw, "swKillSw", QStringLiteral("Kill Switch (Nuclear option)"));
    AddHint(pnlKillSw,
            QStringLiteral("If disconnected It shutdowns your Internet by disabling WiFi/Ethernet to prevent "
                           "your  IP address from being exposed. It will turn Internet back on if you try to "
                           "re-connect or if you click the “Exit” button of the app."));

    pnlAntiDNS = AddPanel("pnlAntiDNS");
    swAntiDNS = AddSwitch(pnlAntiDNS, "swAntiDNS", QStringLiteral("Anti DNS Leak"));
    AddHint(pnlAntiDNS,
            QStringLiteral("Use Quelmar’s DNS servers to prevent your Internet provider from knowing "
                           "what domains you’re browsing."));
    pnlIPv6 = AddPanel("pnlIPv6");
    swIPv6 = AddSwitch(pnlIPv6, "swIPv6", QStringLiteral("IPv6 Leak protection"));
    pnlAds = AddPanel("pnlAds");
    // "&&" shows one "&" on a button.
    swAds = AddSwitch(pnlAds, "swAds", QStringLiteral("Ad Block && Malware Prevent"));
    AddHint(pnlAds,
            QStringLiteral("Block Ads from showing. Block access to malware, scam and other malicious "
                           "web sites and content."));

    pnlCustomDNSSwitch = AddPanel("pnlCustomDNSSwitch");
    swCustomDNS = AddSwitch(pnlCustomDNSSwitch, "swCustomDNS", QStringLiteral("Custom DNS Servers"));
    AddHint(pnlCustomDNSSwitch,
            QStringLiteral("When turned on Ad Block and Anti DNS Leak will be automatically set to off."));
    // Visible only while swCustomDNS is on (UpdateDependentControls).
    pnlCustomDNS = AddPanel("pnlCustomDNS");
    edtCustomDNS1 = AddDNSEdit("edtCustomDNS1", QStringLiteral("Primary DNS:"));
    edtCustomDNS2 = AddDNSEdit("edtCustomDNS2", QStringLiteral("Secondary DNS:"));

    pnlDistanceKm = AddPanel("pnlDistanceKm");
    swDistanceKm =
        AddSwitch(pnlDistanceKm, "swDistanceKm", QStringLiteral("Show server distance in kilometers"));
    AddHint(pnlDistanceKm, QStringLiteral("Turn off to show distance in imperial units (miles)"));

    pnlChangeIP = AddPanel("pnlChangeIP");
    swChangeIP =
        AddSwitch(pnlChangeIP, "swChangeIP", QStringLiteral("Automatically change IP address / VPN server"));
    QHBoxLayout* intervalRow = AddRow(pnlChangeIP);
    cbChangeIP = Named(new QComboBox(intervalRow->parentWidget()), "cbChangeIP");
    cbChangeIP->addItems(
        {QStringLiteral("3"), QStringLiteral("10"), QStringLiteral("30"), QStringLiteral("60")});
    // Index 3 is "60". LoadOptions then selects the stored interval, adding it when it is not in
    // the list.
    cbChangeIP->setCurrentIndex(3);
    intervalRow->addWidget(cbChangeIP);
    intervalRow->addWidget(new QLabel(QStringLiteral("minutes"), intervalRow->parentWidget()));
    intervalRow->addStretch(1);
    // The automatic IP change is not offered on this page.
    pnlChangeIP->hide();

    pnlCustomSettings = AddPanel("pnlCustomSettings");
    swCustomSettings = AddSwitch(pnlCustomSettings, "swCustomSettings",
                                 QStringLiteral("Add the following settings to servers (advanced)"));
    edtCustomSettings = Named(new QPlainTextEdit(pnlCustomSettings), "edtCustomSettings");
    // Like the other edits, this memo saves on focus out, not on each keystroke.
    edtCustomSettings->installEventFilter(this);
    pnlCustomSettings->layout()->addWidget(edtCustomSettings);

    Panel1 = AddPanel("Panel1");
    btnUpdateServers = AddAction(Panel1, QStringLiteral("Click here to update servers"), "btnUpdateServers",
                                 QStringLiteral("Update Servers"));
    btnResetDNS = AddAction(Panel1, QStringLiteral("Click here to Reset DNS to default"), "btnResetDNS",
                            QStringLiteral("Reset DNS"));
    // The closing stretch keeps the panels packed at the top when they are shorter than the view.
    clientLayout->addStretch(1);
    sbContent->setWidget(lClient);

    lBottom = Named(new QWidget(this), "lBottom");
    auto* bottomLayout = new QHBoxLayout(lBottom);
    bottomLayout->addWidget(
        new QLabel(QStringLiteral("Changes will not take effect until you reconnect"), lBottom));
    // Stays hidden until ShowReconnectHint sees a connection-affecting change while connected or
    // connecting.
    lBottom->hide();
    frameLayout->addWidget(lBottom);

    // Animates the scroll bar's value; ScrollTo uses it when asked to animate.
    FScrollAnimation = new QPropertyAnimation(sbContent->verticalScrollBar(), "value", this);
    FScrollAnimation->setDuration(ScrollDurationMs);
    FScrollAnimation->setEasingCurve(QEasingCurve::OutQuint);
    // While the page is still being laid out a jump keeps its panel at the top; the user's own scrolling
    // ends that.
    connect(sbContent->verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] {
        if (FScrollTarget) sbContent->verticalScrollBar()->setValue(FScrollTarget->y());
    });
    connect(sbContent->verticalScrollBar(), &QScrollBar::actionTriggered, this,
            [this] { FScrollTarget.clear(); });

    // These connections are made after every control exists, so findChildren sees all check boxes
    // and radio buttons. When the user picks another radio button, the deselected one also emits
    // toggled; ValidateOptions changes the protocol only for the button that is now checked.
    for (QCheckBox* box : findChildren<QCheckBox*>())
        connect(box, &QCheckBox::toggled, this, [this, box] { OptionsChange(box); });
    for (QRadioButton* radio : findChildren<QRadioButton*>())
        connect(radio, &QRadioButton::toggled, this, [this, radio] { OptionsChange(radio); });
    for (QComboBox* combo : {cbPort, cbChangeIP})
        connect(combo, &QComboBox::currentIndexChanged, this, [this, combo] { OptionsChange(combo); });
    // These edits report changes only through the FocusOut handling in eventFilter.
    for (QLineEdit* edit : {edtCredUsername, edtCredPassword})
        edit->installEventFilter(this);
    connect(btnUpdateServers, &QPushButton::clicked, this, &TfSettings::btnUpdateServersClick);
    connect(btnResetDNS, &QPushButton::clicked, this, &TfSettings::btnResetDNSClick);
    connect(lblUpdatesCheck, &QPushButton::clicked, this, &TfSettings::lblUpdatesCheckClick);
}

// Losing focus in any watched edit saves once. Returning true for a refused key drops it before it
// reaches the DNS edit; every other event goes on to the base filter.
bool TfSettings::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::FocusOut &&
        IsOneOf(watched, {edtCredUsername, edtCredPassword, edtCustomDNS1, edtCustomDNS2, edtCustomSettings}))
        OptionsChange(watched);
    if (event->type() == QEvent::KeyPress && IsOneOf(watched, {edtCustomDNS1, edtCustomDNS2}) &&
        !AcceptDNSKey(static_cast<QLineEdit*>(watched), static_cast<QKeyEvent*>(event)->text()))
        return true;
    return TfBase::eventFilter(watched, event);
}

// Only a typed dot is checked. It needs a character before the caret that is not itself a dot, and
// fewer than three dots already in the text. Example: "10.0.0" with the caret at the end has '0'
// before it and two dots, so the dot is accepted. "10." with the caret at the end refuses a second
// dot, and a caret at 0 refuses any dot.
bool TfSettings::AcceptDNSKey(QLineEdit* edit, const QString& text) const {
    if (text != QStringLiteral(".")) return true;
    const int caret = edit->cursorPosition();
    const QString current = edit->text();
    return caret > 0 && current.at(caret - 1) != QLatin1Char('.') && current.count(QLatin1Char('.')) < 3;
}

// ---- Life cycle -------------------------------------------------------------------------------------------

void TfSettings::Start() {
    // FValidating is raised before anything changes, so the setChecked calls in LoadOptions emit
    // toggled but OptionsChange ignores them. The scope-exit notifier re-enables painting and
    // clears the flag even if loading throws.
    TfBase::Start();
    FValidating = true;
    setUpdatesEnabled(false);
    const auto done = MakeScopeExitNotifier([this] {
        setUpdatesEnabled(true);
        FValidating = false;
    });
    // This runs before LoadOptions so that, when the firewall is off, the config already holds
    // KillSwitchFirewall false and the switch loads unchecked and disabled.
    if (FLocalCfg->GetBool(KeyFirewallEnabled)) {
        swKillSwFirewall->setEnabled(true);
        pnlFirewallOffHint->hide();
    } else {
        FCfg->SetBool(I::KillSwitchFirewall, false);
        swKillSwFirewall->setEnabled(false);
        pnlFirewallOffHint->show();
    }
    LoadOptions();
    UpdateDependentControls(this);
}

// Clearing the jump target keeps later layout changes from moving the view. The guard keeps
// SaveOptions and UpdateDependentControls from setting off OptionsChange.
void TfSettings::Stop() {
    TfBase::Stop();
    FScrollTarget.clear();
    FValidating = true;
    const auto done = MakeScopeExitNotifier([this] { FValidating = false; });
    SaveOptions();
    UpdateDependentControls(this);
}

void TfSettings::LocalConfigChanged(const QString& key, const Variant& value) {
    // Only a change of the connection state matters here. Any state other than connected,
    // including connecting, hides the reconnect note, since a reconnect will pick up the saved
    // changes.
    if (key != KeyConnectionState || StateOf(value) == StateConnected) return;
    // The store may be written on a pool thread; the bar is a widget.
    QMetaObject::invokeMethod(this, [this] { lBottom->hide(); });
}

// ---- Options ----------------------------------------------------------------------------------------------

void TfSettings::LoadOptions() {
    // The local store is seeded once from the shared configuration, so credentials saved there
    // reach it on the first load. FCred keeps the encrypted text; FUsername and FPassword keep the
    // names it opened to, which SaveOptions compares against.
    if (FLocalCfg->GetEmpty(KeyCredentials))
        FLocalCfg->SetValue(KeyCredentials, FCfg->GetValue(I::Credentials));
    FCred = TextOf(FLocalCfg->GetValue(KeyCredentials));
    // Text that does not open leaves the names as they were.
    TCryptoHelper::DecryptCredentials(FCred, FUsername, FPassword);
    edtCredUsername->setText(FUsername);
    edtCredPassword->setText(FPassword);

    chkCredSave->setChecked(FCfg->GetBool(I::SaveCredentials));
    swAds->setChecked(FCfg->GetBool(I::BlockAds));
    swAutoStart->setChecked(FCfg->GetBool(I::RunOnStartup));
    swAutoConnect->setChecked(FCfg->GetBool(I::ConnectToLatest));
    // HideFromTaskbar on checks the Tray radio; off checks the Tray and Taskbar radio.
    const bool hideFromTaskbar = FCfg->GetBool(I::HideFromTaskbar);
    rbMinTray->setChecked(hideFromTaskbar);
    rbMinTaskbar->setChecked(!hideFromTaskbar);
    chkMin->setChecked(FCfg->GetBool(I::AlwaysMinimized));
    swUpdates->setChecked(FCfg->GetBool(I::VersionCheckScheduled));
    swSound->setChecked(FCfg->GetBool(I::SoundNotifications));
    swReconnect->setChecked(FCfg->GetBool(I::AutoReconnect));
    swKillSw->setChecked(FCfg->GetBool(I::KillSwitchNIC));
    swKillSwFirewall->setChecked(FCfg->GetBool(I::KillSwitchFirewall));
    swAntiDNS->setChecked(FCfg->GetBool(I::AntiDNSLeakEnabled));
    swIPv6->setChecked(FCfg->GetBool(I::BlockIPv6Traffic));
    edtCustomDNS1->setText(TextOf(FCfg->GetValue(I::PrimaryDNS)));
    edtCustomDNS2->setText(TextOf(FCfg->GetValue(I::SecondaryDNS)));
    swCustomDNS->setChecked(FCfg->GetBool(I::CustomDNS));
    (ProtocolIs(TextOf(FCfg->GetValue(I::ConnectionProtocol)), "tcp") ? rbProtocolTCP : rbProtocolUDP)
        ->setChecked(true);
    // The radio set just above checks TCP only when the stored protocol is tcp, in any case, and
    // UDP for anything else, empty included. The port is then read for that stored protocol, so an
    // empty protocol shows Default.
    LoadPortSelection();
    swDistanceKm->setChecked(FCfg->GetBool(I::UseMetricUnits));
    swChangeIP->setChecked(FCfg->GetBool(I::AutoChangeIP));
    // An interval missing from the list is appended and selected.
    SelectComboText(cbChangeIP, TextOf(FCfg->GetValue(I::AutoChangeIPInterval)));
    swCustomSettings->setChecked(FCfg->GetBool(I::CustomConfigLinesAllowed));
    edtCustomSettings->setPlainText(MemoText(TextOf(FCfg->GetValue(I::CustomConfigLines))));
}

// Writes every control into FCfg on each change and on Stop. The credentials are encrypted again
// only when the edits differ from the names last loaded or encrypted.
void TfSettings::SaveOptions() {
    FCfg->SetBool(I::SaveCredentials, chkCredSave->isChecked());
    if (edtCredUsername->text() != FUsername || edtCredPassword->text() != FPassword) {
        QString cred;
        if (TCryptoHelper::EncryptCredentials(edtCredUsername->text(), edtCredPassword->text(), cred)) {
            FCred = cred;
            // The edits now show what FCred holds: the next pass has nothing to encrypt again.
            FUsername = edtCredUsername->text();
            FPassword = edtCredPassword->text();
        }
        // A failure is reported by the credential protection; the credentials in use stay.
    }
    // The local store always takes the latest credentials. The shared configuration gets them only
    // while SaveCredentials is on, and otherwise has them deleted.
    if (!FCred.isEmpty()) FLocalCfg->SetValue(KeyCredentials, FCred);
    if (!FCred.isEmpty() && FCfg->GetBool(I::SaveCredentials))
        FCfg->SetValue(I::Credentials, FCred);
    else if (!TextOf(FCfg->GetValue(I::Credentials)).isEmpty())
        // Deleting what is not there would send the deletion again with every change.
        FCfg->SetValue(I::Credentials, Variant::Null());

    FCfg->SetBool(I::BlockAds, swAds->isChecked());
    FCfg->SetBool(I::RunOnStartup, swAutoStart->isChecked());
    FCfg->SetBool(I::ConnectToLatest, swAutoConnect->isChecked());
    // The negation of the taskbar radio, so with neither radio checked this saves true.
    FCfg->SetBool(I::HideFromTaskbar, !rbMinTaskbar->isChecked());
    FCfg->SetBool(I::AlwaysMinimized, chkMin->isChecked());
    FCfg->SetBool(I::VersionCheckScheduled, swUpdates->isChecked());
    FCfg->SetBool(I::SoundNotifications, swSound->isChecked());
    FCfg->SetBool(I::AutoReconnect, swReconnect->isChecked());
    FCfg->SetBool(I::KillSwitchNIC, swKillSw->isChecked());
    FCfg->SetBool(I::KillSwitchFirewall, swKillSwFirewall->isChecked());
    FCfg->SetBool(I::AntiDNSLeakEnabled, swAntiDNS->isChecked());
    FCfg->SetBool(I::BlockIPv6Traffic, swIPv6->isChecked());
    // An address that IPv4::IsValid rejects is saved as empty. For example, "10.0.0" saves ""
    // while the edit keeps showing "10.0.0" until the next load.
    const auto dns = [](const QLineEdit* edit) {
        return IPv4::IsValid(edit->text()) ? edit->text() : QString();
    };
    FCfg->SetValue(I::PrimaryDNS, dns(edtCustomDNS1));
    FCfg->SetValue(I::SecondaryDNS, dns(edtCustomDNS2));
    // Custom DNS is saved as on only while its switch is on and at least one edit holds text; with
    // both edits empty it saves off.
    FCfg->SetBool(I::CustomDNS, swCustomDNS->isChecked() &&
                                    (!edtCustomDNS1->text().isEmpty() || !edtCustomDNS2->text().isEmpty()));
    const QString protocol = TextOf(FCfg->GetValue(I::ConnectionProtocol));
    // Default, or no selection, stores 0. The port goes only under the current protocol's key, so
    // a protocol that is neither udp nor tcp stores no port.
    const int port = cbPort->currentIndex() < 1 ? 0 : cbPort->currentText().toInt();
    if (ProtocolIs(protocol, "udp")) FCfg->SetValue(I::UDPPort, port);
    if (ProtocolIs(protocol, "tcp")) FCfg->SetValue(I::TCPPort, port);
    FCfg->SetBool(I::UseMetricUnits, swDistanceKm->isChecked());
    FCfg->SetBool(I::AutoChangeIP, swChangeIP->isChecked());
    // The interval is stored as the item's text; with nothing selected the stored value is left
    // alone.
    if (cbChangeIP->currentIndex() >= 0) FCfg->SetValue(I::AutoChangeIPInterval, cbChangeIP->currentText());
    FCfg->SetBool(I::CustomConfigLinesAllowed, swCustomSettings->isChecked());
    FCfg->SetValue(I::CustomConfigLines, LinesText(edtCustomSettings));

    // Every save sends the whole configuration to the service, so each single change costs one
    // call.
    FVPNService->SaveConfigurationAsync(FCfg);
}

void TfSettings::ShowReconnectHint(QObject* sender) {
    // Only these controls affect a live connection. Credentials, start-up, tray, sound and unit
    // choices never show the note.
    const bool takesReconnect =
        IsOneOf(sender, {swAds, swKillSw, swKillSwFirewall, swAntiDNS, swIPv6, swCustomDNS, swChangeIP,
                         cbChangeIP, edtCustomDNS1, edtCustomDNS2, rbProtocolUDP, rbProtocolTCP, cbPort,
                         swCustomSettings, edtCustomSettings});
    const int state = StateOf(FLocalCfg->GetValue(KeyConnectionState));
    if (takesReconnect && (state == StateConnected || state == StateConnecting)) lBottom->show();
}

// ShowReconnectHint runs first, then the exclusions, then the protocol. All of it runs under
// FValidating, so the setChecked calls here do not come back into OptionsChange. It always returns
// true, so SaveOptions always follows.
bool TfSettings::ValidateOptions(QObject* sender) {
    ShowReconnectHint(sender);

    // Changing a member of a group, either way, switches the other members off.
    const auto exclude = [sender](std::initializer_list<QCheckBox*> group) {
        if (std::find(group.begin(), group.end(), sender) == group.end()) return;
        for (QCheckBox* member : group)
            if (member != sender) member->setChecked(false);
    };
    exclude({swKillSwFirewall, swKillSw});
    // Example: turning swAds on or off switches swAntiDNS and swCustomDNS off, and the two kill
    // switches exclude each other the same way.
    exclude({swAntiDNS, swAds, swCustomDNS});
    // Any change of swKillSw switches reconnect off; UpdateDependentControls then disables
    // reconnect while the kill switch is on.
    if (sender == swKillSw) swReconnect->setChecked(false);

    // The protocol is written to FCfg here, before SaveOptions. LoadPortSelection then shows the
    // new protocol's stored port, so SaveOptions writes that same port back. Without it, the old
    // protocol's port would be stored under the new protocol. The Min radios also pass through
    // here and change nothing.
    if (auto* radio = qobject_cast<QRadioButton*>(sender); radio && radio->isChecked()) {
        if (radio == rbProtocolUDP) FCfg->SetValue(I::ConnectionProtocol, QStringLiteral("udp"));
        if (radio == rbProtocolTCP) FCfg->SetValue(I::ConnectionProtocol, QStringLiteral("tcp"));
        LoadPortSelection();
    }

    // Touching either kill switch lifts one that is active now.
    if (sender == swKillSw || sender == swKillSwFirewall) FVPNService->SetKillSwitchAsync(false);
    return true;
}

// Example: with protocol udp and UDPPort 1194, "1194" is selected. A port of 0, a missing value or
// text that is not a number selects Default.
void TfSettings::LoadPortSelection() {
    const QString protocol = TextOf(FCfg->GetValue(I::ConnectionProtocol));
    int port = 0;
    if (ProtocolIs(protocol, "udp"))
        port = TextOf(FCfg->GetValue(I::UDPPort)).toInt();
    else if (ProtocolIs(protocol, "tcp"))
        port = TextOf(FCfg->GetValue(I::TCPPort)).toInt();
    if (port > 0)
        SelectComboText(cbPort, QString::number(port));
    else
        cbPort->setCurrentIndex(0);
}

// Dependent visibility and enabling follow the current check states. SetRunOnStartup then writes
// or removes the auto-start entry to match the config, on every change as well as on Start and
// Stop.
void TfSettings::UpdateDependentControls(QObject* sender) {
    pnlReconnectHint->setVisible(swKillSw->isChecked());
    swReconnect->setEnabled(!swKillSw->isChecked());
    pnlCustomDNS->setVisible(swCustomDNS->isChecked());
    edtCustomDNS1->setEnabled(swCustomDNS->isChecked());
    edtCustomDNS2->setEnabled(swCustomDNS->isChecked());
    edtCustomSettings->setEnabled(swCustomSettings->isChecked());
    // Focus moves to the memo only when the user has just turned its switch on.
    if (sender == swCustomSettings && swCustomSettings->isChecked()) edtCustomSettings->setFocus();
    cbChangeIP->setEnabled(swChangeIP->isChecked());
    SetRunOnStartup(FCfg->GetBool(I::RunOnStartup));
}

// The guard drops re-entrant calls from signals emitted while validating. Painting is off for the
// whole change, and the scope closes before update() so that the page repaints once, with painting
// already re-enabled.
void TfSettings::OptionsChange(QObject* sender) {
    if (FValidating) return;
    FValidating = true;
    setUpdatesEnabled(false);
    {
        const auto done = MakeScopeExitNotifier([this] {
            setUpdatesEnabled(true);
            FValidating = false;
        });
        if (ValidateOptions(sender)) {
            SaveOptions();
            UpdateDependentControls(sender);
        }
    }
    update();
}

// ---- Auto-start -------------------------------------------------------------------------------------------

void TfSettings::SetRunOnStartup(bool runOnStartup) {
    // Turning the option on writes a desktop entry that starts the QuelmarTray program from the
    // application's path. Turning it off removes the entry. Any failure only goes to the log as an
    // error number and the system's message for it.
    const QString folder = TShell::GetKnownPath(FOLDERID_Startup);
    int error = 0;
    if (folder.isEmpty()) {
        // Neither XDG_CONFIG_HOME nor HOME names a place for it.
        error = ENOENT;
    } else if (runOnStartup) {
        try {
            const QString tray = TShell::GetAppPath() + QStringLiteral("QuelmarTray");
            TDesktopEntry::Write(folder + AutoStartEntryName,
                                 {{QStringLiteral("Desktop Entry"),
                                   {{QStringLiteral("Type"), QStringLiteral("Application")},
                                    {QStringLiteral("Name"), QStringLiteral("Quelmar")},
                                    {QStringLiteral("Exec"), TDesktopEntry::ExecValue({tray})}}}});
        } catch (const EDesktopEntryError& e) {
            // The write error's number is taken from the exception, so strerror below can describe
            // it.
            error = e.Error();
        }
    } else if (!TDesktopEntry::Remove(folder + AutoStartEntryName)) {
        // Remove reports failure through its result; the reason is read from errno right away,
        // before another call can change it.
        error = errno;
    }
    if (error != 0)
        FLog->Error((runOnStartup ? QStringLiteral("Registry Write Error %1:%2")
                                  : QStringLiteral("Registry Delete Error %1:%2"))
                        .arg(error)
                        .arg(QString::fromLocal8Bit(std::strerror(error))));
}

// ---- Actions ----------------------------------------------------------------------------------------------

void TfSettings::btnUpdateServersClick() {
    // The flag stays set until ShowModal returns, so a click delivered while the dialog runs does
    // nothing. The scope-exit notifier clears it even if the dialog throws.
    if (FReloadingServers) return;
    FReloadingServers = true;
    const auto done = MakeScopeExitNotifier([this] { FReloadingServers = false; });
    FVPNService->ReloadServersAsync();
    TAppDialogs::Get()
        ->WithText(QStringLiteral("Updating Servers, please wait a few seconds..."))
        ->ShowModal();
}

void TfSettings::btnResetDNSClick() {
    // The service is asked to check the connection, and the dialog tells the user that this resets
    // DNS to the system default.
    FVPNService->CheckConnectionAsync();
    TAppDialogs::Get()
        ->WithText(
            QStringLiteral("Check and Reset DNS Servers task started. DNS servers will now be reset to "
                           "system default settings."))
        ->ShowModal();
}

void TfSettings::lblUpdatesCheckClick() {
    // The service sends its update message itself when there is a newer version.
    if (!FVPNService->IsUpdateAvailable())
        TAppDialogs::Get(QStringLiteral("dlgMessage"))
            ->WithText(QStringLiteral("No updates available"))
            ->ShowModal();
}

// ---- Scrolling --------------------------------------------------------------------------------------------

void TfSettings::ScrollTo(const QString& section, bool animate) {
    // The section is the panel name without "pnl": "AntiDNS" finds pnlAntiDNS. Only direct panels
    // of lClient qualify, so a nested widget with a matching name is ignored.
    QWidget* panel = findChild<QWidget*>(QStringLiteral("pnl") + section);
    if (!panel || panel->parentWidget() != lClient) return;
    // A hidden panel keeps its place in the order: the top of the next panel shown.
    const QLayout* order = lClient->layout();
    // Walks forward from the requested panel while the current one is hidden. "ChangeIP" is always
    // hidden, so it lands on pnlCustomSettings. When no shown panel follows, nothing scrolls.
    for (int i = order->indexOf(panel) + 1; panel && panel->isHidden(); ++i)
        panel = i < order->count() ? order->itemAt(i)->widget() : nullptr;
    if (!panel) return;
    // A running animation would otherwise keep moving the bar after the new jump.
    FScrollAnimation->stop();
    QScrollBar* bar = sbContent->verticalScrollBar();
    if (animate) {
        // With no jump target, rangeChanged cannot override the animation's values.
        FScrollTarget.clear();
        FScrollAnimation->setStartValue(bar->value());
        FScrollAnimation->setEndValue(panel->y());
        FScrollAnimation->start();
    } else {
        // Activating the layout first makes panel->y() current. FScrollTarget then reapplies that
        // position each time the scroll range changes, until the user scrolls or Stop or an
        // animated scroll clears it.
        lClient->layout()->activate();
        FScrollTarget = panel;
        bar->setValue(panel->y());
    }
}

} // namespace Quelmar
