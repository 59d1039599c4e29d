#pragma once
// The settings page: every persistent option the user may change, written as pending changes of the
// writable configuration and handed to the service at once; the per-user auto-start entry of the tray;
// and three actions (update servers, reset DNS, check for updates now).

#include <QPointer>
#include <QString>
#include <initializer_list>
#include <utility>

#include "FrameBase.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPropertyAnimation;
class QPushButton;
class QRadioButton;
class QScrollArea;
class QVBoxLayout;

namespace Quelmar {

class TfSettings : public TfBase {
    Q_OBJECT
public:
    static constexpr int ScrollDurationMs = 300;
    static constexpr int MaxDNSLength = 15;

    explicit TfSettings(QWidget* owner = nullptr);

    void Start() override;
    void Stop() override;

    // Scrolls the panel "pnl" + section to the top of the page; a hidden panel's place is the top of the next
    // panel shown. Any other name does nothing.
    void ScrollTo(const QString& section, bool animate);
    // The single change handler of every option control.
    void OptionsChange(QObject* sender);

    // The tray's auto-start entry "$XDG_CONFIG_HOME/autostart/Quelmar.desktop" follows the setting: written
    // (or rewritten) when on, removed when off. Failures are logged, never shown.
    void SetRunOnStartup(bool runOnStartup);

    // The controls, by their names on the page.
    QScrollArea* sbContent = nullptr;
    QWidget* lClient = nullptr;
    QWidget* pnlCred = nullptr;
    QWidget* pnlAutoStart = nullptr;
    QWidget* pnlAutoConnect = nullptr;
    QWidget* pnlProtocol = nullptr;
    QWidget* pnlPort = nullptr;
    QWidget* pnlMin = nullptr;
    QWidget* pnlUpdates = nullptr;
    QWidget* pnlSound = nullptr;
    QWidget* pnlReconnect = nullptr;
    QWidget* pnlReconnectHint = nullptr;
    QWidget* pnlKillSwFirewall = nullptr;
    QWidget* pnlFirewallOffHint = nullptr;
    QWidget* pnlKillSw = nullptr;
    QWidget* pnlAntiDNS = nullptr;
    QWidget* pnlIPv6 = nullptr;
    QWidget* pnlAds = nullptr;
    QWidget* pnlCustomDNSSwitch = nullptr;
    QWidget* pnlCustomDNS = nullptr;
    QWidget* pnlDistanceKm = nullptr;
    QWidget* pnlChangeIP = nullptr;
    QWidget* pnlCustomSettings = nullptr;
    QWidget* Panel1 = nullptr;
    QWidget* lBottom = nullptr;

    QCheckBox* chkCredSave = nullptr;
    QLineEdit* edtCredUsername = nullptr;
    QLineEdit* edtCredPassword = nullptr;
    QCheckBox* swAds = nullptr;
    QCheckBox* swAutoStart = nullptr;
    QCheckBox* swAutoConnect = nullptr;
    QRadioButton* rbMinTray = nullptr;
    QRadioButton* rbMinTaskbar = nullptr;
    QCheckBox* chkMin = nullptr;
    QCheckBox* swUpdates = nullptr;
    QPushButton* lblUpdatesCheck = nullptr;
    QCheckBox* swSound = nullptr;
    QCheckBox* swReconnect = nullptr;
    QCheckBox* swKillSw = nullptr;
    QCheckBox* swKillSwFirewall = nullptr;
    QCheckBox* swAntiDNS = nullptr;
    QCheckBox* swIPv6 = nullptr;
    QLineEdit* edtCustomDNS1 = nullptr;
    QLineEdit* edtCustomDNS2 = nullptr;
    QCheckBox* swCustomDNS = nullptr;
    QRadioButton* rbProtocolUDP = nullptr;
    QRadioButton* rbProtocolTCP = nullptr;
    QComboBox* cbPort = nullptr;
    QCheckBox* swDistanceKm = nullptr;
    QCheckBox* swChangeIP = nullptr;
    QComboBox* cbChangeIP = nullptr;
    QCheckBox* swCustomSettings = nullptr;
    QPlainTextEdit* edtCustomSettings = nullptr;
    QPushButton* btnUpdateServers = nullptr;
    QPushButton* btnResetDNS = nullptr;

protected:
    void LocalConfigChanged(const QString& key, const Variant& value) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void CreateControls();
    QWidget* AddPanel(const char* name);
    QCheckBox* AddSwitch(QWidget* panel, const char* name, const QString& text);
    QLabel* AddHint(QWidget* panel, const QString& text);
    // A row of controls at the end of the panel.
    QHBoxLayout* AddRow(QWidget* panel);
    using TNamedText = std::pair<const char*, QString>;
    QButtonGroup* AddRadioGroup(QWidget* panel, const char* groupName,
                                std::initializer_list<std::pair<QRadioButton**, TNamedText>> buttons);
    QLineEdit* AddDNSEdit(const char* name, const QString& label);
    // A link-like button, after its text when there is one.
    QPushButton* AddAction(QWidget* panel, const QString& text, const char* name, const QString& link);

    void LoadOptions();
    void SaveOptions();
    bool ValidateOptions(QObject* sender);
    void ShowReconnectHint(QObject* sender);
    void LoadPortSelection();
    void UpdateDependentControls(QObject* sender);
    // Whether a typed key may go into a DNS edit.
    bool AcceptDNSKey(QLineEdit* edit, const QString& text) const;

    void btnUpdateServersClick();
    void btnResetDNSClick();
    void lblUpdatesCheckClick();

    // An options pass runs: the change events it raises are ignored.
    bool FValidating = false;
    // The update-servers action runs, until its message box closes.
    bool FReloadingServers = false;
    QString FUsername;
    QString FPassword;
    QString FCred;
    QPropertyAnimation* FScrollAnimation = nullptr;
    // The panel a jump scrolled to: kept at the top while the page is still being laid out.
    QPointer<QWidget> FScrollTarget;
};

} // namespace Quelmar
