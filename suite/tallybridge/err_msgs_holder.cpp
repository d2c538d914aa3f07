/*
 * Joins the collected messages with line breaks and records new ones; emptying the collection
 * leaves the last message in place.
 */
#include "suite/tallybridge/err_msgs_holder.h"

namespace nsErpHelpers {

std::wstring ErrMsgsHolder::moGetErrMsgs(bool clear) {
    std::wstring all;
    for (const std::wstring& message : messages_) {
        if (!all.empty()) all += L'\n';
        all += message;
    }
    if (clear) messages_.clear();
    return all;
}

void ErrMsgsHolder::mvAddErrMsg(const std::wstring& text) const {
    messages_.push_back(text);
    last_ = text;
}

}  // namespace nsErpHelpers
