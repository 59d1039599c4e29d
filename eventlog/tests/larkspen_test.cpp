/*
 * Pins the message table's contents, the exact catalogue output and the insertion-point rules of
 * Larkspen. The catalogue test compares whole strings, so any change to the table's ids, subjects
 * or texts must be mirrored here character for character.
 */
#include <gtest/gtest.h>

#include <string>

#include "Larkspen.h"

using namespace Quelmar;

namespace {

TEST(LarkspenTest, TheTableHoldsTheServiceMessages) {
    ASSERT_EQ(Larkspen::MessageTable().size(), 2u);
    const Larkspen::TMessage* event = Larkspen::FindMessage(0);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(event->Text, "%1\r\n");
    const Larkspen::TMessage* exception = Larkspen::FindMessage(0xC0000001);
    ASSERT_NE(exception, nullptr);
    EXPECT_EQ(exception->Text,
              "There was an exception \"%1\" in the service.\r\nSee %2 file for more information.\r\n");
    // Id 1 is not in the table, so the lookup must report absence rather than a near match.
    EXPECT_EQ(Larkspen::FindMessage(1), nullptr);
    EXPECT_EQ(Larkspen::MessageLanguage, 0x409);
}

TEST(LarkspenTest, TheCatalogueByteForByte) {
    // The expected text shows both transformations at once: CR LF line ends become LF, and %1 and
    // %2 become @QUELMAR_ARG1@ and @QUELMAR_ARG2@.
    EXPECT_EQ(Larkspen::JournalCatalogue(),
              "# Quelmar Service event-log messages, made from the message table of Larkspen.\n"
              "\n"
              "-- 5d42336e60ca48388ccca33cd4e5bbc4\n"
              "Subject: Quelmar Service event\n"
              "Defined-By: Quelmar\n"
              "\n"
              "@QUELMAR_ARG1@\n"
              "\n"
              "-- e5217264f6f749bebe2c504e476522da\n"
              "Subject: Exception in the Quelmar Service\n"
              "Defined-By: Quelmar\n"
              "\n"
              "There was an exception \"@QUELMAR_ARG1@\" in the service.\n"
              "See @QUELMAR_ARG2@ file for more information.\n");
}

TEST(LarkspenTest, InsertionPoints) {
    // Insertion 1 returns "%2", so the first case shows whether inserted text is scanned again;
    // every other n comes back as "<n>", which makes the digits that were read visible, as in
    // "%123" giving "<12>3".
    const auto insert = [](int n) { return n == 1 ? std::string("%2") : "<" + std::to_string(n) + ">"; };
    const struct {
        const char* text;
        const char* expected;
    } cases[] = {
        {"%1 and %2", "%2 and <2>"}, // inserted text is not scanned again
        {"%12%3", "<12><3>"},        // at most two digits
        {"%123", "<12>3"},           {"100%% sure", "100% sure"}, {"%%1", "%1"},
        {"%0 %x %", "%0 %x %"}, // no insertion point
    };
    for (const auto& c : cases)
        EXPECT_EQ(Larkspen::ReplaceInsertions(c.text, insert), c.expected) << c.text;
}

} // namespace
