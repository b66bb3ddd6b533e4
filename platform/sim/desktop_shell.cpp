// sim::desktop's shell side: a front over the shell's internal headers.
#include "platform/sim/desktop_shell.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/win32/internal/message_boxes.h"

namespace sim::desktop {
namespace {

namespace boxes = platform::win32::boxes;

std::string Utf8(const std::u16string& text) {
    return platform::utf16::ToUtf8(text.data(), text.size());
}

std::vector<MessageBox> Convert(const std::vector<boxes::Shown>& shown) {
    std::vector<MessageBox> out;
    for (const boxes::Shown& b : shown)
        out.push_back({b.owner, Utf8(b.text), Utf8(b.caption), b.style, b.processId, b.threadId, b.answer});
    return out;
}

} // namespace

std::vector<MessageBox> messageBoxes() {
    return Convert(boxes::All());
}

std::vector<MessageBox> takeMessageBoxes() {
    return Convert(boxes::Take());
}

void answerNextMessageBox(int answer) {
    boxes::Script(answer);
}

std::size_t unusedMessageBoxAnswers() {
    return boxes::ScriptedLeft();
}

void setDefaultMessageBoxAnswer(int answer) {
    boxes::SetDefaultAnswer(answer);
}

} // namespace sim::desktop
