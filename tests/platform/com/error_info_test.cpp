/*
 * Checks the error info kept per thread, the _com_error exception that carries it, and the
 * reference counting of CComPtr. MakeInfo supplies an info object with one reference; a test
 * either puts it into the thread's slot and drops its own reference, or hands that reference to an
 * exception or a smart pointer. Reading the slot with GetErrorInfo empties it, so info that a test
 * left there would show up in the next test on the same thread. Some tests rely on a leak checker
 * to notice a reference that was never given back.
 */
#include "platform/com/com_error.h"
#include "platform/com/com_ptr.h"
#include "platform/com/error_info.h"
#include "platform/core/last_error.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

// An error-info object with the given description, owned by the caller.
IErrorInfo* MakeInfo(const wchar_t* description) {
    // One object is seen through two interfaces: the text is written through ICreateErrorInfo and
    // read back through IErrorInfo.
    ICreateErrorInfo* create = nullptr;
    EXPECT_EQ(CreateErrorInfo(&create), S_OK);
    create->SetDescription(description);
    IErrorInfo* info = nullptr;
    EXPECT_EQ(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info)), S_OK);
    // QueryInterface added a reference, so after this exactly one is left, the one the caller
    // receives.
    create->Release();
    return info;
}

// Copies the text and frees the BSTR, leaving the reference to info with the caller. A null text
// becomes "<null>", which keeps it distinct from an empty one.
std::wstring DescriptionOf(IErrorInfo* info) {
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::wstring out = text ? text : L"<null>";
    SysFreeString(text);
    return out;
}

}  // namespace

TEST(ErrorInfo, GetTakesTheThreadsInfoOnce) {
    IErrorInfo* info = MakeInfo(L"broken");
    ASSERT_EQ(SetErrorInfo(0, info), S_OK);
    info->Release();  // the thread holds its own reference

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(DescriptionOf(got), L"broken");
    got->Release();

    // The first read emptied the slot. The pointer still holds the old address, so the null check
    // shows that the call overwrites it even when there is nothing to give.
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
    EXPECT_EQ(got, nullptr);
    EXPECT_EQ(GetErrorInfo(0, nullptr), E_INVALIDARG);
}

TEST(ErrorInfo, EachThreadHasItsOwn) {
    IErrorInfo* mine = MakeInfo(L"main");
    SetErrorInfo(0, mine);
    mine->Release();

    std::thread other([] {
        // The main thread's slot is filled at this moment, yet a new thread starts with an empty
        // one.
        IErrorInfo* got = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
        // Left set when the thread ends: the thread releases it (the leak checker would see it).
        IErrorInfo* left = MakeInfo(L"other");
        SetErrorInfo(0, left);
        left->Release();
    });
    // Once joined, the other thread has finished its cleanup, so the read below also shows that
    // this did not disturb the main thread's info.
    other.join();

    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(DescriptionOf(got), L"main");
    got->Release();
}

TEST(ErrorInfo, SetReplacesAndNullClears) {
    IErrorInfo* first = MakeInfo(L"first");
    IErrorInfo* second = MakeInfo(L"second");
    SetErrorInfo(0, first);
    // Replacing must release the reference the slot held on the first object.
    SetErrorInfo(0, second);
    first->Release();
    second->Release();
    IErrorInfo* got = nullptr;
    ASSERT_EQ(GetErrorInfo(0, &got), S_OK);
    EXPECT_EQ(DescriptionOf(got), L"second");
    got->Release();

    IErrorInfo* again = MakeInfo(L"again");
    SetErrorInfo(0, again);
    again->Release();
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(GetErrorInfo(0, &got), S_FALSE);
}

