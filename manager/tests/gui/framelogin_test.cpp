// The sign-in frame offscreen, on the real settings chain and store: what loading shows, what storing keeps
// and sends, the damaged text, the missing machine key, and where the focus starts.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <optional>

#include "FrameLogin.h"
#include "LogTestSupport.h"
#include "Paths.h"
#include "Quelmar.Configuration.h"
#include "Quelmar.FMX.Application.h"
#include "Quelmar.Security.h"
#include "Quelmar.ServiceLocator.h"
#include "TestSupport.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// The service as far as the sign-in page reaches it: the change texts it was sent. Like the real client,
// a send takes the pending changes away.
class TRecordingService : public IVpnComService {
public:
    // One entry for each send that carried changes.
    QStringList Saves;
    TSystemState GetSystemState() override { return {}; }
    bool IsUpdateAvailable() override { return false; }
    void SaveConfigurationAsync(const std::shared_ptr<IWritableConfiguration>& config) override {
        const QString changes = config->SerializeChanges();
        // A change text under 3 characters counts as no changes: nothing is recorded and nothing
        // is flushed. The last test uses the same measure for nothing pending.
        if (changes.size() < 3) return;
        Saves << changes;
        // Flushed after recording, so each later send carries only what changed since this one.
        config->FlushChanges();
    }
    void ConnectAsync(const QString&, const QString&) override {}
    void DisconnectAsync() override {}
    void ReloadServersAsync() override {}
    void UpdateServersLoadAsync() override {}
    void UpdateServersPingAsync(const QString&) override {}
    void SetKillSwitchAsync(bool) override {}
    void CheckAliveAsync() override {}
    void CheckConnectionAsync() override {}
    bool WaitForCalls(int) override { return true; }
    void AbandonWaits() override {}
};

QString Seal(const QString& user, const QString& password) {
    QString text;
    // A failed seal marks the test failed, but the text is still returned, so the case goes on and
    // shows what follows.
    EXPECT_TRUE(TCryptoHelper::EncryptCredentials(user, password, text));
    return text;
}

QStringList Open(const Variant& text) {
    QString user;
    QString password;
    // A marker in place of a pair, so a comparison with the expected pair fails and shows why.
    if (!TCryptoHelper::DecryptCredentials(text, user, password)) return {"(does not open)"};
    return {user, password};
}

// The value of an item in a change text; nullopt when it is not there.
std::optional<Variant> Item(const QString& changes, TConfigItemID item) {
    // The first attribute whose id is the item's configuration name.
    for (const TConfAttr& attr : ParseChanges(changes))
        if (attr.FID == ConfigItemName(item)) return attr.FValue;
    return std::nullopt;
}

class FrameLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        QString error;
        // Each test gets a new machine key under its own root, made before the settings chain that
        // seals and opens with it.
        ASSERT_TRUE(Security::CreateMachineKey(&error)) << error.toStdString();
        InitConfiguration(Container);
        Cfg = Container.Resolve<IWritableConfiguration>();
        Store = Container.Resolve<IObservableDynamicConfiguration>();
        Frame = new TfLogin(&Window);
        Frame->setParent(&Window);
        // All dependencies are set before Initialize, which wires the frame to them.
        Frame->FLog = Log;
        Frame->FCfg = Cfg;
        Frame->FLocalCfg = Store;
        Frame->FVPNService = Service;
        Frame->Initialize();
        // Exceptions thrown in the frame's handlers are recorded as "class from object name", so
        // tests can assert which ones came and from where.
        Application::SetExceptionHandler([this](const QObject* sender, const std::exception& e) {
            Unhandled << QStringLiteral("%1 from %2")
                             .arg(ExceptionClassName(e), sender ? sender->objectName() : "");
        });
    }
    void TearDown() override {
        Application::SetExceptionHandler({});
        // Services are unregistered so the next test starts with none of this one's.
        UnregisterServices();
    }

    // Settings as the service would have written them: the chain reads them, nothing is pending.
    void Stored(const Variant& credentials, bool save) {
        Cfg->SetValue(TConfigItemID::Credentials, credentials);
        Cfg->SetBool(TConfigItemID::SaveCredentials, save);
        // Flushed so nothing is pending, and a later send carries only what the frame itself
        // changed.
        Cfg->FlushChanges();
    }
    // As the user types and clicks: the box's change stores at once. Quietly, it does not.
    void Fill(const QString& user, const QString& password, bool save, bool quietly = false) {
        Frame->edtCredUsername->setText(user);
        Frame->edtCredPassword->setText(password);
        // A blocker on nullptr blocks nothing. Only a quiet fill silences the box, so ticking it
        // stores nothing until Stop.
        const QSignalBlocker blocker(quietly ? Frame->chkCredSave : nullptr);
        Frame->chkCredSave->setChecked(save);
    }

    ScopedRoot Root;
    TContainer Container;
    IWritableConfigurationPtr Cfg;
    IObservableDynamicConfigurationPtr Store;
    std::shared_ptr<RecordingLogger> Log = std::make_shared<RecordingLogger>();
    std::shared_ptr<TRecordingService> Service = std::make_shared<TRecordingService>();
    QWidget Window;
    TfLogin* Frame = nullptr;
    QStringList Unhandled;
};

