// The add-private-server dialog and its flow, offscreen: what the key filters let through, the modal
// results, and what an add, a refusal, Cancel and closing leave in the profile folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDirIterator>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <functional>
#include <sys/stat.h>

#include "CatalogueTestSupport.h"
#include "FormAddServer.h"
#include "FormMessageBox.h"
#include "FrameAddServer.h"
#include "Quelmar.Dialogs.h"
#include "Quelmar.FMX.Application.h"

using namespace Quelmar;
using namespace Quelmar::Testing;

namespace {

// Runs the action on the first modal window of class T that comes up while the events are processed and
// the owner of the watch lives.
template <class T> void WhenModal(QObject* owner, std::function<void(T*)> action) {
    // The timer is a child of the owner, so when the owner dies the watch dies with it, even if no
    // window of class T ever came up; in Run both watches end with the local watches object.
    auto* timer = new QTimer(owner);
    // Each 10 ms tick looks at the application's modal widget; a tick with no modal window, or
    // with one of another class, does nothing and the polling goes on, which is how two watches
    // for different classes can wait side by side.
    QObject::connect(timer, &QTimer::timeout, [timer, action] {
        if (auto* modal = qobject_cast<T*>(QApplication::activeModalWidget())) {
            // The timer is stopped before the action runs, so a tick that comes while the action
            // is still busy cannot run it a second time. This matters when the action opens
            // another modal loop, as a click on Add that brings up a message box does.
            timer->deleteLater();
            timer->stop();
            action(modal);
        }
    });
    // Started before the caller enters exec or the flow, so the first tick that finds the window
    // comes from inside that window's own modal loop.
    timer->start(10);
}

// Types each character as a keyboard would send it, letters beyond ASCII included.
void Type(QWidget* edit, const QString& text) {
    // Key_unknown with the character as the event's text makes the edit go by the text alone.
    // Characters with no Qt key code, such as ü, reach the key filters this way just as ASCII ones
    // do.
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &press);
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(c));
        QApplication::sendEvent(edit, &release);
    }
}