TEST(ErrorInfo, UnsetAndNullTextsReadAsNull) {
    IErrorInfo* info = MakeInfo(nullptr);
    EXPECT_EQ(DescriptionOf(info), L"<null>");
    // The value 1 is only a non-null marker and is never dereferenced; reading a source that was
    // never set must replace it with null.
    BSTR source = reinterpret_cast<BSTR>(1);
    EXPECT_EQ(info->GetSource(&source), S_OK);
    EXPECT_EQ(source, nullptr);
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(info->QueryInterface(IID_IClassFactory, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    info->Release();
}

TEST(ComError, CarriesCodeAndDescriptionAcrossCopies) {
    try {
        try {
            // The exception takes over the reference from MakeInfo, so nothing here releases it.
            throw _com_error(E_OUTOFMEMORY, MakeInfo(L"Out of memory in Blob::mvGrow"));
        } catch (_com_error e) {  // by value: a copy with its own reference
            // This builds a new exception object from e, which a bare rethrow would not, and e is
            // destroyed when the handler is left. Code and description must survive both.
            throw e;
        }
    } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
        EXPECT_STREQ(e.Description(), L"Out of memory in Blob::mvGrow");
        // The getter adds a reference for its caller, hence the release below.
        IErrorInfo* info = e.ErrorInfo();
        ASSERT_NE(info, nullptr);
        info->Release();
    }
    _com_error plain(E_FAIL);
    EXPECT_EQ(plain.ErrorInfo(), nullptr);
    EXPECT_TRUE(!plain.Description());
    _com_error assigned(S_OK);
    // The temporary is gone after this statement, so the text read next depends on the reference
    // that the assignment took.
    assigned = _com_error(E_POINTER, MakeInfo(L"p"));
    EXPECT_STREQ(assigned.Description(), L"p");
}

TEST(ComError, MessageIsTheSystemTextOrTheDispatchOrUnknownForm) {
    // A known value is set first, so that a change made by the message lookup would be noticed.
    SetLastError(ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(_com_error(E_ACCESSDENIED).ErrorMessage(), L"Access is denied.");  // final line end removed
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);  // looking the text up leaves it alone
    // The WCode is the distance from 0x80040200: 0x80040500 - 0x80040200 = 0x300, which the
    // message shows in decimal as 768.
    _com_error dispatch(static_cast<HRESULT>(0x80040500));
    EXPECT_EQ(dispatch.WCode(), 0x300);
    EXPECT_STREQ(dispatch.ErrorMessage(), L"IDispatch error #768");
    // The base itself gives distance 0, which counts as no dispatch code, so the message falls
    // back to the unknown form.
    _com_error first(static_cast<HRESULT>(0x80040200));
    EXPECT_EQ(first.WCode(), 0);
    EXPECT_STREQ(first.ErrorMessage(), L"Unknown error 0x80040200");
    EXPECT_EQ(_com_error::WCodeToHRESULT(0x300), static_cast<HRESULT>(0x80040500));
}

namespace {

// An object that reports error info for one interface only.
class Reporter final : public ISupportErrorInfo {
public:
    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (riid == IID_IUnknown || riid == IID_ISupportErrorInfo) {
            *object = static_cast<ISupportErrorInfo*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Never deletes, because the test keeps its reporter on the stack. The public count lets the
    // test check that all references came back.
    ULONG Release() override { return --refs; }
    // IID_IClassFactory merely serves as the one interface for which the answer is yes.
    HRESULT InterfaceSupportsErrorInfo(REFIID riid) override { return riid == IID_IClassFactory ? S_OK : S_FALSE; }
    ULONG refs = 1;
};

}  // namespace

TEST(ComError, IssueErrorExTakesTheThreadsInfoOnlyWhenTheObjectReportsIt) {
    Reporter reporter;
    IErrorInfo* info = MakeInfo(L"from the object");
    SetErrorInfo(0, info);
    info->Release();
    try {
        // The reporter answers S_FALSE for this interface, so the exception gets no description
        // and the info must stay in the slot. Had it been taken here, the next call would find
        // nothing.
        _com_issue_errorex(E_FAIL, &reporter, IID_IErrorInfo);
    } catch (const _com_error& e) {
        EXPECT_TRUE(!e.Description());
    }
    try {
        _com_issue_errorex(E_FAIL, &reporter, IID_IClassFactory);
    } catch (const _com_error& e) {
        EXPECT_STREQ(e.Description(), L"from the object");
    }
    // The interface query and the calls made on the reporter must have given back every reference
    // they took.
    EXPECT_EQ(reporter.refs, 1u);
}

TEST(ComPtr, ReferencesAreGivenBackOnEveryPath) {
    IErrorInfo* raw = MakeInfo(L"x");
    {
        CComPtr<IErrorInfo> a;
        a.Attach(raw);  // takes the caller's reference
        // A copy adds a reference, so the object has two from here on. The moves below only pass
        // the second one along, from b to c to d and back to c, leaving b and d empty.
        CComPtr<IErrorInfo> b = a;
        CComPtr<IErrorInfo> c(std::move(b));
        CComPtr<IErrorInfo> d;
        d = std::move(c);  // a move keeps the reference it takes over
        ASSERT_EQ(DescriptionOf(d), L"x");
        c = std::move(d);
        CComPtr<ICreateErrorInfo> create;
        ASSERT_EQ(a.QueryInterface(&create), S_OK);
        // The change is made through a third pointer to the same object, so c reads "y" at the end
        // although it held "x" before.
        EXPECT_EQ(create->SetDescription(L"y"), S_OK);
        IErrorInfo** out = &c;  // releases what c held before handing out its slot
        EXPECT_EQ(*out, nullptr);
        // The slot belongs to c, which therefore owns the reference that CopyTo adds and releases
        // it at the end of the block.
        EXPECT_EQ(a.CopyTo(out), S_OK);
        EXPECT_EQ(DescriptionOf(c), L"y");
    }
    CComPtr<IErrorInfo> empty;
    CComPtr<IUnknown> unk;
    // An empty pointer reports E_POINTER instead of calling through null.
    EXPECT_EQ(empty.QueryInterface(&unk), E_POINTER);
    // The leak checker fails this test if any reference above was kept.
}
