#pragma once
// A private machine root for one test: a fresh temporary folder named by TESMIRA_ROOT for
// the object's life, removed with everything in it afterwards. ctest runs every test case
// in a process of its own, so cases never see each other's files.
#include <string>

namespace testsupport {

class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    TempRoot(const TempRoot&) = delete;
    TempRoot& operator=(const TempRoot&) = delete;

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string previous_;
    bool hadPrevious_ = false;
};

}  // namespace testsupport