// Returns the permission bits together with the setuid, setgid and sticky bits, or 0 when the path
// cannot be read. A missing file therefore fails a check for 0664 instead of passing it.
mode_t Mode(const QString& path) {
    struct stat st {};
    // lstat reports a symbolic link's own mode, not the mode of the file it points to.
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(AddServerDialog, KeyFiltersLetOnlyTheirCharactersThroughWhileTyping) {
    struct TCase {
        const char* Edit;
        const char* Typed;
        const char* Expected;
    };
    // Worked cases: the IP edit keeps only ASCII digits and dots, so in " a1b.2-3,\t:٣" only 1,
    // the dot, 2 and 3 survive, giving "1.23". The name edit keeps ASCII letters and digits with
    // their case, so "Zürich.../x" becomes "Zrichx".
    const TCase cases[] = {
        {"edtIP", "198.18.5.5/x", "198.18.5.5"},
        {"edtIP", " a1b.2-3,\t:٣", "1.23"},
        {"edtServerName", "my server_2-b", "myserver2b"},
        {"edtServerName", "Zürich.../x", "Zrichx"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Typed);
        // A new dialog for each case, so text left over from an earlier case cannot join this
        // one's result.
        TfmAddServer dialog;
        auto* edit = dialog.findChild<QLineEdit*>(QString::fromLatin1(c.Edit));
        ASSERT_NE(edit, nullptr);
        Type(edit, QString::fromUtf8(c.Typed));
        EXPECT_EQ(edit->text(), QString::fromUtf8(c.Expected));
    }
}

TEST(AddServerDialog, EditingKeysAndPastePass) {
    TfmAddServer dialog;
    // Trace: "12.34", then Backspace gives "12.3", Home and Delete give "2.3", End and "9" give
    // "2.39". The editing keys get through the filters.
    QTest::keyClicks(dialog.edtIP, "12.34");
    QTest::keyClick(dialog.edtIP, Qt::Key_Backspace);
    QTest::keyClick(dialog.edtIP, Qt::Key_Home);
    QTest::keyClick(dialog.edtIP, Qt::Key_Delete);
    QTest::keyClick(dialog.edtIP, Qt::Key_End);
    QTest::keyClicks(dialog.edtIP, "9");
    EXPECT_EQ(dialog.edtIP->text(), "2.39");

    // Pasted text is the catalogue's to judge.
    QApplication::clipboard()->setText("../x y");
    // Ctrl+V goes around the per-character filter: the pasted text arrives whole, slash and space
    // included, and is judged only when the server is added.
    QTest::keyClick(dialog.edtServerName, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(dialog.ServerName(), "../x y");
    // Cleared first so the pasted address replaces the edit's text instead of joining it.
    dialog.edtIP->clear();
    QApplication::clipboard()->setText("198.18.5.x");
    QTest::keyClick(dialog.edtIP, Qt::Key_V, Qt::ControlModifier);
    EXPECT_EQ(dialog.IP(), "198.18.5.x");
}

TEST(AddServerDialog, ButtonsAndClosingGiveTheModalResults) {
    struct TCase {
        const char* Action;
        int Result;
    };
    // Add ends exec with 1. Cancel, the window's close and Escape all end it with 2, so a caller
    // cannot tell these three apart.
    for (const TCase c : {TCase{"btnAdd", 1}, TCase{"btnCancel", 2}, TCase{"close", 2}, TCase{"Escape", 2}}) {
        SCOPED_TRACE(c.Action);
        TfmAddServer dialog;
        EXPECT_EQ(dialog.windowTitle(), "fmBase1");
        EXPECT_EQ(dialog.size(), QSize(527, 265));
        EXPECT_EQ(dialog.btnAdd->text(), "Add Server");
        EXPECT_EQ(dialog.btnCancel->text(), "Cancel");
        const QString action = QString::fromLatin1(c.Action);
        // The watch is set before exec so that it acts from inside the dialog's modal loop; the
        // action text is captured by value for that reason.
        WhenModal<TfmAddServer>(&dialog, [action](TfmAddServer* d) {
            if (action == "close")
                d->close();
            else if (action == "Escape")
                QTest::keyClick(d, Qt::Key_Escape);
            else
                d->findChild<QPushButton*>(action)->click();
        });
        EXPECT_EQ(dialog.exec(), c.Result);
    }
}

TEST(AddServerFrame, StartFocusesTheIPEditAndTheButtonsDoNothing) {
    QWidget window;
    // Constructed with the window as parent, so the window owns and deletes it.
    auto* frame = new TfAddServer(&window);
    frame->setParent(&window);
    EXPECT_EQ(frame->size(), QSize(564, 649));
    window.show();
    // Made the active window so that focusWidget reports focus changes on the offscreen platform.
    QApplication::setActiveWindow(&window);
    // The focus is moved to Cancel first, so Start itself has to put it on the IP edit.
    frame->btnCancel->setFocus();
    frame->Start();
    EXPECT_TRUE(frame->Started());
    EXPECT_EQ(window.focusWidget(), frame->edtIP);
    frame->edtIP->setText("198.18.5.5");
    // With no flow attached, neither button closes the window nor clears the edit.
    frame->btnAdd->click();
    frame->btnCancel->click();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(frame->edtIP->text(), "198.18.5.5");
}

// ---- The flow ----------------------------------------------------------------------------------------

class AddServerFlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The dialogs are registered and the main form is set before any flow runs, so a flow has
        // its dialogs and an owner for them.
        TAppDialogs::RegisterDialogs(Fixture.Container());
        Application::SetMainForm(&Owner);
        Fixture.WriteProfile("Zprivate", {"client", "proto udp", "remote 198.18.255.1 1194"});
        // An added server is listed as "Zprivate-" plus its name, so this profile makes "Home" a
        // name that already exists in the refusals test.
        Fixture.WriteProfile("Zprivate-Home", {"proto udp", "remote 198.18.0.40 1194"});
        Fixture.WriteProfile("Germany-Frankfurt", {"proto udp", "remote 198.18.0.10 1194"});
        Catalogue = Fixture.Catalogue();
        // The list is read once here, so every comparison later sees names that were loaded before
        // the flow ran.
        Catalogue->GetServers();
    }
    // Owner is a member of the fixture and dies with it, so it cannot stay the main form after the
    // test.
    void TearDown() override { Application::SetMainForm(nullptr); }

    // Fills the dialog and ends it with the action; records the text of a message box that follows.
    void Run(const QString& ip, const QString& name, const QString& action) {
        // Both watches belong to this object. When Run returns, a watch that never fired (the
        // message box watch on a plain Cancel) is deleted and does not carry into the next case.
        QObject watches;
        WhenModal<TfmAddServer>(&watches, [=](TfmAddServer* d) {
            d->edtIP->setText(ip);
            d->edtServerName->setText(name);
            if (action == "close")
                d->close();
            else
                d->findChild<QPushButton*>(action)->click();
        });
        // Each box is recorded and dismissed with OK, so the flow goes on instead of waiting for a
        // user.
        WhenModal<TMessageBox>(&watches, [this](TMessageBox* box) {
            BoxTexts << box->Text();
            box->btnOk->click();
        });
        TAddServerFlow flow;
        flow.Owner = &Owner;
        flow.Catalogue = Catalogue;
        // Each StartBusy adds one, and the returned notifier takes one away when it ends. Busy is
        // therefore 0 again only after every busy scope the flow opened has closed.
        flow.StartBusy = [this] {
            ++Busy;
            return MakeScopeExitNotifier([this] { --Busy; });
        };
        // Records Busy at the moment of the add; it starts at -1, so -1 here means Added was never
        // called.
        flow.Added = [this] {
            BusyWhenAdded = Busy;
            ++Added;
        };
        RunAddServerFlow(flow);
    }

    // Every file under the folder that holds the profile folder, hidden ones and subfolders
    // included, sorted so that two listings compare equal whatever the order of the walk.
    QStringList Files() {
        QStringList files;
        QDirIterator it(QFileInfo(Fixture.ProfileFolder()).absolutePath(), QDir::Files | QDir::Hidden,
                        QDirIterator::Subdirectories);
        while (it.hasNext())
            files << it.next();
        files.sort();
        return files;
    }

    TCatalogueFixture Fixture;
    TfmBase Owner;
    std::shared_ptr<TOpenVPNServersProvider> Catalogue;
    QStringList BoxTexts;
    int Busy = 0;
    int BusyWhenAdded = -1;
    int Added = 0;
};

