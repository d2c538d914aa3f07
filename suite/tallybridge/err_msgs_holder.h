#pragma once
// The error messages an ERP object collects while it works, for its caller to show. Each
// operation of the object is one step: a step starts with no last message, and every message
// added becomes the last one and joins the collection. Used by one thread at a time.
#include <string>
#include <vector>

namespace nsErpHelpers {

class ErrMsgsHolder {
public:
    virtual ~ErrMsgsHolder() = default;

    // The message the current step added last; empty when it added none.
    std::wstring moGetLastErrMsg() const { return last_; }
    // Every collected message, one per line, in the order they came; `clear` empties the
    // collection afterwards.
    std::wstring moGetErrMsgs(bool clear);

protected:
    // Steps that only look (a const operation) record their messages too.
    void mvStartStep() const { last_.clear(); }
    void mvAddErrMsg(const std::wstring& text) const;

private:
    mutable std::vector<std::wstring> messages_;
    mutable std::wstring last_;
};

}  // namespace nsErpHelpers
