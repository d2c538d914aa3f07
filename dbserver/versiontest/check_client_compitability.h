#pragma once
// Decides whether a vault database suits this service: the service is client version 3400
// (34.0, point release 0) with service pack 0, accepts database versions 3400 to 3499, and
// refuses a database whose SupportedSP demands a newer client. A refusal leaves its text in
// `message` (texts 182 and 184 of the suite's string manager); the result is the decision.
//
// A plain value used by one thread at a time. Nothing is reported and nothing throws.
#include "platform/atl/cstring.h"
#include "platform/core/wintypes.h"

class CCheckClientCompitability {
public:
    static constexpr int kClientVersion = 3400;
    static constexpr int kClientServicePack = 0;
    static constexpr int kLowestVersion = 3400;
    static constexpr int kHighestVersion = 3499;

    CCheckClientCompitability() = default;
    virtual ~CCheckClientCompitability() = default;

    // Keeps the three values; true when the version is in range and SupportedSP accepts this
    // client. SupportedSP is not looked at for a version out of range.
    bool mbCheck(int version, int pointRelease, const CString& supportedSp);
    // True for 3400 to 3499; otherwise `message` = text 184.
    bool mbIsVersionSupported(int version);
    // SupportedSP is "<client version>[.<service pack>]" or anything whose leading integer is
    // 0 (accepted). Accepts when the demanded client version is at most 3400 and the demanded
    // service pack at most 0; otherwise `message` = text 182 with the server's and the demanded
    // versions.
    bool mbCompareVersions(const CString& supportedSp, int version, int pointRelease);
    // Appends a blank line and text 183 (installed client and server versions) to `message`
    // and returns it.
    CString moAddInstalledVersions();

    CString message;
    LONG version = 0;
    LONG pointRelease = 0;
    CString supportedSp;
};
