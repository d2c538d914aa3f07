// The base of the in-process servers' objects: which interfaces it answers, its reference
// count across threads, and the server's count of live objects.
#include "platform/com/server/server_object.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

inline constexpr IID IID_IProbeCalls = {0x3C1A7E01, 0x52B4, 0x4D8E, {0xA1, 0x0F, 0x6E, 0x24, 0x91, 0x3B, 0x7C, 0x05}};
inline constexpr IID IID_IProbeExtra = {0x3C1A7E02, 0x52B4, 0x4D8E, {0xA1, 0x0F, 0x6E, 0x24, 0x91, 0x3B, 0x7C, 0x05}};

// Derived from IDispatch, while IProbeExtra comes straight from IUnknown, so one object has two
// separate interface branches.
struct IProbeCalls : IDispatch {
    virtual HRESULT Ping(LONG* value) = 0;

protected:
    // Being protected, the destructor keeps anyone from deleting an object through an interface
    // pointer; Release is the only way.
    ~IProbeCalls() = default;
};

struct IProbeExtra : IUnknown {
    virtual HRESULT Pong(LONG* value) = 0;

protected:
    ~IProbeExtra() = default;
};

}  // namespace

// A specialisation must stand in a namespace enclosing its template, so the unnamed namespace is
// closed above and opened again below.
template <>
struct InterfaceIid<IProbeCalls> {
    static constexpr IID value = IID_IProbeCalls;
};
template <>
struct InterfaceIid<IProbeExtra> {
    static constexpr IID value = IID_IProbeExtra;
};

namespace {

// What the destructor saw: that it ran, and whether the server still counted the object then.
struct Destruction {
    bool ran = false;
    // Starts as the opposite of the expected S_FALSE, so the check cannot pass unless the
    // destructor wrote it.
    HRESULT unloadDuring = S_OK;
};

// The order of the list matters: a request for IUnknown is answered with the first interface,
// IProbeCalls. IDispatch is expected at that same address, since IProbeCalls derives from it.
class FullProbe final : public platform::ServerObject<IProbeCalls, IProbeExtra, IDispatch, ISupportErrorInfo> {
public:
    explicit FullProbe(Destruction* seen = nullptr) : seen_(seen) {}
    // Stores the value, then returns S_OK through the comma operator. Ping gives 1 and Pong 2, so
    // a call through the wrong interface would show.
    HRESULT Ping(LONG* value) override { return *value = 1, S_OK; }
    HRESULT Pong(LONG* value) override { return *value = 2, S_OK; }

private:
    // Private, so that test code cannot delete a probe directly and has to go through Release.
    ~FullProbe() override {
        if (!seen_) return;
        seen_->ran = true;
        // This body runs before the base class's destructor, so the server must still count the
        // object and answer S_FALSE.
        seen_->unloadDuring = platform::ServerCanUnloadNow();
    }
    Destruction* seen_;
};

// Names neither IDispatch nor ISupportErrorInfo, so requests for them must be refused.
class PlainProbe final : public platform::ServerObject<IProbeExtra> {
public:
    HRESULT Pong(LONG* value) override { return *value = 2, S_OK; }
};

template <class Object>
IUnknown* Make() {
    // The caller receives the creator's reference. EXPECT is used because a fatal assertion cannot
    // stand in a function that returns a value.
    IUnknown* made = nullptr;
    EXPECT_EQ(platform::NewServerObject<Object>(IID_IUnknown, reinterpret_cast<void**>(&made)), S_OK);
    return made;
}

// Tells which base's address is expected. The bases of one object lie at different addresses, so a
// wrong cast inside QueryInterface is caught and not just a wrong code.
enum class Answer { kNone, kCalls, kExtra, kErrorInfo };

struct Case {
    const char* what;
    bool full;
    const IID* iid;
    HRESULT hr;
    Answer answer;
};

TEST(ServerObjectTest, AnswersTheNamedInterfacesAndRefusesTheRest) {
    const Case cases[] = {
        {"IUnknown is the first interface named", true, &IID_IUnknown, S_OK, Answer::kCalls},
        {"own interface", true, &IID_IProbeCalls, S_OK, Answer::kCalls},
        {"second own interface", true, &IID_IProbeExtra, S_OK, Answer::kExtra},
        {"IDispatch through the interface derived from it", true, &IID_IDispatch, S_OK, Answer::kCalls},
        {"ISupportErrorInfo named", true, &IID_ISupportErrorInfo, S_OK, Answer::kErrorInfo},
        {"not named", true, &IID_IClassFactory, E_NOINTERFACE, Answer::kNone},
        {"plain: IUnknown", false, &IID_IUnknown, S_OK, Answer::kExtra},
        {"plain: own interface", false, &IID_IProbeExtra, S_OK, Answer::kExtra},
        {"plain: IDispatch not named", false, &IID_IDispatch, E_NOINTERFACE, Answer::kNone},
        {"plain: ISupportErrorInfo not named", false, &IID_ISupportErrorInfo, E_NOINTERFACE, Answer::kNone},
        {"plain: another object's interface", false, &IID_IProbeCalls, E_NOINTERFACE, Answer::kNone},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Exactly one of the two pointers is set, and a new object starts with the single
        // reference that is released at the end of the pass.
        FullProbe* full = c.full ? new FullProbe() : nullptr;
        PlainProbe* plain = c.full ? nullptr : new PlainProbe();
        // FullProbe contains several IUnknown bases, so a direct conversion would be ambiguous;
        // the cast names the branch to use.
        IUnknown* object = full ? static_cast<IUnknown*>(static_cast<IProbeCalls*>(full)) : plain;
        void* expected = nullptr;
        switch (c.answer) {
        case Answer::kNone: break;
        case Answer::kCalls: expected = static_cast<IProbeCalls*>(full); break;
        case Answer::kExtra:
            expected = full ? static_cast<void*>(static_cast<IProbeExtra*>(full)) : static_cast<IProbeExtra*>(plain);
            break;
        case Answer::kErrorInfo: expected = static_cast<ISupportErrorInfo*>(full); break;
        }

        // Its own address serves as a non-null start value, so a refusal must actively write null
        // to match.
        void* answered = &answered;
        EXPECT_EQ(object->QueryInterface(*c.iid, &answered), c.hr);
        EXPECT_EQ(answered, expected);
        // A refused interface adds no reference; an answered one adds exactly one.
        if (answered) static_cast<IUnknown*>(answered)->Release();
        // A missing out pointer is reported as E_POINTER even for interfaces that would be
        // refused.
        EXPECT_EQ(object->QueryInterface(*c.iid, nullptr), E_POINTER);
        // Zero proves the balance: a reference leaked by one of the queries would leave 1 here.
        EXPECT_EQ(object->Release(), 0u);
    }
}

TEST(ServerObjectTest, ErrorInfoForItsOwnInterfacesAndNoCallsByName) {
    auto* probe = new FullProbe();
    ISupportErrorInfo* support = probe;
    for (const IID* own : {&IID_IProbeCalls, &IID_IProbeExtra})
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(*own), S_OK);
    // The object does answer requests for the first three, but it claims error info only for the
    // interfaces of its own.
    for (const IID* other : {&IID_IUnknown, &IID_IDispatch, &IID_ISupportErrorInfo, &IID_IClassFactory})
        EXPECT_EQ(support->InterfaceSupportsErrorInfo(*other), S_FALSE);

