/*
 * Unit tests that fix the behaviour of the shared runtime helpers: boolean word parsing and
 * printing, substring and data-size formatting, whitespace and line handling, case-insensitive
 * searches, enum and set text conversion for types made with QUELMAR_ENUM and QUELMAR_SET, the
 * scope-exit notifier, a few small utilities, and how TEvent invokes its handlers. Each test
 * stands alone. Most run a table of cases through the function under test and stream the input
 * into every failure message, so a failing row names itself.
 */
#include <gtest/gtest.h>

#include <QObject>
#include <atomic>
#include <thread>

#include "Event.h"
#include "RTLHelpers.h"
#include "TestSupport.h"
#include "Variant.h"

using namespace Quelmar;

namespace Quelmar {
// Three values give ordinals 0 to 2, so ordinals 3 and 7 below are out of range. Set members map
// to bits 1, 2 and 4, which is why {clRed, clBlue} has Ord 5 and bit 8 is invalid.
QUELMAR_ENUM(TColorTest, std::uint8_t, clRed, clGreen, clBlue)
QUELMAR_SET(TColorTestSet, TColorTest)
} // namespace Quelmar

namespace {

TEST(BooleanWords, TextToBooleanAndBack) {
    struct Case {
        const char* text;
        bool ok;
        bool value;
    } cases[] = {
        {"True", true, true}, {"yes", true, true}, {"ON", true, true},     {"t", true, true},
        {"Y", true, true},    {"1", true, true},   {"off", true, false},   {"0", true, false},
        {"No", true, false},  {"n", true, false},  {"FALSE", true, false}, {"f", true, false},
        {"", false, false},   {"2", false, false}, {"yes ", false, false}, {"Enabled", false, false},
    };
    for (const auto& c : cases) {
        // Seeded with the opposite of the expected result, so a parse that leaves value untouched
        // cannot pass by accident.
        bool value = !c.value;
        EXPECT_EQ(TryStrToBool(c.text, value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
            EXPECT_EQ(Variant(c.text).ToBool(), c.value) << c.text;
            EXPECT_EQ(IsTrue(Variant(c.text)), c.value) << c.text;
        } else {
            // The two failing paths raise different types: EConvertError from StrToBool and
            // EVariantTypeCastError from the Variant conversion.
            EXPECT_THROW(StrToBool(c.text), EConvertError) << c.text;
            EXPECT_THROW(Variant(c.text).ToBool(), EVariantTypeCastError) << c.text;
        }
    }
    // The accepted words are these lists, matched without letter case and without trimming, so
    // "yes " and "Enabled" fail. The printed text equals the first entry of each list.
    EXPECT_EQ(TrueBoolStrs, (QStringList{"True", "Yes", "Y", "On", "T", "1"}));
    EXPECT_EQ(FalseBoolStrs, (QStringList{"False", "No", "N", "Off", "F", "0"}));
    EXPECT_EQ(BoolToStr(true), "True");
    EXPECT_EQ(Variant(true).ToString(), "True");
    EXPECT_EQ(Variant(false).ToString(), "False");
    // If StrToBool does not throw, this block passes silently. Throwing itself is checked above
    // with EXPECT_THROW; only the message is checked here.
    try {
        StrToBool("maybe");
    } catch (const EConvertError& e) {
        EXPECT_EQ(e.Message(), "'maybe' is not a valid boolean value");
    }
}

TEST(TStrTest, CopyEx) {
    struct Case {
        const char* text;
        int start, end;
        const char* result;
    } cases[] = {
        {"abcdef", -3, 0, "def"}, {"abcdef", 2, 3, "bc"}, {"abcdef", 4, 2, ""},  {"abcdef", 0, 0, "abcdef"},
        {"abcdef", 5, 99, "ef"},  {"abcdef", 7, 9, ""},   {"abcdef", -9, 2, ""}, {"", 1, 1, ""},
        {"abcdef", -1, -1, "f"},  {"abcdef", 1, -7, ""},
    };
    // Positions are 1-based and inclusive. A negative position counts back from the end, with -1
    // as the last character, and an end of 0 means up to the end. For example, (-3,0) on "abcdef"
    // covers 4..6 and gives "def". A start outside the text gives empty, as in (7,9) and (-9,2).
    // An end past the text is clipped, so (5,99) gives "ef". An end before the start gives empty.
    for (const auto& c : cases)
        EXPECT_EQ(TStr::CopyEx(c.text, c.start, c.end), c.result) << c.text << " " << c.start << " " << c.end;
}

TEST(TStrTest, LinesAndSizes) {
    EXPECT_EQ(TStr::FirstNotEmpty({"", "", "x", "y"}), "x");
    EXPECT_EQ(TStr::FirstNotEmpty({"", ""}), "");
    // Empty lines are skipped and the rest are joined with CRLF, with no separator after the last
    // line.
    EXPECT_EQ(TStr::MergeLines({"", "a", "", "b", ""}), "a\r\nb");
    struct Case {
        std::int64_t count;
        const char* text;
    } sizes[] = {
        {0, "0 bytes"},    {999, "999 bytes"},  {1000, "1 KB"},       {1536, "2 KB"},
        {1048576, "1 MB"}, {1022976, "999 KB"}, {1073741824, "1 GB"}, {1099511627776LL * 2000, "2000 TB"}};
    // Units step by 1024 and the count is shown as a whole number: 1536/1024 = 1.5 gives "2 KB",
    // and 1000/1024 ≈ 0.98 gives "1 KB", while 999 stays in bytes. 1022976 is 999 × 1024, so it
    // stays below MB. TB is the largest unit, so 2000 TB is not folded further.
    for (const auto& c : sizes)
        EXPECT_EQ(TStr::GetDataSize(c.count), c.text) << c.count;
}

TEST(StringHelpers, TrimmingAndLines) {
    // Runs of spaces collapse, each line is trimmed, empty lines are dropped and every kept line
    // ends with CRLF.
    EXPECT_EQ(TrimFull("  a   b \r\n\r\n c"), "a b\r\nc\r\n");
    EXPECT_EQ(TrimFull(""), "");
    EXPECT_EQ(TrimFull(" \t\r\n"), "");
    // Only runs of spaces collapse; a single trailing space and runs of tabs stay.
    EXPECT_EQ(RemoveMultipleSpaces("  a  b "), "a b ");
    EXPECT_EQ(RemoveMultipleSpaces("a\t\tb"), "a\t\tb");
    // CRLF, CR and LF all split lines. A final terminator adds no empty item, but an empty line in
    // the middle is kept.
    EXPECT_EQ(MultiLineToArray("a\r\nb\rc\nd\n"), (QStringList{"a", "b", "c", "d"}));
    EXPECT_EQ(MultiLineToArray("a\n\nb"), (QStringList{"a", "", "b"}));
    EXPECT_EQ(MultiLineToArray(""), QStringList());
    EXPECT_EQ(TrimTrailingCRLF("a\r\n\n\r"), "a");
    // Only CRLF pairs are escaped; a bare LF stays as it is.
    EXPECT_EQ(EscapeLineFeed("a\r\nb\nc"), "a{CRLF}b\nc");
    EXPECT_EQ(UnEscapeLineFeed("a{CRLF}b"), "a\r\nb");
    // The third argument is case sensitivity: with false, "open" matches "Open".
    EXPECT_TRUE(ContainsAll("OpenVPN client", {"open", "client"}, false));
    EXPECT_FALSE(ContainsAll("OpenVPN client", {"open", "client"}, true));
    // With an empty list, ContainsAll is vacuously true and ContainsAny is false.
    EXPECT_TRUE(ContainsAll("x", {}));
    EXPECT_TRUE(ContainsAny("abc", {"z", "b"}));
    EXPECT_FALSE(ContainsAny("abc", {}));
    EXPECT_TRUE(IsOneOf(QString("TCP"), {"udp", "tcp"}, false));
    EXPECT_FALSE(IsOneOf(QString("TCP"), {"udp", "tcp"}, true));
    // The | operator yields the left operand when it is non-empty, otherwise the right one.
    EXPECT_EQ(QString(TStringEx() | "text"), "text");
    EXPECT_EQ(QString(Ex("left") | TStringEx("right")), "left");
    EXPECT_EQ(QString(Ex("") | Ex("")), "");
}

// The fast path for ASCII must answer as Qt's case-insensitive search, also where it hands over to it.
TEST(StringHelpers, ContainsIgnoringCaseAnswersAsQt) {
    // The cases probe where an ASCII-only fold could differ from Qt. "@"/"`" and "["/"{" sit just
    // outside the letter ranges. The umlauts, the sharp s and the Kelvin sign are not ASCII. "aab"
    // inside "aaab" needs the search to restart after a partial match.
    const struct {
        const char16_t* Text;
        const char16_t* Part;
    } cases[] = {
        {u"US-NewYork-P2P", u"p2p"},
        {u"Zprivate-Home", u"PRIVATE"},
        {u"Germany-Frankfurt", u"an"},
        {u"Germany", u"germany!"},
        {u"abc", u""},
        {u"", u""},
        {u"", u"a"},
        {u"a@b", u"`"},
        {u"[x]", u"{X}"},
        {u"\u00C4rger-Berlin", u"\u00E4RG"},
        {u"Stra\u00DFe", u"STRASSE"},
        {u"K\u212A", u"kk"},
        {u"aaab", u"aab"},
    };
    for (const auto& c : cases) {
        const QString text = QString::fromUtf16(c.Text), part = QString::fromUtf16(c.Part);
        // The expected value is whatever Qt answers, so the cases need no hand-written
        // expectations.
        EXPECT_EQ(ContainsIgnoringCase(text, part), text.contains(part, Qt::CaseInsensitive))
            << text.toStdString() << " / " << part.toStdString();
    }
    EXPECT_TRUE(ContainsAny("US-NFLX", {"bbc", "nflx"}, false));
    EXPECT_FALSE(ContainsAny("US-NFLX", {"bbc", "nflx"}, true));
}

TEST(TEnumTest, NamesOrdinalsAndErrors) {
    // FromString ignores letter case, and a TEnum can be built from a raw ordinal, which IsValid
    // then checks against the declared range.
    EXPECT_EQ(TEnum<TColorTest>(clBlue).ToString(), "clBlue");
    EXPECT_EQ(TEnum<TColorTest>::FromString("CLGREEN"), clGreen);
    EXPECT_EQ(TEnum<TColorTest>(2).FValue, clBlue);
    EXPECT_EQ(TEnum<TColorTest>(clGreen).Ord(), 1);
    EXPECT_EQ(TEnum<TColorTest>::GetName(), "TColorTest");
    EXPECT_TRUE(TEnum<TColorTest>(clBlue).IsValid());
    EXPECT_FALSE(TEnum<TColorTest>(3).IsValid());
    EXPECT_TRUE(TEnum<TColorTest>(clRed) == TEnum<TColorTest>(0));
    EXPECT_EQ(TEnum<bool>(true).ToString(), "True");
    EXPECT_EQ(TEnum<bool>::FromString("false"), false);

    // invalidCast records which exception a case must raise: EInvalidCast for types the conversion
    // does not support, and EConvertError for bad values of supported types.
    struct Case {
        std::function<void()> call;
        QString message;
        bool invalidCast;
    } cases[] = {
        {[] { TEnum<TColorTest>::FromString("clPink"); },
         "Cannot convert value 'clPink' to TColorTest: invalid value", false},
        {[] { TEnum<TColorTest>(7).ToString(); }, "Cannot convert TColorTest to string: invalid value (7)",
         false},
        {[] { TEnum<double>::FromString("x"); }, "Cannot convert value 'x' to double: type not supported",
         true},
        {[] { TEnum<double>(2.5).ToString(); }, "Cannot convert double to string: type not supported", true},
        {[] { TEnum<TColorTestSet>::GetSetFrom("[clRed,clPink]"); },
         "Cannot convert value '[clRed,clPink]' to TColorTestSet: invalid value", false},
    };
    for (const auto& c : cases) {
        try {
            c.call();
            // Reached only when the call returns normally. An exception of any other type escapes
            // the loop and fails the test.
            ADD_FAILURE() << "no error: " << c.message.toStdString();
        } catch (const EInvalidCast& e) {
            EXPECT_TRUE(c.invalidCast);
            EXPECT_EQ(e.Message(), c.message);
        } catch (const EConvertError& e) {
            EXPECT_FALSE(c.invalidCast);
            EXPECT_EQ(e.Message(), c.message);
        }
    }
}

TEST(TEnumTest, NamesCompareWithoutLetterCaseAndNothingElse) {
    for (const char* name : {"clgreen", "CLGREEN", "ClGrEeN"})
        EXPECT_EQ(TEnum<TColorTest>::FromString(name), clGreen) << name;
    // Only letter case is forgiven: surrounding whitespace and the empty string are rejected, and
    // the message echoes the input verbatim.
    for (const QString name : {" clGreen", "clGreen ", "clGreen\t", "\nclGreen", ""}) {
        SCOPED_TRACE(name.toStdString());
        try {
            TEnum<TColorTest>::FromString(name);
            ADD_FAILURE() << "accepted";
        } catch (const EConvertError& e) {
            EXPECT_EQ(e.Message(), "Cannot convert value '" + name + "' to TColorTest: invalid value");
        }
    }
}

TEST(TEnumTest, SetTextForm) {
    TColorTestSet set{clRed, clBlue};
    // Members print in ordinal order, bracketed and comma-separated without spaces. Parsing
    // accepts spaces after commas, any letter case, a bare name without brackets, and "[]".
    EXPECT_EQ(TEnum<TColorTestSet>(set).ToString(), "[clRed,clBlue]");
    EXPECT_EQ(TEnum<TColorTestSet>(TColorTestSet{}).ToString(), "[]");
    EXPECT_EQ(TEnum<TColorTestSet>::GetSetFrom("[clblue, clRed]"), set);
    EXPECT_EQ(TEnum<TColorTestSet>::GetSetFrom("clGreen"), TColorTestSet{clGreen});
    EXPECT_EQ(TEnum<TColorTestSet>::GetSetFrom("[]"), TColorTestSet{});
    EXPECT_EQ(TEnum<TColorTestSet>(set).Ord(), 5);
    EXPECT_FALSE(TEnum<TColorTestSet>(TColorTestSet::FromBits(8)).IsValid());
    EXPECT_THROW(TEnum<TColorTestSet>(TColorTestSet::FromBits(8)).ToString(), EConvertError);
}

TEST(ScopeExit, RunsOnceOnTheThreadThatReleasesTheLastReference) {
    std::atomic<int> runs{0};
    std::thread::id ranOn;
    // The notifier behaves as a shared handle: copies share one procedure, which runs when the
    // last copy is released.
    auto notifier = MakeScopeExitNotifier([&] {
        ++runs;
        ranOn = std::this_thread::get_id();
    });
    auto copy = notifier;
    notifier.reset();
    EXPECT_EQ(runs, 0);
    // Moving the copy into the lambda leaves the worker holding the last reference, so the
    // procedure must run on that thread.
    std::thread t([held = std::move(copy)]() mutable { held.reset(); });
    // Read before join, because a joined std::thread reports a default id.
    const auto worker = t.get_id();
    t.join();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(ranOn, worker);

    // A throwing procedure does not escape; an empty one is fine.
    EXPECT_NO_THROW({ auto n = MakeScopeExitNotifier([] { throw std::runtime_error("boom"); }); });
    EXPECT_NO_THROW({ auto n = MakeScopeExitNotifier(nullptr); });
}

TEST(SmallRoutines, AbortFirstAssignedFriendlyName) {
    try {
        Abort();
    } catch (const EAbort& e) {
        EXPECT_EQ(e.Message(), "Operation aborted");
        EXPECT_STREQ(e.ClassName(), "EAbort");
    }
    EXPECT_THROW(Abort("stop"), EAbort);
    int a = 1, b = 2;
    // Returns the first non-null pointer in list order, or nullptr when there is none.
    EXPECT_EQ(FirstAssigned<int>({nullptr, &b, &a}), &b);
    EXPECT_EQ(FirstAssigned<int>({nullptr, nullptr}), nullptr);
    EXPECT_TRUE(IsOneOf(&a, {&b, &a}));
    EXPECT_FALSE(IsOneOf(&a, {&b}));

    EXPECT_EQ(GetFriendlyName(nullptr), "nil");
    QObject form;
    form.setObjectName("fmMain");
    // The frame is left unnamed on purpose, so the path shows its class name instead. The form
    // owns both children as their Qt parent.
    QObject* frame = new QObject(&form);
    QObject* button = new QObject(frame);
    button->setObjectName("btnConnect");
    EXPECT_EQ(GetFriendlyName(button), "fmMain.QObject.btnConnect");
}

TEST(EventTest, SnapshotInvocation) {
    TEvent<int> event;
    std::vector<int> calls;
    // Captured by reference, so the first handler sees the token assigned on the next statement.
    TEvent<int>::Token second = 0;
    const auto first = event.Add([&](int v) {
        calls.push_back(v);
        event.Remove(second);        // removed during invocation: not called any more
        if (v == 1) event.Invoke(2); // raised again from a handler
    });
    second = event.Add([&](int v) { calls.push_back(100 + v); });
    event.Add([&](int v) { calls.push_back(200 + v); });
    EXPECT_TRUE(event.CanInvoke());
    event.Invoke(1);
    // Trace: the outer Invoke(1) calls first, which logs 1 and removes second, then raises
    // Invoke(2). The nested run logs 2, skips the removed second and logs 202. Back in the outer
    // run, second is skipped as well and third logs 201.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 202, 201}));
    event.Remove(first);
    calls.clear();
    // While disabled, Invoke calls nothing and CanInvoke reports false; enabling again restores
    // normal calls.
    event.SetEnabled(false);
    event.Invoke(3);
    EXPECT_TRUE(calls.empty());
    EXPECT_FALSE(event.CanInvoke());
    event.SetEnabled(true);
    event.Invoke(4);
    EXPECT_EQ(calls, std::vector<int>{204});
}

} // namespace
