// sim::desktop's message boxes: a front over platform/win32/internal/message_boxes.h.
#include "platform/sim/message_boxes.h"
#include "platform/kernel/internal/utf16.h"
#include "platform/win32/internal/message_boxes.h"

namespace sim::desktop {
namespace {

namespace boxes = platform::win32::boxes;

// Converts each record by explicit length, from UTF-16 to UTF-8 for text and caption. The braces
// fill MessageBox by position, so their order must follow its fields.
std::vector<MessageBox> Convert(const std::vector<boxes::Shown>& shown) {
    std::vector<MessageBox> out;
    for (const boxes::Shown& b : shown)
        out.push_back({b.owner, platform::utf16::ToUtf8(b.text.data(), b.text.size()),
                       platform::utf16::ToUtf8(b.caption.data(), b.caption.size()), b.style, b.processId,
                       b.threadId, b.answer});
    return out;
}

} // namespace

std::vector<MessageBox> messageBoxes() {
    return Convert(boxes::All());
}

// Take empties the internal list, so each box is returned by one call; messageBoxes leaves the
// list as it is.
std::vector<MessageBox> takeMessageBoxes() {
    return Convert(boxes::Take());
}

// The answer goes on unchecked; whether the box has such a button is settled when it is shown.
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