TEST_F(FrameLoginTest, StartShowsWhatIsStoredFocusesTheFirstEmptyFieldAndSendsNothing) {
    struct TCase {
        const char* Name;
        std::optional<QStringList> Setting; // sealed into Credentials
        std::optional<QStringList> InStore; // sealed into the store's "credentials" first
        const char* Damaged;                // raw Credentials text
        bool Save;
        QStringList Shown;
        bool Checked;
        const char* Focus;
    };
    const TCase cases[] = {
        {"nothing", {}, {}, nullptr, false, {"", ""}, false, "edtCredUsername"},
        {"name only", QStringList{"alice", ""}, {}, nullptr, true, {"alice", ""}, true, "edtCredPassword"},
        {"both",
         QStringList{"alice", "s3cret"},
         {},
         nullptr,
         false,
         {"alice", "s3cret"},
         false,
         "btnServerList"},
        // This run's pair comes before the saved one.
        {"this run's",
         QStringList{"alice", "s3cret"},
         QStringList{"bob", "pw"},
         nullptr,
         true,
         {"bob", "pw"},
         true,
         "btnServerList"},
        {"damaged",
         {},
         {},
         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA",
         true,
         {"", ""},
         false,
         "edtCredUsername"},
        {"not base64", {}, {}, "%%%", true, {"", ""}, false, "edtCredUsername"},
    };
    Window.show();
    QApplication::setActiveWindow(&Window);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts stopped, with leftover text and the box set to the opposite of the
        // expected state. Start must then overwrite both fields and set the box itself.
        Frame->Stop();
        Fill("left", "over", !c.Checked, true);
        Service->Saves.clear();
        Log->Clear();
        // Variant() empties the store's pair when a case has none, so an earlier case's pair
        // cannot show through.
        Store->SetValue("credentials",
                        c.InStore ? Variant(Seal((*c.InStore)[0], (*c.InStore)[1])) : Variant());
        // A damaged text wins over a sealed setting, which wins over an empty one.
        Stored(c.Damaged   ? Variant(QString::fromLatin1(c.Damaged))
               : c.Setting ? Variant(Seal((*c.Setting)[0], (*c.Setting)[1]))
                           : Variant(QString()),
               c.Save);

        Frame->Start();
        EXPECT_TRUE(Frame->Started());
        EXPECT_EQ(QStringList({Frame->edtCredUsername->text(), Frame->edtCredPassword->text()}), c.Shown);
        EXPECT_EQ(Frame->chkCredSave->isChecked(), c.Checked);
        // Focus goes to the first empty field, or to the server list button when both are filled.
        EXPECT_EQ(Window.focusWidget() ? Window.focusWidget()->objectName() : QString(), c.Focus);
        const QStringList errors = Log->Lines(TLogLevel::Error);
        // Both damaged texts, the one that is not base64 included, log exactly one "Failed to get
        // credentials" error.
        if (c.Damaged) {
            ASSERT_EQ(errors.size(), 1) << Log->Lines().join('\n').toStdString();
            EXPECT_TRUE(errors[0].startsWith("Failed to get credentials: ")) << errors[0].toStdString();
        } else {
            EXPECT_TRUE(errors.isEmpty()) << errors.join('\n').toStdString();
        }
        // Loading and showing send nothing to the service.
        EXPECT_TRUE(Service->Saves.isEmpty()) << Service->Saves.join('\n').toStdString();
    }
}