TEST_F(AddServerFlowTest, AnAddWritesTheProfileAndItsBackupAndListsTheServer) {
    Run("198.18.5.5", "myserver2b", "btnAdd");
    // The add test waits for Added with ProcessEventsUntil instead of checking right after Run; on
    // failure the joined box texts show which refusal stopped the add.
    ASSERT_TRUE(ProcessEventsUntil([&] { return Added == 1; })) << BoxTexts.join('|').toStdString();
    // The list is reloaded before the context is shown again, and the window stays busy until then.
    EXPECT_EQ(BusyWhenAdded, 1);
    EXPECT_EQ(Busy, 0);
    EXPECT_TRUE(BoxTexts.isEmpty());
    EXPECT_TRUE(TCatalogueFixture::Names(Catalogue->GetServers()).contains("Zprivate-myserver2b"));

    const QString profile = Fixture.ProfilePath("Zprivate-myserver2b");
    const QString backup =
        QDir(Fixture.Setting(TConfigItemID::OpenVPNCustomBakPath)).filePath("Zprivate-myserver2b.ovpn");
    // Shared with the service and the other users of the group, whatever this process's umask.
    EXPECT_EQ(Mode(profile), 0664u);
    EXPECT_EQ(Mode(backup), 0664u);
    // The profile is written with CRLF line ends, and the typed address goes on a remote line with
    // port 1194.
    EXPECT_TRUE(ReadFile(profile).contains("remote 198.18.5.5 1194\r\n"));
    // The backup must be the same bytes as the profile.
    EXPECT_EQ(ReadFile(backup), ReadFile(profile));
}

TEST_F(AddServerFlowTest, RefusalsShowTheBoxAndCancelOrClosingDoNothing) {
    struct TCase {
        const char* IP;
        const char* Name;
        const char* Action;
        bool Box;
    };
    const TCase cases[] = {
        {"198.18.5.6", "Home", "btnAdd", true},  // exists
        {"198.18.5.6", "hOME", "btnAdd", true},  // exists, letter case aside
        {"198.18.5.x", "other", "btnAdd", true}, // pasted address
        {"198.18.5", "other", "btnAdd", true},   // address too short
        {"198.18.5.6", "../x", "btnAdd", true},  // pasted name leaving the folder
        {"198.18.5.6", "", "btnAdd", true},      // no name
        {"198.18.5.6", "other", "btnCancel", false}, {"198.18.5.6", "other", "close", false},
    };
    // Taken once before all cases, so every case must leave the files and the list exactly as they
    // were at the start.
    const QStringList before = Files();
    const QStringList listed = TCatalogueFixture::Names(Catalogue->GetServers());
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::string(c.IP) + " " + c.Name + " " + c.Action);
        BoxTexts.clear();
        Run(QString::fromUtf8(c.IP), QString::fromUtf8(c.Name), QString::fromLatin1(c.Action));
        // Every refusal shows the same text, whichever field was wrong, and a Cancel or a close
        // shows no box at all.
        EXPECT_EQ(BoxTexts, c.Box ? QStringList{"IP or Server Name wrong or exist."} : QStringList());
        EXPECT_EQ(Busy, 0);
        EXPECT_EQ(Files(), before);
        EXPECT_EQ(TCatalogueFixture::Names(Catalogue->GetServers()), listed);
    }
    EXPECT_EQ(Added, 0);
    // Refusals are the box's alone.
    EXPECT_TRUE(Fixture.Log->Lines(TLogLevel::Error).isEmpty())
        << Fixture.Log->Lines().join('\n').toStdString();
}

} // namespace

int main(int argc, char** argv) {
    // The offscreen platform is set only when the environment names no platform, and before
    // QApplication is made, because the platform is chosen when it is constructed.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // QApplication is made first so it takes Qt's own options out of argc and argv before gtest
    // reads them.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
