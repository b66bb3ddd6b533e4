#include "platform/sim/message_boxes.h"

#include "platform/win32/internal/message_boxes.h"

namespace sim::desktop {

std::vector<MessageBox> takeMessageBoxes() {
    std::vector<MessageBox> out;
    for (platform::win32::MessageBoxRecord& box : platform::win32::TakeMessageBoxes())
        out.push_back(
            {box.processId, box.owner, std::move(box.text), std::move(box.caption), box.type, box.answer});
    return out;
}

} // namespace sim::desktop