TEST_F(FrameLoginTest, StoringKeepsThePairForThisRunAndSavesItOnlyWhenAsked) {
    struct TCase {
        const char* User;
        const char* Password;
        bool Save;
        QStringList InStore; // empty: the store's text is empty
        bool Kept;           // Credentials holds the pair; otherwise it is deleted
    };
    // The user name is trimmed (" alice " becomes "alice"), but the password is kept as typed,
    // spaces and CRLF included. An all-space name leaves the store's text empty and deletes
    // Credentials even with the box ticked.
    const TCase cases[] = {
        {" alice ", "pa ss\r\nword", true, {"alice", "pa ss\r\nword"}, true},
        {"alice", "s3cret", false, {"alice", "s3cret"}, false},
        {"  ", "s3cret", true, {}, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.User);
        // The saved flag is set opposite to the case's, so Stop always has a SaveCredentials
        // change to send, and exactly one save follows.
        Stored(Seal("old", "pair"), !c.Save);
        Frame->Start();
        Service->Saves.clear();
        // Quietly, so nothing is stored before Stop.
        Fill(c.User, c.Password, c.Save, true);
        Frame->Stop();
        EXPECT_FALSE(Frame->Started());

        const Variant inStore = Store->GetValue("credentials");
        if (c.InStore.isEmpty())
            EXPECT_TRUE(inStore.ToString().isEmpty());
        else
            EXPECT_EQ(Open(inStore), c.InStore);
        ASSERT_EQ(Service->Saves.size(), 1);
        const QString changes = Service->Saves[0];
        // A missing item reads as an empty Variant, and so as false.
        EXPECT_EQ(Item(changes, TConfigItemID::SaveCredentials).value_or(Variant()).ToBool(), c.Save);
        const std::optional<Variant> kept = Item(changes, TConfigItemID::Credentials);
        ASSERT_TRUE(kept.has_value()) << changes.toStdString();
        if (c.Kept)
            EXPECT_EQ(Open(*kept), c.InStore);
        else
            EXPECT_TRUE(kept->IsEmptyOrNull()) << changes.toStdString();
        // The change text never carries the password in the clear.
        EXPECT_FALSE(changes.contains(QString::fromLatin1(c.Password)));
        EXPECT_TRUE(Unhandled.isEmpty()) << Unhandled.join('\n').toStdString();
    }
}

TEST_F(FrameLoginTest, UntickingAfterTheStartDeletesTheSavedPairAtOnceAndKeepsItForThisRun) {
    Stored(Seal("alice", "s3cret"), true);
    Frame->Start();
    ASSERT_TRUE(Frame->chkCredSave->isChecked());
    // Not quiet: unticking stores at once, with no Stop.
    Frame->chkCredSave->setChecked(false);
    ASSERT_EQ(Service->Saves.size(), 1);
    EXPECT_EQ(Item(Service->Saves[0], TConfigItemID::SaveCredentials).value_or(Variant()).ToBool(), false);
    // The default "x" makes a missing Credentials item fail, so the item must be present and
    // empty.
    EXPECT_TRUE(
        Item(Service->Saves[0], TConfigItemID::Credentials).value_or(Variant(QString("x"))).IsEmptyOrNull())
        << Service->Saves[0].toStdString();
    // The pair stays in the store for this run after the saved copy is deleted.
    EXPECT_EQ(Open(Store->GetValue("credentials")), QStringList({"alice", "s3cret"}));
}

TEST_F(FrameLoginTest, WithoutTheMachineKeyAStoreFailsLoudlyChangesNothingAndTheFrameStillStops) {
    Frame->Start();
    // The key is removed after Start, so loading succeeds and only storing fails.
    ASSERT_TRUE(QFile::remove(Paths::MachineKeyFile()));
    Fill("alice", "s3cret", true);
    // The tick stores at once and throws; Stop stores again and throws again, yet the frame still
    // ends up stopped.
    EXPECT_EQ(Unhandled, QStringList({"ECryptoError from fLogin"}));
    Frame->Stop();
    EXPECT_EQ(Unhandled, QStringList({"ECryptoError from fLogin", "ECryptoError from fLogin"}));
    EXPECT_FALSE(Frame->Started());
    EXPECT_TRUE(Service->Saves.isEmpty()) << Service->Saves.join('\n').toStdString();
    EXPECT_TRUE(Store->GetValue("credentials").ToString().isEmpty());
    // No change is left pending in the settings chain after either failure.
    EXPECT_TRUE(Cfg->SerializeChanges().size() < 3) << Cfg->SerializeChanges().toStdString();
}

TEST_F(FrameLoginTest, ThePageShowsItsTextsAndHidesThePassword) {
    EXPECT_EQ(Frame->lblConnectHint->text(),
              "Please enter your credentials.\r\nYou can always change your login details in “Settings”.");
    EXPECT_EQ(Frame->chkCredSave->text(), "Save username and password");
    EXPECT_EQ(Frame->btnServerList->text(), "Servers List");
    EXPECT_EQ(Frame->edtCredPassword->echoMode(), QLineEdit::Password);
}

} // namespace

int main(int argc, char** argv) {
    // Offscreen unless the environment names a platform, set before QApplication chooses one.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
