/*
 * Tests the local configuration store. The fixture creates and initializes a store and subscribes
 * a handler that reads each changed value back and records "key=value", so every test can check
 * which writes were announced, in what order and with which spelling. The tests cover
 * case-insensitive keys and type-tolerant comparison, the debug line and its masking, casting
 * errors, handlers that change the subscription or write during dispatch, emptiness and boolean
 * access, and loading and saving the whole store as JSON.
 */
#include <gtest/gtest.h>

#include "LogTestSupport.h"
#include "Logging.h"
#include "Quelmar.LocalConfig.h"
#include "TestSupport.h"
#include "VariantJson.h"

using namespace Quelmar;

namespace {

class LocalConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        FStore = std::make_shared<TLocalConfig>();
        FStore->Initialize();
        // The handler also checks that the sender is this store, so events raised through nested
        // writes are attributed correctly.
        FStore->GetOnValueChanged().Add([this](IDynamicConfiguration* sender, const QString& key) {
            EXPECT_EQ(sender, FStore.get());
            // The handler runs after the value is stored.
            const Variant v = sender->GetValue(key);
            // A null value is recorded as "null" so it can be told apart from an empty string.
            FEvents << key + "=" + (v.IsNull() ? QStringLiteral("null") : v.ToString());
        });
    }
    std::shared_ptr<TLocalConfig> FStore;
    QStringList FEvents;
};

// Keys match without regard to case, and 12, "12" and 12.0 compare equal to a stored 12, so only
// the first write raises an event.
TEST_F(LocalConfigTest, EqualValuesChangeNothing) {
    FStore->SetValue("ConnectionState", 12);
    FStore->SetValue("ConnectionState", 12);
    FStore->SetValue("ConnectionState", "12");
    FStore->SetValue("connectionstate", 12.0);
    EXPECT_EQ(FEvents, QStringList{"ConnectionState=12"});
    // A different value written under another spelling replaces the pair and is announced under
    // the spelling it was written with.
    FStore->SetValue("connectionstate", 10);
    EXPECT_EQ(FEvents, (QStringList{"ConnectionState=12", "connectionstate=10"}));
    EXPECT_EQ(FStore->GetValue("CONNECTIONSTATE").ToInt(), 10);
    // The pair keeps the spelling of the last replacing write.
    EXPECT_EQ(FStore->GetData(), R"({"connectionstate":10})");
}

// Keys like "credentials" log "..." in place of their value, while a null value logs nothing after
// the equals sign; an unchanged write logs nothing, just as it raises no event.
TEST_F(LocalConfigTest, DebugLineHidesValuesOfLowerCaseKeys) {
    auto log = std::make_shared<Testing::RecordingLogger>();
    FStore->FLog = log;
    FStore->SetValue("credentials", "c2VjcmV0");
    FStore->SetValue("SelectedServer", "Sweden");
    FStore->SetValue("PublicIP", Variant::Null());
    FStore->SetValue("SelectedServer", "Sweden"); // unchanged: no line
    EXPECT_EQ(log->Lines(),
              (QStringList{": credentials = ...", ": SelectedServer = Sweden", ": PublicIP = "}));
}

// Comparing the stored string with an integer raises before anything is stored, so the old value
// stays; reading a null value as bool raises as well.
TEST_F(LocalConfigTest, UncomparableValueRaisesAndStoresNothing) {
    FStore->SetValue("PublicIP", "198.18.0.1");
    EXPECT_THROW(FStore->SetValue("PublicIP", 5), EVariantTypeCastError);
    EXPECT_EQ(FStore->GetValue("PublicIP").ToString(), "198.18.0.1");
    FStore->SetValue("Error", Variant::Null());
    EXPECT_THROW(FStore->GetBool("Error"), EVariantTypeCastError);
}

TEST_F(LocalConfigTest, HandlersMayUnsubscribeOrWriteAgain) {
    // The token is declared before Add so that the lambda, which captures it by reference, sees
    // the assigned value when it first runs.
    INotifyEvent::Token self = 0;
    self = FStore->GetOnValueChanged().Add([&](IDynamicConfiguration* sender, const QString& key) {
        FStore->GetOnValueChanged().Remove(self);
        if (key == "SelectedServer") sender->SetValue("LastTriedServer", sender->GetValue(key));
    });
    // The first write runs the fixture handler, then this one, which removes itself and writes
    // LastTriedServer from inside the dispatch; the second write therefore reaches only the
    // fixture handler.
    FStore->SetValue("SelectedServer", "Germany-Frankfurt1");
    FStore->SetValue("SelectedServer", "Sweden");
    EXPECT_EQ(FStore->GetValue("LastTriedServer").ToString(), "Germany-Frankfurt1");
    EXPECT_EQ(FEvents, (QStringList{"SelectedServer=Germany-Frankfurt1", "LastTriedServer=Germany-Frankfurt1",
                                    "SelectedServer=Sweden"}));
}

// An absent key reads as empty and false; SetEmpty with true removes a key without any event, and
// with false leaves an existing value as it is.
TEST_F(LocalConfigTest, EmptinessAndBooleans) {
    EXPECT_TRUE(FStore->GetEmpty("Never"));
    EXPECT_FALSE(FStore->GetBool("Never"));
    FStore->SetEmpty("Never", true);
    FStore->SetBool("KillSwitchNICActive", true);
    FStore->SetEmpty("KillSwitchNICActive", false);
    EXPECT_TRUE(FStore->GetBool("killswitchnicactive"));
    FStore->SetEmpty("KillSwitchNICActive", true);
    EXPECT_TRUE(FStore->GetEmpty("KillSwitchNICActive"));
    EXPECT_EQ(FEvents, QStringList{"KillSwitchNICActive=True"}); // removal is not announced
    // The text "yes" reads as true.
    FStore->SetValue("Flag", "yes");
    EXPECT_TRUE(FStore->GetBool("Flag"));
}

// SetData takes a JSON object: integers become Int64, fractions Double, a null member is not
// stored, and a later key that differs only in case replaces the earlier one and keeps its own
// spelling in GetData.
TEST_F(LocalConfigTest, DataAsJson) {
    EXPECT_EQ(FStore->GetData(), "{}");
    FStore->SetData(R"({"ConnectionState":10,"PublicIP":"198.18.0.7","Ratio":0.5,"KillSwitchFWActive":false,)"
                    R"("Gone":null,"publicip":"198.18.0.8"})");
    EXPECT_TRUE(FEvents.isEmpty()); // SetData neither logs nor announces
    EXPECT_EQ(FStore->GetValue("ConnectionState").Type(), VarType::Int64);
    EXPECT_EQ(FStore->GetValue("Ratio").Type(), VarType::Double);
    EXPECT_EQ(FStore->GetValue("PublicIP").ToString(), "198.18.0.8"); // the later spelling replaced it
    EXPECT_TRUE(FStore->GetValue("Gone").IsUnassigned());
    const Json back = Json::parse(FStore->GetData().toStdString());
    EXPECT_EQ(back["publicip"], "198.18.0.8");
    EXPECT_EQ(back["KillSwitchFWActive"], false);
    EXPECT_FALSE(back.contains("Gone"));
    // Text that is not a JSON object, or not JSON at all, raises EJsonError and leaves the stored
    // values as they were.
    EXPECT_THROW(FStore->SetData("[1,2]"), EJsonError);
    EXPECT_THROW(FStore->SetData("{broken"), EJsonError);
    EXPECT_EQ(FStore->GetValue("ConnectionState").ToInt(), 10); // unchanged by the refused texts
}

} // namespace