    IDispatch* dispatch = probe;
    // The count and the pointer below start with values that must be replaced, since a call that
    // is not implemented still has to clear its outputs.
    UINT count = 7;
    EXPECT_EQ(dispatch->GetTypeInfoCount(&count), E_NOTIMPL);
    EXPECT_EQ(count, 0u);
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(&count);
    EXPECT_EQ(dispatch->GetTypeInfo(0, 0, &info), E_NOTIMPL);
    EXPECT_EQ(info, nullptr);
    EXPECT_EQ(dispatch->GetIDsOfNames(IID_IUnknown, nullptr, 0, 0, nullptr), E_NOTIMPL);
    EXPECT_EQ(dispatch->Invoke(0, IID_IUnknown, 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
    probe->Release();
}

TEST(ServerObjectTest, CountsReferencesAndKeepsTheServerLoadedForItsWholeLife) {
    // The server's count spans the whole process, so the test first makes sure that no earlier
    // object is still alive.
    ASSERT_EQ(platform::ServerCanUnloadNow(), S_OK);
    Destruction seen;
    auto* probe = new FullProbe(&seen);
    EXPECT_EQ(platform::ServerCanUnloadNow(), S_FALSE);
    EXPECT_EQ(probe->AddRef(), 2u);
    EXPECT_EQ(probe->AddRef(), 3u);
    EXPECT_EQ(probe->Release(), 2u);
    EXPECT_EQ(probe->Release(), 1u);
    EXPECT_FALSE(seen.ran);
    EXPECT_EQ(probe->Release(), 0u);
    EXPECT_TRUE(seen.ran);
    EXPECT_EQ(seen.unloadDuring, S_FALSE);
    EXPECT_EQ(platform::ServerCanUnloadNow(), S_OK);

    // References taken and dropped on many threads at once leave exactly the creator's.
    IUnknown* shared = Make<FullProbe>();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([shared] {
            // Each pass takes a reference through one interface and drops it through another, so
            // both must work on one shared count. Eight threads make 160000 such pairs, enough for
            // a count that is not atomic to drift.
            for (int i = 0; i < 20000; ++i) {
                IProbeExtra* extra = nullptr;
                shared->QueryInterface(IID_IProbeExtra, reinterpret_cast<void**>(&extra));
                extra->Release();
            }
        });
    for (std::thread& thread : threads) thread.join();
    // The count cannot be read directly; a result of 2 means it stood at 1 before this call.
    EXPECT_EQ(shared->AddRef(), 2u);
    shared->Release();
    EXPECT_EQ(shared->Release(), 0u);
    EXPECT_EQ(platform::ServerCanUnloadNow(), S_OK);
}

TEST(ServerObjectTest, NewObjectsAreHandedOutOrDestroyedAgain) {
    ASSERT_EQ(platform::ServerCanUnloadNow(), S_OK);
    EXPECT_EQ(platform::NewServerObject<PlainProbe>(IID_IUnknown, nullptr), E_POINTER);

    void* refused = &refused;
    // PlainProbe does not answer IDispatch. Whatever was created for the request must be gone
    // again, which the unload check below confirms.
    EXPECT_EQ(platform::NewServerObject<PlainProbe>(IID_IDispatch, &refused), E_NOINTERFACE);
    EXPECT_EQ(refused, nullptr);
    EXPECT_EQ(platform::ServerCanUnloadNow(), S_OK);

    Destruction seen;
    IProbeCalls* calls = nullptr;
    // The arguments after the out pointer go to the object's constructor, here the record that its
    // destructor fills in.
    ASSERT_EQ(platform::NewServerObject<FullProbe>(IID_IProbeCalls, reinterpret_cast<void**>(&calls), &seen), S_OK);
    LONG value = 0;
    EXPECT_EQ(calls->Ping(&value), S_OK);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(platform::ServerCanUnloadNow(), S_FALSE);
    EXPECT_EQ(calls->Release(), 0u);  // the creation's own reference is already given up
    EXPECT_TRUE(seen.ran);
    EXPECT_EQ(platform::ServerCanUnloadNow(), S_OK);
}

}  // namespace
