// Message boxes: recorded with their text, answered by the test or by their default button.
#include "tests/platform_shell/shell_fixture.h"

namespace shelltest {
namespace {

using MessageBoxTest = ShellTest;

// A message box here returns at once: it takes the next queued answer, or the default when the
// queue is empty, and is recorded for the test to collect. Answers are therefore queued before the
// call that is to use them, and taking the records empties the list.
TEST_F(MessageBoxTest, ScriptedAnswersInOrderThenTheDefaultButton) {
    HWND owner = make();
    sim::desktop::answerNextMessageBox(IDCANCEL);
    sim::desktop::answerNextMessageBox(IDCANCEL);
    EXPECT_EQ(MessageBoxW(nullptr, u"Are you sure ?", u"Reset output channels", MB_OKCANCEL), IDCANCEL);
    // An answer the box has no button for closes it: an OK-only box answers IDOK.
    EXPECT_EQ(MessageBoxW(owner, u"Please *STOP*", u"Warning : Latency change failed !", MB_ICONQUESTION),
              IDOK);
    // The cancel that the OK-only box could not take was still used up, so it does not leak into
    // the next box.
    EXPECT_EQ(sim::desktop::unusedMessageBoxAnswers(), 0u);
    EXPECT_EQ(MessageBoxW(nullptr, u"Are you sure ?", u"Reset", MB_OKCANCEL), IDOK);
    // The second button of a yes/no box is No, so the default answer follows MB_DEFBUTTON2.
    EXPECT_EQ(MessageBoxW(nullptr, u"?", u"Reset", MB_YESNO | MB_DEFBUTTON2), IDNO);
    EXPECT_EQ(MessageBoxW(nullptr, u"IDB_BAK_REV_A", nullptr, MB_OK), IDOK);

    const std::vector<sim::desktop::MessageBox> boxes = sim::desktop::takeMessageBoxes();
    ASSERT_EQ(boxes.size(), 5u);
    EXPECT_EQ(boxes[1].owner, owner);
    EXPECT_EQ(boxes[1].text, "Please *STOP*");
    EXPECT_EQ(boxes[1].caption, "Warning : Latency change failed !");
    EXPECT_EQ(boxes[1].type, MB_ICONQUESTION);
    EXPECT_EQ(boxes[1].processId, GetCurrentProcessId());
    EXPECT_EQ(boxes[4].caption, "Error"); // no caption given
    EXPECT_TRUE(sim::desktop::messageBoxes().empty());

    // This stands in for the default button whenever no answer is queued.
    sim::desktop::setDefaultMessageBoxAnswer(IDCANCEL);
    EXPECT_EQ(MessageBoxW(nullptr, u"Are you sure ?", u"Reset", MB_OKCANCEL), IDCANCEL);
}

// A refused box returns 0, which is no button's id, and leaves no record.
TEST_F(MessageBoxTest, RefusesABadOwnerOrButtonSet) {
    EXPECT_EQ(MessageBoxW(reinterpret_cast<HWND>(0x1234), u"t", u"c", MB_OK), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_WINDOW_HANDLE);
    EXPECT_EQ(MessageBoxW(nullptr, u"t", u"c", 0xE), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(sim::desktop::messageBoxes().empty());
}

} // namespace
} // namespace shelltest
